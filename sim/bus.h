// A simulated USB bus: presents instrument models to libusb. Tests and kavri-sim are
// written against this interface so they run over any bus (umockdev on Linux, the
// stand-in libusb in-process or under wine).
#pragma once

#include "instrument.h"

#include <memory>

namespace kavri::sim {

class Bus {
public:
    virtual ~Bus() = default;
    // Plugs an instrument in; a later enumeration (open-all) finds it.
    virtual void attach(std::shared_ptr<Instrument> instrument) = 0;
    // Unplugs it: it leaves the bus, pending and later transfers fail with "no device".
    virtual void detach(Instrument& instrument) = 0;
    // Unplugs every instrument.
    virtual void detach_all() = 0;
    // Reads the host has waiting on the instrument: IN transfers submitted to it and not
    // yet answered. What a test waits for before it acts on "a read is pending".
    virtual int pending_reads(const Instrument& instrument) const = 0;
    // Pulls the instrument out if it is still in, and plugs it back: it powers up again
    // (Instrument::power_cycle) and appears as a new device with its identity, which the
    // next enumeration finds. Handles open on it before stay dead ("no device").
    void replug(const std::shared_ptr<Instrument>& instrument) {
        detach(*instrument);
        instrument->power_cycle();
        attach(instrument);
    }
};

// The bus this program was linked with. Created before the library's first libusb_init.
std::unique_ptr<Bus> make_bus();

}  // namespace kavri::sim
