// Corrections and field limits: the arithmetic and the refusals, without instruments.
#include "acquisition/corrections.h"
#include "acquisition/field_limits.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavri::acquisition {
namespace {

InstrumentInfo four_pixels() {
    InstrumentInfo info;
    info.index = 2;
    info.model = "QS2018";
    info.serial_number = "S10432";
    info.pixel_count = 4;
    return info;
}

SpectrumRecord record_of(std::vector<double> values) {
    SpectrumRecord record;
    record.kind = "raw";
    record.values = std::move(values);
    return record;
}

TEST(Corrections, DarkThenTransmittanceAndAbsorbance) {
    const auto info = four_pixels();
    Corrections c;
    c.dark = std::vector<double>{100, 100, 100, 100};
    c.reference = std::vector<double>{1100, 600, 100, 50};  // the last two have no light
    auto dark_only = record_of({600, 350, 100, 100});
    c.output = Output::counts;
    apply_corrections(c, info, dark_only);
    EXPECT_EQ(dark_only.kind, "dark-corrected");
    EXPECT_EQ(dark_only.values, (std::vector<double>{500, 250, 0, 0}));

    auto transmittance = record_of({600, 350, 100, 100});
    c.output = Output::transmittance;
    apply_corrections(c, info, transmittance);
    EXPECT_EQ(transmittance.kind, "transmittance");
    EXPECT_DOUBLE_EQ(transmittance.values[0], 0.5);
    EXPECT_DOUBLE_EQ(transmittance.values[1], 0.5);
    EXPECT_TRUE(std::isnan(transmittance.values[2]));
    EXPECT_TRUE(std::isnan(transmittance.values[3]));

    auto absorbance = record_of({200, 350, 100, 100});
    c.output = Output::absorbance;
    apply_corrections(c, info, absorbance);
    EXPECT_DOUBLE_EQ(absorbance.values[0], 1.0);  // a tenth of the light
    EXPECT_NEAR(absorbance.values[1], -std::log10(0.5), 1e-12);

    // Switched off, the dark stays but is not used.
    auto raw = record_of({600, 350, 100, 100});
    c.output = Output::counts;
    c.dark_enabled = false;
    apply_corrections(c, info, raw);
    EXPECT_EQ(raw.kind, "raw");
    EXPECT_EQ(raw.values[0], 600);
}

TEST(Corrections, ElectricDarkPixelsGiveTheBaseline) {
    auto info = four_pixels();
    info.electric_dark_pixels = {0, 1};
    Corrections c;
    c.electric_dark = true;
    auto r = record_of({90, 110, 600, 1100});
    apply_corrections(c, info, r);
    EXPECT_EQ(r.values, (std::vector<double>{-10, 10, 500, 1000}));
}

TEST(Corrections, RefusesWhatDoesNotFit) {
    const auto info = four_pixels();
    auto refused = [&](const Corrections& c) {
        try {
            check_corrections(c, info);
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    Corrections short_dark;
    short_dark.dark = std::vector<double>{1, 2, 3};
    EXPECT_EQ(refused(short_dark), "the dark spectrum has 3 values; instrument 2 (QS2018, S10432) has 4 pixels");
    Corrections electric;
    electric.electric_dark = true;
    EXPECT_EQ(refused(electric), "instrument 2 (QS2018, S10432) reports no electric-dark pixels");
    Corrections ratio;
    ratio.output = Output::absorbance;
    EXPECT_EQ(refused(ratio), "absorbance needs a reference spectrum");
}

TEST(FieldLimits, RefusalsNameValueSettingAndRange) {
    auto refusal = [](const char* field, Family family, double value) {
        try {
            require_within(field, family, value);
        } catch (const OutOfRange& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(refusal("gpio_line", Family::ocean, 256), "GPIO line 256 is out of range for ocean instruments: 0 to 255");
    EXPECT_EQ(refusal("gpio_line", Family::zelto, 256), "accepted");
    EXPECT_EQ(refusal("cooler_celsius", Family::zelto, NAN),
              "cooler temperature nan is out of range for zelto instruments: -3276.8 C to 3276.7 C");
    EXPECT_EQ(refusal("integration_time_us", Family::zelto, 0),
              "integration time 0 us is out of range for zelto instruments: 1 us to 2147483647 us (35.8 minutes)");
    EXPECT_EQ(refusal("laser_channel", Family::ocean, 0), "ocean instruments have no laser channel");
    EXPECT_THROW(field_limit("no_such_field", Family::zelto), std::logic_error);
}

}  // namespace
}  // namespace kavri::acquisition
