#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace kavri::sim {

namespace {

constexpr const char* kVerbs[] = {"unplug", "replug", "silence", "wake", "pending"};
constexpr std::size_t kMaxLine = 256;
constexpr int kClientWaitSeconds = 30;  // a re-plug takes milliseconds; this only ends a hang
constexpr int kServerWaitSeconds = 2;   // for a client's request line

bool known_verb(const std::string& verb) {
    for (const char* v : kVerbs)
        if (verb == v) return true;
    return false;
}

std::optional<int> parse_index(const std::string& text) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(text);
}

void set_timeout(int fd, int option, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Reads up to and without the first newline; false on a timeout, an error or no newline.
bool read_line(int fd, std::string& line) {
    line.clear();
    char chunk[64];
    while (line.size() < kMaxLine) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        line.append(chunk, static_cast<std::size_t>(n));
        if (const std::size_t end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            return true;
        }
    }
    return false;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool fill_address(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A directory for the socket: under $TMPDIR unless its name would make the socket path
// too long for a Unix socket address, then under /tmp.
std::string make_private_directory() {
    std::string base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp && std::strlen(tmp) < 64) base = tmp;
    std::string name = base + "/kavri-sim-XXXXXX";
    if (mkdtemp(name.data()) != nullptr) return name;  // mode 0700
    if (base == "/tmp") return {};
    name = "/tmp/kavri-sim-XXXXXX";
    return mkdtemp(name.data()) != nullptr ? name : std::string();
}

}  // namespace

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(ControlAction action, std::string& error) {
    action_ = std::move(action);
    directory_ = make_private_directory();
    if (directory_.empty()) {
        error = std::string("cannot make a directory for the control socket: ") + std::strerror(errno);
        return false;
    }
    socket_path_ = directory_ + "/control";
    sockaddr_un address{};
    if (!fill_address(socket_path_, address)) {
        error = "control socket path too long: " + socket_path_;
        return false;
    }
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        error = "cannot listen on " + socket_path_ + ": " + std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
}

void ControlServer::stop() {
    if (thread_.joinable()) {
        const char byte = 0;
        while (write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int* fd : {&listener_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (!socket_path_.empty()) unlink(socket_path_.c_str());
    if (!directory_.empty()) rmdir(directory_.c_str());
    socket_path_.clear();
    directory_.clear();
}

void ControlServer::serve() {
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{listener_, POLLIN, 0}, pollfd{stop_pipe_[0], POLLIN, 0}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("kavri-sim: control socket");
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        answer(connection);
        close(connection);
    }
}

void ControlServer::answer(int connection) {
    // The directory already keeps other users out; the peer's uid says so again.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != geteuid() && peer.uid != 0)) {
        write_all(connection, "error not this simulation's user\n");
        return;
    }
    set_timeout(connection, SO_RCVTIMEO, kServerWaitSeconds);
    std::string line;
    if (!read_line(connection, line)) return;
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const auto index = space == std::string::npos ? std::nullopt : parse_index(line.substr(space + 1));
    std::string problem;
    std::string value;
    if (!known_verb(verb)) problem = "unknown request \"" + verb + "\"";
    else if (!index) problem = "an instrument index is a number from 0";
    else problem = action_(verb, *index, value);
    if (!problem.empty()) write_all(connection, "error " + problem + "\n");
    else write_all(connection, value.empty() ? std::string("ok\n") : "ok " + value + "\n");
}

int run_control_client(int argc, char** argv) {
    const char* usage =
        "usage: kavri-sim ctl unplug|replug|silence|wake|pending INDEX [--socket PATH]\n"
        "\n"
        "Acts on the simulation this command runs under (the socket that kavri-sim names in\n"
        "KAVRI_SIM_CONTROL, or PATH):\n"
        "  unplug INDEX   pull the cable: calls in flight and later fail with \"no device\"\n"
        "  replug INDEX   plug it back in (pulling it first if it is still in): it powers up\n"
        "                 with its settings at their defaults and the same EEPROM and serial\n"
        "                 number, and the next enumeration finds it\n"
        "  silence INDEX  it takes every command but answers none\n"
        "  wake INDEX     it answers again\n"
        "  pending INDEX  print how many reads the host has waiting on it (asked for, not\n"
        "                 yet answered)\n";
    std::string verb, index_text, socket_path;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--socket" && i + 1 < argc) {
            socket_path = argv[++i];
        } else if (verb.empty()) {
            verb = arg;
        } else if (index_text.empty()) {
            index_text = arg;
        } else {
            std::fprintf(stderr, "kavri-sim ctl: unexpected argument %s\n%s", arg.c_str(), usage);
            return 2;
        }
    }
    std::string wrong;
    if (verb.empty()) wrong = "no request given";
    else if (!known_verb(verb)) wrong = "unknown request " + verb;
    else if (!parse_index(index_text)) wrong = "INDEX is an instrument index (0, 1, ...)";
    if (!wrong.empty()) {
        std::fprintf(stderr, "kavri-sim ctl: %s\n%s", wrong.c_str(), usage);
        return 2;
    }
    if (socket_path.empty()) {
        const char* named = std::getenv(kControlVariable);
        if (!named || !*named) {
            std::fprintf(stderr,
                         "kavri-sim ctl: no simulation: %s is not set (run this under kavri-sim, "
                         "or give --socket PATH)\n",
                         kControlVariable);
            return 1;
        }
        socket_path = named;
    }

    sockaddr_un address{};
    if (!fill_address(socket_path, address)) {
        std::fprintf(stderr, "kavri-sim ctl: socket path too long: %s\n", socket_path.c_str());
        return 1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "kavri-sim ctl: no simulation at %s: %s\n", socket_path.c_str(),
                     std::strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    set_timeout(fd, SO_RCVTIMEO, kClientWaitSeconds);
    std::string reply;
    const bool answered = write_all(fd, verb + " " + index_text + "\n") && read_line(fd, reply);
    close(fd);
    if (!answered) {
        std::fprintf(stderr, "kavri-sim ctl: the simulation at %s did not answer\n", socket_path.c_str());
        return 1;
    }
    if (reply == "ok") return 0;
    if (reply.rfind("ok ", 0) == 0) {
        std::printf("%s\n", reply.substr(3).c_str());
        return 0;
    }
    const std::string message = reply.rfind("error ", 0) == 0 ? reply.substr(6) : reply;
    std::fprintf(stderr, "kavri-sim ctl: %s %s: %s\n", verb.c_str(), index_text.c_str(), message.c_str());
    return 1;
}

}  // namespace kavri::sim
