// The pieces of the calibration that the instrument tests cannot single out: texts that
// read back as the very doubles, the line tables and their refusals, and a fit that must
// ignore a ghost peak and a wrong line on a synthetic spectrum.
#include "calibration/fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace kavri::calibration {
namespace {

TEST(CoefficientText, ReadsBackAsTheSameDoubleThroughAtof) {
    for (const double value : {199.8643, -1.1472547100726391e-05, 4.4891848128681143e-14, 0.0, -0.0, 1e-300,
                               5e-324, 1.7976931348623157e308, 0.1 + 0.2}) {
        const std::string text = coefficient_text(value);
        EXPECT_LE(text.size(), 24u) << text;
        const double back = parse_coefficient(text.c_str(), 32);
        EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    }
}

TEST(CoefficientText, ParsedAsTheLibraryDoesWithinTheBytesItReads) {
    // 32 bytes without a terminator: the conversion stops at the end of them.
    const char full[40] = "12345678901234567890123456789012999";
    EXPECT_EQ(parse_coefficient(full, 32), 12345678901234567890123456789012.0);
    EXPECT_EQ(parse_coefficient(" 1.5e-1abc", 32), 0.15);
    EXPECT_EQ(parse_coefficient("abc", 32), 0.0);
}

TEST(CoefficientText, StrictReadingTakesWholeFiniteDecimalsOnly) {
    EXPECT_EQ(strict_coefficient("199.8643", 32), 199.8643);
    EXPECT_EQ(strict_coefficient("-1.187e-05", 32), -1.187e-05);
    for (const char* bad : {"banana", "", " 5", "5 ", "1x", "nan", "inf", "1e999", "0x10", "1.5e-1abc"}) {
        EXPECT_FALSE(strict_coefficient(bad, 32)) << bad;
    }
    EXPECT_EQ(strict_coefficient("12345678901234567890123456789012999", 32), 12345678901234567890123456789012.0);
}

TEST(Tables, UnusableTablesSayWhy) {
    const struct {
        std::vector<double> nm;
        const char* says;  // nullptr: usable
    } cases[] = {
        {{200.0, 200.5, 201.0}, nullptr},
        {{200.0, NAN, 201.0}, "is no number at pixel 1"},
        {{200.0, 200.0, 201.0}, "does not rise at pixel 1"},
        {{50.0, 60.0, 70.0}, "beyond the plausible 100-3000 nm"},
        {{}, "has no pixels"},
    };
    for (const auto& c : cases) {
        const auto why = table_unusable(c.nm);
        if (!c.says) {
            EXPECT_FALSE(why);
        } else {
            ASSERT_TRUE(why) << c.says;
            EXPECT_NE(why->find(c.says), std::string::npos) << *why;
        }
    }
}

TEST(LineTables, BuiltInTablesNameTheirSourceAndAreSorted) {
    for (const auto& name : builtin_lamp_names()) {
        const LineTable table = builtin_lamp(name);
        EXPECT_NE(table.source.find("NIST Atomic Spectra Database"), std::string::npos) << name;
        EXPECT_GE(table.lines.size(), 15u) << name;
        for (std::size_t i = 1; i < table.lines.size(); ++i) EXPECT_LT(table.lines[i - 1].nm, table.lines[i].nm);
    }
    EXPECT_EQ(builtin_lamp("HgAr").name, "hg-ar");
    EXPECT_THROW(builtin_lamp("sodium"), std::invalid_argument);
}

TEST(LineTables, MalformedLinesAreRefusedWithTheirNumber) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"253.652\n12,5 10\n", "line 2"},   // a decimal comma
        {"# only comments\n\n", "no reference line"},
        {"253.652 -4\n", "line 1: the intensity"},
        {"nan\n", "line 1"},
        {"-3\n", "line 1"},
    };
    for (const auto& c : cases) {
        try {
            parse_line_table(c.text, "mine");
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
    const LineTable table = parse_line_table("365.015 # strong\n253.652 600 Hg I\n+404.656 Hg\n", "mine");
    ASSERT_EQ(table.lines.size(), 3u);
    EXPECT_EQ(table.lines[0].label, "Hg I");
    EXPECT_EQ(table.lines[0].intensity, 600.0);
    EXPECT_EQ(table.lines[1].label, "");
    EXPECT_EQ(table.lines[1].intensity, 0.0);
    EXPECT_EQ(table.lines[2].label, "Hg");
}

// A spectrum of Gaussian lines at the true wavelengths of `true_nm`, per pixel.
std::vector<double> spectrum(const std::vector<double>& true_nm, const std::vector<std::pair<double, double>>& lines) {
    std::vector<double> counts(true_nm.size(), 500.0);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        for (const auto& [nm, height] : lines) counts[i] += height * std::exp(-0.5 * std::pow((true_nm[i] - nm) / 0.8, 2));
    }
    return counts;
}

TEST(Fit, AGhostPeakAndALineNotInTheLampDoNotMoveIt) {
    const Coefficients truth{350.0, 0.5, -1e-6, 0, 0, 0};
    const auto true_nm = library_table(truth, false, 1024);
    std::vector<double> current;  // 2 nm and 0.5% off
    for (double nm : true_nm) current.push_back(nm * 1.005 + 2.0);
    const LineTable table = parse_line_table(
        "365.015 400\n404.656 500\n435.833 870\n546.074 1000\n576.960 300\n"
        "604.000 300\n"  // in the table, not in the lamp: not found
        "696.543 200\n" "763.511 670\n" "811.531 530\n", "test");
    const auto counts = spectrum(true_nm, {{365.015, 4000}, {404.656, 5000}, {435.833, 8000}, {546.074, 9000},
                                           {576.960, 3000}, {620.0, 6000},  // a ghost
                                           {696.543, 2000}, {763.511, 6000}, {811.531, 5000}});
    FitOptions options;
    options.order = 2;
    const Fit fit = fit_calibration(counts, current, table, options);
    EXPECT_EQ(fit.used, 8);
    EXPECT_LT(fit.rms_nm, 0.005);
    ASSERT_EQ(fit.unmatched.size(), 1u);
    EXPECT_NEAR(library_wavelength(fit.coefficients, false, fit.unmatched[0].pixel), 620.0, 0.01);
    EXPECT_EQ(fit.lines[5].fate, LineFate::not_found);
    for (int i = 0; i < 1024; i += 97) EXPECT_NEAR(library_wavelength(fit.coefficients, false, i), true_nm[i], 0.01);
}

TEST(Fit, TheWrongLampIsRefused) {
    const auto true_nm = library_table({350.0, 0.5, -1e-6, 0, 0, 0}, false, 1024);
    const auto counts = spectrum(true_nm, {{365.015, 4000}, {404.656, 5000}, {435.833, 8000}, {546.074, 9000},
                                           {696.543, 2000}, {763.511, 6000}});
    FitOptions options;
    options.order = 3;
    EXPECT_THROW(fit_calibration(counts, true_nm, builtin_lamp("kr"), options), FitFailed);
}

}  // namespace
}  // namespace kavri::calibration
