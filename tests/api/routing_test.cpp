// The generic set's routing: for every operation and family code, the libkavri_ call
// reaches the instrument exactly as the family entry point it routes to does (same
// frames at the same instrument, same replies read, same result and outputs), or
// answers its fixed value without any transfer.
#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"
#include "sim_test.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using kavri::sim::Bytes;
using kavri::sim::OceanInstrument;
using kavri::sim::ZeltoInstrument;

// Differs from the 0 that a successful call stores, so a test can tell a status left alone from
// one that was written.
constexpr int kCanaryStatus = 77;

// Everything a call may write through its arguments.
struct Outputs {
    // Each call gets a new Outputs with the same start values. Whatever a call leaves untouched is
    // then equal in two observations, and a difference can only come from what the calls wrote.
    int status = kCanaryStatus;
    int value = -9;
    char text[64];
    // Has the 4200 elements that the table's rows pass as the length.
    double values[4200];
    Outputs() {
        std::memset(text, 'k', sizeof text);
        for (double& v : values) v = -1.0;
    }
};

using Call = double (*)(int index, Outputs& out);
// Makes a lambda without captures, which converts to the plain function pointer Call. The wrapped
// expression can use only the lambda's own index and out.
#define CALL(...) [](int index, Outputs& out) -> double { return (__VA_ARGS__); }
// S, T and V name the outputs of the enclosing CALL and mean nothing outside one. As macros they
// replace these letters throughout the rest of the file, so no later type or template parameter
// may be called S, T or V.
#define S (&out.status)
#define T (out.text)
#define V (out.values)

// What one family code gets: a target to compare with, or (call null) a fixed answer.
struct Expect {
    // Null marks a fixed answer. When it is set, answer is 0 and not looked at.
    Call call;
    double answer;
    // Accepts the lambda itself. Going from lambda to Call and from Call to Expect would take two
    // user-defined conversions, and implicit initialization allows one. The constraint keeps
    // numbers such as 1.0 out, so they reach the constructor below.
    template <typename F>
        requires std::is_convertible_v<F, Call>
    Expect(F target) : call(target), answer(0) {}
    Expect(double value) : call(nullptr), answer(value) {}
};

// One operation of the generic set with what is expected of it for each family. The rows are
// filled by position, so the order of the members matters.
struct Route {
    const char* operation;
    Call generic;
    Expect zelto, oceanoptics, brevon;  // FamilyCode 0, 1, 2
    // Set for the wavelength row only. It turns on the comparison of the double outputs and, since
    // a cached table needs no traffic, waives the check that the target sent something.
    bool values_repeat = false;         // the double outputs are the same on every call
};

