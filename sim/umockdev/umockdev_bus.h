// The umockdev bus: presents instrument models to the real, unmodified system libusb as
// emulated Linux USB devices (sysfs entries plus usbfs ioctls answered here).
//
// A program using it must be linked with the umockdev preload library, which redirects
// /sys and /dev into the testbed (kavri_umockdev_bus adds that link option to everything
// linking it). The bus refuses to start outside the emulation, so it never touches a real
// USB bus.
//
// Enumeration order: a libusb context begun after the instruments were attached (as
// every open-all begins one) lists them in the order they were attached, so the earlier
// attached instrument gets the lower device index. libusb lists the testbed in
// descending order of sysfs name, so the names count down: "1-20000", "1-19999", ...
// (never reused within a process). A context that already exists learns of an attach
// or a detach by hotplug ("add" and "remove" uevents), a moment later, and puts a new
// device first. A re-plugged instrument (Bus::replug) is attached anew: a new name and
// address, so libusb sees a new device with the same descriptors and serial string.
//
// Transfers: an OUT URB is handed to Instrument::receive and completes at once; an IN
// URB waits, per endpoint in submission order, for the model's next reply and is not
// completed before the reply's ready time; a reply longer than the buffer fills it and
// completes with -EOVERFLOW. DISCARDURB (libusb's timeout) completes a waiting URB with
// -ENOENT. Every IN transfer is logged with Instrument::log_in.
//
// Faults: refuse_open makes open() of the node fail (libusb_open answers an error);
// interface_busy makes CLAIMINTERFACE fail with EBUSY; silent leaves IN URBs waiting
// until libusb discards them; short_reply / oversized_reply change the reply; stall
// fails every transfer with -EPIPE; unplugged (set by detach, or by the model after
// unplug_after_transfers) fails waiting and later URBs with -ENODEV, and claims with
// ENODEV. detach also removes the device from sysfs (with a "remove" uevent); a model
// that unplugged itself stays listed until it is detached.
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

// The most instruments a program on this bus can have open at once: umockdev's preload
// follows at most 50 open device files in one process (its fd map; one more aborts the
// process with "fd_map_add(): overflow"), and each open instrument holds one. Several
// buses would not help: the map is per process, not per bus.
inline constexpr int kMostOpenInstruments = 50;

class UmockdevBus : public Bus {
public:
    UmockdevBus();  // aborts when the umockdev preload is not active
    ~UmockdevBus() override;

    void attach(std::shared_ptr<Instrument> instrument) override;
    void detach(Instrument& instrument) override;
    void detach_all() override;
    int pending_reads(const Instrument& instrument) const override;

    // The testbed directory (what UMOCKDEV_DIR names); a child process started with it in
    // its environment and the preload library loaded sees the same devices.
    std::string root_dir() const;

    struct State;

private:
    void remove_from_sysfs(const std::string& syspath);

    std::unique_ptr<State> state_;
};

}  // namespace kavri::sim
