#include "common/selection.h"

#include "common/arguments.h"
#include "common/errors.h"
#include "common/progress.h"

#include <algorithm>

namespace kavri::cli {

using acquisition::Instruments;

void add_selection(CLI::App* command, Selection& selection, bool positional, bool many) {
    CLI::Option* index = command->add_option("-i,--index", selection.indices,
                                             "Instrument index, as 'kavri list' shows it (0 when none is named)");
    CLI::Option* serial = command->add_option("--serial", selection.serials, "Instrument serial number");
    if (!many) {
        index->expected(1);
        serial->expected(1);
    }
    CLI::Option* chosen = nullptr;
    if (positional) {
        chosen = command->add_option("INDEX", selection.positional, "Instrument index (as -i)");
        if (!many) chosen->expected(1);
    }
    if (many) {
        CLI::Option* all = command->add_flag("-a,--all", selection.all, "Every instrument found");
        all->excludes(index)->excludes(serial);
        if (chosen) all->excludes(chosen);
    }
}

void check_selection(const Selection& selection) {
    for (const auto& text : selection.positional) index_argument(text);
    for (const auto& text : selection.indices) index_argument(text);
    for (const auto& serial : selection.serials) {
        if (serial.empty()) throw Failure(Reason::invalid_value, "--serial is empty: give a serial number ('kavri list' shows them)");
    }
}

std::unique_ptr<Instruments> open_instruments() {
    Progress progress;
    progress.update("opening the instruments and reading their identities");
    return std::make_unique<Instruments>();
}

Reason identity_reason(const Instruments& instruments, int instrument) {
    const int status = instruments.identity_status(instrument);
    return status != 0 ? acquisition::reason_for_libusb_status(status) : Reason::transfer_failed;
}

Reason refusal_reason(const acquisition::OpenRefusal& refusal) {
    return acquisition::reason_for_libusb_status(refusal.error);
}

namespace {

// What was asked for is not there. A spectrometer that refused to be opened may be it:
// then the failure is that one's (busy, permission_denied), and says why.
[[noreturn]] void not_there(const Instruments& instruments, const std::string& message) {
    if (instruments.opening_refusals().empty()) throw Failure(Reason::no_such_instrument, message);
    throw Failure(refusal_reason(instruments.opening_refusals().front()),
                  message + ": spectrometers are on the bus but could not be opened:\n" + instruments.opening_problems());
}

int checked_index(const std::string& text, const Instruments& instruments) {
    const int index = index_argument(text);
    if (index < instruments.count()) return index;
    not_there(instruments, "no instrument at index " + std::to_string(index) + " (" + std::to_string(instruments.count()) +
                               " found: indices 0 to " + std::to_string(instruments.count() - 1) + ")");
}

// A serial number no identified instrument has: an instrument whose identity could not
// be read may be the one, and its failure is the one to say.
[[noreturn]] void serial_not_there(const Instruments& instruments, const std::string& serial) {
    const std::string message = "no instrument with serial number " + serial;
    for (int n = 0; n < instruments.count(); ++n) {
        if (instruments.info(n)) continue;
        throw Failure(identity_reason(instruments, n), message + " answered; " + instruments.identity_error(n));
    }
    not_there(instruments, message);
}

}  // namespace

void require_instruments(const Instruments& instruments) {
    if (instruments.count() > 0) return;
    not_there(instruments, "no instrument found");
}

std::vector<int> resolve(const Selection& selection, const Instruments& instruments) {
    check_selection(selection);
    require_instruments(instruments);

    std::vector<int> chosen;
    auto add = [&](int instrument) {
        if (std::find(chosen.begin(), chosen.end(), instrument) == chosen.end()) chosen.push_back(instrument);
    };
    if (selection.all) {
        for (int n = 0; n < instruments.count(); ++n) add(n);
        return chosen;
    }
    for (const auto& text : selection.positional) add(checked_index(text, instruments));
    for (const auto& text : selection.indices) add(checked_index(text, instruments));
    for (const auto& serial : selection.serials) {
        const auto found = instruments.find_serial(serial);
        if (!found) serial_not_there(instruments, serial);
        add(*found);
    }
    if (chosen.empty()) add(0);
    return chosen;
}

int resolve_one(const Selection& selection, const Instruments& instruments) {
    const auto chosen = resolve(selection, instruments);
    if (chosen.size() > 1) throw Failure(Reason::usage, "this command acts on one instrument; " + std::to_string(chosen.size()) +
                                             " were named");
    return chosen.front();
}

}  // namespace kavri::cli
