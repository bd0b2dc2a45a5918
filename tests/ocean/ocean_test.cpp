/*
 * Builds the byte frames that tests compare with an instrument's log, filters such a log down to
 * IN transfers, and opens a single simulated instrument whose log is then cleared, so a test sees
 * its own traffic and not that of opening.
 */
#include "ocean_test.h"

namespace kavri::test {

sim::Bytes bytes(std::initializer_list<int> values) {
    sim::Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

sim::Bytes text_bytes(const std::string& text) { return sim::Bytes(text.begin(), text.end()); }

std::vector<sim::Transfer> in_transfers(const sim::Instrument& instrument) {
    std::vector<sim::Transfer> out;
    // In a USB endpoint address bit 7 set means device to host.
    for (const sim::Transfer& t : instrument.transfers())
        if (t.endpoint & 0x80) out.push_back(t);
    return out;
}

std::shared_ptr<sim::OceanInstrument> OceanTest::open_brevon(const std::string& identity) {
    auto model = plug<Ocean>(identity);
    EXPECT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    model->clear_log();
    return model;
}

std::shared_ptr<sim::OceanInstrument> OceanTest::open_oceanoptics(const std::string& identity) {
    auto model = plug<Ocean>(identity);
    EXPECT_EQ(liboceanoptics_open_all_spectrometers(0, -1), 1);
    model->clear_log();
    return model;
}

int OceanTest::registry_count() {
    int status = 0;
    // Tries indices from 0 until the command no longer returns 1, so two open records give 2.
    int count = 0;
    while (libbrevon_set_shutter_open(count, &status, 1) == 1) ++count;
    return count;
}

}  // namespace kavri::test
