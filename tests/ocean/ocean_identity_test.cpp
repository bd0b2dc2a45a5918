// EEPROM slots and the identity read from slot 0, through both entry-point sets.
#include "ocean_test.h"

#include <cstring>
#include <optional>

namespace kavri::test {
namespace {

// Puts chosen contents into the EEPROM slots of a simulated instrument and checks what the
// library's calls make of them: model text, pixel count, serial number and raw slot bytes. The
// instrument is opened once per test, and slots are often rewritten afterwards, so the answers
// have to follow the slot as it is now and not what was learnt at opening. Buffers are filled with
// a marker character and status often starts at kStatusUntouched, which lets a test tell a value
// that was written from one that was left alone.
class OceanIdentity : public OceanTest {};

struct IdentityCase {
    std::optional<std::string> slot0;  // nullopt: the slot answers its header only
    // The third letter picks a name when the first "~" is at position 3, and the text from that
    // "~" on is appended. Otherwise the whole slot text follows "SPECTROMETER~".
    const char* brevon_model;
    int brevon_pixels;
    // Differs from brevon_pixels where the text has no "~": F0001 gives 256 here by its first
    // letter alone, while brevon falls back to 2048.
    int oceanoptics_pixels;
    // 1 when the text holds a "~" anywhere, else 0; a missing serial is not a failed read, so
    // status is still 0.
    int serial_result;
    const char* serial;  // null: the buffer stays as it was
};

TEST_F(OceanIdentity, BothSetsReadSlotZero) {
    auto model = open_brevon();
    const IdentityCase cases[] = {
        {"ABC~123", "QC2003~123", 2048, 2048, 1, "~123"},  // A decides the pixels, C the model
        {"GHB~X1", "QB2002~X1", 4096, 4096, 1, "~X1"},
        {"F0001", "SPECTROMETER~F0001", 2048, 256, 0, nullptr},
        {"AB~CD", "SPECTROMETER~AB~CD", 2048, 2048, 1, "~CD"},  // "~" at position 2
        {"ABK~7", "QH2008~7", 2048, 2048, 1, "~7"},
        {"ABH~7", "QH2008~7", 2048, 2048, 1, "~7"},
        {"ABb~7", "QA2001~7", 2048, 2048, 1, "~7"},  // lower case falls to the default row
        {"AB0~7", "QA2001~7", 2048, 2048, 1, "~7"},
        {"ABC~1~2", "QC2003~1~2", 2048, 2048, 1, "~2"},  // the last "~" starts the serial
        {"RQV~S1", "QV2021~S1", 1024, 1024, 1, "~S1"},
        {"BQI~S2", "QI2009~S2", 512, 512, 1, "~S2"},
        {"IXA~", "QA2001~", 512, 512, 1, "~"},
        {"UQU~9", "QU2020~9", 512, 512, 1, "~9"},
        {"VQD~9", "QD2004~9", 512, 512, 1, "~9"},
        {"FQS~9", "QS2018~9", 256, 256, 1, "~9"},
        {"aQS~9", "QS2018~9", 2048, 2048, 1, "~9"},
        {"GQB~S12345", "QB2002~S12345", 4096, 4096, 1, "~S12345"},
        {"G0001", "SPECTROMETER~G0001", 2048, 4096, 0, nullptr},
        {"ABCD~1", "SPECTROMETER~ABCD~1", 2048, 2048, 1, "~1"},  // "~" at position 4
        {"", "SPECTROMETER~", 2048, 2048, 0, nullptr},
        {std::nullopt, "SPECTROMETER~", 2048, 2048, 0, nullptr},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.slot0.value_or("(no content)"));
        if (c.slot0) model->set_slot_text(0, *c.slot0);
        else model->set_slot(0, {});
        int status = kStatusUntouched;

        char text[64];
        // No NUL is left in the buffer, so the string comparison below holds only if the call
        // writes its own terminator.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(libbrevon_get_model(0, &status, text, sizeof text), 1);
        EXPECT_STREQ(text, c.brevon_model);
        EXPECT_EQ(libbrevon_get_formatted_spectrum_length(0, &status), c.brevon_pixels);
        EXPECT_EQ(liboceanoptics_get_formatted_spectrum_length(0, &status), c.oceanoptics_pixels);

        // The oceanoptics model is the raw text; without content the buffer stays as it was.
        std::memset(text, 0, sizeof text);
        // The zeros after this byte end the string, so an untouched buffer compares equal to "x".
        if (!c.slot0) text[0] = 'x';
        EXPECT_EQ(liboceanoptics_get_model(0, &status, text, sizeof text), 1);
        EXPECT_STREQ(text, c.slot0 ? c.slot0->c_str() : "x");

        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(libbrevon_get_serial_number(0, &status, text, sizeof text), c.serial_result);
        if (c.serial) EXPECT_STREQ(text, c.serial);
        else EXPECT_EQ(std::string(text, 8), "xxxxxxxx");
        EXPECT_EQ(status, 0);
    }
}

TEST_F(OceanIdentity, EveryModelCodeLetter) {
    auto model = open_brevon();
    const char* names = "QA2001 QB2002 QC2003 QD2004 QE2005 QF2006 QG2007 QH2008 QI2009 QJ2010 "
                        "QH2008 QL2011 QM2012 QN2013 QO2014 QP2015 QQ2016 QR2017 QS2018 QT2019 "
                        "QU2020 QV2021 QA2001";  // A .. W
    for (char code = 'A'; code <= 'W'; ++code) {
        SCOPED_TRACE(code);
        // Puts the code at position 2 with "~" right after it, the layout in which the letter is
        // looked up.
        model->set_slot_text(0, std::string("AQ") + code + "~1");
        char text[32] = {};
        int status = 0;
        libbrevon_get_model(0, &status, text, sizeof text);
        // Each entry is six characters and a space, so the stride is 7: for 'C' the offset is 14,
        // which gives "QC2003" and the expected text "QC2003~1".
        EXPECT_EQ(std::string(text), std::string(names + 7 * (code - 'A'), 6) + "~1");
    }
}

TEST_F(OceanIdentity, ModelTextIsCutToFitItsBuffer) {
    auto model = open_brevon("ABC~123");
    struct Case {
        int length;
        const char* expected;  // null: nothing written
    };
    // The length counts the NUL: 8 leaves room for seven characters, "QC2003~", and 11 is the
    // exact fit for the ten of "QC2003~123". Zero and negative lengths still return 1.
    const Case cases[] = {{0, nullptr}, {-4, nullptr}, {1, ""}, {8, "QC2003~"}, {11, "QC2003~123"},
                          {64, "QC2003~123"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Larger than the longest length tried, 64, so the byte just past the length can be
        // checked in every row.
        char text[80];
        std::memset(text, 'x', sizeof text);
        int status = kStatusUntouched;
        EXPECT_EQ(libbrevon_get_model(0, &status, text, c.length), 1);
        EXPECT_EQ(status, 0);  // slot 0 is read in every case
        if (c.expected == nullptr) {
            EXPECT_EQ(text[0], 'x');
        } else {
            EXPECT_STREQ(text, c.expected);
            // Cleared over its length, untouched beyond.
            for (int i = static_cast<int>(std::strlen(c.expected)); i < c.length; ++i) EXPECT_EQ(text[i], 0);
            EXPECT_EQ(text[c.length], 'x');
        }
    }

    // A long identity: the composed text stops at 63 characters and its NUL.
    const std::string tail(58, 'z');
    model->set_slot_text(0, "ABC~" + tail);
    char text[100];
    std::memset(text, 'x', sizeof text);
    int status = 0;
    EXPECT_EQ(libbrevon_get_model(0, &status, text, sizeof text), 1);
    // The slot holds 62 characters. "QC2003~" takes 7 of the 63 available, which leaves 56 of the
    // 58 z's.
    EXPECT_EQ(std::string(text), "QC2003~" + tail.substr(0, 56));
    for (int i = 63; i < 100; ++i) EXPECT_EQ(text[i], 0);
}

// The serial is searched for in the shortened copy, so a short length can change the answer and
// not just cut it. With "ABC~1~2", length 5 copies "ABC" and finds no "~"; 7 copies "ABC~1" and
// gives "~1"; 8 copies "ABC~1~", whose last "~" has nothing after it; 9 copies everything and
// gives "~2".
TEST_F(OceanIdentity, SerialNumberLengths) {
    auto model = open_brevon("ABC~1~2");
    struct Case {
        int length;
        int result;
        const char* serial;  // null: untouched
    };
    // The slot copy is limited by the length: 2 bytes less than it are characters.
    const Case cases[] = {{0, 0, nullptr}, {-1, 0, nullptr}, {5, 0, nullptr},
                          {6, 1, "~"},     {7, 1, "~1"},     {8, 1, "~"}, {9, 1, "~2"}, {64, 1, "~2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        model->clear_log();
        char text[70];
        std::memset(text, 'x', sizeof text);
        int status = kStatusUntouched;
        EXPECT_EQ(libbrevon_get_serial_number(0, &status, text, c.length), c.result);
        EXPECT_EQ(status, 0);
        // The slot is requested exactly once in every row, even for a length of 0 or -1.
        EXPECT_EQ(model->frames(), std::vector<sim::Bytes>{bytes({0x05, 0x00})});
        if (c.serial) EXPECT_STREQ(text, c.serial);
        else EXPECT_EQ(text[0], 'x');
    }
}

TEST_F(OceanIdentity, SlotReadsSkipTheHeaderAndCopyWhatFits) {
    auto model = open_brevon();
    model->set_slot(9, text_bytes("abcdefghijklmno"));  // a 17-byte reply
    struct Case {
        // Counts the two header bytes as well, though they are never copied: a length of 10 yields
        // 8 characters, and 2 or less yields none.
        int length;
        int copied;
    };
    for (const Case c : {Case{64, 15}, Case{10, 8}, Case{2, 0}, Case{0, 0}, Case{-5, 0}}) {
        SCOPED_TRACE(c.length);
        char buffer[64];
        std::memset(buffer, '#', sizeof buffer);
        int status = kStatusUntouched;
        EXPECT_EQ(libbrevon_read_eeprom_slot(0, &status, 9, buffer, c.length), 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(std::string(buffer, c.copied), std::string("abcdefghijklmno", c.copied));
        EXPECT_EQ(buffer[c.copied], '#');  // no terminator added, nothing cleared
    }
    // A reply of its header only copies nothing.
    model->set_slot(9, {});
    char buffer[8] = {'#'};
    int status = 0;
    EXPECT_EQ(libbrevon_read_eeprom_slot(0, &status, 9, buffer, 8), 1);
    EXPECT_EQ(buffer[0], '#');
}

TEST_F(OceanIdentity, SlotWritesHoldAtMost62Bytes) {
    auto model = open_brevon();
    char data[70];
    for (int i = 0; i < 70; ++i) data[i] = static_cast<char>('A' + i % 26);
    // 1000 is also more than data holds, so the length has to be refused before the bytes are
    // read.
    for (int refused : {-1, 63, 1000}) {
        SCOPED_TRACE(refused);
        int status = kStatusUntouched;
        EXPECT_EQ(libbrevon_write_eeprom_slot(0, &status, 5, data, refused), 0);
        EXPECT_EQ(status, kStatusUntouched);
    }
    // Checked after all three refusals: none of them sent anything to the instrument.
    EXPECT_TRUE(model->frames().empty());

    int status = kStatusUntouched;
    EXPECT_EQ(libbrevon_write_eeprom_slot(0, &status, 5, data, 62), 1);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(model->frames().size(), 1u);
    // Two bytes of header and 62 of data.
    EXPECT_EQ(model->frames()[0].size(), 64u);
    EXPECT_EQ(model->slot(5), sim::Bytes(data, data + 62));
    EXPECT_TRUE(in_transfers(*model).empty());  // no answer is read

    // What was written reads back.
    char back[64] = {};
    // 64 is the smallest length that returns all 62 bytes, since the header takes two.
    libbrevon_read_eeprom_slot(0, &status, 5, back, 64);
    EXPECT_EQ(std::string(back, 62), std::string(data, 62));
}

}  // namespace
}  // namespace kavri::test
