// The wavelength table from the coefficient slots and the formatted spectrum.
#include "ocean_test.h"
#include "sim/zelto/zelto_instrument.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <clocale>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kavri::test {
namespace {

// The array index is the coefficient's power and the value is its EEPROM slot, so c0 to c3 sit in
// slots 1 to 4 while c4 and c5 sit in 19 and 20. The order also fixes the expected order of the
// read frames.
constexpr int kSlots[6] = {1, 2, 3, 4, 19, 20};

// The table as the library must compute it: each product rounded on its own, in this
// order.
double reference_wavelength(const double c[6], bool fifth, int pixel) {
    const double x = pixel;
    // With coefficients 1, 0, 0.5, 0.25, 0.125, 0.0625 and pixel 2 the sum runs 1, 3, 5, 7, 9.
    // Keep the parentheses: regrouping a term as c * (x * x) can change its last bit and break the
    // exact comparison in BitExactEvaluationOrder.
    double s = x * c[1] + c[0];
    s = s + (x * c[2]) * x;
    s = s + ((x * c[3]) * x) * x;
    s = s + (((x * c[4]) * x) * x) * x;
    if (fifth) s = s + ((((x * c[5]) * x) * x) * x) * x;
    return s;
}

// Reads the text up to the first NUL, or the whole slot if there is none. When from_chars finds no
// number, value keeps its 0.0, so an empty slot gives 0. Unlike the library's reader it accepts
// neither leading blanks nor a plus sign, so use it on plainly written coefficients.
double parse(const sim::Bytes& slot) {
    std::string text(slot.begin(), std::find(slot.begin(), slot.end(), 0));
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

class OceanWavelengths : public OceanTest {
protected:
    // A missing text empties the slot, which is not the same as writing "0": for slot 20 the
    // difference decides between order 4 and order 5. All six slots are rewritten, so nothing from
    // an earlier case remains.
    void set_coefficients(sim::OceanInstrument& model, const std::optional<std::string> (&texts)[6]) {
        for (int k = 0; k < 6; ++k) {
            if (texts[k]) model.set_slot_text(kSlots[k], *texts[k]);
            else model.set_slot(kSlots[k], {});
        }
    }
};

TEST_F(OceanWavelengths, CoefficientTexts) {
    auto model = open_brevon();  // 2048 pixels
    using T = std::optional<std::string>;
    struct Case {
        const char* name;
        T texts[6];
        int count;
        int result;
        std::vector<std::pair<int, double>> expected;  // pixel, wavelength
    };
    const T none;
    // The expected values are worked by hand from the texts: "exponent" gives 400 + 10 * 0.15 =
    // 401.5 at pixel 10, and "leading blanks and sign" gives -3.5 + 4 * 1 = 0.5 at pixel 4. Text
    // that is no number counts as 0, so "abc" leaves 10 * 0.5 = 5 at pixel 10. The result is the
    // count clamped to the range from 0 to the 2048 pixels.
    const Case cases[] = {
        {"linear", {"400", "0.5", "0", "0", none, none}, 2048, 2048, {{0, 400.0}, {1, 400.5}, {2, 401.0}, {10, 405.0}, {2047, 1423.5}}},
        {"fewer than the pixels", {"400", "0.5", "0", "0", none, none}, 100, 100, {{99, 449.5}}},
        {"more than the pixels", {"400", "0.5", "0", "0", none, none}, 3000, 2048, {{2047, 1423.5}}},
        {"slot 20 holding 0 selects order 5", {"400", "0.5", "0", "0", none, "0"}, 2048, 2048, {{10, 405.0}}},
        {"exponent", {"400", "1.5e-1", "0", "0", none, none}, 2048, 2048, {{10, 401.5}}},
        {"not a number", {"abc", "0.5", "0", "0", none, none}, 2048, 2048, {{0, 0.0}, {10, 5.0}}},
        {"number prefix", {"12abc", "0.5", "0", "0", none, none}, 2048, 2048, {{0, 12.0}}},
        {"leading blanks and sign", {"  -3.5", "+1", "0", "0", none, none}, 2048, 2048, {{4, 0.5}}},
        {"quadratic and up", {"1", "0", "0.5", "0.25", "0.125", "0.0625"}, 2048, 2048, {{2, 1.0 + 2.0 + 2.0 + 2.0 + 2.0}}},
        {"every slot empty", {none, none, none, none, none, none}, 2048, 2048, {{0, 0.0}, {2047, 0.0}}},
        {"count 0", {"400", "0.5", "0", "0", none, none}, 0, 0, {}},
        {"negative count", {"400", "0.5", "0", "0", none, none}, -1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_coefficients(*model, c.texts);
        model->clear_log();
        // One element more than the largest count, 3000, so the guard check below stays in range;
        // -1.0 marks elements that were not written.
        std::vector<double> nm(3001, -1.0);
        int status = kStatusUntouched;
        EXPECT_EQ(libbrevon_get_wavelengths(0, &status, nm.data(), c.count), c.result);
        EXPECT_EQ(status, 0);
        for (auto [pixel, wavelength] : c.expected) EXPECT_EQ(nm[pixel], wavelength) << pixel;
        // For the cases with count 0 and -1 this looks at nm[0], which shows that nothing at all
        // was written.
        EXPECT_EQ(nm[std::max(c.result, 0)], -1.0);  // nothing beyond what was counted

        // Six slot exchanges, in coefficient order, on every call.
        std::vector<sim::Bytes> reads;
        // The comparison also runs for count 0, for a negative count and for empty slots, so
        // neither may shorten the sequence of reads.
        for (int slot : kSlots) reads.push_back(bytes({0x05, slot}));
        EXPECT_EQ(model->frames(), reads);
    }
}

TEST_F(OceanWavelengths, BitExactEvaluationOrder) {
    for (const char* identity : {"AQS~S1", "GQB~S2", "FQS~S3"}) {
        SCOPED_TRACE(identity);
        auto model = open_brevon(identity);
        const std::vector<double> optics = model->wavelengths_nm();
        double c[6];
        for (int k = 0; k < 6; ++k) c[k] = parse(model->slot(kSlots[k]));
        // Order 5 is taken from the slot's size, not from the value of c5; a slot of one byte or
        // none means order 4.
        const bool fifth = model->slot(20).size() > 1;

        std::vector<double> nm(optics.size());
        int status = 0;
        ASSERT_EQ(libbrevon_get_wavelengths(0, &status, nm.data(), static_cast<int>(nm.size())),
                  static_cast<int>(nm.size()));
        int differs_from_horner = 0;
        for (std::size_t i = 0; i < nm.size(); ++i) {
            const int pixel = static_cast<int>(i);
            // The comparison is exact, and ASSERT ends the test at the first wrong pixel instead
            // of reporting thousands of them.
            ASSERT_EQ(nm[i], reference_wavelength(c, fifth, pixel)) << pixel;
            // The bool adds 0 or 1, so this counts the pixels whose table value is not
            // bit-identical to the model's own wavelength.
            differs_from_horner += nm[i] != optics[i];
            EXPECT_NEAR(nm[i], optics[i], 1e-6);  // where the optics put the pixel
        }
        // The order is observable: Horner's scheme rounds differently somewhere.
        EXPECT_GT(differs_from_horner, 0);
        // A realistic range for the detector.
        EXPECT_NEAR(nm.front(), 190.0, 1.0);
        EXPECT_NEAR(nm.back(), 1034.8, 1.0);
        // The next identity must again be the single instrument, at index 0, because open_brevon
        // expects exactly one to open. Closing comes before detaching, while the instrument is
        // still on the bus.
        libbrevon_close_all_spectrometers(0);
        bus().detach_all();
    }
}

TEST_F(OceanWavelengths, NumbersReadTheSameInAnyLocale) {
    auto model = open_brevon();
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The string is copied because a later setlocale call may overwrite the storage behind the
    // returned pointer.
    const std::string saved = previous ? previous : "C";
    // German number format uses a decimal comma, so a locale-dependent reader would stop at the
    // point and take "400.25" as 400. A failed setlocale changes nothing, so skipping here leaves
    // no locale to restore.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
    const std::optional<std::string> texts[6] = {"400.25", "0.5", "0", "0", std::nullopt, std::nullopt};
    set_coefficients(*model, texts);
    double nm[4] = {};
    int status = 0;
    const int written = libbrevon_get_wavelengths(0, &status, nm, 4);
    // Restored before the expectations, so the process-wide locale is back in place whatever they
    // report.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(written, 4);
    EXPECT_EQ(nm[0], 400.25);
    EXPECT_EQ(nm[3], 401.75);
}

// A table the zelto wavelength operation left in a record's cache is copied as it
// stands, without any exchange, and the count copied is the result.
TEST_F(OceanWavelengths, FilledCacheIsCopied) {
    auto zelto = plug<sim::ZeltoInstrument>();
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    int status = 0;
    // The order matters: the length is asked for first, then the zelto wavelength call fills the
    // cache that the libbrevon_ call reads below.
    ASSERT_EQ(libzelto_get_raw_spectrum_length(0, &status), 2048);  // kept in the record
    std::vector<double> table(2048, 0.0);
    ASSERT_EQ(libzelto_get_wavelengths(0, &status, table.data(), 2048), 2048);
    // The vector started as zeros, so a nonzero first element shows that the table was really
    // filled.
    ASSERT_NE(table[0], 0.0);
    zelto->clear_log();

    for (int count : {100, 2048, 5000}) {
        SCOPED_TRACE(count);
        // 5001 elements leave one guard element past the largest count, 5000.
        std::vector<double> copy(5001, -1.0);
        status = kStatusUntouched;
        const int expected = std::min(count, 2048);
        EXPECT_EQ(libbrevon_get_wavelengths(0, &status, copy.data(), count), expected);
        EXPECT_TRUE(std::equal(copy.begin(), copy.begin() + expected, table.begin()));
        EXPECT_EQ(copy[expected], -1.0);
        EXPECT_EQ(status, kStatusUntouched);  // no transfer
    }
    EXPECT_TRUE(zelto->frames().empty());
}

class OceanSpectrum : public OceanTest {};

// Joins byte pairs with the low byte first: 0x34, 0x12 becomes 0x1234, or 4660. The data must hold
// at least 2 * values bytes.
std::vector<double> decode(const sim::Bytes& data, int values) {
    std::vector<double> out;
    for (int i = 0; i < values; ++i) out.push_back(data[2 * i] | (data[2 * i + 1] << 8));
    return out;
}

TEST_F(OceanSpectrum, CompleteRepliesOfEveryPixelCount) {
    for (auto [identity, pixels] : {std::pair{"AQS~S1", 2048}, {"GQB~S2", 4096}, {"FQS~S3", 256},
                                    {"RQS~S4", 1024}, {"BQS~S5", 512}}) {
        SCOPED_TRACE(identity);
        auto model = open_brevon(identity);
        int status = kStatusUntouched;
        libbrevon_set_integration_time_microsec(0, &status, 2000);
        model->clear_log();
        // One element beyond the largest spectrum, 4096 values, so that values[pixels] is a valid
        // guard even for that instrument.
        std::vector<double> values(4097, -1.0);
        EXPECT_EQ(libbrevon_get_formatted_spectrum(0, &status, values.data(), 4096), pixels);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(model->frames(), std::vector<sim::Bytes>{bytes({0x09})});
        const auto in = in_transfers(*model);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].endpoint, 0x82);
        // Two bytes per pixel plus one trailing byte: 256 pixels ask for 513 bytes. The request
        // follows the instrument's pixel count, not the 4096 passed by the caller.
        EXPECT_EQ(in[0].requested, 2 * pixels + 1);
        ASSERT_EQ(in[0].data.size(), static_cast<std::size_t>(2 * pixels + 1));
        EXPECT_EQ(in[0].data.back(), sim::OceanInstrument::kTrailingByte);
        const std::vector<double> expected = decode(in[0].data, pixels);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), values.begin()));
        EXPECT_EQ(values[pixels], -1.0);
        libbrevon_close_all_spectrometers(0);
        bus().detach_all();
    }
}

