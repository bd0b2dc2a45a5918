// The bus-neutral test fixture: plug simulated instruments into whichever bus this test
// program was linked with, switch their faults, read their transfer logs. Every test
// starts and ends with no instrument open and an empty bus.
#pragma once

#include "bus.h"
#include "instrument.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace kavri::test {

// The process's one bus, created on first use (before the library's first libusb_init).
sim::Bus& test_bus();

class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;  // closes every family's instruments, unplugs everything

    // Creates an instrument model and plugs it in; it is found by the next open-all.
    template <typename Model, typename... Args>
    std::shared_ptr<Model> plug(Args&&... args) {
        auto model = std::make_shared<Model>(std::forward<Args>(args)...);
        test_bus().attach(model);
        return model;
    }
    sim::Bus& bus() { return test_bus(); }
    // Waits (at most `bound`) until the host has a read waiting on the model: answers
    // whether it came. What a test acting on "a read is pending" waits for.
    bool wait_for_pending_read(const sim::Instrument& model,
                               std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (bus().pending_reads(model) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

}  // namespace kavri::test
