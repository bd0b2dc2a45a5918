// The facts table the front ends read agrees with the library's own constants (its wait
// bounds, the zelto coefficient slots), and the facts derived from it are what the
// instruments take.
#include "acquisition/facts.h"

#include "registry/exchange.h"
#include "zelto/zelto_eeprom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

using namespace kavri::acquisition;

TEST(Facts, WaitBoundsAreTheLibrarys) {
    const auto& bounds = wait_bounds();
    EXPECT_EQ(bounds.command_write_ms, static_cast<int>(kavri::kCommandTimeoutMs));
    EXPECT_EQ(bounds.reply_read_ms, static_cast<int>(kavri::kCommandTimeoutMs));
    EXPECT_EQ(bounds.spectrum_read_margin_ms, static_cast<int>(kavri::kSpectrumMarginMs));
    EXPECT_EQ(bounds.spectrum_read_before_any_setting_ms, static_cast<int>(kavri::kSpectrumUnknownTimeoutMs));
}

TEST(Facts, FamiliesAreTheLibrarys) {
    const auto& zelto = family_facts(Family::zelto).coefficient_slots;
    EXPECT_TRUE(std::equal(zelto.begin(), zelto.end(), std::begin(kavri::zelto::kCoefficientSlots),
                           std::end(kavri::zelto::kCoefficientSlots)));
    EXPECT_EQ(family_facts(Family::zelto).vendor_id, 0x088D);
    EXPECT_EQ(family_facts(Family::ocean).vendor_id, 0x2F4B);
    // The widest boxcar leaves one pixel: 2047 on 2048 pixels.
    EXPECT_EQ(widest_boxcar(Family::zelto, 2048), 2047);
    EXPECT_EQ(widest_boxcar(Family::ocean, 3648), 3647);
    EXPECT_LT(saturation_counts(), full_scale_counts());
}

TEST(Facts, EveryWriterHasItsFileNames) {
    for (const char* name : {"csv", "csv-wide", "jsonl", "jcamp", "hdf5"}) {
        EXPECT_FALSE(format_facts(name).extensions.empty()) << name;
        EXPECT_FALSE(format_facts(name).what.empty()) << name;
    }
    EXPECT_THROW(format_facts("txt"), std::logic_error);
    EXPECT_NO_THROW(check_tables());
}
