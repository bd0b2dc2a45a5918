// kavri view's request handling: each input is the bytes one client sends on a fresh
// loopback connection (methods, paths, headers, bodies, several requests kept alive,
// anything at all) to a running view with --log of a simulated zelto instrument. The
// server must neither crash nor trip a sanitizer, and must go on answering: after each
// input a plain request gets its 200.
#include "view/frames.h"
#include "view/live_source.h"
#include "view/server.h"

#include "sim/zelto/zelto_instrument.h"
#include "standin.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kavri;

// How long one input's answers are read: at most 100 ms (a stream never ends, and a
// connection kept alive is not closed when the client half-closes it), and no longer
// than 5 ms after the last byte came. The plain request after it has a wider bound: a
// loaded machine must not pass for a server that stopped answering.
constexpr int read_bound_ms = 100;
constexpr int quiet_ms = 5;
constexpr int plain_bound_ms = 10000;

// The log lines are formed (that is what is fuzzed) and dropped.
struct Discard : std::streambuf {
    int overflow(int c) override { return c; }
};

struct RunningView {
    Discard discard;
    std::ostream log{&discard};
    acquisition::Instruments instruments;
    view::LiveSource source{instruments, {0}};
    view::FrameBoard board{source.count(), 8};
    std::unique_ptr<view::Server> server;
    std::thread serving;
    int port = 0;

    RunningView() {
        view::ServerOptions options;
        options.log_refused = true;
        options.log = &log;
        server = std::make_unique<view::Server>(source, board, options);
        port = server->bind();
        source.start([this](int position, auto record) { board.publish_spectrum(position, std::move(record)); },
                     [this](int position) { board.publish_state(position, view::instrument_state_json(source, position)); });
        serving = std::thread([this] { server->serve(); });
        // One spectrum to serve, then paused: acquisition threads add no coverage of their
        // own while the inputs run (an input may set it running again).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!board.latest(0)) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "view fuzz: no spectrum within 30 s\n");
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        view::SettingsChange pause;
        pause.running = false;
        source.change(0, pause);
    }
};

RunningView* running = nullptr;

// Sends `data` on a new connection (then half-closes it, when asked: an unfinished request
// ends at once), reads what comes until the server closes or the bound passes; answers
// what was read.
std::string exchange(const std::uint8_t* data, std::size_t size, bool half_close, int bound_ms, int quiet_bound_ms) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(running->port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // refused and closed mid-body: what the server may do
            sent += static_cast<std::size_t>(n);
        }
        if (half_close) shutdown(fd, SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const long wait_ms = std::min<long>(left.count(), received.empty() ? left.count() : quiet_bound_ms);
            if (wait_ms <= 0) break;
            // libFuzzer's timeout alarm interrupts a wait now and then: it goes on.
            pollfd wait{fd, POLLIN, 0};
            const int ready = poll(&wait, 1, static_cast<int>(wait_ms));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buffer[16384];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // A reset instead of FIN: no TIME_WAIT left behind for every input, which would use
    // up the loopback ports.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    return received;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sim::standin_attach(std::make_shared<sim::ZeltoInstrument>("ZT-FUZZ-0"));
    running = new RunningView;  // lives until the process ends: the fuzzer never returns
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    exchange(data, size, true, read_bound_ms, quiet_ms);
    static const char plain[] = "GET /api/instruments HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string answer = exchange(reinterpret_cast<const std::uint8_t*>(plain), sizeof plain - 1, false, plain_bound_ms,
                                        plain_bound_ms);
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0) {
        std::fprintf(stderr, "view fuzz: the view stopped answering; it said: %.300s\n", answer.c_str());
        std::abort();
    }
    return 0;
}