// Each row gives the generic call, then the expectations for families 0, 1 and 2. An
// Ocean-compatible family mostly shares the libbrevon_ target; model, spectrum length and laser
// switch have a liboceanoptics_ target of their own. The raw, reduced and processed spectrum all
// lead to the one formatted spectrum there. A 0.0 stands for an operation that family does not
// have, a 1.0 for a placeholder. Generic call and target must carry the same values, or their
// frames would differ for reasons other than routing.
const std::vector<Route>& routes() {
    static const std::vector<Route> table{
        {"get_model", CALL(libkavri_get_model(index, S, T, 40)),
         CALL(libzelto_get_model(index, S, T, 40)), CALL(liboceanoptics_get_model(index, S, T, 40)),
         CALL(libbrevon_get_model(index, S, T, 40))},
        {"get_serial_number", CALL(libkavri_get_serial_number(index, S, T, 40)),
         CALL(libzelto_get_serial_number(index, S, T, 40)),
         CALL(libbrevon_get_serial_number(index, S, T, 40)),
         CALL(libbrevon_get_serial_number(index, S, T, 40))},
        {"set_trigger_mode", CALL(libkavri_set_trigger_mode(index, S, 2)),
         CALL(libzelto_set_trigger_mode(index, S, 2)), CALL(libbrevon_set_trigger_mode(index, S, 2)),
         CALL(libbrevon_set_trigger_mode(index, S, 2))},
        {"set_external_trigger_timeout", CALL(libkavri_set_external_trigger_timeout(index, S, 500)),
         CALL(libzelto_set_external_trigger_timeout(index, S, 500)), 0.0, 0.0},
        {"set_running_mode", CALL(libkavri_set_running_mode(index, S, 1)),
         CALL(libzelto_set_running_mode(index, S, 1)), 0.0, 0.0},
        {"set_integration_time_microsec", CALL(libkavri_set_integration_time_microsec(index, S, 5000)),
         CALL(libzelto_set_integration_time_microsec(index, S, 5000)),
         CALL(libbrevon_set_integration_time_microsec(index, S, 5000)),
         CALL(libbrevon_set_integration_time_microsec(index, S, 5000))},
        {"get_electric_dark_pixel_indices", CALL(libkavri_get_electric_dark_pixel_indices(index, S)),
         1.0, 1.0, 1.0},
        {"get_min_integration_time_microsec", CALL(libkavri_get_min_integration_time_microsec(index, S)),
         1.0, 1.0, 1.0},
        {"set_auto_integration_time", CALL(libkavri_set_auto_integration_time(index, S)), 1.0, 1.0, 1.0},
        {"get_wavelengths", CALL(libkavri_get_wavelengths(index, S, V, 4200)),
         CALL(libzelto_get_wavelengths(index, S, V, 4200)),
         CALL(libbrevon_get_wavelengths(index, S, V, 4200)),
         CALL(libbrevon_get_wavelengths(index, S, V, 4200)), true},
        {"get_raw_spectrum", CALL(libkavri_get_raw_spectrum(index, S, V, 4200)),
         CALL(libzelto_get_raw_spectrum(index, S, V, 4200)),
         CALL(libbrevon_get_formatted_spectrum(index, S, V, 4200)),
         CALL(libbrevon_get_formatted_spectrum(index, S, V, 4200))},
        {"get_reduced_spectrum", CALL(libkavri_get_reduced_spectrum(index, S, V, 4200)),
         CALL(libzelto_get_reduced_spectrum(index, S, V, 4200)),
         CALL(libbrevon_get_formatted_spectrum(index, S, V, 4200)),
         CALL(libbrevon_get_formatted_spectrum(index, S, V, 4200))},
        {"get_processed_spectrum", CALL(libkavri_get_processed_spectrum(index, S, V, 4200)),
         CALL(libzelto_get_processed_spectrum(index, S, V, 4200)),
         CALL(libbrevon_get_formatted_spectrum(index, S, V, 4200)),
         CALL(libbrevon_get_formatted_spectrum(index, S, V, 4200))},
        {"get_raw_spectrum_length", CALL(libkavri_get_raw_spectrum_length(index, S)),
         CALL(libzelto_get_raw_spectrum_length(index, S)),
         CALL(liboceanoptics_get_formatted_spectrum_length(index, S)),
         CALL(libbrevon_get_formatted_spectrum_length(index, S))},
        {"set_average", CALL(libkavri_set_average(index, S, 3)), CALL(libzelto_set_average(index, S, 3)),
         CALL(libbrevon_set_average(index, S, 3)), CALL(libbrevon_set_average(index, S, 3))},
        {"set_boxcar", CALL(libkavri_set_boxcar(index, S, 2)), CALL(libzelto_set_boxcar(index, S, 2)),
         CALL(libbrevon_set_boxcar(index, S, 2)), CALL(libbrevon_set_boxcar(index, S, 2))},
        {"save_as_reference_spectrum", CALL(libkavri_save_as_reference_spectrum(index, S)),
         CALL(libzelto_save_as_reference_spectrum(index, S)), 0.0, 0.0},
        {"save_as_dark_spectrum", CALL(libkavri_save_as_dark_spectrum(index, S)),
         CALL(libzelto_save_as_dark_spectrum(index, S)), 0.0, 0.0},
        {"set_shutter_open", CALL(libkavri_set_shutter_open(index, S, 1)),
         CALL(libzelto_set_shutter_open(index, S, 1)), 0.0, 0.0},
        {"set_light_mode", CALL(libkavri_set_light_mode(index, S, 1, 2)),
         CALL(libzelto_set_light_mode(index, S, 1, 2)), 0.0, 0.0},
        {"set_watchdog", CALL(libkavri_set_watchdog(index, S, 1, 2)),
         CALL(libzelto_set_watchdog(index, S, 1, 2)), 0.0, 0.0},
        {"read_eeprom_slot", CALL(libkavri_read_eeprom_slot(index, S, 0, T, 40)),
         CALL(libzelto_read_eeprom_slot(index, S, 0, T, 40)),
         CALL(libbrevon_read_eeprom_slot(index, S, 0, T, 40)),
         CALL(libbrevon_read_eeprom_slot(index, S, 0, T, 40))},
        {"write_eeprom_slot", CALL(libkavri_write_eeprom_slot(index, S, 30, "note", 5)),
         CALL(libzelto_write_eeprom_slot(index, S, 30, "note", 5)),
         CALL(libbrevon_write_eeprom_slot(index, S, 30, "note", 5)),
         CALL(libbrevon_write_eeprom_slot(index, S, 30, "note", 5))},
        {"read_all_eeprom", CALL(libkavri_read_all_eeprom(index, S, T, 64)),
         CALL(libzelto_read_all_eeprom(index, S, T, 64)), 0.0, 0.0},
        {"flush_all_eeprom", CALL(libkavri_flush_all_eeprom(index, S)),
         CALL(libzelto_flush_all_eeprom(index, S)), 0.0, 0.0},
        {"read_tec_current_temperature", CALL(libkavri_read_tec_current_temperature(index, S)),
         CALL(libzelto_read_tec_current_temperature(index, S)),
         CALL(libbrevon_read_tec_temperature(index, S)), CALL(libbrevon_read_tec_temperature(index, S))},
        {"set_tec_temperature", CALL(libkavri_set_tec_temperature(index, S, -5.0)),
         CALL(libzelto_set_tec_temperature(index, S, -5.0)),
         CALL(libbrevon_set_tec_temperature(index, S, -5.0)),
         CALL(libbrevon_set_tec_temperature(index, S, -5.0))},
        {"read_tec_set_point", CALL(libkavri_read_tec_set_point(index, S)),
         CALL(libzelto_read_tec_set_point(index, S)), CALL(libbrevon_read_tec_set_point(index, S)),
         CALL(libbrevon_read_tec_set_point(index, S))},
        {"set_external_trigger_parameter", CALL(libkavri_set_external_trigger_parameter(index, S, 1, 2)),
         CALL(libzelto_set_external_trigger_parameter(index, S, 1, 2)), 1.0, 1.0},
        {"get_stm32_version", CALL(libkavri_get_stm32_version(index, S, T, 9)),
         CALL(libzelto_get_stm32_version(index, S, T, 9)),
         CALL(libbrevon_get_stm32_version(index, S, T, 9)),
         CALL(libbrevon_get_stm32_version(index, S, T, 9))},
        {"get_fpga_version", CALL(libkavri_get_fpga_version(index, S, T, 9)),
         CALL(libzelto_get_fpga_version(index, S, T, 9)),
         CALL(libbrevon_get_fpga_version(index, S, T, 9)),
         CALL(libbrevon_get_fpga_version(index, S, T, 9))},
        {"set_gpiox", CALL(libkavri_set_gpiox(index, S, 3, 1)), CALL(libzelto_set_gpiox(index, S, 3, 1)),
         CALL(libbrevon_set_gpiox(index, S, 3, 1)), CALL(libbrevon_set_gpiox(index, S, 3, 1))},
        {"read_gpio_input", CALL(libkavri_read_gpio_input(index, S, 2)),
         CALL(libzelto_read_gpio_input(index, S, 2)), CALL(libbrevon_read_gpio_input(index, S, 2)),
         CALL(libbrevon_read_gpio_input(index, S, 2))},
        {"set_laser_switch", CALL(libkavri_set_laser_switch(index, S, 7, 1)),
         CALL(libzelto_set_laser_switch(index, S, 7, 1)),
         CALL(liboceanoptics_set_laser_switch(index, S, 1)),
         CALL(libbrevon_set_laser_switch(index, S, 1))},
        {"set_laser_power", CALL(libkavri_set_laser_power(index, S, 7, 300)),
         CALL(libzelto_set_laser_power(index, S, 7, 300)),
         CALL(libbrevon_set_laser_power(index, S, 300)), CALL(libbrevon_set_laser_power(index, S, 300))},
    };
    return table;
}

