// The failures the user reads and the exit codes they end with: every command ends
// through these. A failure carries its reason (acquisition/reasons.h, from the one table
// of reasons); the reason gives the exit code, and the message line ends in the reason
// word in brackets, so that a script matches one word whatever the front end:
//   kavri: no instrument at index 5 (2 found: indices 0 to 1) [no_such_instrument]
#pragma once

#include "acquisition/reasons.h"

#include <iosfwd>
#include <stdexcept>
#include <string>

namespace kavri::acquisition {
class InstrumentError;
}

namespace kavri::cli {

using acquisition::Reason;

// Exit codes that are not one failure's: success, a run in which some instruments or
// values failed (each reported with its own reason), and a run stopped by a signal.
enum ExitCode : int {
    exit_ok = 0,
    exit_failure = 1,
    exit_interrupted = 130,
};

// Something the user should read, with the reason the command failed.
class Failure : public std::runtime_error {
public:
    Failure(Reason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
    Reason reason() const { return reason_; }
    int exit_code() const { return acquisition::reason_row(reason_).exit_code; }

private:
    Reason reason_;
};

// The reason an instrument's failed operation stands for: from its libusb status.
Reason reason_of(const acquisition::InstrumentError& error);

// Writes "kavri: MESSAGE [reason_word]" as one line.
void report(std::ostream& out, Reason reason, const std::string& message);

// Reports `failure` and gives its exit code.
int report(std::ostream& out, const Failure& failure);

// "cannot write spectra.csv: No space left on device" from errno.
std::string file_error(const std::string& doing, const std::string& path, int error_number);

}  // namespace kavri::cli
