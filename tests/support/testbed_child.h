// Runs a program as a child process on this test's umockdev testbed, so that it reaches
// the same simulated instruments through the real libusb. Only for tests over the
// umockdev bus.
#pragma once

#include "umockdev_bus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kavri::test {

// Answers the child's standard output; a non-zero exit status fails the test.
inline std::string run_on_testbed(sim::Bus& bus, const std::string& command) {
    auto* umockdev = dynamic_cast<sim::UmockdevBus*>(&bus);
    if (umockdev == nullptr) {
        ADD_FAILURE() << "not on the umockdev bus";
        return {};
    }
    setenv("UMOCKDEV_DIR", umockdev->root_dir().c_str(), 1);
    setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
    // A sanitizer build of the child: its runtime then follows the preload library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved_asan = asan ? asan : "";
    setenv("ASAN_OPTIONS", (saved_asan.empty() ? "" : saved_asan + ":").append("verify_asan_link_order=0").c_str(), 1);

    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[256];
        while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
        EXPECT_EQ(pclose(pipe), 0) << out;
    } else {
        ADD_FAILURE() << "cannot start " << command;
    }

    unsetenv("LD_PRELOAD");
    if (asan) setenv("ASAN_OPTIONS", saved_asan.c_str(), 1); else unsetenv("ASAN_OPTIONS");
    return out;
}

}  // namespace kavri::test
