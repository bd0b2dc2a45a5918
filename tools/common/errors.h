// Exit codes and the failures the user reads: every command ends through these.
#pragma once

#include <stdexcept>
#include <string>

namespace kavri::cli {

enum ExitCode : int {
    exit_ok = 0,
    exit_failure = 1,        // an instrument, a transfer or a file failed
    exit_usage = 2,          // the command line is wrong, or a value was refused
    exit_no_instrument = 3,  // nothing at the index asked for
    exit_interrupted = 130,  // SIGINT or SIGTERM ended a run before it was complete
};

// Something the user should read, with the exit code it ends the run with.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message, int exit_code = exit_failure)
        : std::runtime_error(message), exit_code_(exit_code) {}
    int exit_code() const { return exit_code_; }

private:
    int exit_code_;
};

// "cannot write spectra.csv: No space left on device" from errno.
std::string file_error(const std::string& doing, const std::string& path, int error_number);

}  // namespace kavri::cli
