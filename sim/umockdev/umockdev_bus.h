// The umockdev bus: presents instrument models to the real, unmodified system libusb as
// emulated Linux USB devices (sysfs entries plus usbfs ioctls answered here).
//
// A program using it must be linked with the umockdev preload library, which redirects
// /sys and /dev into the testbed (kavri_umockdev_bus adds that link option to everything
// linking it). The bus refuses to start outside the emulation, so it never touches a real
// USB bus.
//
// Enumeration order: libusb lists the devices in the order they were attached. Every
// attached instrument gets the next sysfs name "1-NNNNN" (NNNNN counting up from 00001,
// never reused within a process), and libusb reads the testbed sorted by that name, so
// the earlier attached instrument gets the lower device index in an open-all.
//
// Each device: bus 1 + n / 120, address 2 + n % 120 (n = attach count before it),
// 480 Mbit/s, one configuration with interface 0 and bulk endpoints 0x01 OUT, 0x81 IN and
// 0x82 IN (512-byte packets), idVendor/idProduct from the model, the model's name as its
// serial string.
#pragma once

#include "bus.h"

#include <memory>
#include <string>

namespace kavri::sim {

class UmockdevBus : public Bus {
public:
    UmockdevBus();  // aborts when the umockdev preload is not active
    ~UmockdevBus() override;

    void attach(std::shared_ptr<Instrument> instrument) override;
    void detach(Instrument& instrument) override;
    void detach_all() override;

    // The testbed directory (what UMOCKDEV_DIR names); a child process started with it in
    // its environment and the preload library loaded sees the same devices.
    std::string root_dir() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kavri::sim
