// The wavelength calibration through the session library's C interface: the same fit as
// the C++ one it wraps, to the bit, and its arrays and texts refused whole when the room
// the caller gives is too small.
#include <kavri_session.h>

#include "calibration/fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace cal = kavri::calibration;

std::string word(int reason) {
    const char* w = kavri_session_reason_word(reason);
    return w != nullptr ? w : "(success)";
}

std::string last_message() {
    char text[1024];
    kavri_session_last_error(text, sizeof text, nullptr);
    return text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

const char* const table_text =
    "# a test table\n365.015 400\n404.656 500\n435.833 870 Hg I\n546.074 1000\n576.960 300\n"
    "604.000 300\n696.543 200 Ar I\n763.511 670\n811.531 530\n";

// Gaussian lines at their true wavelengths, with a ghost at 620 nm and 604 nm missing.
std::vector<double> lamp_spectrum(const std::vector<double>& true_nm) {
    const std::pair<double, double> lines[] = {{365.015, 4000}, {404.656, 5000}, {435.833, 8000}, {546.074, 9000},
                                               {576.960, 3000}, {620.0, 6000},   {696.543, 2000}, {763.511, 6000},
                                               {811.531, 5000}};
    std::vector<double> counts(true_nm.size(), 500.0);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        for (const auto& [nm, height] : lines) counts[i] += height * std::exp(-0.5 * std::pow((true_nm[i] - nm) / 0.8, 2));
    }
    return counts;
}

TEST(CalibrationInterface, TheFitThroughCIsTheCppFitToTheBit) {
    const auto true_nm = cal::library_table({350.0, 0.5, -1e-6, 0, 0, 0}, false, 1024);
    std::vector<double> current;  // 2 nm and 0.5% off
    for (double nm : true_nm) current.push_back(nm * 1.005 + 2.0);
    const auto counts = lamp_spectrum(true_nm);

    kavri_session_reference_line lines[16];
    int count = 0;
    char source[256];
    size_t source_length = 0;
    ASSERT_EQ(kavri_session_parse_line_table(table_text, "test", lines, 16, &count, source, sizeof source, &source_length), 0)
        << last_message();
    ASSERT_EQ(count, 9);
    EXPECT_STREQ(source, "a test table\n");
    EXPECT_STREQ(lines[2].label, "Hg I");
    std::vector<double> nm, intensity;
    std::vector<const char*> labels;
    for (int k = 0; k < count; ++k) {
        nm.push_back(lines[k].nm);
        intensity.push_back(lines[k].intensity);
        labels.push_back(lines[k].label);
    }

    for (const int order : {2, 3, 5}) {
        SCOPED_TRACE(order);
        const kavri_session_fit_options options{order, KAVRI_SESSION_GAUSSIAN, 65000.0, 10.0, 0.02};
        kavri_session_fit fit{};
        std::vector<kavri_session_line_result> results(static_cast<std::size_t>(count));
        std::vector<kavri_session_peak> peaks(counts.size());
        std::vector<int> unmatched(counts.size());
        ASSERT_EQ(kavri_session_fit_spectrum(counts.data(), current.data(), 1024, nm.data(), intensity.data(),
                                             labels.data(), count, "test", &options, &fit, results.data(), peaks.data(),
                                             unmatched.data(), 1024), 0) << last_message();

        cal::FitOptions cpp_options;
        cpp_options.order = order;
        const cal::Fit cpp = cal::fit_calibration(counts, current, cal::parse_line_table(table_text, "test"), cpp_options);
        EXPECT_EQ(std::memcmp(fit.coefficients, cpp.coefficients.data(), sizeof fit.coefficients), 0);
        EXPECT_EQ(fit.used, cpp.used);
        EXPECT_EQ(fit.rms_nm, cpp.rms_nm);
        EXPECT_EQ(fit.fifth_order_form, order == 5 ? 1 : 0);
        for (int k = 0; k < count; ++k) {
            EXPECT_STREQ(kavri_session_line_fate_name(results[k].fate), cal::fate_name(cpp.lines[k].fate)) << k;
            EXPECT_EQ(results[k].residual_nm, cpp.lines[k].residual_nm) << k;
        }
        EXPECT_STREQ(kavri_session_line_fate_name(results[5].fate), "not found");  // 604 nm, not in the lamp
        ASSERT_EQ(fit.peak_count, static_cast<int>(cpp.peaks.size()));
        ASSERT_EQ(fit.unmatched_count, 1);  // the ghost
        EXPECT_EQ(peaks[unmatched[0]].pixel, cpp.unmatched[0].pixel);

        // The judgements take back the lines used and answer what the C++ says of the fit.
        std::vector<double> used_pixels, used_nm;
        for (int k = 0; k < count; ++k) {
            if (results[k].fate != KAVRI_SESSION_LINE_USED) continue;
            used_pixels.push_back(results[k].pixel);
            used_nm.push_back(nm[k]);
        }
        kavri_session_fit_lines given{fit.order, fit.fifth_order_form, {}, fit.rms_nm, fit.worst_nm, fit.used,
                                      used_pixels.data(), used_nm.data()};
        std::memcpy(given.coefficients, fit.coefficients, sizeof given.coefficients);
        const kavri_session_thresholds thresholds{1e-12, 0.25, 0, 0.9};
        char text[2048];
        size_t length = 0;
        ASSERT_EQ(kavri_session_threshold_failures(&given, &thresholds, 1024, text, sizeof text, &length), 0);
        EXPECT_EQ(text, joined(cal::threshold_failures(cpp, {1e-12, 0.25, 0, 0.9}, 1024)));
        EXPECT_NE(std::string(text).find("(--max-rms)\nthe lines used span 87%"), std::string::npos) << text;

        kavri_session_range_judgement judged{};
        std::vector<double> shift(1024), shape(1024);
        ASSERT_EQ(kavri_session_judge_range(&given, current.data(), 1024, &judged, shift.data(), shape.data()), 0);
        const cal::RangeJudgement cpp_judged = cal::judge_range(cpp, current);
        EXPECT_EQ(judged.bend_from_old_shape_nm, cpp_judged.bend_from_old_shape_nm);
        EXPECT_EQ(judged.has_lower_order, 1);
        EXPECT_EQ(judged.bend_from_lower_order_nm, cpp_judged.bend_from_lower_order_nm);
        EXPECT_EQ(shift, cpp_judged.shift_nm);
        EXPECT_EQ(shape, cpp_judged.old_shape_nm);
        ASSERT_EQ(kavri_session_range_failures(&judged, 0.001, 0.5, text, sizeof text, &length), 0);
        EXPECT_EQ(text, joined(cal::range_failures(cpp_judged, 0.001, 0.5)));
        EXPECT_EQ(length, std::strlen(text));
    }
}

