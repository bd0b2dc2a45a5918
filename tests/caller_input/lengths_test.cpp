// Odd lengths, counts, slots and values from the caller, on instruments that are open:
// nothing is written outside the capacity the caller states, nothing crashes, and what
// cannot be sent is refused without a transfer.
//
// What a null pointer does (the library adds no checks of its own):
//  - a null status or buffer with an index that names no device is never touched
//    (tested in bad_index_test.cpp);
//  - a null buffer with a length or count of 0 (or less) is not touched by the EEPROM
//    reads, the spectrum and wavelength reads, and the Ocean-compatible serial number
//    and model (tested below: NullBufferWithNothingToCopy);
//  - otherwise, as the code reads (not run here, since it takes the process down): a
//    null status with a valid index is written before the first transfer; the zelto
//    serial number and model always write their buffer, the Ocean-compatible model
//    writes it for a positive length, and the slot, spectrum and wavelength reads write
//    it as soon as data arrives. The version queries and the whole-EEPROM read with a
//    null buffer send their command and read no reply (result 1, status 0): the answer
//    is left for the next command's reply read, which then gets it instead of its own
//    (seen through the stand-in libusb: a stm32 version query after a null-buffer fpga
//    query delivers the fpga text).
#include "guarded.h"
#include "sim_test.h"

#include "kavri.h"
#include <libusb.h>
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace kavri::test {
namespace {

constexpr int kZelto = 0;  // device indices in this suite
constexpr int kOcean = 1;

// A long identity text with three separators: cut copies have to stop at the caller's length.
const std::string kLongIdentity = "GQB~" + std::string(40, 'x') + "~" + std::string(12, 'y') + "~end";

class CallerInput : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        zelto = plug<sim::ZeltoInstrument>();
        ocean = plug<sim::OceanInstrument>(kLongIdentity);
        // Slots filled to the brim, and model and serial texts longer than their room.
        sim::Bytes full(256);
        for (int i = 0; i < 256; ++i) full[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>('A' + i % 26);
        zelto->set_slot(7, full);
        zelto->set_slot_text(0, std::string(63, 'S'));
        for (int slot : {1, 2, 3}) zelto->set_slot_text(slot, std::string(16, 'M'));
        ocean->set_slot(5, sim::Bytes(full.begin(), full.begin() + sim::OceanInstrument::kMaxSlotBytes));
        ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);   // index 0
        ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);  // index 1
        int status = 0;
        // Short acquisitions keep the spectrum cases quick.
        libzelto_set_integration_time_microsec(kZelto, &status, 1000);
        libbrevon_set_integration_time_microsec(kOcean, &status, 1000);
        ASSERT_EQ(libzelto_get_raw_spectrum_length(kZelto, &status), 2048);
        zelto->clear_log();
        ocean->clear_log();
    }
    std::shared_ptr<sim::ZeltoInstrument> zelto;
    std::shared_ptr<sim::OceanInstrument> ocean;
};

const int kLengths[] = {INT_MIN, -1000, -1, 0, 1, 2, 3, 4, 15, 16, 17, 63, 64, 65, 255, 256, 257, 1000, 1 << 16};

// --- byte buffers ---

using ByteCall = std::function<int(int* status, char* buffer, int length)>;
struct ByteCase {
    const char* name;
    ByteCall call;
    int minimum_capacity;  // what the caller must supply whatever the length (0: the length)
};

