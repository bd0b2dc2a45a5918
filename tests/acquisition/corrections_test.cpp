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

SpectrumRecord record_of(std::vector<double> values, int integration_time_us = 100000) {
    SpectrumRecord record;
    record.kind = "raw";
    record.integration_time_us = integration_time_us;
    record.values = std::move(values);
    return record;
}

// A dark or reference taken with the settings record_of gives.
CorrectionSpectrum taken(std::vector<double> values) {
    CorrectionSpectrum c;
    c.values = std::move(values);
    c.taken = {"S10432", 4, 100000, 1, 0, std::string("raw"), {}};
    return c;
}

std::shared_ptr<const CorrectionSpectrum> shared(CorrectionSpectrum c) {
    return std::make_shared<const CorrectionSpectrum>(std::move(c));
}

TEST(Corrections, DarkThenTransmittanceAndAbsorbance) {
    const auto info = four_pixels();
    Corrections c;
    c.dark = shared(taken({100, 100, 100, 100}));
    c.reference = shared(taken({1100, 600, 100, 50}));  // the last two have no light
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
    short_dark.dark = shared(taken({1, 2, 3}));
    EXPECT_EQ(refused(short_dark), "the dark spectrum has 3 values; instrument 2 (QS2018, S10432) has 4 pixels");
    Corrections electric;
    electric.electric_dark = true;
    EXPECT_EQ(refused(electric), "instrument 2 (QS2018, S10432) reports no electric-dark pixels");
    Corrections ratio;
    ratio.output = Output::absorbance;
    EXPECT_EQ(refused(ratio), "absorbance needs a reference spectrum");
}

// The one rule every front end applies: a dark or reference holds for the settings it was
// taken with, and the refusal names each setting that differs.
TEST(Corrections, RefusesACorrectionTakenWithOtherSettings) {
    auto info = four_pixels();
    info.wavelengths_nm = {400, 500, 600, 700};
    TakenWith spectra{"S10432", 4, 20000, 1, 0, std::string("raw"), info.wavelengths_nm};
    struct Case {
        const char* what;
        void (*change)(CorrectionSpectrum&);
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"dark", [](CorrectionSpectrum& c) { c.taken.integration_time_us = 20000; }, ""},
        {"dark", [](CorrectionSpectrum&) {},
         "the dark spectrum (dark.csv) was taken with other settings: integration time 100000 us, here 20000 us; take "
         "it again with the spectra's settings"},
        {"dark",
         [](CorrectionSpectrum& c) {
             c.taken.integration_time_us = 20000;
             c.taken.kind = "processed";
             c.taken.averages = 4;
         },
         "the dark spectrum (dark.csv) was taken with other settings: averages 4, here 1; kind processed, here raw; take "
         "it again with the spectra's settings"},
        {"dark",
         [](CorrectionSpectrum& c) {
             c.taken.integration_time_us.reset();
             c.taken.boxcar.reset();
             c.taken.kind.reset();
         },
         "the dark spectrum (dark.csv) does not say its integration time, boxcar, kind (a file written by an older "
         "kavri); take it again with the spectra's settings"},
        {"dark", [](CorrectionSpectrum& c) { c.taken.serial_number = "S99999"; c.taken.integration_time_us = 20000; },
         "the dark spectrum (dark.csv) was taken with other settings: serial number S99999, here S10432; take it again "
         "with the spectra's settings"},
        // A dark does not depend on the wavelength table; a reference does.
        {"dark", [](CorrectionSpectrum& c) { c.taken.integration_time_us = 20000; c.taken.wavelengths_nm = {1, 2, 3, 4}; },
         ""},
        {"reference",
         [](CorrectionSpectrum& c) {
             c.taken.integration_time_us = 20000;
             c.taken.wavelengths_nm = {400, 500, 600.5, 700};
         },
         "the reference spectrum (dark.csv) was taken with other settings: wavelength at pixel 2 600.5 nm, here 600 nm; "
         "take it again with the spectra's settings"},
    };
    for (const auto& c : cases) {
        auto correction = taken({1, 2, 3, 4});
        correction.file = "dark.csv";
        c.change(correction);
        EXPECT_EQ(correction_mismatch(c.what, correction, spectra), c.refusal) << c.what << " " << c.refusal;
        Corrections corrections;
        (std::string(c.what) == "dark" ? corrections.dark : corrections.reference) = shared(correction);
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(check_corrections(corrections, info, spectra));
        } else {
            EXPECT_THROW(check_corrections(corrections, info, spectra), CorrectionMismatch);
        }
    }
}

// Settings that change during a run leave a dark for the old ones out, and the record
// says so in its kind; a ratio is not taken without the dark it needs.
TEST(Corrections, ADarkOfOtherSettingsIsLeftOutOfTheSpectrum) {
    const auto info = four_pixels();
    Corrections c;
    c.dark = shared(taken({100, 100, 100, 100}));
    auto changed = record_of({600, 350, 100, 100}, 20000);
    auto applied = apply_corrections(c, info, changed);
    EXPECT_EQ(changed.kind, "raw");
    EXPECT_EQ(changed.values[0], 600);
    EXPECT_NE(applied.dark_left_out.find("integration time 100000 us, here 20000 us"), std::string::npos);

    auto reference = taken({1100, 600, 100, 50});
    reference.taken.integration_time_us = 20000;
    c.reference = shared(reference);
    c.output = Output::absorbance;
    auto ratio = record_of({600, 350, 100, 100}, 20000);
    applied = apply_corrections(c, info, ratio);
    EXPECT_EQ(ratio.kind, "raw");
    EXPECT_EQ(ratio.values[1], 350);
    EXPECT_NE(applied.reference_left_out.find("no absorbance without its dark"), std::string::npos);

    auto back = record_of({600, 350, 100, 100}, 100000);  // the settings fit the dark again
    c.output = Output::counts;
    applied = apply_corrections(c, info, back);
    EXPECT_EQ(back.kind, "dark-corrected");
    EXPECT_TRUE(applied.dark_left_out.empty());
    EXPECT_EQ(back.dark, c.dark);  // the record names the dark it was corrected with
    EXPECT_TRUE(back.raw.empty());
    c.keep_raw = true;
    auto kept = record_of({600, 350, 100, 100}, 100000);
    apply_corrections(c, info, kept);
    EXPECT_EQ(kept.raw, (std::vector<double>{600, 350, 100, 100}));
    EXPECT_EQ(kept.values, (std::vector<double>{500, 250, 0, 0}));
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
