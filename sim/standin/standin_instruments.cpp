// The stand-in libusb-1.0.dll with simulated instruments already on its bus, for
// programs that attach none themselves (kavri.exe and the examples of the Windows kit,
// run under wine). KAVRI_STANDIN_INSTRUMENTS="zelto=N,ocean=M" says how many of each;
// unset, 2 zelto and 1 Ocean-compatible instrument, with kavri-sim's serial numbers.
// No threads start here: the models are plain objects, safe to make while the DLL loads.
#include "ocean/ocean_instrument.h"
#include "standin.h"
#include "zelto/zelto_instrument.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int count_of(const char* counts, const char* family, int otherwise) {
    if (counts == nullptr) return otherwise;
    const char* at = std::strstr(counts, family);
    if (at == nullptr) return 0;
    at += std::strlen(family);
    return *at == '=' ? std::atoi(at + 1) : 0;
}

struct AttachInstruments {
    AttachInstruments() {
        const char* counts = std::getenv("KAVRI_STANDIN_INSTRUMENTS");
        char serial[32];
        const int zelto = count_of(counts, "zelto", 2);
        const int ocean = count_of(counts, "ocean", 1);
        for (int i = 0; i < zelto; ++i) {
            std::snprintf(serial, sizeof serial, "ZT24A%04d", 117 + i);
            kavri::sim::standin_attach(std::make_shared<kavri::sim::ZeltoInstrument>(serial));
        }
        for (int i = 0; i < ocean; ++i) {
            std::snprintf(serial, sizeof serial, "AQS~S%05d", 10432 + i);
            kavri::sim::standin_attach(std::make_shared<kavri::sim::OceanInstrument>(serial));
        }
    }
} attach_instruments;

}  // namespace