const ByteCase kByteCases[] = {
    {"libzelto_read_eeprom_slot", [](int* s, char* b, int n) { return libzelto_read_eeprom_slot(kZelto, s, 7, b, n); }, 0},
    {"libzelto_read_all_eeprom", [](int* s, char* b, int n) { return libzelto_read_all_eeprom(kZelto, s, b, n); }, 0},
    {"libzelto_get_model", [](int* s, char* b, int n) { return libzelto_get_model(kZelto, s, b, n); }, 16},
    {"libzelto_get_serial_number", [](int* s, char* b, int n) { return libzelto_get_serial_number(kZelto, s, b, n); }, 16},
    {"libzelto_get_stm32_version", [](int* s, char* b, int n) { return libzelto_get_stm32_version(kZelto, s, b, n); }, 16},
    {"libzelto_get_fpga_version", [](int* s, char* b, int n) { return libzelto_get_fpga_version(kZelto, s, b, n); }, 16},
    {"libkavri_read_eeprom_slot_zelto", [](int* s, char* b, int n) { return libkavri_read_eeprom_slot(kZelto, s, 7, b, n); }, 0},
    {"libkavri_read_all_eeprom_zelto", [](int* s, char* b, int n) { return libkavri_read_all_eeprom(kZelto, s, b, n); }, 0},
    {"libkavri_get_model_zelto", [](int* s, char* b, int n) { return libkavri_get_model(kZelto, s, b, n); }, 16},
    {"libkavri_get_serial_number_zelto", [](int* s, char* b, int n) { return libkavri_get_serial_number(kZelto, s, b, n); }, 16},
    {"libbrevon_read_eeprom_slot", [](int* s, char* b, int n) { return libbrevon_read_eeprom_slot(kOcean, s, 5, b, n); }, 0},
    {"libbrevon_get_serial_number", [](int* s, char* b, int n) { return libbrevon_get_serial_number(kOcean, s, b, n); }, 0},
    {"libbrevon_get_model", [](int* s, char* b, int n) { return libbrevon_get_model(kOcean, s, b, n); }, 0},
    {"liboceanoptics_get_model", [](int* s, char* b, int n) { return liboceanoptics_get_model(kOcean, s, b, n); }, 0},
    {"libbrevon_get_stm32_version", [](int* s, char* b, int n) { return libbrevon_get_stm32_version(kOcean, s, b, n); }, 16},
    {"libbrevon_get_fpga_version", [](int* s, char* b, int n) { return libbrevon_get_fpga_version(kOcean, s, b, n); }, 16},
    {"libkavri_read_eeprom_slot_ocean", [](int* s, char* b, int n) { return libkavri_read_eeprom_slot(kOcean, s, 5, b, n); }, 0},
    {"libkavri_get_model_ocean", [](int* s, char* b, int n) { return libkavri_get_model(kOcean, s, b, n); }, 0},
    {"libkavri_get_serial_number_ocean", [](int* s, char* b, int n) { return libkavri_get_serial_number(kOcean, s, b, n); }, 0},
};

TEST_F(CallerInput, ByteBuffersAreNeverWrittenPastTheirCapacity) {
    for (const ByteCase& c : kByteCases) {
        for (int length : kLengths) {
            SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(length));
            GuardedBytes buffer(std::max(length, c.minimum_capacity));
            int status = 4242;
            const int result = c.call(&status, buffer.data(), length);
            EXPECT_TRUE(result == 0 || result == 1) << result;
            // The whole-EEPROM image (2048 bytes) overflows a smaller buffer; with no room
            // at all it is not asked for.
            EXPECT_TRUE(status == 0 || status == LIBUSB_ERROR_OVERFLOW ||
                        (status == 4242 && length <= 0))
                << status;
            EXPECT_TRUE(buffer.guards_intact());
        }
    }
}

// A whole-EEPROM read with no room for the answer sends nothing: an unread answer would
// be taken by the next command, and every later reply would lag one behind.
TEST_F(CallerInput, EmptyWholeEepromReadLeavesTheExchangeInStep) {
    for (int length : {INT_MIN, -1, 0}) {
        SCOPED_TRACE(length);
        zelto->clear_log();
        int status = 4242;
        EXPECT_EQ(libzelto_read_all_eeprom(kZelto, &status, nullptr, length), 1);
        EXPECT_EQ(libkavri_read_all_eeprom(kZelto, &status, nullptr, length), 1);
        EXPECT_EQ(status, 4242);
        EXPECT_TRUE(zelto->transfers().empty());

        char version[17] = {};
        EXPECT_EQ(libzelto_get_fpga_version(kZelto, &status, version, 0), 1);
        EXPECT_EQ(status, 0);
        EXPECT_STREQ(version, "ZT-FPGA 1.7");
    }
    int status = 4242;
    EXPECT_EQ(libzelto_read_all_eeprom(2, &status, nullptr, 0), 0);  // still an index test
}

// The serial number of a zelto instrument is always 16 bytes, taken from at most
// `length` bytes of slot 0 and padded with zeros.
TEST_F(CallerInput, ZeltoSerialNumberTakesAtMostLengthBytes) {
    for (int length : {INT_MIN, -1, 0, 1, 15, 16, 17, 64, 1000}) {
        SCOPED_TRACE(length);
        GuardedBytes buffer(16);
        int status = 0;
        EXPECT_EQ(libzelto_get_serial_number(kZelto, &status, buffer.data(), length), 1);
        const int taken = std::clamp(length, 0, 16);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer.at(i), i < taken ? 'S' : 0) << i;
        EXPECT_TRUE(buffer.guards_intact());
    }
}

