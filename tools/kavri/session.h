// The instruments by device index, as `kavri view` reaches them until it runs on the
// acquisition core (acquisition/acquisition.h, which binds instruments by serial number
// and re-opens them): a thin layer over acquisition::Instruments.
#pragma once

#include "acquisition/instruments.h"
#include "errors.h"

#include <optional>
#include <string>
#include <vector>

namespace kavri::cli {

// "LIBUSB_ERROR_TIMEOUT (-7)" for a status the library reported.
std::string describe_status(int status);

using acquisition::Family;
using acquisition::family_name;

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
    Session() = default;  // opens every instrument
    int count() const { return instruments_.count(); }
    Family family(int index) const;
    // Throws Failure when there is no instrument at `index` or its identity could not be read.
    const Identity& identity(int index);
    // Throws Failure (exit_no_instrument) when `index` names no instrument.
    void require(int index) const;

private:
    acquisition::Instruments instruments_;
    std::vector<std::optional<Identity>> identities_ = std::vector<std::optional<Identity>>(
        static_cast<std::size_t>(instruments_.count()));
};

}  // namespace kavri::cli