TEST_F(OceanSpectrum, ShortRepliesAndSmallBuffers) {
    auto model = open_brevon();  // 2048 pixels
    int status = 0;
    libbrevon_set_integration_time_microsec(0, &status, 1000);
    // The result and the number of values written follow different rules. The result is half the
    // bytes received, rounded down, whatever the count; the values written are those complete
    // before the last byte received, limited by count. With 4096 bytes the result is 2048 but
    // (4096 - 1) / 2 = 2047 values are written, and with count 100 a full reply still returns
    // 2048. A caller must not take the result as the number of elements filled.
    struct Case {
        const char* name;
        int reply_bytes;  // -1: complete
        int count;
        int result;
        int decoded;
    };
    const Case cases[] = {
        {"complete", -1, 4096, 2048, 2048},
        {"buffer smaller than the spectrum", -1, 100, 2048, 100},
        {"count 0 still reads", -1, 0, 2048, 0},
        {"no trailing byte", 4096, 4096, 2048, 2047},  // the last byte received is dropped
        {"three bytes", 3, 4096, 1, 1},
        {"two bytes", 2, 4096, 1, 0},
        {"one byte", 1, 4096, 0, 0},
        {"nothing", 0, 4096, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Faults faults;
        faults.short_reply = c.reply_bytes;
        model->set_faults(faults);
        model->clear_log();
        std::vector<double> values(4097, -1.0);
        status = kStatusUntouched;
        EXPECT_EQ(libbrevon_get_formatted_spectrum(0, &status, values.data(), c.count), c.result);
        // A short reply is not an error: status is 0 even when no byte arrives.
        EXPECT_EQ(status, 0);
        const auto in = in_transfers(*model);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].requested, 4097);
        // The expected values come from the bytes the simulator logged for this transfer, so the
        // test needs no knowledge of the spectrum itself.
        const std::vector<double> expected = decode(in[0].data, c.decoded);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), values.begin()));
        EXPECT_EQ(values[c.decoded], -1.0);
    }
}

