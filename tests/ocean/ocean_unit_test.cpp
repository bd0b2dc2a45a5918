// The Ocean-compatible family's tables and polynomial, without an instrument.
#include "ocean/ocean_commands.h"
#include "ocean/ocean_identity.h"
#include "registry/wavelength_polynomial.h"

#include <gtest/gtest.h>

namespace kavri::ocean {
namespace {

TEST(OceanIdentityTables, PixelCountRows) {
    // Codes are case-sensitive: 'B' means 512 pixels, but 'b' falls to the default of 2048, as do
    // 0 and 0xC7. The unsigned type keeps 0xC7 at 199 instead of a negative number.
    const std::pair<unsigned char, int> rows[] = {
        {'B', 512}, {'I', 512}, {'U', 512}, {'V', 512}, {'F', 256}, {'G', 4096}, {'R', 1024},
        {'A', 2048}, {'C', 2048}, {'W', 2048}, {'b', 2048}, {'g', 2048}, {'0', 2048}, {0, 2048},
        {0xC7, 2048}};
    for (auto [code, pixels] : rows) EXPECT_EQ(pixel_count_for_code(code), pixels) << int(code);
}

TEST(OceanIdentityTables, ModelRowsThatShareOrDefault) {
    const std::pair<unsigned char, const char*> rows[] = {
        {'H', "QH2008"}, {'K', "QH2008"}, {'J', "QJ2010"}, {'L', "QL2011"}, {'V', "QV2021"},
        {'A', "QA2001"}, {'W', "QA2001"}, {'b', "QA2001"}, {'~', "QA2001"}, {0, "QA2001"}};
    for (auto [code, name] : rows) EXPECT_EQ(model_name_for_code(code), name) << int(code);
}

TEST(OceanIdentityTables, TildeForm) {
    using namespace std::string_view_literals;
    // The form needs the first tilde at index 3: "~~~~" has one there but also earlier ones, and
    // fails. The sv suffix keeps the embedded NUL, without which the text would end at "ABC" and
    // the tilde at index 4 would go untested.
    const std::pair<std::string_view, bool> rows[] = {
        {"ABC~123", true}, {"ABC~", true}, {"AB~C~D", false}, {"ABCD~", false}, {"ABC", false},
        {"", false}, {"ABC\0~"sv, false}, {"~~~~", false}};
    for (auto [text, tilde] : rows) EXPECT_EQ(has_tilde_form(text), tilde) << text;
}

TEST(OceanCommandTable, FrameLengths) {
    const std::pair<const Command*, int> rows[] = {
        {&cmd::set_integration_time, 5}, {&cmd::set_trigger_delay, 11}, {&cmd::set_9214_balance, 15},
        {&cmd::get_boxcar, 1},           {&cmd::read_gpio_input, 1},    {&cmd::read_tec_temperature, 3},
        {&cmd::set_low_pixel_position, 4}, {&cmd::set_usb_serial_protocol, 5},
        {&cmd::set_pixel_count, 5},      {&cmd::read_eeprom_slot, 2},   {&cmd::get_formatted_spectrum, 1}};
    for (auto [command, length] : rows) EXPECT_EQ(command->frame_length(), length) << int(command->head[0]);
    // Commands sharing an opcode differ in their frames.
    EXPECT_EQ(cmd::get_boxcar.head[0], cmd::set_9214_balance.head[0]);
    // The lengths are 1 and 15, so an opcode alone does not tell which command a frame carries.
    EXPECT_NE(cmd::get_boxcar.frame_length(), cmd::set_9214_balance.frame_length());
    EXPECT_EQ(cmd::set_pixel_count.head[0], 0x6D);
}

TEST(OceanPolynomial, OrderFourAndFive) {
    Polynomial p;
    p.c[0] = 400;
    // At pixel 10 this gives 400 + 10 * 0.5 = 405. The c5 set next would add 0.001 * 100000 = 100,
    // but setting it does not raise the order; fifth_order must be set too.
    p.c[1] = 0.5;
    EXPECT_EQ(wavelength_at(p, 10), 405.0);
    p.c[5] = 1e-3;
    EXPECT_EQ(wavelength_at(p, 10), 405.0);  // c5 counts only in order 5
    p.fifth_order = true;
    EXPECT_EQ(wavelength_at(p, 10), 405.0 + 100.0);
}

}  // namespace
}  // namespace kavri::ocean
