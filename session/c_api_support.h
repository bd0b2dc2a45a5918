// What the C entry points of the session library share: the calling thread's last
// failure and the numbering of reasons (the rows of the reasons table from 1; 0 is
// success). Every file of entry points includes it, so that kavri_session_last_error()
// answers the failure of whichever entry point failed last on the thread.
#pragma once

#include "acquisition/reasons.h"

#include <cstddef>
#include <string>

namespace kavri::session {

struct LastError {
    int reason = 0;
    int libusb_status = 0;
    std::string message;
};

// The calling thread's last failure (one per thread for the whole shared library).
inline LastError& last_error() {
    thread_local LastError error;
    return error;
}

inline int reason_number(acquisition::Reason reason) { return static_cast<int>(reason) + 1; }

// Keeps the failure as the calling thread's last and answers its reason's number.
inline int fail(acquisition::Reason reason, std::string message, int libusb_status = 0) {
    LastError& error = last_error();
    error.reason = reason_number(reason);
    error.libusb_status = libusb_status;
    error.message = std::move(message);
    return error.reason;
}

}  // namespace kavri::session
