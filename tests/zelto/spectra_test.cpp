// Spectrum reads: lengths asked for, values decoded, results, and what the instrument
// puts into raw, reduced and processed spectra.
#include "zelto_test.h"

#include "lamp.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace kavri::test {
namespace {

using Read = int (*)(int, int*, double*, int);

// One row of the table test: a read function, the reply length forced on the instrument, and what
// the caller must see. The written count and the result are separate because the result follows
// the reply length, even where the array takes fewer values.
struct SpectrumCase {
    std::string name;
    Read read;
    std::uint8_t opcode;
    int short_reply;  // -1: the instrument's full reply
    int count;        // the caller's array
    int requested;    // bytes asked for on 0x82
    int written;      // values written to the array
    int result;
};
// GoogleTest finds this by argument-dependent lookup and shows the row's name in failures instead
// of the struct's bytes.
void PrintTo(const SpectrumCase& c, std::ostream* os) { *os << c.name; }

// In each row the result is the reply's bytes halved and rounded down, whatever the count: a full
// 8192-byte raw reply gives 4096 even for an array of 100 or a count of -5. Reduced and processed
// reads ask for 2 * 2048 + 1 = 4097 bytes, so a reply of 4096 returns 2048 but fills only 2047
// values.
const SpectrumCase kSpectra[] = {
    {"raw_full", libzelto_get_raw_spectrum, 0x15, -1, 4096, 8192, 4096, 4096},
    {"raw_small_array", libzelto_get_raw_spectrum, 0x15, -1, 100, 8192, 100, 4096},
    {"raw_five_bytes", libzelto_get_raw_spectrum, 0x15, 5, 4096, 8192, 2, 2},
    {"raw_two_bytes", libzelto_get_raw_spectrum, 0x15, 2, 4096, 8192, 0, 1},
    {"raw_nothing", libzelto_get_raw_spectrum, 0x15, 0, 4096, 8192, 0, 0},
    {"raw_zero_count", libzelto_get_raw_spectrum, 0x15, -1, 0, 8192, 0, 4096},
    {"raw_negative_count", libzelto_get_raw_spectrum, 0x15, -1, -5, 8192, 0, 4096},
    {"reduced_full", libzelto_get_reduced_spectrum, 0x16, -1, 4096, 4097, 2048, 2048},
    {"reduced_even_reply", libzelto_get_reduced_spectrum, 0x16, 4096, 4096, 4097, 2047, 2048},
    {"reduced_three_bytes", libzelto_get_reduced_spectrum, 0x16, 3, 4096, 4097, 1, 1},
    {"processed_full", libzelto_get_processed_spectrum, 0x1A, -1, 4096, 4097, 2048, 2048},
    {"processed_small_array", libzelto_get_processed_spectrum, 0x1A, -1, 10, 4097, 10, 2048},
};

class ZeltoSpectrum : public ZeltoTest, public ::testing::WithParamInterface<SpectrumCase> {};

TEST_P(ZeltoSpectrum, AsksDecodesAndCounts) {
    const SpectrumCase& c = GetParam();
    // Makes the pixel count known, which the 4097-byte requests depend on. It runs before the
    // fault is set and the log cleared, so it gets a full reply and leaves no transfers to count.
    ASSERT_EQ(libzelto_get_raw_spectrum_length(0, &status), 2048);
    sim::Faults faults;
    faults.short_reply = c.short_reply;
    zelto->set_faults(faults);
    zelto->clear_log();

    // One element more than the largest written count, so the check at index c.written stays in
    // bounds even for 4096.
    std::vector<double> spectrum(4097, -1.0);
    EXPECT_EQ(c.read(0, &status, spectrum.data(), c.count), c.result);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{{c.opcode}}));
    const std::vector<sim::Transfer> log = zelto->transfers();
    // Entry 0 is the opcode going out, entry 1 the read of the reply.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].endpoint, 0x82);
    EXPECT_EQ(log[1].requested, c.requested);

    const auto written = std::count_if(spectrum.begin(), spectrum.end(), [](double v) { return v != -1.0; });
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(spectrum[std::max(c.written, 0)], -1.0);
}

// The row name becomes the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Zelto, ZeltoSpectrum, ::testing::ValuesIn(kSpectra),
                         [](const auto& info) { return info.param.name; });

TEST_F(ZeltoTest, PixelValuesAreUnsignedLittleEndian) {
    // Low byte first: E8 03 is 0x03E8 = 1000, where swapped bytes would give 59395. FF FF and 00
    // 80 would turn negative if read as signed.
    zelto->set_reply_override(0x15, {0xE8, 0x03, 0xFF, 0xFF, 0x00, 0x80, 0x01, 0x00});
    double spectrum[4] = {};
    EXPECT_EQ(libzelto_get_raw_spectrum(0, &status, spectrum, 4), 4);
    EXPECT_EQ(spectrum[0], 1000.0);
    EXPECT_EQ(spectrum[1], 65535.0);
    EXPECT_EQ(spectrum[2], 32768.0);
    EXPECT_EQ(spectrum[3], 1.0);
}