// A transfer as the comparison sees it: the frames sent, and which replies were asked for.
std::vector<std::string> trace(const kavri::sim::Instrument& instrument) {
    // Keeps the transfers in the order they happened, so two traces are equal only if the calls
    // also did things in the same order.
    std::vector<std::string> lines;
    for (const auto& t : instrument.transfers()) {
        std::ostringstream line;
        line << std::hex << "ep " << int(t.endpoint) << " asked " << std::dec << t.requested;
        // Only endpoint 1 carries frames to the instrument, and their bytes are recorded. For the
        // others the requested size is enough: reply contents may differ between two reads of a
        // spectrum without the routing being different.
        if (t.endpoint == 0x01) {
            line << " frame" << std::hex;
            // The cast prints a number instead of a character: the frame 5C 00 00 adds " frame 5c
            // 0 0" to the line.
            for (auto byte : t.data) line << ' ' << int(byte);
        }
        lines.push_back(line.str());
    }
    return lines;
}

// What one call did: its result, its outputs and the traffic at both instruments.
struct Observed {
    // A double holds the result of int and double functions alike, as Call returns it.
    double result = 0;
    int status = 0;
    int value = 0;
    std::string text;
    std::vector<double> values;
    std::vector<std::string> at_zelto, at_ocean;
};