TEST_F(OceanSpectrum, ValuesLookLikeTheLamp) {
    auto model = open_brevon();
    int status = 0;
    libbrevon_set_integration_time_microsec(0, &status, 20000);
    std::vector<double> nm(2048), counts(2048);
    ASSERT_EQ(libbrevon_get_wavelengths(0, &status, nm.data(), 2048), 2048);
    ASSERT_EQ(libbrevon_get_formatted_spectrum(0, &status, counts.data(), 2048), 2048);
    // The strongest value lies on one of the lamp's lines.
    const auto peak = std::max_element(counts.begin(), counts.end()) - counts.begin();
    const auto lines = sim::lamp_lines_nm();
    // Picks the line with the smallest distance to the peak's wavelength, not the smallest line.
    const double nearest = *std::min_element(lines.begin(), lines.end(), [&](double a, double b) {
        return std::abs(a - nm[peak]) < std::abs(b - nm[peak]);
    });
    EXPECT_NEAR(nm[peak], nearest, 2.0);
    // Far above the baseline.
    std::vector<double> sorted(counts);
    // Works on a copy because nth_element reorders its range, while peak is an index into the
    // original order. Element 1024 of 2048 is then the upper median, which stands for the
    // baseline.
    std::nth_element(sorted.begin(), sorted.begin() + 1024, sorted.end());
    EXPECT_GT(counts[peak], 4 * sorted[1024]);
}

