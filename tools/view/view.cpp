#include "view/view_command.h"

#include "frames.h"
#include "common/errors.h"
#include "live_source.h"
#include "server.h"

#include <csignal>
#include <iostream>
#include <random>
#include <thread>

#include <pthread.h>

namespace kavri::view {
namespace {

constexpr std::size_t spectra_kept_per_instrument = 64;  // what "save" can still find

ServerOptions parse_listen(const std::string& listen) {
    const auto colon = listen.rfind(':');
    const bool bracketed = !listen.empty() && listen.front() == '[';
    if (colon == std::string::npos || colon == 0 || (bracketed && listen[colon - 1] != ']')) {
        throw cli::Failure(cli::Reason::invalid_value, "--listen takes ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:0");
    }
    const std::string port_text = listen.substr(colon + 1);
    ServerOptions options;
    options.host = listen.substr(0, colon);
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port_text) > 65535) {
        throw cli::Failure(cli::Reason::out_of_range, "--listen: the port must be a number from 0 to 65535");
    }
    options.port = std::stoi(port_text);
    return options;
}

std::string random_token() {
    std::random_device source;  // the kernel's random source
    std::string token;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        const unsigned value = source();
        for (int nibble = 0; nibble < 8; ++nibble) token += digits[(value >> (4 * nibble)) & 0xf];
    }
    return token;
}

}  // namespace

int run_view(const ViewOptions& view_options) {
    ServerOptions options = parse_listen(view_options.listen);
    options.token = view_options.token;
    const bool made_token = options.token.empty() && !is_loopback(options.host);
    if (made_token) options.token = random_token();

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
    FrameBoard board(source.count(), spectra_kept_per_instrument);
    Server server(source, board, options);
    const int port = server.bind();

    source.start([&](int position, std::shared_ptr<const acquisition::SpectrumRecord> record) {
                     board.publish_spectrum(position, std::move(record));
                 },
                 [&](int position) { board.publish_state(position, instrument_state_json(source, position)); });

    const std::string host = options.host.find(':') != std::string::npos && options.host.front() != '['
                                 ? "[" + options.host + "]"
                                 : options.host;
    std::cout << "kavri view: " << source.count() << (source.count() == 1 ? " instrument" : " instruments")
              << " at http://" << host << ":" << port << "/"
              << (options.token.empty() ? "" : "?token=" + options.token) << "\n";
    if (made_token) std::cout << "Listening off loopback: every request needs this token.\n";
    std::cout << "Ctrl-C stops." << std::endl;

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        board.stop();
        server.stop();
    });
    const bool served = server.serve();
    source.stop();  // before the board and the server go
    board.stop();
    if (!served) {
        // Serving ended without a signal: let the waiting thread go.
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();
    return served ? cli::exit_ok : cli::exit_failure;
}

}  // namespace kavri::view