// The parameter interface lets the same fixture serve the TEST_P below, which runs once per family
// code, and the TEST_F tests, which have no parameter and must not call GetParam.
class RoutingTest : public kavri::test::SimTest, public ::testing::WithParamInterface<int> {
protected:
    // A zelto instrument at index 0, an Ocean-compatible one at index 1 with the given
    // family code (1: opened through liboceanoptics_, 2: through libbrevon_).
    void open_both(int ocean_family, const std::string& identity = OceanInstrument::kDefaultIdentity) {
        zelto_ = plug<ZeltoInstrument>();
        ocean_ = plug<OceanInstrument>(identity);
        // The zelto instrument has to be opened first: that gives it index 0 and leaves index 1 to
        // the Ocean-compatible one, and the tests address them by these numbers. Each open-all
        // must answer 1, the single instrument of its kind.
        ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
        ASSERT_EQ(ocean_family == 1 ? liboceanoptics_open_all_spectrometers(0, -1)
                                    : libbrevon_open_all_spectrometers(0, -1),
                  1);
        // Drops the traffic of opening, so a test can expect its own first frame at position 0.
        clear_logs();
    }
    void clear_logs() {
        zelto_->clear_log();
        ocean_->clear_log();
    }
    // Runs one call with fresh outputs and cleared logs and returns a copy of all it did. Two such
    // records can be compared member by member, as nothing from an earlier call remains in them.
    Observed observe(Call call, int index) {
        clear_logs();
        Outputs out;
        Observed seen;
        seen.result = call(index, out);
        seen.status = out.status;
        seen.value = out.value;
        // Copies all 64 bytes, not just up to the first zero, so a write behind the end of the
        // string counts too.
        seen.text.assign(out.text, sizeof out.text);
        seen.values.assign(out.values, out.values + 4200);
        // Both instruments are traced whichever one the index names, so a frame that went to the
        // wrong one is seen.
        seen.at_zelto = trace(*zelto_);
        seen.at_ocean = trace(*ocean_);
        return seen;
    }
    // Looks at all transfers, so asking for a reply counts as well as sending a frame.
    bool nothing_sent() { return zelto_->transfers().empty() && ocean_->transfers().empty(); }

    std::shared_ptr<ZeltoInstrument> zelto_;
    std::shared_ptr<OceanInstrument> ocean_;
};