// Before the pixel count is known a reduced or processed read asks for one byte.
TEST_F(ZeltoTest, PixelSpectrumBeforeThePixelCountIsKnown) {
    for (Read read : {libzelto_get_reduced_spectrum, libzelto_get_processed_spectrum}) {
        zelto->clear_log();
        double spectrum[4] = {-1, -1, -1, -1};
        // With no pixels known the request is 2 * 0 + 1 = 1 byte, too short for a value, so the
        // result is 0 and the array stays untouched.
        EXPECT_EQ(read(0, &status, spectrum, 4), 0);
        ASSERT_EQ(reads().size(), 1u);
        EXPECT_EQ(reads()[0].requested, 1);
        EXPECT_EQ(spectrum[0], -1.0);
    }
}

// A 4096-pixel instrument beside the 2048-pixel one: its reduced spectrum fills the
// shared receive buffer completely.
TEST_F(ZeltoTest, LargestPixelCountFitsTheReceiveBuffer) {
    auto large = plug<ZeltoInstrument>("ZT24B0042", 4096);
    // Opening again is what brings the newly plugged instrument in as index 1.
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    ASSERT_EQ(libzelto_get_raw_spectrum_length(1, &status), 4096);
    std::vector<double> spectrum(4096, -1.0);
    EXPECT_EQ(libzelto_get_reduced_spectrum(1, &status, spectrum.data(), 4096), 4096);
    const auto reads = large->transfers();
    ASSERT_FALSE(reads.empty());
    // The length query is in this log too, so the spectrum read is the last entry: 8193 bytes.
    EXPECT_EQ(reads.back().requested, 2 * 4096 + 1);
    EXPECT_EQ(std::count(spectrum.begin(), spectrum.end(), -1.0), 0);
    EXPECT_EQ(zelto->frames().size(), 0u);  // index 1 is the second instrument
}

// Takes a copy because nth_element reorders it; the input must not be empty. A few strong lamp
// lines barely move the median, so it stands for the baseline.
double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// What the instrument delivers looks like its lamp: the strongest pixel sits on a lamp
// line, raw values carry the electronic offset, and a processed spectrum taken after a
// dark capture has its baseline near zero.
TEST_F(ZeltoTest, SpectraLookLikeTheLampAtTheCalibratedWavelengths) {
    std::vector<double> wavelengths(2048), raw(4096), reduced(2048), processed(2048);
    // Also fetches the pixel count, without which the reduced read below would ask for one byte.
    ASSERT_EQ(libzelto_get_wavelengths(0, &status, wavelengths.data(), 2048), 2048);
    ASSERT_EQ(libzelto_set_integration_time_microsec(0, &status, 20000), 1);
    ASSERT_EQ(libzelto_get_raw_spectrum(0, &status, raw.data(), 4096), 4096);
    ASSERT_EQ(libzelto_get_reduced_spectrum(0, &status, reduced.data(), 2048), 2048);

    const auto peak = std::max_element(reduced.begin(), reduced.end()) - reduced.begin();
    const auto lines = sim::lamp_lines_nm();
    // Compares lines by their distance from the peak's wavelength, not by their own value.
    const double nearest = *std::min_element(lines.begin(), lines.end(), [&](double a, double b) {
        return std::abs(a - wavelengths[peak]) < std::abs(b - wavelengths[peak]);
    });
    EXPECT_NEAR(wavelengths[peak], nearest, 1.0);
    EXPECT_GT(reduced[peak], 20 * median(reduced) + 100);
    EXPECT_GT(median(raw), median(reduced) + 500);

    // The dark must be saved with the shutter closed, and the shutter reopened before the
    // processed read, or the peak would be missing from it.
    ASSERT_EQ(libzelto_set_shutter_open(0, &status, 0), 1);
    ASSERT_EQ(libzelto_save_as_dark_spectrum(0, &status), 1);
    ASSERT_EQ(libzelto_set_shutter_open(0, &status, 1), 1);
    ASSERT_EQ(libzelto_get_processed_spectrum(0, &status, processed.data(), 2048), 2048);
    EXPECT_TRUE(zelto->settings().dark_saved);
    EXPECT_LT(median(processed), median(reduced));
    EXPECT_NEAR(processed[peak], reduced[peak], 0.05 * reduced[peak]);

    // Longer exposure, more counts.
    ASSERT_EQ(libzelto_set_integration_time_microsec(0, &status, 40000), 1);
    std::vector<double> longer(2048);
    ASSERT_EQ(libzelto_get_reduced_spectrum(0, &status, longer.data(), 2048), 2048);
    // Reduced values suit this ratio: a constant offset would pull it below 2, as 1000 counts on
    // an offset of 1000 would give 3000 / 2000 = 1.5.
    EXPECT_NEAR(longer[peak] / reduced[peak], 2.0, 0.2);
}

}  // namespace
}  // namespace kavri::test
