#include "driver_inf.h"

#include "acquisition/platform.h"
#include "common/errors.h"
#include "output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace kavri::cli {
namespace {

using kavri::acquisition::BusDevice;

// packaging/windows/kavri-winusb.inf.in, the kit's file, read in by the build.
constexpr const char* kTemplate =
#include "kavri-winusb-inf.inc"
    ;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Each vendor and product id once, in order.
std::vector<BusDevice> distinct(std::vector<BusDevice> devices) {
    std::sort(devices.begin(), devices.end(), [](const BusDevice& a, const BusDevice& b) {
        return a.vendor_id != b.vendor_id ? a.vendor_id < b.vendor_id : a.product_id < b.product_id;
    });
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    return devices;
}

}  // namespace

std::string driver_inf_text(const std::vector<BusDevice>& devices, const std::string& date,
                            const std::string& version) {
    std::string lines;
    for (const BusDevice& d : distinct(devices)) {
        const char* name = d.vendor_id == kavri::acquisition::zelto_vendor_id   ? "%Zelto%"
                           : d.vendor_id == kavri::acquisition::ocean_vendor_id ? "%Ocean%"
                                                                                : "%Unprogrammed%";
        char line[96];
        std::snprintf(line, sizeof line, "%-9s = Kavri_Install, USB\\VID_%04X&PID_%04X\n", name, d.vendor_id,
                      d.product_id);
        lines += line;
    }
    if (!lines.empty()) lines.pop_back();
    std::string text = kTemplate;
    replace_all(text, "@DRIVER_DATE@", date);
    replace_all(text, "@DRIVER_VERSION@", version + ".0");
    replace_all(text, "@DEVICES@", lines);
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        if (c != '\r') crlf += c;
    }
    return crlf;
}

int run_driver_inf(const DriverInfOptions& options) {
    const auto devices = distinct(kavri::acquisition::spectrometers_on_bus());
    if (devices.empty()) {
        throw Failure(Reason::no_such_instrument,
                      "no spectrometer on the bus: plug the instruments in (they need no driver for this) and run "
                      "again");
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm utc = platform::utc_time(now);
    char date[16];  // MM/DD/YYYY
    std::strftime(date, sizeof date, "%m/%d/%Y", &utc);
    write_whole_file(options.output, driver_inf_text(devices, date, KAVRI_VERSION));
    if (options.output != "-") {
        std::cout << "wrote " << options.output << " for:\n";
        for (const BusDevice& d : devices) std::cout << "  " << d.label() << "\n";
    }
    return 0;
}

}  // namespace kavri::cli
