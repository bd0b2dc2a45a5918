// The view's HTTP server: the page, its files and the JSON API, over Debian's
// libmicrohttpd (event-driven: a slow or idle client holds a socket, never a thread).
//   GET  /                                  the page
//   GET  /api/instruments                   every instrument: identity, wavelengths, settings, state
//   GET  /api/instruments/N/spectrum        the newest spectrum (?sequence=S for an earlier one
//                                           while kept; ?format=csv or jcamp for a file)
//   PUT  /api/instruments/N/settings        change settings (JSON object; 400 outside the limits)
//   POST /api/instruments/N/dark            the next spectrum becomes the dark
//   GET  /api/stream                        Server-Sent Events: "spectrum" and "state"
// Refusals are JSON: {"error": message, "reason": word, "status": http}, the reason from
// the shared table (acquisition/reasons.h).
#pragma once

#include <iostream>
#include <memory>
#include <string>

namespace kavri::view {

class LiveSource;
class FrameBoard;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;             // 0: a free port
    std::string token;        // empty: none asked for (loopback only); at least min_token_length
    bool log_refused = false; // one line on `log` per refused request
    std::ostream* log = &std::cerr;
};

// A shorter --token is refused: guessed or tried in a moment.
constexpr std::size_t min_token_length = 16;

// What no client may exceed; the defaults are the view's, tests may lower them.
struct ServerLimits {
    int worker_threads = 4;              // each with its own event loop
    int connections = 512;               // in all; beyond, the oldest idle one makes room, or the new one is closed
    int connections_per_client = 128;    // per peer address off loopback (on it every user is 127.0.0.1)
    int streams = 32;                    // open event streams, in all
    int streams_per_client = 8;          // per peer address
    int request_deadline_s = 10;         // from connecting (or the last answer) to a whole request
    int idle_timeout_s = 30;             // nothing sent or received
    int idle_under_pressure_s = 2;       // the idle timeout once three quarters of the connections are taken
    std::size_t body_bytes = 64 * 1024;  // whatever the transfer encoding
    std::size_t target_bytes = 8 * 1024; // the request line's address, query included (414)
    int query_arguments = 64;            // (414)
    std::size_t header_bytes = 32 * 1024; // every header line, cookies included (431)
    int header_lines = 100;              // (431)
};

class Server {
public:
    Server(LiveSource& source, FrameBoard& board, ServerOptions options, ServerLimits limits = {});
    ~Server();

    // Binds the address; answers the port. Throws std::runtime_error when it cannot.
    int bind();
    // The address bound, as numbers: "0.0.0.0" for a listener given as "0".
    std::string bound_host() const;
    // Serves until stop(); returns false when serving failed.
    bool serve();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The instrument's state and settings: the body of a "state" frame.
std::string instrument_state_json(const LiveSource& source, int position);

// True for the address literals 127.0.0.0/8 and ::1 (bracketed or not), and "localhost".
bool is_loopback(const std::string& host);

// 64 hex digits from the kernel's random source.
std::string random_secret();

}  // namespace kavri::view
