// Which instruments a command acts on, the same way in every command: INDEX (where the
// command has no other positional argument), -i/--index INDEX, --serial S (each may be
// given more than once) or --all; none given means instrument 0.
#pragma once

#include "acquisition/instruments.h"
#include "acquisition/reasons.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kavri::cli {

struct Selection {
    std::vector<std::string> positional;  // INDEX...
    std::vector<std::string> indices;     // -i
    std::vector<std::string> serials;     // --serial
    bool all = false;
};

// Adds the selection options to a command; `positional` adds INDEX... as well, `many`
// lets it name more than one instrument (and adds --all).
void add_selection(CLI::App* command, Selection& selection, bool positional, bool many);

// Reads the indices named before any instrument is opened, so that a mistyped one is
// refused at once (Failure naming it).
void check_selection(const Selection& selection);

// Opens every instrument and reads their identities, with a progress line on a terminal
// when that takes longer than a second (an instrument that does not answer).
std::unique_ptr<acquisition::Instruments> open_instruments();

// The reason of an instrument whose identity could not be read: its failed transfer's
// libusb status decides (not_connected for one unplugged meanwhile, transfer_failed for
// one that does not answer).
acquisition::Reason identity_reason(const acquisition::Instruments& instruments, int instrument);

// The reason of a spectrometer on the bus that refused to be opened (busy,
// permission_denied), from its libusb status.
acquisition::Reason refusal_reason(const acquisition::OpenRefusal& refusal);

// Throws Failure when there are no instruments: no_such_instrument, or the reason of the
// first spectrometer on the bus that could not be opened (busy, permission_denied).
void require_instruments(const acquisition::Instruments& instruments);

// The instruments chosen, in the order given (--all: every one). Throws Failure naming
// the index or serial number that names no instrument: no_such_instrument, or the reason
// of what may hide it (an instrument whose identity, and so its serial number, could not
// be read; a spectrometer on the bus that could not be opened).
std::vector<int> resolve(const Selection& selection, const acquisition::Instruments& instruments);

// The one instrument chosen; throws Failure(usage) when more were named.
int resolve_one(const Selection& selection, const acquisition::Instruments& instruments);

}  // namespace kavri::cli