// Model parts that together exceed the 16-byte bound are cut; the text stays terminated.
TEST_F(CallerInput, ZeltoModelTextNeverExceedsSixteenBytes) {
    GuardedBytes buffer(16);
    int status = 0;
    EXPECT_EQ(libzelto_get_model(kZelto, &status, buffer.data(), 16), 1);
    EXPECT_EQ(std::string(buffer.data()), std::string(15, 'M'));
    EXPECT_TRUE(buffer.guards_intact());
}

// A composed Ocean-compatible model text is cut to the caller's length with its NUL.
TEST_F(CallerInput, OceanModelAndSerialAreCutToTheCallersLength) {
    for (int length : {1, 2, 5, 13, 40, 64}) {
        SCOPED_TRACE(length);
        int status = 0;
        GuardedBytes model(length);
        EXPECT_EQ(libbrevon_get_model(kOcean, &status, model.data(), length), 1);
        EXPECT_EQ(model.at(static_cast<std::size_t>(length - 1)), 0);
        EXPECT_TRUE(model.guards_intact());
        EXPECT_EQ(std::string(model.data()), ("QB2002~" + kLongIdentity.substr(4)).substr(0, std::min(length, 64) - 1));

        GuardedBytes serial(length);
        libbrevon_get_serial_number(kOcean, &status, serial.data(), length);
        EXPECT_TRUE(serial.guards_intact());
    }
}

// --- value buffers ---

using ValueCall = std::function<int(int* status, double* values, int count)>;
struct ValueCase {
    const char* name;
    ValueCall call;
};

const ValueCase kValueCases[] = {
    {"libzelto_get_wavelengths", [](int* s, double* v, int n) { return libzelto_get_wavelengths(kZelto, s, v, n); }},
    {"libzelto_get_raw_spectrum", [](int* s, double* v, int n) { return libzelto_get_raw_spectrum(kZelto, s, v, n); }},
    {"libzelto_get_reduced_spectrum", [](int* s, double* v, int n) { return libzelto_get_reduced_spectrum(kZelto, s, v, n); }},
    {"libzelto_get_processed_spectrum", [](int* s, double* v, int n) { return libzelto_get_processed_spectrum(kZelto, s, v, n); }},
    {"libkavri_get_wavelengths_zelto", [](int* s, double* v, int n) { return libkavri_get_wavelengths(kZelto, s, v, n); }},
    {"libkavri_get_raw_spectrum_zelto", [](int* s, double* v, int n) { return libkavri_get_raw_spectrum(kZelto, s, v, n); }},
    {"libbrevon_get_wavelengths", [](int* s, double* v, int n) { return libbrevon_get_wavelengths(kOcean, s, v, n); }},
    {"libbrevon_get_formatted_spectrum", [](int* s, double* v, int n) { return libbrevon_get_formatted_spectrum(kOcean, s, v, n); }},
    {"libkavri_get_processed_spectrum_ocean", [](int* s, double* v, int n) { return libkavri_get_processed_spectrum(kOcean, s, v, n); }},
};

TEST_F(CallerInput, ValueBuffersAreNeverWrittenPastTheirCount) {
    const int counts[] = {INT_MIN, -1, 0, 1, 100, 2047, 2048, 2049, 4095, 4096, 4097, 8192, 1 << 16};
    for (const ValueCase& c : kValueCases) {
        for (int count : counts) {
            SCOPED_TRACE(std::string(c.name) + " count " + std::to_string(count));
            GuardedDoubles values(count);
            int status = 4242;
            const int result = c.call(&status, values.data(), count);
            // A wavelength table served from the cache makes no transfer.
            EXPECT_TRUE(status == 0 || status == 4242) << status;
            EXPECT_TRUE(values.guards_intact());
            // Both instruments have 2048 (zelto) or 4096 (ocean) pixels; a spectrum's
            // result reports the reply length whatever the count.
            EXPECT_GE(result, 0);
            EXPECT_LE(result, 4096);
            EXPECT_LE(values.written(), static_cast<std::size_t>(std::max(count, 0)));
            if (count <= 0) {
                EXPECT_TRUE(values.untouched());
            }
        }
    }
}

// A count far beyond the real buffer: no more values are written than one reply or the
// wavelength table holds, so a buffer of the largest table (8192 values) stays whole.
TEST_F(CallerInput, HugeCountWritesOnlyWhatArrived) {
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE(c.name);
        GuardedDoubles values(8192);
        int status = 0;
        const int result = c.call(&status, values.data(), INT_MAX);
        EXPECT_TRUE(values.guards_intact());
        EXPECT_LE(values.written(), 4096u);
        EXPECT_GE(result, 0);
    }
}

