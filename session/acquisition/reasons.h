// Why a request failed, in one word that every front end reports the same way: the kavri
// tool's messages and exit status, the live view's JSON, and (through the Python package,
// which reads the same table) Python exceptions and the Tango server's reasons. The
// table is bindings/python/kavri/reasons.json, compiled in at build time.
#pragma once

#include <string>

namespace kavri::acquisition {

// One entry per row of the table, in its order.
enum class Reason {
    no_such_instrument,
    not_connected,
    out_of_range,
    invalid_value,
    not_supported,
    wrong_state,
    settings_mismatch,
    incomplete_spectrum,
    transfer_failed,
    busy,
    permission_denied,
    file_failed,
    usage,
    interrupted,
    internal,
    // The live view's refusals of a request itself, each with its HTTP status.
    unauthorized,
    forbidden,
    not_found,
    method_not_allowed,
    length_required,
    too_large,
    uri_too_long,
    unsupported_media_type,
    headers_too_large,
    unavailable,
    no_spectrum_yet,  // kavri view, before an instrument's first spectrum
};

struct ReasonRow {
    std::string word;   // "out_of_range"
    int exit_code = 1;  // the kavri tool's exit status
    int http_status = 500;
    std::string means;  // one line for documentation and help texts
};

const ReasonRow& reason_row(Reason reason);
inline const std::string& reason_word(Reason reason) { return reason_row(reason).word; }

// The reason a failed transfer's libusb status stands for, from the table's libusb map
// (the one the Python package reads): not_connected for a device that is gone,
// permission_denied, busy, and transfer_failed for the rest.
Reason reason_for_libusb_status(int status);

}  // namespace kavri::acquisition
