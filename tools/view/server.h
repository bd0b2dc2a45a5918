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

#include <memory>
#include <string>

namespace kavri::view {

class LiveSource;
class FrameBoard;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;             // 0: a free port
    std::string token;        // empty: none asked for (loopback only)
    bool log_refused = false; // one line on stderr per refused request
};

// What no client may exceed; the defaults are the view's, tests may lower them.
struct ServerLimits {
    int worker_threads = 4;              // each with its own event loop
    int connections = 512;               // in all; beyond, a connection is closed at once
    int connections_per_client = 128;    // per peer address
    int streams = 32;                    // open event streams, in all
    int streams_per_client = 8;          // per peer address
    int request_deadline_s = 10;         // from connecting (or the last answer) to a whole request
    int idle_timeout_s = 30;             // nothing sent or received
    std::size_t body_bytes = 64 * 1024;  // whatever the transfer encoding
};

class Server {
public:
    Server(LiveSource& source, FrameBoard& board, ServerOptions options, ServerLimits limits = {});
    ~Server();

    // Binds the address; answers the port. Throws std::runtime_error when it cannot.
    int bind();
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