// FamilyCode 0, 1, 2: the zelto instrument at index 0 or the Ocean-compatible one at 1.
TEST_P(RoutingTest, EveryOperationReachesItsTargetOrAnswersItsValue) {
    const int code = GetParam();
    // Family 0 needs an Ocean-compatible neighbour as well, and 2 is simply the code it is opened
    // with. Both instruments are open in every run.
    open_both(code == 0 ? 2 : code);
    const int index = code == 0 ? 0 : 1;
    for (const Route& route : routes()) {
        SCOPED_TRACE(std::string("libkavri_") + route.operation + " on family " + std::to_string(code));
        const Expect& expect = code == 0 ? route.zelto : code == 1 ? route.oceanoptics : route.brevon;
        // Nothing to compare with: the generic call must give the fixed value, leave the status at
        // 77 and cause no transfer at either instrument.
        if (!expect.call) {
            const Observed seen = observe(route.generic, index);
            EXPECT_EQ(seen.result, expect.answer);
            EXPECT_EQ(seen.status, kCanaryStatus);
            EXPECT_TRUE(seen.at_zelto.empty() && seen.at_ocean.empty());
            continue;
        }
        observe(expect.call, index);  // settles what a first call caches
        // The second target call and the generic call both start from the settled state. Comparing
        // with the first call instead could show a difference that comes from caching, not from
        // routing.
        const Observed target = observe(expect.call, index);
        const Observed generic = observe(route.generic, index);
        // Every target talks to its instrument, except a zelto wavelength table that is
        // already cached; that row compares the values instead.
        EXPECT_TRUE(route.values_repeat || !(target.at_zelto.empty() && target.at_ocean.empty()))
            << "the target sent nothing";
        // Comparing both traces pins down the instrument as well as the frames: a call routed to
        // the other one would leave an empty trace where the target has lines.
        EXPECT_EQ(generic.at_zelto, target.at_zelto);
        EXPECT_EQ(generic.at_ocean, target.at_ocean);
        EXPECT_EQ(generic.result, target.result);
        EXPECT_EQ(generic.status, target.status);
        EXPECT_EQ(generic.text, target.text);
        // Spectrum values are left out, because only the marked row promises the same numbers on
        // two reads.
        if (route.values_repeat) {
            EXPECT_EQ(generic.values, target.values);
        }
    }
}

// The lambda names the runs Family0, Family1 and Family2, so a failure report shows the family
// code.
INSTANTIATE_TEST_SUITE_P(FamilyCodes, RoutingTest, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "Family" + std::to_string(info.param); });

TEST_F(RoutingTest, BadIndexAnswersZeroWithoutTrafficAndLeavesStatus) {
    open_both(2);
    // With two instruments open, 0 and 1 are valid, 2 is the first index past them, and -1 and
    // 1000 lie further out.
    for (int index : {-1, 2, 1000}) {
        for (const Route& route : routes()) {
            SCOPED_TRACE(std::string("libkavri_") + route.operation + " index " + std::to_string(index));
            const Observed seen = observe(route.generic, index);
            // Holds for the placeholder rows too, which answer 1 at a valid index: the generic
            // call tests the index before it answers.
            EXPECT_EQ(seen.result, 0.0);
            EXPECT_EQ(seen.status, kCanaryStatus);
            EXPECT_EQ(seen.text, std::string(64, 'k'));
            EXPECT_TRUE(seen.at_zelto.empty() && seen.at_ocean.empty());
        }
    }
}

TEST_F(RoutingTest, WithNothingOpenEveryEntryPointAnswersZero) {
    // Both instruments are plugged in but not opened, so a call that tried to reach one anyway
    // would show up in the logs.
    zelto_ = plug<ZeltoInstrument>();
    ocean_ = plug<OceanInstrument>();
    for (const Route& route : routes()) {
        SCOPED_TRACE(std::string("libkavri_") + route.operation);
        const Observed seen = observe(route.generic, 0);
        EXPECT_EQ(seen.result, 0.0);
        EXPECT_EQ(seen.status, kCanaryStatus);
    }
    // The closes are routed on the family of record 0; with no such record they answer 0.
    EXPECT_EQ(libkavri_close_spectrometer(0, 0), 0);
    EXPECT_EQ(libkavri_close_all_spectrometers(0), 0);
    EXPECT_TRUE(nothing_sent());
}

// --- opening: routed on the family number ------------------------------------------

// Whether an instrument is open at index: the probe answers 1 for any family, sends nothing.
bool open_at(int index) {
    int status = 0;
    // This must be the generic call, which answers 0 for an index that is not open. The libzelto_
    // function of the same operation answers 1 for any index and could not tell the two apart.
    return libkavri_set_auto_integration_time(index, &status) == 1;
}

