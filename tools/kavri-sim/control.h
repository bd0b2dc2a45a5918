// Runtime control of a running simulation: `kavri-sim ctl VERB INDEX` pulls an
// instrument's cable, plugs it back, silences it or wakes it while COMMAND runs, or
// tells how many reads the host has waiting on it (what a test waits for).
//
// kavri-sim listens on a Unix socket in a private directory of its own (mode 0700, so
// only its user reaches it; the peer's uid is checked as well) and names the socket in
// COMMAND's environment as KAVRI_SIM_CONTROL. One request per connection, one line each
// way:
//   request   "unplug 1\n"   (verb and instrument index)
//   answer    "ok\n", "ok <value>\n" (pending: the count) or "error <message>\n", sent
//             once the change is in place
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace kavri::sim {

constexpr const char* kControlVariable = "KAVRI_SIM_CONTROL";

// Carries out one request: answers an empty string when done (with `value` set for a
// request that reads something), otherwise the reason.
using ControlAction = std::function<std::string(const std::string& verb, int index, std::string& value)>;

class ControlServer {
public:
    ControlServer() = default;
    ~ControlServer();  // stops serving, removes the socket and its directory
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the socket and serves requests on a thread of its own, one at a time.
    // Answers false with `error` set when the socket cannot be made.
    bool start(ControlAction action, std::string& error);
    void stop();
    const std::string& socket_path() const { return socket_path_; }

private:
    void serve();
    void answer(int connection);

    ControlAction action_;
    std::string directory_;
    std::string socket_path_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

// `kavri-sim ctl ...`: argv starts after "ctl". Answers the exit status: 0 done, 1 the
// simulation refused or is not there, 2 a usage error.
int run_control_client(int argc, char** argv);

}  // namespace kavri::sim