TEST_F(CallerInput, NullBufferWithNothingToCopy) {
    int status = 0;
    EXPECT_EQ(libzelto_read_eeprom_slot(kZelto, &status, 7, nullptr, 0), 1);
    EXPECT_EQ(libzelto_read_all_eeprom(kZelto, &status, nullptr, 0), 1);
    EXPECT_EQ(libzelto_get_raw_spectrum(kZelto, &status, nullptr, 0), 4096);
    EXPECT_EQ(libzelto_get_wavelengths(kZelto, &status, nullptr, -5), 0);
    EXPECT_EQ(libbrevon_read_eeprom_slot(kOcean, &status, 5, nullptr, 2), 1);
    EXPECT_EQ(libbrevon_get_formatted_spectrum(kOcean, &status, nullptr, 0), 4096);
    EXPECT_EQ(libbrevon_get_serial_number(kOcean, &status, nullptr, 0), 0);
    EXPECT_EQ(libbrevon_get_model(kOcean, &status, nullptr, 0), 1);
    EXPECT_EQ(status, 0);
}

// --- writes: what does not fit a frame is refused without a transfer ---

struct WriteCase {
    int length;
    bool sent;
};

TEST_F(CallerInput, ZeltoSlotWriteLengths) {
    // 61 data bytes fill the 64-byte frame behind the opcode and slot number.
    const WriteCase cases[] = {{INT_MIN, false}, {-1, false}, {0, true},     {1, true},
                               {61, true},       {62, false}, {64, false},   {INT_MAX, false}};
    const std::string data(1024, 'w');  // more than any accepted length reads
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.length);
        zelto->clear_log();
        int status = 4242;
        EXPECT_EQ(libzelto_write_eeprom_slot(kZelto, &status, 9, data.c_str(), c.length), c.sent ? 1 : 0);
        const auto frames = zelto->frames();
        if (c.sent) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].size(), 3u + static_cast<std::size_t>(c.length));
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_TRUE(frames.empty());
            EXPECT_EQ(status, 4242);
        }
    }
}

TEST_F(CallerInput, OceanSlotWriteLengths) {
    // 62 data bytes fill the 64-byte frame behind the opcode and slot number.
    const WriteCase cases[] = {{INT_MIN, false}, {-1, false}, {0, true},    {1, true},
                               {62, true},       {63, false}, {256, false}, {INT_MAX, false}};
    const std::string data(1024, 'w');
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.length);
        ocean->clear_log();
        int status = 4242;
        EXPECT_EQ(libbrevon_write_eeprom_slot(kOcean, &status, 9, data.c_str(), c.length), c.sent ? 1 : 0);
        EXPECT_EQ(libkavri_write_eeprom_slot(kOcean, &status, 9, data.c_str(), c.length), c.sent ? 1 : 0);
        const auto frames = ocean->frames();
        EXPECT_EQ(frames.size(), c.sent ? 2u : 0u);
        for (const auto& f : frames) EXPECT_EQ(f.size(), 2u + static_cast<std::size_t>(c.length));
    }
}

// --- slot numbers and values: cut to their fields, never refused ---

TEST_F(CallerInput, SlotNumbersAreCutToTheirField) {
    struct SlotCase {
        int slot;
        std::uint8_t low, high;
    };
    const SlotCase cases[] = {{-1, 0xFF, 0xFF}, {65535, 0xFF, 0xFF}, {65536, 0x00, 0x00},
                              {INT_MIN, 0x00, 0x00}, {INT_MAX, 0xFF, 0xFF}, {300, 0x2C, 0x01}};
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.slot);
        zelto->clear_log();
        ocean->clear_log();
        GuardedBytes buffer(64);
        int status = 0;
        EXPECT_EQ(libzelto_read_eeprom_slot(kZelto, &status, c.slot, buffer.data(), 64), 1);
        EXPECT_EQ(libbrevon_read_eeprom_slot(kOcean, &status, c.slot, buffer.data(), 64), 1);
        EXPECT_TRUE(buffer.guards_intact());
        ASSERT_EQ(zelto->frames().size(), 1u);
        EXPECT_EQ(zelto->frames()[0], (sim::Bytes{0x5C, c.low, c.high}));
        ASSERT_EQ(ocean->frames().size(), 1u);
        EXPECT_EQ(ocean->frames()[0], (sim::Bytes{0x05, c.low}));
    }
}

