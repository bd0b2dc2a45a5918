#include "common/errors.h"

#include "acquisition/acquisition.h"

#include <ostream>

namespace kavri::cli {

Reason reason_of(const acquisition::InstrumentError& error) { return acquisition::reason_of(error); }

void report(std::ostream& out, Reason reason, const std::string& message) {
    out << "kavri: " << message << " [" << acquisition::reason_word(reason) << "]\n";
}

int report(std::ostream& out, const Failure& failure) {
    report(out, failure.reason(), failure.what());
    return failure.exit_code();
}

}  // namespace kavri::cli