TEST(CalibrationInterface, TooLittleRoomIsRefusedWholeAndSaysWhatIsNeeded) {
    // A text: size 0 asks; one byte short of the NUL writes nothing.
    size_t length = 0;
    EXPECT_EQ(word(kavri_session_coefficient_text(199.8643, nullptr, 0, &length)), "out_of_range");
    EXPECT_EQ(length, 8u);
    char text[8];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(word(kavri_session_coefficient_text(199.8643, text, sizeof text, &length)), "out_of_range");
    EXPECT_EQ(std::string(text, sizeof text), "xxxxxxxx");
    EXPECT_NE(last_message().find("needs 9 bytes"), std::string::npos) << last_message();
    char room[9];
    ASSERT_EQ(kavri_session_coefficient_text(199.8643, room, sizeof room, &length), 0);
    EXPECT_STREQ(room, "199.8643");

    // Arrays: the count needed is stored, nothing is written.
    kavri_session_reference_line one[1] = {};
    int count = 0;
    EXPECT_EQ(word(kavri_session_parse_line_table(table_text, "test", one, 1, &count, nullptr, 0, nullptr)),
              "out_of_range");
    EXPECT_EQ(count, 9);
    EXPECT_EQ(one[0].nm, 0.0);
    kavri_session_reference_line nine[9];
    size_t source_length = 0;
    ASSERT_EQ(kavri_session_parse_line_table(table_text, "test", nine, 9, &count, nullptr, 0, &source_length), 0);
    EXPECT_EQ(source_length, std::strlen("a test table\n"));
    const auto counts = lamp_spectrum(cal::library_table({350.0, 0.5, -1e-6, 0, 0, 0}, false, 1024));
    kavri_session_peak peaks[2] = {};
    EXPECT_EQ(word(kavri_session_find_peaks(counts.data(), 1024, KAVRI_SESSION_CENTROID, 65000.0, peaks, 2, &count)),
              "out_of_range");
    EXPECT_EQ(count, 9);
    EXPECT_EQ(peaks[0].pixel, 0.0);
    std::vector<kavri_session_peak> all(1024);
    ASSERT_EQ(kavri_session_find_peaks(counts.data(), 1024, KAVRI_SESSION_CENTROID, 65000.0, all.data(), 1024, &count), 0);
    EXPECT_EQ(count, 9);

    // The fit asks room for the pixel count in its peak arrays before it starts.
    const kavri_session_fit_options options{3, KAVRI_SESSION_GAUSSIAN, 65000.0, 10.0, 0.02};
    kavri_session_fit fit{};
    kavri_session_line_result results[1];
    const double line_nm[1] = {404.656};
    int unmatched[16];
    EXPECT_EQ(word(kavri_session_fit_spectrum(counts.data(), counts.data(), 1024, line_nm, nullptr, nullptr, 1, "t",
                                              &options, &fit, results, all.data(), unmatched, 16)), "out_of_range");
}

