#include "common/errors.h"

#include "acquisition/instruments.h"

#include <ostream>

namespace kavri::cli {

Reason reason_of(const acquisition::InstrumentError& error) {
    if (error.status() != 0) return acquisition::reason_for_libusb_status(error.status());
    // No status: an operation refused because the instrument is not open, or an identity
    // that could not be read whole (the status stays with the first failure).
    return error.operation().empty() ? Reason::transfer_failed : Reason::not_connected;
}

void report(std::ostream& out, Reason reason, const std::string& message) {
    out << "kavri: " << message << " [" << acquisition::reason_word(reason) << "]\n";
}

int report(std::ostream& out, const Failure& failure) {
    report(out, failure.reason(), failure.what());
    return failure.exit_code();
}

}  // namespace kavri::cli
