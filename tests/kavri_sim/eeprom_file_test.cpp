/*
 * Checks how the text of an EEPROM image becomes slot bytes and then the contents of a simulated
 * instrument. parse_eeprom_image turns lines into an EepromImage, check_eeprom_image measures that
 * image against the slot size of an instrument, and apply_eeprom_image writes it into one. Parsing
 * knows no instrument, so a text too long for a slot parses well and is refused only by the check.
 * Both the `slot N:` notation and a quoted listing are read, and a malformed line fails the parse
 * with an error naming it.
 */
#include "eeprom_file.h"
#include "ocean/ocean_instrument.h"
#include "zelto/zelto_instrument.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kavri::sim {
namespace {

TEST(EepromFile, TextsHexAndCommentsAreRead) {
    std::istringstream in(
        "# an image\n"
        "\n"
        "slot 0: ZT24A0999\n"
        "slot 1: ZT- with # inside\r\n"
        "  slot 4: hex 00 08 ff\n"
        "slot 7:\n"
        "slot 9: hex\n");
    EepromImage image;
    std::string error;
    ASSERT_TRUE(parse_eeprom_image(in, image, error)) << error;
    // Seven lines give five slots, as the comment and the blank line add none.
    EXPECT_EQ(image.slots.size(), 5u);
    // A text gets a closing NUL, so nine characters become ten bytes; hex bytes are taken as they
    // are, without one.
    EXPECT_EQ(image.slots[0], (Bytes{'Z', 'T', '2', '4', 'A', '0', '9', '9', '9', 0}));
    // The carriage return of a CRLF line is dropped, and a # after the colon is text, not a
    // comment.
    EXPECT_EQ(std::string(image.slots[1].begin(), image.slots[1].end() - 1), "ZT- with # inside");
    EXPECT_EQ(image.slots[4], (Bytes{0x00, 0x08, 0xFF}));
    EXPECT_EQ(image.slots[7], Bytes{0});  // an empty text
    EXPECT_EQ(image.slots[9], Bytes{});   // no bytes at all
}

TEST(EepromFile, LaterLinesReplaceEarlierOnes) {
    std::istringstream in("slot 2: first\nslot 2: second\n");
    EepromImage image;
    std::string error;
    ASSERT_TRUE(parse_eeprom_image(in, image, error));
    EXPECT_EQ(std::string(image.slots[2].begin(), image.slots[2].end() - 1), "second");
}

TEST(EepromFile, UnlistedSlotsAreErasedWhenTheFileSaysSo) {
    ZeltoInstrument instrument("ZT24A0117");
    ASSERT_FALSE(instrument.slot(21).empty());
    // Both passes use the same instrument, so the pass without erasing must come first: once slot
    // 21 has been erased it would be empty in the other pass too.
    for (const bool erase : {false, true}) {
        std::istringstream in(std::string("# dumped\n") + (erase ? "unlisted: erased\n" : "") + "slot 0: ZT24A0999\n");
        EepromImage image;
        std::string error;
        ASSERT_TRUE(parse_eeprom_image(in, image, error)) << error;
        EXPECT_EQ(image.erase_unlisted, erase);
        apply_eeprom_image(image, instrument);
        EXPECT_EQ(instrument.slot(0), (Bytes{'Z', 'T', '2', '4', 'A', '0', '9', '9', '9', 0}));
        EXPECT_EQ(instrument.slot(21).empty(), erase) << "slot 21, erase " << erase;
    }
}

// A text longer than the slot is refused with its length and the room, not cut to fit.
TEST(EepromFile, ATextLongerThanItsSlotIsRefused) {
    ZeltoInstrument zelto("ZT24A0117");
    OceanInstrument ocean;
    struct Case {
        const Instrument& instrument;
        std::size_t length;
        bool fits;
        const char* error;
    };
    // The room counts characters without the NUL: 64 x's fit a zelto slot although the parsed text
    // is 65 bytes long.
    for (const Case& c : {Case{zelto, 64, true, ""},
                          Case{zelto, 65, false, "slot 30 holds 65 characters, more than the 64 bytes a zelto slot holds"},
                          Case{ocean, 254, true, ""},
                          Case{ocean, 4096, false,
                               "slot 30 holds 4096 characters, more than the 254 bytes an Ocean-compatible slot holds"}}) {
        std::istringstream in("slot 30: " + std::string(c.length, 'x') + "\n");
        EepromImage image;
        std::string error;
        ASSERT_TRUE(parse_eeprom_image(in, image, error)) << error;
        EXPECT_EQ(check_eeprom_image(image, c.instrument, error), c.fits) << c.length;
        if (!c.fits) {
            EXPECT_EQ(error, c.error);
        }
    }
}

// What `kavri eeprom dump` printed before it wrote this format.
TEST(EepromFile, AnOlderDumpListingReads) {
    // The title line is skipped, a quoted text runs from the first quote to the last on its line,
    // and an unquoted entry is hex bytes.
    std::istringstream in(
        "EEPROM of instrument 0 (ZT-UVN-2048 (ZT24A0117)), slots 0 to 31\n"
        "    0  \"ZT24A0117\"\n"
        "   21  \"199.8643\"\n"
        "   23  \"with \"quotes\" inside\"\n"
        "   30  00 08 ff\n");
    EepromImage image;
    std::string error;
    ASSERT_TRUE(parse_eeprom_image(in, image, error)) << error;
    EXPECT_FALSE(image.erase_unlisted);
    ASSERT_EQ(image.slots.size(), 4u);
    EXPECT_EQ(image.slots[0], (Bytes{'Z', 'T', '2', '4', 'A', '0', '1', '1', '7', 0}));
    EXPECT_EQ(std::string(image.slots[21].begin(), image.slots[21].end() - 1), "199.8643");
    EXPECT_EQ(std::string(image.slots[23].begin(), image.slots[23].end() - 1), "with \"quotes\" inside");
    EXPECT_EQ(image.slots[30], (Bytes{0x00, 0x08, 0xFF}));
}

struct BadLine {
    const char* text;
    const char* message_part;
};

class EepromFileErrors : public ::testing::TestWithParam<BadLine> {};

TEST_P(EepromFileErrors, NameTheLine) {
    std::istringstream in(std::string("slot 0: fine\n") + GetParam().text + "\n");
    EepromImage image;
    std::string error;
    EXPECT_FALSE(parse_eeprom_image(in, image, error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().message_part), std::string::npos) << error;
}

// Hex fails for an odd number of digits (4, 414) and for a character that is no hex digit (4g).
// Tests are named by position, so a case put in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Lines, EepromFileErrors,
                         ::testing::Values(BadLine{"slt 1: x", "expected"},
                                           BadLine{"slot x: y", "slot number"},
                                           BadLine{"slot 3 text", "slot number"},
                                           BadLine{"slot 70000: big", "above"},
                                           BadLine{"slot 1: hex 4", "hex"},
                                           BadLine{"slot 1: hex 4g", "hex"},
                                           BadLine{"slot 1: hex 414", "hex"},
                                           BadLine{"unlisted: kept", "expected"},
                                           BadLine{"   4 \"one space\"", "two spaces"},
                                           BadLine{"    4  \"unclosed", "double quotes"}),
                         [](const auto& info) { return "line_" + std::to_string(info.index); });

}  // namespace
}  // namespace kavri::sim