TEST_F(RoutingTest, OpeningRoutesOnTheFamilyNumber) {
    zelto_ = plug<ZeltoInstrument>();
    ocean_ = plug<OceanInstrument>();
    char raw[64] = {};
    int status = 0;

    // Family 0 opens the zelto instrument only.
    EXPECT_EQ(libkavri_open_all_spectrometers(0, 0, -1), 1);
    EXPECT_TRUE(open_at(0));
    EXPECT_FALSE(open_at(1));
    clear_logs();
    // The shutter exists only for family 0; the other two answer 0 and send nothing. An answer of
    // 1 and a frame at the zelto instrument prove what was opened at index 0.
    EXPECT_EQ(libkavri_set_shutter_open(0, &status, 1), 1);
    EXPECT_FALSE(zelto_->frames().empty());

    // Family 1 follows it: the Ocean-compatible instrument at index 1, routed as family 1
    // (the oceanoptics model read delivers the raw identity text).
    EXPECT_EQ(libkavri_open_all_spectrometers(1, 0, -1), 1);
    // The zelto instrument keeps index 0, and the new one is added behind it.
    EXPECT_TRUE(open_at(1));
    EXPECT_EQ(libkavri_get_model(1, &status, raw, sizeof raw), 1);
    EXPECT_STREQ(raw, OceanInstrument::kDefaultIdentity);

    // Family 2 through the single-instrument open: a second Ocean-compatible open-all
    // closes everything first, then opens the instrument as family 2 at index 0.
    EXPECT_EQ(libkavri_open_spectrometer(2, -1, 0), 1);
    EXPECT_TRUE(open_at(0));
    // Only one instrument is left: the zelto one went with the teardown, and the Ocean-compatible
    // one moved from index 1 to 0.
    EXPECT_FALSE(open_at(1));
    char model[64] = {};
    EXPECT_EQ(libkavri_get_model(0, &status, model, sizeof model), 1);
    EXPECT_STRNE(model, OceanInstrument::kDefaultIdentity);  // the brevon form
    // The same instrument now gives a different text with a '~' in it, which shows that its family
    // is the code it was opened with and not a property of the hardware.
    EXPECT_NE(std::strchr(model, '~'), nullptr);
}

TEST_F(RoutingTest, OpenOneAnswersWhatTheFamilysOpenOneAnswers) {
    zelto_ = plug<ZeltoInstrument>();
    EXPECT_EQ(libkavri_open_spectrometer(0, -1, 0), 1);
    EXPECT_EQ(libkavri_open_spectrometer(0, -1, 0), 1);  // reopened after the teardown
    // No Ocean-compatible instrument on the bus: none opened.
    EXPECT_EQ(libkavri_open_spectrometer(1, -1, 0), 0);
    EXPECT_EQ(libkavri_open_spectrometer(2, -1, 0), 0);
    // Two of them: the number opened, as libbrevon_open_spectrometer answers.
    ocean_ = plug<OceanInstrument>();
    auto second = plug<OceanInstrument>("GQB~S12345");
    // The generic open puts the family number in front of the arguments of the family's own open,
    // so (2, -1, 0) is compared with (-1, 0) on the next line. The answer is a count and can
    // exceed 1, although the name speaks of one spectrometer.
    EXPECT_EQ(libkavri_open_spectrometer(2, -1, 0), 2);
    EXPECT_EQ(libbrevon_open_spectrometer(-1, 0), 2);
    EXPECT_EQ(libkavri_open_spectrometer(1, -1, 0), 2);
}

TEST_F(RoutingTest, VendorAndUnknownFamilyNumbersOpenNothing) {
    zelto_ = plug<ZeltoInstrument>();
    ocean_ = plug<OceanInstrument>();
    struct Case {
        int family;
        int answer;
    };
    // Families 3 and 5 answer a fixed 1 and the other numbers 0, but none of them opens anything.
    // An answer of 1 from an open is therefore no proof that an instrument is there.
    for (const Case c : {Case{3, 1}, Case{5, 1}, Case{4, 0}, Case{6, 0}, Case{-1, 0}, Case{1000, 0}}) {
        SCOPED_TRACE("family " + std::to_string(c.family));
        EXPECT_EQ(libkavri_open_all_spectrometers(c.family, 0, -1), c.answer);
        EXPECT_EQ(libkavri_open_spectrometer(c.family, -1, 0), c.answer);
        // The probe is what shows that the 1 of families 3 and 5 left index 0 empty.
        EXPECT_FALSE(open_at(0));
    }
    // Both instruments were plugged in all along, so even an attempt to reach one would have left
    // a transfer.
    EXPECT_TRUE(nothing_sent());
}

// --- closing: routed on the family of record 0 --------------------------------------

