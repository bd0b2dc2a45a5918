// Every name that answers a fixed result: called with its own parameter list, it
// answers its value with or without open instruments, sends nothing and writes nothing,
// the status included.
#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"
#include "sim_test.h"

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Arguments a fixed-result name must leave alone: every pointer points here.
struct Canaries {
    // A start value other than 0, so that a routine storing 0 as its status would change it and
    // fail the comparison.
    int status = 4711;
    // Each element has a different value, so a write to one of them, or a copy from one to
    // another, shows up.
    int ints[8] = {11, 12, 13, 14, 15, 16, 17, 18};
    unsigned short shorts[8] = {21, 22, 23, 24, 25, 26, 27, 28};
    char text[64];
    double values[64];
    // Fills both buffers completely with fixed values, so two fresh objects compare equal until a
    // call writes through one of its pointers.
    Canaries() {
        std::memset(text, 'k', sizeof text);
        for (double& v : values) v = -3.5;
    }
    bool operator==(const Canaries& other) const {
        // Compares array by array instead of the whole object at once, because padding between the
        // members has no defined content.
        return status == other.status && std::memcmp(ints, other.ints, sizeof ints) == 0 &&
               std::memcmp(shorts, other.shorts, sizeof shorts) == 0 &&
               std::memcmp(text, other.text, sizeof text) == 0 &&
               std::memcmp(values, other.values, sizeof values) == 0;
    }
};

// The argument at `position` of a call: the device index first, the status second,
// then plausible values and the canary buffers.
template <typename T>
T argument(Canaries& c, int index, std::size_t position) {
    // An int in first place is always the device index, whatever the parameter means to that
    // function; every later int, lengths included, is 7.
    if constexpr (std::is_same_v<T, int>) return position == 0 ? index : 7;
    else if constexpr (std::is_same_v<T, int*>) return position == 1 ? &c.status : &c.ints[position];
    else if constexpr (std::is_same_v<T, unsigned short*>) return &c.shorts[position];
    else if constexpr (std::is_same_v<T, char*>) return c.text;
    else if constexpr (std::is_same_v<T, double*>) return c.values;
    else if constexpr (std::is_same_v<T, double>) return 25.0;
    else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, const void*>)
        return "written";
    else static_assert(sizeof(T) == 0, "no canary argument for this parameter type");
}

template <typename R, typename... P, std::size_t... I>
double call_with(R (*function)(P...), Canaries& c, int index, std::index_sequence<I...>) {
    return static_cast<double>(function(argument<P>(c, index, I)...));
}

template <typename R, typename... P>
double call_all(R (*function)(P...), Canaries& c, int index) {
    return call_with(function, c, index, std::index_sequence_for<P...>{});
}

// Calls the function through its declared type, whatever its parameter list.
template <auto Function>
double call_declared(Canaries& c, int index) {
    return call_all(Function, c, index);
}

// One row of the table. Because call_declared takes the function as a template argument, each
// instantiation has the same plain signature, and functions with different parameter lists fit
// behind one pointer type.
struct FixedName {
    std::string name;
    double (*call)(Canaries&, int index);
    double answer;
};

// avantes and bwtek: every name answers 1 except these three.
double placeholder_answer(const std::string& operation) {
    if (operation == "close_all_spectrometers") return 0;
    if (operation == "read_tec_temperature") return 10.0;
    if (operation == "read_tec_set_point") return 1.0;
    return 1;
}

// The operation names are written once and expanded twice, through AVANTES and through BWTEK, so
// both sets must declare a function for each name here. A name added here adds two rows to the
// table.
#define KAVRI_45_NAME_OPERATIONS(X)                                                        \
    X(close_all_spectrometers) X(close_spectrometer) X(get_9214_balance_command)            \
    X(get_average) X(get_boxcar) X(get_electric_dark_pixel_indices) X(get_formatted_spectrum) \
    X(get_formatted_spectrum_length) X(get_fpga_version) X(get_gpiox) X(get_laser_power)    \
    X(get_laser_state) X(get_laser_used_time) X(get_low_pixel_position)                     \
    X(get_min_integration_time_microsec) X(get_model) X(get_serial_number)                  \
    X(get_stm32_version) X(get_usb_serial_protocol) X(get_wavelengths)                      \
    X(open_all_spectrometers) X(open_spectrometer) X(read_eeprom_slot) X(read_gpio_input)   \
    X(read_tec_set_point) X(read_tec_temperature) X(set_9214_balance_command)               \
    X(set_auto_integration_time) X(set_average) X(set_boxcar)                               \
    X(set_external_trigger_parameter) X(set_gpiox) X(set_integration_time_microsec)         \
    X(set_integration_time_microsec_with_confirm) X(set_laser_power) X(set_laser_switch)    \
    X(set_low_pixel_position) X(set_pixel_count) X(set_shutter_open) X(set_tec_temperature) \
    X(set_trigger_delay) X(set_trigger_mode) X(set_trigger_mode_with_confirm)               \
    X(set_usb_serial_protocol) X(write_eeprom_slot)