TEST(CalibrationInterface, AnOldTableTooShortToInterpolateIsJudgedWithoutReadingPastIt) {
    // Two lines used, an old table of one pixel or none: only the shift can be judged (the
    // sanitizer build catches a read past the table).
    const double used_pixels[2] = {100.0, 900.0}, used_nm[2] = {404.656, 763.511};
    const kavri_session_fit_lines fit{2, 0, {350.0, 0.5, -1e-6, 0, 0, 0}, 0.01, 0.02, 2, used_pixels, used_nm};
    const double one[1] = {350.5};
    for (const int pixels : {0, 1}) {
        kavri_session_range_judgement judged{};
        judged.has_lower_order = 7;
        double shift[1] = {-1.0};
        ASSERT_EQ(kavri_session_judge_range(&fit, one, pixels, &judged, shift, nullptr), 0) << last_message();
        EXPECT_EQ(judged.has_lower_order, 0);
        EXPECT_EQ(judged.bend_from_old_shape_nm, 0.0);
        EXPECT_EQ(judged.unusable, pixels == 0 ? 1 : 0);
        if (pixels == 1) {
            EXPECT_DOUBLE_EQ(shift[0], -0.5);
        }
    }
    const double nan_pixels[2] = {100.0, NAN};
    const kavri_session_fit_lines broken{2, 0, {350.0, 0.5, 0, 0, 0, 0}, 0.01, 0.02, 2, nan_pixels, used_nm};
    std::vector<double> before(1024, 400.0);
    kavri_session_range_judgement judged{};
    EXPECT_EQ(word(kavri_session_judge_range(&broken, before.data(), 1024, &judged, nullptr, nullptr)), "invalid_value");
    EXPECT_NE(last_message().find("line 1 used has no finite pixel"), std::string::npos) << last_message();
}

TEST(CalibrationInterface, RefusalsSayWhy) {
    const struct {
        std::function<int()> call;
        const char* word;
        const char* says;
    } cases[] = {
        {[] { return kavri_session_lamp_text("sodium", nullptr, 0, nullptr, 0, nullptr); }, "invalid_value",
         "known: hg-ar, kr, ne, xe"},
        {[] { return kavri_session_parse_line_table("253.652\n12,5 10\n", "mine", nullptr, 0, nullptr, nullptr, 0, nullptr); },
         "invalid_value", "line 2"},
        {[] { return kavri_session_find_peaks(nullptr, 3, KAVRI_SESSION_GAUSSIAN, 65000.0, nullptr, 0, nullptr); },
         "invalid_value", "no counts"},
        {[] { return kavri_session_find_peaks(nullptr, 0, 7, 65000.0, nullptr, 0, nullptr); }, "invalid_value",
         "peak method"},
        {[] { return kavri_session_library_table(nullptr, 0, 3, nullptr); }, "invalid_value", "no coefficients"},
        {[] { return kavri_session_judge_range(nullptr, nullptr, 0, nullptr, nullptr, nullptr); }, "invalid_value",
         "no judgement"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(word(c.call()), c.word) << c.says;
        EXPECT_NE(last_message().find(c.says), std::string::npos) << last_message();
    }

    std::vector<double> flat(64, 100.0), nm(64);
    for (int i = 0; i < 64; ++i) nm[i] = 400.0 + i;
    const double line_nm[3] = {410.0, 420.0, 430.0};
    kavri_session_fit fit{};
    kavri_session_line_result results[3];
    std::vector<kavri_session_peak> peaks(64);
    std::vector<int> unmatched(64);
    for (const int order : {0, 6}) {
        const kavri_session_fit_options options{order, KAVRI_SESSION_GAUSSIAN, 65000.0, 10.0, 0.02};
        EXPECT_EQ(word(kavri_session_fit_spectrum(flat.data(), nm.data(), 64, line_nm, nullptr, nullptr, 3, "t",
                                                  &options, &fit, results, peaks.data(), unmatched.data(), 64)),
                  "out_of_range");
    }
    const kavri_session_fit_options options{3, KAVRI_SESSION_GAUSSIAN, 65000.0, 10.0, 0.02};
    EXPECT_EQ(word(kavri_session_fit_spectrum(flat.data(), nm.data(), 64, line_nm, nullptr, nullptr, 3, "t", &options,
                                              &fit, results, peaks.data(), unmatched.data(), 64)), "invalid_value");
    EXPECT_NE(last_message().find("0 usable peaks and 3 usable t lines"), std::string::npos) << last_message();

    char key[32];
    size_t length = 0;
    // Asked with no room for the text: the key and the length needed come all the same.
    EXPECT_EQ(word(kavri_session_lamp_text("HgAr", key, sizeof key, nullptr, 0, &length)), "out_of_range");
    EXPECT_STREQ(key, "hg-ar");
    EXPECT_GT(length, 100u);
    double value = 0;
    EXPECT_EQ(kavri_session_strict_coefficient(nullptr, 32, &value), 0);
    EXPECT_EQ(kavri_session_strict_coefficient("1x", 32, &value), 0);
    EXPECT_EQ(kavri_session_strict_coefficient("-1.187e-05", 32, &value), 1);
    EXPECT_EQ(value, -1.187e-05);
}

}  // namespace
