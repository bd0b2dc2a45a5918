// The view's HTTP server: the page, its files and the JSON API, over cpp-httplib.
//   GET  /                                  the page
//   GET  /api/instruments                   every instrument: identity, wavelengths, settings, state
//   GET  /api/instruments/N/spectrum        the newest spectrum (?sequence=S for an earlier one
//                                           while kept; ?format=csv or jcamp for a file)
//   PUT  /api/instruments/N/settings        change settings (JSON object; 400 outside the limits)
//   POST /api/instruments/N/dark            the next spectrum becomes the dark
//   GET  /api/stream                        Server-Sent Events: "spectrum" and "state"
#pragma once

#include <memory>
#include <string>

namespace kavri::view {

class LiveSource;
class FrameBoard;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;       // 0: a free port
    std::string token;  // empty: none asked for (loopback only)
};

class Server {
public:
    Server(LiveSource& source, FrameBoard& board, ServerOptions options);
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

}  // namespace kavri::view
