// The session library's C interface (kavri_session.h) over the C++ inside: every entry
// point catches what the C++ throws and answers its reason, keeping the sentence as the
// calling thread's last failure.
#include <kavri_session.h>

#include "acquisition/reasons.h"
#include "c_api_support.h"

#include <cstring>
#include <string>

namespace {

using kavri::acquisition::Reason;
using kavri::acquisition::reason_row;

using kavri::session::reason_number;

// The rows of the table, numbered from 1 (0 is success).
bool names_row(int reason) { return reason >= 1 && reason <= static_cast<int>(Reason::unavailable) + 1; }
Reason row_of(int reason) { return static_cast<Reason>(reason - 1); }

}  // namespace

extern "C" {

const char* kavri_session_version(void) { return KAVRI_VERSION_STRING; }

int kavri_session_reason_count(void) { return static_cast<int>(Reason::unavailable) + 1; }

const char* kavri_session_reason_word(int reason) {
    return names_row(reason) ? reason_row(row_of(reason)).word.c_str() : nullptr;
}

int kavri_session_reason_exit_code(int reason) {
    return names_row(reason) ? reason_row(row_of(reason)).exit_code : 0;
}

int kavri_session_reason_http_status(int reason) {
    return names_row(reason) ? reason_row(row_of(reason)).http_status : 0;
}

const char* kavri_session_reason_means(int reason) {
    return names_row(reason) ? reason_row(row_of(reason)).means.c_str() : nullptr;
}

int kavri_session_reason_for_libusb_status(int status) {
    return status == 0 ? 0 : reason_number(kavri::acquisition::reason_for_libusb_status(status));
}

int kavri_session_last_error(char* message, size_t size, int* libusb_status) {
    const kavri::session::LastError& last_error = kavri::session::last_error();
    if (message != nullptr && size > 0) {
        std::size_t n = std::min(size - 1, last_error.message.size());
        std::memcpy(message, last_error.message.data(), n);
        message[n] = '\0';
    }
    if (libusb_status != nullptr) *libusb_status = last_error.libusb_status;
    return last_error.reason;
}

}  // extern "C"
