#include "eeprom_file.h"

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
    EXPECT_EQ(image.slots.size(), 5u);
    EXPECT_EQ(image.slots[0], (Bytes{'Z', 'T', '2', '4', 'A', '0', '9', '9', '9', 0}));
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

INSTANTIATE_TEST_SUITE_P(Lines, EepromFileErrors,
                         ::testing::Values(BadLine{"slt 1: x", "expected"},
                                           BadLine{"slot x: y", "slot number"},
                                           BadLine{"slot 3 text", "slot number"},
                                           BadLine{"slot 70000: big", "above"},
                                           BadLine{"slot 1: hex 4", "hex"},
                                           BadLine{"slot 1: hex 4g", "hex"},
                                           BadLine{"slot 1: hex 414", "hex"}),
                         [](const auto& info) { return "line_" + std::to_string(info.index); });

}  // namespace
}  // namespace kavri::sim
