// kavri driver-inf: the Windows driver file (.inf) that binds WinUSB to the
// spectrometers on the bus, for the product ids actually plugged in.
#pragma once

#include "acquisition/usb_bus.h"

#include <string>
#include <vector>

namespace kavri::cli {

struct DriverInfOptions {
    std::string output = "kavri-winusb.inf";  // "-": standard output
};

// The .inf's text (CRLF line ends, as Windows' own files) binding these devices, dated
// `date` ("MM/DD/YYYY") and versioned `version` ("0.1.0").
std::string driver_inf_text(const std::vector<kavri::acquisition::BusDevice>& devices, const std::string& date,
                            const std::string& version);

int run_driver_inf(const DriverInfOptions& options);

}  // namespace kavri::cli
