#include "view/view_command.h"

#include "frames.h"
#include "common/errors.h"
#include "live_source.h"
#include "server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>
#include <thread>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kavri::view {
namespace {

constexpr std::size_t spectra_kept_per_instrument = 64;  // what "save" can still find
// How long a stop waits for the spectra in flight before it abandons them.
constexpr acquisition::Seconds stop_bound{1.0};

// Splits at the last colon, so the colons of an IPv6 address stay in the host. "[::1]:0" gives
// host "[::1]", brackets kept, and port 0. "[::1]" alone is refused, because its last colon does
// not follow the closing bracket.
ServerOptions parse_listen(const std::string& listen) {
    const auto colon = listen.rfind(':');
    const bool bracketed = !listen.empty() && listen.front() == '[';
    if (colon == std::string::npos || colon == 0 || (bracketed && listen[colon - 1] != ']')) {
        throw cli::Failure(cli::Reason::invalid_value, "--listen takes ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:0");
    }
    const std::string port_text = listen.substr(colon + 1);
    ServerOptions options;
    options.host = listen.substr(0, colon);
    // The order matters: std::stoi throws on empty text and on numbers too big for int, so it runs
    // only on one to five digits. "70000" gets that far and fails the comparison.
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port_text) > 65535) {
        throw cli::Failure(cli::Reason::out_of_range, "--listen: the port must be a number from 0 to 65535");
    }
    options.port = std::stoi(port_text);
    return options;
}

// The addresses another machine can open: the host's name, then its own addresses, for
// a listener on every address ("0.0.0.0", "::"); the address itself otherwise.
std::vector<std::string> addresses_to_print(const std::string& listen_host) {
    // A URL needs brackets around an IPv6 address, or its colons would run into the port's.
    const auto bracketed = [](const std::string& host) {
        return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    };
    const bool every_address = listen_host == "0.0.0.0" || listen_host == "::" || listen_host == "[::]";
    if (!every_address) return {bracketed(listen_host)};
    std::vector<std::string> hosts;
    char name[256] = "";
    // The buffer starts zeroed and its last byte is withheld, so a name cut to fit still ends in a
    // null.
    if (gethostname(name, sizeof name - 1) == 0 && name[0]) hosts.emplace_back(name);
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
            // An interface may have no address at all, so the null test precedes any read of the
            // family.
            if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
            const int family = i->ifa_addr->sa_family;
            if (family != AF_INET && !(family == AF_INET6 && listen_host != "0.0.0.0")) continue;
            // Link-local addresses mean nothing without an interface zone, so they make poor links
            // for another machine.
            if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr)) continue;
            char text[NI_MAXHOST];
            const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (getnameinfo(i->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
                hosts.push_back(bracketed(text));
            }
        }
        freeifaddrs(interfaces);
    }
    // Never returns an empty list: run_view takes hosts.front() for its main line.
    if (hosts.empty()) hosts.push_back(bracketed(listen_host));
    return hosts;
}

// Each connection is a file descriptor: the soft limit (often 1024) up to the hard one,
// enough for every connection the server takes and what instruments need.
void raise_file_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    const rlim_t wanted = files.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(files.rlim_max, 4096);
    if (files.rlim_cur < wanted) {
        files.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

int run_view(const ViewOptions& view_options) {
    ServerOptions options = parse_listen(view_options.listen);
    options.token = view_options.token;
    if (!options.token.empty() && options.token.size() < min_token_length) {
        throw cli::Failure(cli::Reason::invalid_value, "--token must have at least " + std::to_string(min_token_length) +
                                                           " characters (leave it out, and kavri view makes a random one "
                                                           "off loopback)");
    }
    options.log_refused = view_options.log;
    const bool made_token = options.token.empty() && !is_loopback(options.host);
    if (made_token) options.token = random_secret();

    // SIGINT and SIGTERM go to one waiting thread, so that every other thread (ours,
    // the server's, libusb's) starts with them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    acquisition::Instruments instruments;
    cli::Selection selection = view_options.selection;
    selection.all = selection.all ||
                    (selection.positional.empty() && selection.indices.empty() && selection.serials.empty());
    LiveSource source(instruments, cli::resolve(selection, instruments));
    if (const auto left_out = source.left_out(); !left_out.empty()) {
        std::cerr << "kavri view: not shown (its identity could not be read):\n" << left_out << std::endl;
    }
    for (int position = 0; position < source.count(); ++position) {
        const auto info = source.info(position);
        if (!info->calibrated()) {
            std::cerr << "kavri view: warning: " << instruments.label(info->index) << ": " << info->calibration_problem << std::endl;
        }
    }
    FrameBoard board(source.count(), spectra_kept_per_instrument);
    Server server(source, board, options);
    const int port = server.bind();

    source.start([&](int position, std::shared_ptr<const acquisition::SpectrumRecord> record) {
                     board.publish_spectrum(position, std::move(record));
                 },
                 [&](int position) { board.publish_state(position, instrument_state_json(source, position)); });

    const std::string query = options.token.empty() ? "" : "?token=" + options.token;
    raise_file_limit();
    const auto hosts = addresses_to_print(server.bound_host());
    std::cout << "kavri view: " << source.count() << (source.count() == 1 ? " instrument" : " instruments")
              << " at http://" << hosts.front() << ":" << port << "/" << query << "\n";
    for (std::size_t i = 1; i < hosts.size(); ++i) std::cout << "  also at http://" << hosts[i] << ":" << port << "/" << query << "\n";
    if (made_token) std::cout << "Listening off loopback: every request needs this token.\n";
    std::cout << "Ctrl-C stops." << std::endl;

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        board.stop();
        server.stop();
    });
    const bool served = server.serve();
    // Before the board and the server go. A long integration does not hold the stop: after
    // stop_bound the spectrum in flight is abandoned and the process ends at once.
    const bool ended = source.stop_within(stop_bound);
    board.stop();
    if (!served) {
        // Serving ended without a signal: let the waiting thread go.
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();
    const int status = served ? cli::exit_ok : cli::exit_failure;
    if (!ended) {
        std::cerr << "kavri view: stopped; the spectrum in flight was abandoned: the instrument finishes its "
                     "integration and its reply is never read" << std::endl;
        std::fflush(nullptr);
        std::_Exit(status);  // the threads in a read go with the process (LiveSource::stop_within)
    }
    return status;
}

}  // namespace kavri::view