TEST_F(RoutingTest, ClosingGoesThroughTheFamilyOfRecordZero) {
    open_both(2);  // zelto at 0, brevon at 1
    // Record 0 is the zelto instrument, so the zelto close handles index 1 as well, although a
    // brevon open created that record.
    EXPECT_EQ(libkavri_close_spectrometer(1, 0), 1);
    EXPECT_TRUE(open_at(0));
    EXPECT_FALSE(open_at(1));
    EXPECT_EQ(libkavri_close_spectrometer(5, 0), 0);  // the family close tests the index
    // Answers the number of instruments closed: only the zelto one was still open.
    EXPECT_EQ(libkavri_close_all_spectrometers(0), 1);
    EXPECT_FALSE(open_at(0));
    // It was the zelto close-all, and it released the Ocean-compatible context too: the
    // Ocean-compatible open-all that follows a zelto one tears nothing down.
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    // Had the Ocean-compatible context survived, this open-all would first have closed everything,
    // the zelto instrument included, and index 1 would be empty below.
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    EXPECT_TRUE(open_at(0));
    EXPECT_TRUE(open_at(1));
}

TEST_F(RoutingTest, ClosingFollowsRecordZeroEvenWhenItsFamilyDidNotOpenIt) {
    // A vendor id 0xFFFF instrument opened by the Ocean-compatible set is recorded as
    // family 0, so closing routes to the zelto close, which finds no zelto context:
    // it answers as the zelto family does and closes nothing.
    ocean_ = plug<OceanInstrument>(OceanInstrument::kDefaultIdentity, 0xFFFF);
    zelto_ = plug<ZeltoInstrument>();
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    ASSERT_TRUE(open_at(0));
    // The answer is 1 even though the instrument stays open, so only the probe on the next line
    // tells what happened.
    EXPECT_EQ(libkavri_close_spectrometer(0, 0), 1);
    EXPECT_TRUE(open_at(0));
    // Unlike the single close, the close-all reports the number closed, which is 0 here.
    EXPECT_EQ(libkavri_close_all_spectrometers(0), 0);
    EXPECT_TRUE(open_at(0));
    // The close-all of the set that opened the instrument is the one that ends it.
    EXPECT_EQ(libbrevon_close_all_spectrometers(0), 1);
    EXPECT_FALSE(open_at(0));
}

// --- the telling rows ---------------------------------------------------------------

TEST_F(RoutingTest, LaserRowsPassTheFourthArgumentToOceanCompatibleInstruments) {
    open_both(2);
    int status = kCanaryStatus;
    EXPECT_EQ(libkavri_set_laser_power(1, &status, 7, 300), 1);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(ocean_->frames().size(), 1u);
    // 300 is 0x012C and goes out low byte first, as 2C 01 followed by two zero bytes. The 7 does
    // not appear, since the Ocean-compatible target has no parameter for it.
    EXPECT_EQ(ocean_->frames()[0], (Bytes{0x0F, 0x2C, 0x01, 0x00, 0x00}));
    EXPECT_TRUE(zelto_->frames().empty());

    clear_logs();
    EXPECT_EQ(libkavri_set_laser_power(0, &status, 7, 300), 1);
    ASSERT_EQ(zelto_->frames().size(), 1u);
    // The zelto frame carries both arguments, each as two bytes with the low one first: 7 as 07 00
    // and 300 as 2C 01.
    EXPECT_EQ(zelto_->frames()[0], (Bytes{0x30, 0x07, 0x00, 0x2C, 0x01}));

    // Needed before each step, because the checks expect exactly one frame in the log.
    clear_logs();
    EXPECT_EQ(libkavri_set_laser_switch(1, &status, 7, 1), 1);
    ASSERT_EQ(ocean_->frames().size(), 1u);
    // Here too only the last argument is sent: 01 for on, without the 7.
    EXPECT_EQ(ocean_->frames()[0], (Bytes{0x11, 0x01}));
}

TEST_F(RoutingTest, ZeltoOnlyAndPlaceholderRowsOnAnOceanCompatibleInstrument) {
    open_both(2);
    int status = kCanaryStatus;
    // An operation that only the zelto family has answers 0 here, while the three placeholders
    // below answer 1.
    EXPECT_EQ(libkavri_set_shutter_open(1, &status, 1), 0);
    EXPECT_EQ(libkavri_set_external_trigger_parameter(1, &status, 1, 2), 1);
    EXPECT_EQ(libkavri_get_min_integration_time_microsec(1, &status), 1);
    EXPECT_EQ(libkavri_set_auto_integration_time(1, &status), 1);
    // One check covers all four calls, as the status has been passed to each of them and must
    // still be 77.
    EXPECT_EQ(status, kCanaryStatus);
    EXPECT_TRUE(nothing_sent());
    // The zelto set answers its placeholder whatever the index; the generic set tests it.
    EXPECT_EQ(libzelto_get_min_integration_time_microsec(99, &status), 1);
    EXPECT_EQ(libkavri_get_min_integration_time_microsec(99, &status), 0);
    EXPECT_EQ(libkavri_set_auto_integration_time(2, &status), 0);
}

