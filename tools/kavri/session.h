// The instruments of one kavri run: opens every family through the generic libkavri_
// entry points, reads each instrument's identity on demand and turns a failed transfer
// (the libusb code the library leaves in `status`) into an exception naming what failed.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavri::cli {

// Exit codes shared by every command.
enum ExitCode : int {
    exit_ok = 0,
    exit_failure = 1,        // an instrument, a transfer or a file failed
    exit_usage = 2,          // the command line is wrong or a confirmation is missing
    exit_no_instrument = 3,  // nothing at the index asked for
};

// Something the user should read, with the exit code it ends the run with.
class Failure : public std::runtime_error {
public:
    Failure(const std::string& message, int exit_code = exit_failure)
        : std::runtime_error(message), exit_code_(exit_code) {}
    int exit_code() const { return exit_code_; }

private:
    int exit_code_;
};

// "LIBUSB_ERROR_TIMEOUT (-7)" for a status the library reported.
std::string describe_status(int status);

enum class Family { zelto, ocean };
const char* family_name(Family family);

struct Identity {
    int index = 0;
    Family family = Family::zelto;
    std::string model;
    std::string serial_number;
    int pixel_count = 0;
    std::vector<double> wavelengths_nm;  // one per pixel

    // "QE2005 (OC-1001)", for messages and legends.
    std::string label() const;
};

class Session {
public:
    // Opens every instrument: the zelto family first, then the Ocean-compatible family
    // (an open-all of a family that already holds instruments would close them all).
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int count() const { return static_cast<int>(families_.size()); }
    Family family(int index) const;

    // Model, serial number, pixel count and wavelengths, read once per run.
    // Throws Failure when there is no instrument at `index` or a transfer fails.
    const Identity& identity(int index);

    // Throws Failure (exit_no_instrument) when `index` names no instrument.
    void require(int index) const;

private:
    std::vector<Family> families_;
    std::vector<std::optional<Identity>> identities_;
};

// Runs one library call with a fresh status and throws Failure naming `what` and the
// instrument when a transfer failed.
template <class Call>
auto checked(int index, const std::string& what, Call&& call) {
    int status = 0;
    auto result = call(&status);
    if (status != 0) {
        throw Failure("instrument " + std::to_string(index) + ": " + what + " failed: " +
                      describe_status(status));
    }
    return result;
}

}  // namespace kavri::cli