// The read waits as long as the acquisition the library last set takes, whichever
// setter set it: here longer than any command's bound.
TEST_F(OceanSpectrum, WaitFollowsTheAcquisitionTime) {
    auto model = open_brevon();
    struct Case {
        const char* name;
        std::function<void(int*)> set;
    };
    // All three cases come to 1.4 s. The last reaches it as 2 averages of 0.7 s, so a wait based
    // on the integration time alone would be too short for it.
    const Case cases[] = {
        {"integration time", [](int* s) { libbrevon_set_integration_time_microsec(0, s, 1400000); }},
        {"confirmed integration time", [](int* s) { libbrevon_set_integration_time_microsec_with_confirm(0, s, 1400000); }},
        {"averages", [](int* s) {
             libbrevon_set_integration_time_microsec(0, s, 700000);
             libbrevon_set_average(0, s, 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        // Resets the averages before the case's setter, so that an earlier value does not multiply
        // the time.
        libbrevon_set_average(0, &status, 1);
        c.set(&status);
        std::vector<double> values(2048);
        status = kStatusUntouched;
        EXPECT_EQ(libbrevon_get_formatted_spectrum(0, &status, values.data(), 2048), 2048);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(OceanSpectrum, SilentInstrumentTimesOutAfterItsBound) {
    auto model = open_brevon();
    int status = 0;
    libbrevon_set_integration_time_microsec(0, &status, 1000);  // bound: 2 x 1 ms + margin
    sim::Faults faults;
    faults.silent = true;
    // Silence is switched on after the integration time has been set, so it affects the spectrum
    // read alone.
    model->set_faults(faults);
    model->clear_log();
    std::vector<double> values(2048, -1.0);
    status = kStatusUntouched;
    EXPECT_EQ(libbrevon_get_formatted_spectrum(0, &status, values.data(), 2048), 0);
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(values[0], -1.0);
    const auto in = in_transfers(*model);
    // One IN transfer means that the read is not tried again after the timeout.
    ASSERT_EQ(in.size(), 1u);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(in[0].completed - in[0].submitted);
    // The bound is 2 ms plus the margin, with 50 ms allowed for timer inaccuracy. Staying below
    // kSpectrumUnknownTimeoutMs shows that the wait came from the time set above.
    EXPECT_GE(waited.count(), 2 + static_cast<long>(kSpectrumMarginMs) - 50);
    EXPECT_LT(waited.count(), static_cast<long>(kSpectrumUnknownTimeoutMs));
}

}  // namespace
}  // namespace kavri::test