// Name string, function address and answer all come from the same token, so a row cannot pair one
// function with the name of another.
#define AVANTES(op) {"libavantes_" #op, call_declared<&libavantes_##op>, placeholder_answer(#op)},
#define BWTEK(op) {"libbwtek_" #op, call_declared<&libbwtek_##op>, placeholder_answer(#op)},
// The names of the working sets that no instrument command stands behind.
#define OCEAN_PLACEHOLDERS(prefix)                                                            \
    {#prefix "get_electric_dark_pixel_indices", call_declared<&prefix##get_electric_dark_pixel_indices>, 1}, \
    {#prefix "get_laser_power", call_declared<&prefix##get_laser_power>, 1},                     \
    {#prefix "get_laser_state", call_declared<&prefix##get_laser_state>, 0},                     \
    {#prefix "get_laser_used_time", call_declared<&prefix##get_laser_used_time>, 0},             \
    {#prefix "get_min_integration_time_microsec", call_declared<&prefix##get_min_integration_time_microsec>, 1}, \
    {#prefix "set_auto_integration_time", call_declared<&prefix##set_auto_integration_time>, 1}, \
    {#prefix "set_external_trigger_parameter", call_declared<&prefix##set_external_trigger_parameter>, 1},

const std::vector<FixedName>& fixed_names() {
    // The row macros end in a comma of their own, which is why none stands between them here. The
    // table is built on the first call and shared afterwards.
    static const std::vector<FixedName> names{
        KAVRI_45_NAME_OPERATIONS(AVANTES)
        KAVRI_45_NAME_OPERATIONS(BWTEK)
        OCEAN_PLACEHOLDERS(libbrevon_)
        OCEAN_PLACEHOLDERS(liboceanoptics_)
        {"libzelto_get_electric_dark_pixel_indices", call_declared<&libzelto_get_electric_dark_pixel_indices>, 1},
        {"libzelto_get_min_integration_time_microsec", call_declared<&libzelto_get_min_integration_time_microsec>, 1},
        {"libzelto_set_auto_integration_time", call_declared<&libzelto_set_auto_integration_time>, 1},
    };
    return names;
}

// The names the export list puts behind one of the four fixed-result routines.
std::set<std::string> listed_fixed_names() {
    std::set<std::string> names;
    // If the list cannot be opened, the loop ends at once and the set stays empty, which makes the
    // coverage test fail instead of passing unnoticed.
    std::ifstream list(KAVRI_EXPORT_LIST);
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        std::string name, target;
        // Takes a line only if it has two fields and the second begins with "answer_"; rfind with
        // position 0 tests the start alone. Blank and one-word lines are skipped.
        if (fields >> name >> target && target.rfind("answer_", 0) == 0) names.insert(name);
    }
    return names;
}

TEST(FixedResults, TheTableCoversEveryFixedResultNameOfTheExportList) {
    std::set<std::string> tested;
    for (const FixedName& f : fixed_names()) tested.insert(f.name);
    // The set drops duplicates, so equal sizes prove that no name stands in the table twice.
    EXPECT_EQ(tested.size(), fixed_names().size());
    // 45 names each for avantes and bwtek, 7 each for brevon and oceanoptics, and 3 for zelto: 90
    // + 14 + 3 = 107.
    EXPECT_EQ(tested.size(), 107u);  // 97 answer 1, 6 answer 0, 2 answer 10.0, 2 answer 1.0
    // Fails in both directions: for a listed name the table lacks and for a table name the list
    // does not route to a fixed answer.
    EXPECT_EQ(tested, listed_fixed_names());
}

class FixedResultsTest : public kavri::test::SimTest {
protected:
    void expect_every_fixed_answer(int index) {
        for (const FixedName& f : fixed_names()) {
            // Fresh canaries for each name, so a write by one function is not blamed on the next.
            Canaries canaries;
            const Canaries untouched;
            EXPECT_EQ(f.call(canaries, index), f.answer) << f.name << " index " << index;
            EXPECT_TRUE(canaries == untouched) << f.name << " wrote through an argument";
        }
    }
};

TEST_F(FixedResultsTest, AnswerTheirValueWithNoInstrumentOpen) {
    for (int index : {-1, 0, 1, 99}) expect_every_fixed_answer(index);
    EXPECT_EQ(libavantes_close_all_spectrometers(0), 0);  // nothing was opened by the opens
    EXPECT_EQ(libkavri_close_all_spectrometers(0), 0);
}

TEST_F(FixedResultsTest, AnswerTheirValueAndSendNothingWithInstrumentsOpen) {
    auto zelto = plug<kavri::sim::ZeltoInstrument>();
    auto ocean = plug<kavri::sim::OceanInstrument>();
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    // Clears what opening left in the logs, so that the checks below see only the fixed-result
    // calls.
    zelto->clear_log();
    ocean->clear_log();

    // Indices 0 and 1 belong to the open instruments, 2 is the first one past them, and -1 and 99
    // lie well outside.
    for (int index : {-1, 0, 1, 2, 99}) expect_every_fixed_answer(index);

    EXPECT_TRUE(zelto->transfers().empty());
    EXPECT_TRUE(ocean->transfers().empty());
    // The placeholder opens and closes left both instruments open.
    EXPECT_EQ(libkavri_close_all_spectrometers(0), 2);
}

}  // namespace