TEST_F(CallerInput, ExtremeValuesAreCutNotRefused) {
    int status = 0;
    for (int v : {INT_MIN, -1, 0, 65535, 65536, INT_MAX}) {
        SCOPED_TRACE(v);
        zelto->clear_log();
        ocean->clear_log();
        EXPECT_EQ(libzelto_set_average(kZelto, &status, v), 1);
        EXPECT_EQ(libzelto_set_external_trigger_parameter(kZelto, &status, v, v), 1);
        EXPECT_EQ(libzelto_read_gpio_input(kZelto, &status, v), 0);  // the model answers 0
        EXPECT_EQ(libbrevon_set_trigger_delay(kOcean, &status, v, v, v), 1);
        EXPECT_EQ(libbrevon_set_9214_balance_command(kOcean, &status, v, v, v, v, v), 1);
        EXPECT_EQ(libbrevon_set_gpiox(kOcean, &status, v, v), 1);
        const auto z = zelto->frames();
        ASSERT_EQ(z.size(), 3u);
        EXPECT_EQ(z[0].size(), 3u);
        EXPECT_EQ(z[1].size(), 9u);
        EXPECT_EQ(z[2].size(), 2u);
        const auto o = ocean->frames();
        ASSERT_EQ(o.size(), 3u);
        EXPECT_EQ(o[0].size(), 11u);
        EXPECT_EQ(o[1].size(), 15u);
        EXPECT_EQ(o[2].size(), 3u);
    }
    // Setting the integration time to an extreme changes only the spectrum wait bound,
    // which saturates rather than wrapping.
    EXPECT_EQ(libzelto_set_integration_time_microsec(kZelto, &status, INT_MIN), 1);
    EXPECT_EQ(libbrevon_set_average(kOcean, &status, INT_MAX), 1);
    EXPECT_EQ(status, 0);
}

// A temperature whose tenths do not fit the signed 16-bit field would set another
// temperature if cut: refused with result 0 and nothing sent.
TEST_F(CallerInput, TemperaturesThatCannotBeSentAreRefused) {
    struct TemperatureCase {
        double celsius;
        bool sent;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const TemperatureCase cases[] = {
        {-5.0, true},    {3276.7, true},    {-3276.8, true},   {3276.8, false},
        {-3276.9, false}, {1e300, false},   {-1e300, false},   {inf, false},
        {-inf, false},   {std::nan(""), false}, {std::numeric_limits<double>::denorm_min(), true},
    };
    for (const TemperatureCase& c : cases) {
        SCOPED_TRACE(c.celsius);
        zelto->clear_log();
        ocean->clear_log();
        int status = 4242;
        EXPECT_EQ(libzelto_set_tec_temperature(kZelto, &status, c.celsius), c.sent ? 1 : 0);
        EXPECT_EQ(libbrevon_set_tec_temperature(kOcean, &status, c.celsius), c.sent ? 1 : 0);
        EXPECT_EQ(libkavri_set_tec_temperature(kOcean, &status, c.celsius), c.sent ? 1 : 0);
        EXPECT_EQ(zelto->frames().size(), c.sent ? 1u : 0u);
        EXPECT_EQ(ocean->frames().size(), c.sent ? 2u : 0u);
        EXPECT_EQ(status, c.sent ? 0 : 4242);
    }
}

// The Ocean-compatible result pointers receive exactly their widths.
TEST_F(CallerInput, ResultPointersReceiveTheirWidthsOnly) {
    GuardedBytes first(sizeof(int)), second(sizeof(unsigned short)), third(sizeof(unsigned short)),
        pair(2 * sizeof(int)), protocol(sizeof(int));
    int status = 0;
    EXPECT_EQ(libbrevon_get_9214_balance_command(kOcean, &status, reinterpret_cast<int*>(first.data()),
                                                 reinterpret_cast<unsigned short*>(second.data()),
                                                 reinterpret_cast<unsigned short*>(third.data()),
                                                 reinterpret_cast<int*>(pair.data())),
              1);
    EXPECT_EQ(libbrevon_get_usb_serial_protocol(kOcean, &status, INT_MIN, reinterpret_cast<int*>(protocol.data())), 1);
    for (const GuardedBytes* b : {&first, &second, &third, &pair, &protocol}) EXPECT_TRUE(b->guards_intact());
}

}  // namespace
}  // namespace kavri::test