TEST_F(RoutingTest, ZeltoSerialNumberWritesSixteenBytesWhateverTheLength) {
    open_both(2);
    // The text has 18 characters, more than the sixteen bytes that are written, so it would fill
    // them if the length did not limit it.
    zelto_->set_slot_text(0, "S123456789ABCDEFGH");
    int status = kCanaryStatus;
    // Sixteen bytes for the result and eight behind them that must keep their 'k'.
    char buffer[24];
    std::memset(buffer, 'k', sizeof buffer);
    EXPECT_EQ(libkavri_get_serial_number(0, &status, buffer, 8), 1);
    EXPECT_EQ(status, 0);
    // With length 8 the first eight characters arrive, and bytes 8 to 15 are set to zero although
    // they lie past the given length.
    EXPECT_EQ(std::string(buffer, 16), std::string("S1234567") + std::string(8, '\0'));
    EXPECT_EQ(std::string(buffer + 16, 8), std::string(8, 'k'));
    ASSERT_EQ(zelto_->frames().size(), 1u);
    EXPECT_EQ(zelto_->frames()[0], (Bytes{0x5C, 0x00, 0x00}));  // slot 0

    // A slot read that delivers nothing still answers 1, with 16 zero bytes.
    kavri::sim::Faults faults;
    faults.short_reply = 0;
    zelto_->set_faults(faults);
    // Refills the buffer, so the zeros checked below must come from this call and not from the
    // previous one.
    std::memset(buffer, 'k', sizeof buffer);
    EXPECT_EQ(libkavri_get_serial_number(0, &status, buffer, 40), 1);
    EXPECT_EQ(std::string(buffer, 16), std::string(16, '\0'));
}

TEST_F(RoutingTest, CoolerReadsReachTheFamilyReadings) {
    open_both(2);
    int status = kCanaryStatus;
    EXPECT_EQ(libkavri_read_tec_current_temperature(0, &status), 25.0);
    ASSERT_EQ(zelto_->frames().size(), 1u);
    EXPECT_EQ(zelto_->frames()[0], (Bytes{0x36}));
    // Set in tenths of a degree: 123 must be read back as 12.3.
    ocean_->set_tec_temperature_tenths(123);
    EXPECT_EQ(libkavri_read_tec_current_temperature(1, &status), 12.3);
    // The second byte of the frame selects the reading: 01 for the current temperature, 02 for the
    // set point below. back() takes the latest frame, as the log is not cleared between the reads.
    EXPECT_EQ(ocean_->frames().back(), (Bytes{0x72, 0x01, 0x00}));
    EXPECT_EQ(libkavri_read_tec_set_point(1, &status), 25.0);
    EXPECT_EQ(ocean_->frames().back(), (Bytes{0x72, 0x02, 0x00}));
}

// The pixel-count row has a target of its own per Ocean-compatible set: with the
// plain-letter identity "F0001" the oceanoptics reading gives 256, the brevon one 2048.
TEST_F(RoutingTest, SpectrumLengthFollowsTheSetTheInstrumentWasOpenedWith) {
    struct Case {
        int family;
        int pixels;
    };
    for (const Case c : {Case{1, 256}, Case{2, 2048}}) {
        SCOPED_TRACE("family " + std::to_string(c.family));
        // Each round plugs in new instruments with the same identity, so the family code used for
        // opening is the only thing that differs.
        open_both(c.family, "F0001");
        int status = kCanaryStatus;
        EXPECT_EQ(libkavri_get_raw_spectrum_length(1, &status), c.pixels);
        EXPECT_EQ(status, 0);
        // The next round needs an empty start. Instruments left open or on the bus would be
        // counted by its open-all calls, which must each answer 1, and would shift the expected
        // indices.
        libzelto_close_all_spectrometers(0);
        libbrevon_close_all_spectrometers(0);
        bus().detach_all();
    }
}

}  // namespace
