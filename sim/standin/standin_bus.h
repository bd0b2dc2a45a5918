// kavri::sim::Bus over the stand-in libusb: attaching an instrument makes it a device
// the stand-in's libusb_get_device_list reports, in attach order (see standin.h).
#pragma once

#include "bus.h"
#include "standin.h"

namespace kavri::sim {

class StandinBus : public Bus {
public:
    void attach(std::shared_ptr<Instrument> instrument) override {
        standin_attach(std::move(instrument));
    }
    void detach(Instrument& instrument) override { standin_detach(instrument); }
    void detach_all() override { standin_detach_all(); }
    int pending_reads(const Instrument& instrument) const override { return standin_pending_reads(instrument); }
};

}  // namespace kavri::sim
