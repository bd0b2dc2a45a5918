// EEPROM slots and the identity read from them: model text, serial number, pixel count.
#include "zelto_test.h"

#include <clocale>
#include <cstring>
#include <string>

namespace kavri::test {
namespace {

// Erased EEPROM cells read as 0xFF. A slot that holds this counts as unset: a model part is left
// out, a pixel count falls back to 2048.
const Bytes kErased{0xFF, 0xFF, 0xFF, 0xFF};

// Slot content as a C string. text("") is therefore one zero byte, which is a reply, while Bytes{}
// is a slot that answers nothing; the tables below keep the two apart.
Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

TEST_F(ZeltoTest, SlotReadCopiesNoMoreThanAskedAndAddsNoTerminator) {
    zelto->set_slot(7, Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    char buffer[16];
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(libzelto_read_eeprom_slot(0, &status, 7, buffer, 4), 1);
    // Built with an explicit length, since the buffer holds no terminator; the comparison also
    // covers the 12 bytes that must stay as they were.
    EXPECT_EQ(std::string(buffer, 16), "0123zzzzzzzzzzzz");

    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(libzelto_read_eeprom_slot(0, &status, 7, buffer, 0), 1);
    // Zero and negative lengths are no error: the call succeeds and copies nothing.
    EXPECT_EQ(libzelto_read_eeprom_slot(0, &status, 7, buffer, -3), 1);
    EXPECT_EQ(std::string(buffer, 16), std::string(16, 'z'));

    // A slot that answers nothing leaves the buffer as it was.
    zelto->set_slot(8, Bytes{});
    EXPECT_EQ(libzelto_read_eeprom_slot(0, &status, 8, buffer, 16), 1);
    EXPECT_EQ(std::string(buffer, 16), std::string(16, 'z'));
    EXPECT_EQ(status, 0);
}

TEST_F(ZeltoTest, SlotWriteIsStoredAndReadsBack) {
    const char data[] = "calibrated 2026";
    // sizeof counts the terminator, so 16 bytes are stored and the text read back ends by itself.
    EXPECT_EQ(libzelto_write_eeprom_slot(0, &status, 40, data, sizeof data), 1);
    EXPECT_EQ(zelto->slot(40), Bytes(data, data + sizeof data));
    char back[64] = {};
    EXPECT_EQ(libzelto_read_eeprom_slot(0, &status, 40, back, sizeof back), 1);
    EXPECT_STREQ(back, data);
    EXPECT_EQ(libzelto_flush_all_eeprom(0, &status), 1);
    // Exactly one: the slot write before it does not flush on its own.
    EXPECT_EQ(zelto->settings().eeprom_flushes, 1);
}

// The frame holds 61 data bytes; other lengths are refused before anything is sent.
TEST_F(ZeltoTest, SlotWriteRefusesLengthsThatDoNotFit) {
    const std::string data(70, 'D');
    // 62 is the first length that is too long. 1 << 20 goes far past the 70 characters of data, so
    // the refusal must come before the data is read.
    for (int length : {-1, 62, 70, 1 << 20}) {
        EXPECT_EQ(libzelto_write_eeprom_slot(0, &status, 40, data.c_str(), length), 0) << length;
        EXPECT_EQ(status, kUntouched);
    }
    EXPECT_TRUE(zelto->transfers().empty());

    EXPECT_EQ(libzelto_write_eeprom_slot(0, &status, 40, data.c_str(), 61), 1);
    ASSERT_EQ(frames().size(), 1u);
    // One opcode byte, two for the slot number and 61 of data fill the 64 bytes.
    EXPECT_EQ(frames()[0].size(), 64u);
    EXPECT_EQ(zelto->slot(40), Bytes(61, 'D'));
}

TEST_F(ZeltoTest, WholeEepromImageStartsWithTheSerialSlot) {
    std::vector<char> image(2048, 0);
    EXPECT_EQ(libzelto_read_all_eeprom(0, &status, image.data(), 2048), 1);
    EXPECT_STREQ(image.data(), "ZT24A0117");
    // Slots lie one after another in the image, so slot 4, the pixel count, starts four slot sizes
    // in.
    EXPECT_STREQ(image.data() + 4 * ZeltoInstrument::kSlotSize, "2048");
    EXPECT_EQ(status, 0);
}

struct ModelCase {
    std::string name;
    Bytes part1, part2, part3;
    std::string model;
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// Parts are joined up to their terminators, and an erased part adds nothing. An erased first part
// is different: the default replaces the whole text, even with "X" and "Y" in the others. The
// result keeps 15 characters so that a terminator fits in 16 bytes: 10 + 10 + 2 characters are cut
// after the O.
const ModelCase kModels[] = {
    {"three_parts", text("ZT-"), text("UVN-"), text("2048"), "ZT-UVN-2048"},
    {"erased_middle_part_skipped", text("AB"), kErased, text("CD"), "ABCD"},
    {"erased_first_part_is_default", kErased, text("X"), text("Y"), "DEFAULT_DEV"},
    {"empty_first_part", text(""), text("UV"), kErased, "UV"},
    {"nothing_arrived_is_empty", Bytes{}, Bytes{}, Bytes{}, ""},
    {"cut_to_15_characters", text("ABCDEFGHIJ"), text("KLMNOPQRST"), text("UV"), "ABCDEFGHIJKLMNO"},
    {"each_part_at_most_16_bytes", text("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), kErased, kErased,
     "ABCDEFGHIJKLMNO"},
};

class ZeltoModel : public ZeltoTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ZeltoModel, ComposesTheModelText) {
    const ModelCase& c = GetParam();
    zelto->set_slot(1, c.part1);
    zelto->set_slot(2, c.part2);
    zelto->set_slot(3, c.part3);
    char buffer[40];
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(libzelto_get_model(0, &status, buffer, 16), 1);
    EXPECT_EQ(std::string(buffer), c.model);
    // Older text is cleared; nothing beyond 16 bytes is written.
    EXPECT_EQ(std::count(buffer, buffer + 16, '\0'), 16 - static_cast<long>(c.model.size()));
    EXPECT_EQ(std::string(buffer + 16, 24), std::string(24, 'z'));
    // All three slots are read in order in every case, even when an erased first part has already
    // settled the result.
    EXPECT_EQ(frames(), (std::vector<Bytes>{{0x5C, 1, 0}, {0x5C, 2, 0}, {0x5C, 3, 0}}));
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Zelto, ZeltoModel, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return info.param.name; });

struct SerialCase {
    std::string name;
    Bytes slot0;
    // Limits how many characters are taken, not how many bytes are written: with 2, "S1" is
    // followed by 14 zeros. Zero and negative lengths give 16 zeros.
    int length;
    std::string serial;  // the 16 bytes written
};
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

// A serial of 16 characters or more fills the field and leaves no terminator, so a caller must not
// read it as a C string without adding one.
const SerialCase kSerials[] = {
    {"short_serial_padded", text("S123"), 64, std::string("S123") + std::string(12, '\0')},
    {"length_limits_the_read", text("S123"), 2, std::string("S1") + std::string(14, '\0')},
    {"sixteen_characters_no_terminator", text("0123456789ABCDEF"), 64, "0123456789ABCDEF"},
    {"longer_serial_cut", text("0123456789ABCDEFGHIJ"), 64, "0123456789ABCDEF"},
    {"zero_length", text("S123"), 0, std::string(16, '\0')},
    {"negative_length", text("S123"), -4, std::string(16, '\0')},
    {"nothing_arrived", Bytes{}, 64, std::string(16, '\0')},
};

class ZeltoSerial : public ZeltoTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(ZeltoSerial, WritesExactlySixteenBytes) {
    const SerialCase& c = GetParam();
    zelto->set_slot(0, c.slot0);
    // Smaller than the length of 64 that several cases pass; this works only because the call
    // never writes more than 16 bytes. The last four bytes would show an overrun.
    char buffer[20];
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(libzelto_get_serial_number(0, &status, buffer, c.length), 1);
    EXPECT_EQ(std::string(buffer, 16), c.serial);
    EXPECT_EQ(std::string(buffer + 16, 4), "zzzz");
    EXPECT_EQ(frames(), (std::vector<Bytes>{{0x5C, 0, 0}}));
}

INSTANTIATE_TEST_SUITE_P(Zelto, ZeltoSerial, ::testing::ValuesIn(kSerials),
                         [](const auto& info) { return info.param.name; });

struct PixelCountCase {
    std::string name;
    Bytes slot4;
    int pixels;
};
void PrintTo(const PixelCountCase& c, std::ostream* os) { *os << c.name; }

// Leading white space, a plus sign and trailing text are tolerated, but the number must then be an
// accepted count, such as 256 or 1024; otherwise 2048 is used. The last case has no terminator, so
// parsing must stop at the end of the reply.
const PixelCountCase kPixelCounts[] = {
    {"plain", text("1024"), 1024},
    {"leading_space", text(" 512"), 512},
    {"leading_tab_and_sign", text("\t+4096"), 4096},
    {"trailing_text", text("1024abc"), 1024},
    {"smallest", text("256"), 256},
    {"not_accepted", text("1000"), 2048},
    {"too_large", text("8192"), 2048},
    {"negative", text("-256"), 2048},
    {"overflows_int", text("99999999999999999999"), 2048},
    {"no_digits", text("pixels"), 2048},
    {"empty", text(""), 2048},
    {"erased", kErased, 2048},
    {"nothing_arrived", Bytes{}, 2048},
    {"sixty_four_digits_unterminated", Bytes(64, '0'), 2048},
};

class ZeltoPixelCount : public ZeltoTest, public ::testing::WithParamInterface<PixelCountCase> {};

TEST_P(ZeltoPixelCount, ParsesSlotFour) {
    const PixelCountCase& c = GetParam();
    zelto->set_slot(4, c.slot4);
    EXPECT_EQ(libzelto_get_raw_spectrum_length(0, &status), c.pixels);
    EXPECT_EQ(status, 0);

    // The stored count decides how much the next reduced spectrum asks for.
    zelto->clear_log();
    // Two bytes for each pixel and one more: 1024 pixels make 2049 bytes.
    zelto->set_reply_override(0x16, Bytes(2 * c.pixels + 1, 0));
    double spectrum[1];
    // The result is the pixel count, not the number of values copied, so room for one value is
    // enough here.
    EXPECT_EQ(libzelto_get_reduced_spectrum(0, &status, spectrum, 1), c.pixels);
    ASSERT_EQ(reads().size(), 1u);
    EXPECT_EQ(reads()[0].requested, 2 * c.pixels + 1);
}

INSTANTIATE_TEST_SUITE_P(Zelto, ZeltoPixelCount, ::testing::ValuesIn(kPixelCounts),
                         [](const auto& info) { return info.param.name; });

// The instruments write numbers with '.', whatever the locale of the calling process.
TEST_F(ZeltoTest, NumbersReadTheSameInAnyLocale) {
#ifdef _WIN32
    const char* const comma_locale = "German_Germany.1252";
#else
    const char* const comma_locale = "de_DE.UTF-8";
#endif
    // setlocale answers null when the locale is not installed; going on would test the "C" locale
    // and prove nothing.
    ASSERT_NE(std::setlocale(LC_ALL, comma_locale), nullptr) << "locales-all is needed";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    zelto->set_slot(4, text("1024"));
    // Zeroes every slot from 21 to 26 first, so that only the two values set next contribute to
    // the wavelengths.
    for (int slot = 21; slot <= 26; ++slot) zelto->set_slot(slot, text("0"));
    zelto->set_slot(21, text("350.25"));
    zelto->set_slot(22, text("0.5"));
    double wavelengths[1024];
    const int n = libzelto_get_wavelengths(0, &status, wavelengths, 1024);
    // The locale belongs to the whole process, so it is put back before the results are checked
    // and later tests run.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(n, 1024);
    // A parser that followed the locale would stop at the '.' and give 350 here, and 0 for the
    // step of 0.5.
    EXPECT_EQ(wavelengths[0], 350.25);
    // 350.25 + 511.5 = 861.75. These values are exact in binary, so == is a fair comparison.
    EXPECT_EQ(wavelengths[1023], 350.25 + 0.5 * 1023);
}

}  // namespace
}  // namespace kavri::test
