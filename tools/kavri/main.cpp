// kavri: list USB spectrometers, read their identity, settings and EEPROM, acquire
// spectra into files and a plot, and switch their accessories.
#include "calibrate.h"
#include "commands.h"
#include "common/arguments.h"
#include "driver_inf.h"
#include "common/errors.h"
#include "acquisition/platform.h"
#include "common/selection.h"
#include "png.h"
#include "view/view_command.h"

#include "acquisition/facts.h"
#include "acquisition/field_limits.h"
#include "acquisition/instruments.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <iostream>
#include <memory>
#include <vector>

using namespace kavri::cli;

namespace {

// A whole number in the documented form only (decimal digits, or an exact form like 1e2):
// no hex, no spaces around it.
const CLI::Validator decimal_whole(
    [](std::string& text) {
        return parse_whole(text) ? std::string() : "'" + text + "' is not a whole number in decimal digits";
    },
    "WHOLE");

// A subcommand and what runs it once the command line named it.
struct Command {
    CLI::App* parsed;
    std::function<int()> run;
};
using Commands = std::vector<Command>;

// A command keeps its options alive; subcommands of one group (eeprom, set) share theirs.
template <typename Options>
void add_run(Commands& commands, CLI::App* parsed, std::shared_ptr<Options> options, int (*run)(const Options&)) {
    commands.push_back({parsed, [options, run] { return run(*options); }});
}

template <typename Options>
Options& command(Commands& commands, CLI::App* parsed, int (*run)(const Options&)) {
    auto options = std::make_shared<Options>();
    add_run(commands, parsed, options, run);
    return *options;
}

void add_list_info_get(CLI::App& app, Commands& commands) {
    auto* list = app.add_subcommand("list", "One line per instrument: index, family, model, serial number, "
                                            "pixels, wavelength range");
    auto& list_options = command<ListOptions>(commands, list, run_list);
    list->add_flag("--json", list_options.json, "Print JSON instead of text");

    auto* info = app.add_subcommand("info", "Identity, firmware versions, wavelength range and cooler");
    auto& info_options = command<InfoOptions>(commands, info, run_info);
    add_selection(info, info_options.selection, true, true);
    info->add_flag("--json", info_options.json, "Print JSON instead of text");

    auto* get = app.add_subcommand("get", "Read values from instruments (none named: every value it reports)");
    auto& get_options = command<GetOptions>(commands, get, run_get);
    get->add_option("NAME", get_options.names, "Values to read:\n" + readable_value_names());
    add_selection(get, get_options.selection, false, true);
    get->add_option("--selector", get_options.selector, "gpio-input: the input to read (zelto instruments)")
        ->capture_default_str();
    get->add_option("--line", get_options.line, "gpio: the line to read")->capture_default_str();
    get->add_flag("--json", get_options.json, "Print JSON instead of text");
}

void add_acquire(CLI::App& app, Commands& commands) {
    auto* acquire = app.add_subcommand(
        "acquire", "Acquire spectra: every spectrum is written to the files as it arrives; then a summary and a plot");
    auto& a = command<AcquireOptions>(commands, acquire, run_acquire);
    add_selection(acquire, a.selection, true, true);
    acquire->add_option("-t,--integration-time,--integration-us", a.integration,
                        "Integration time: microseconds, or with a unit (100ms, 1.5s)");
    acquire->add_option("--average,--averages", a.averages, "Spectra the instrument averages into one");
    acquire->add_option("--boxcar", a.boxcar, "Boxcar smoothing width in pixels");
    acquire->add_option("--trigger-mode", a.trigger_mode, "Trigger mode (its meaning is the instrument's)");
    auto* count = acquire->add_option("-n,--count", a.count, "Spectra to acquire from each instrument (default 1)");
    acquire->add_flag("--continuous", a.continuous, "Acquire until Ctrl-C (or --duration)")->excludes(count);
    acquire->add_option("--duration", a.duration, "Stop after this long: seconds, or with a unit (500ms, 2min, 1h)");
    acquire->add_option("--interval", a.interval, "Time from one spectrum's start to the next (seconds or a unit)");
    acquire->add_option("-k,--kind", a.kind, "Spectrum kind (reduced and processed differ on zelto instruments only)")
        ->check(CLI::IsMember({"raw", "reduced", "processed"}))
        ->capture_default_str();
    acquire->add_flag("--dark", a.dark, "Take a dark spectrum first (shutter closed) and subtract it");
    acquire->add_option("--dark-file", a.dark_file, "Subtract the dark spectrum in this file (a CSV kavri wrote)");
    acquire->add_option("--reference", a.reference_file, "Reference spectrum (the light without sample), a CSV kavri wrote");
    acquire->add_option("--output", a.output, "What to write: counts, or transmittance or absorbance (need --reference)")
        ->check(CLI::IsMember({"counts", "transmittance", "absorbance"}))
        ->capture_default_str();
    acquire->add_flag("--electric-dark", a.electric_dark, "Subtract the mean of the instrument's electric-dark pixels");
    acquire->add_flag("--keep-raw", a.keep_raw, "Write the counts beside the corrected values (CSV, JSON Lines, HDF5)");
    acquire->add_flag("--recover", a.recover, "Wait for an unplugged instrument to come back and go on "
                                              "(--continuous does unless --no-recover)");
    acquire->add_flag("--no-recover", a.no_recover, "End an instrument that was unplugged");
    acquire->add_flag("--accept-incomplete", a.accept_incomplete,
                      "Keep short spectra (marked incomplete) with a warning instead of failing");
    acquire->add_option("--csv", a.csv_path, "Write every spectrum to this CSV file, one row per pixel (- for stdout)");
    acquire->add_option("--csv-wide", a.csv_wide_path, "CSV with a wavelength column and one column per spectrum");
    acquire->add_option("--jsonl", a.jsonl_path, "JSON Lines, one spectrum per line");
    acquire->add_option("--jcamp", a.jcamp_path, "JCAMP-DX 5.01");
    acquire->add_option("--hdf5", a.hdf5_path, "HDF5 (NeXus NXdata)");
    acquire->add_option("--plot", a.plot_path,
                        png_available() ? "Draw the spectra into this SVG (or .png) file, one panel per instrument"
                                        : "Draw the spectra into this SVG file, one panel per instrument");
    acquire->add_flag("--normalise,--normalize", a.normalise, "Plot every trace normalised to its maximum, in one panel");
    acquire->add_option("--lines", a.lines, "Strongest lines to list per instrument")
        ->check(decimal_whole)
        ->check(CLI::Range(0, 100))
        ->capture_default_str();
    acquire->add_flag("--json", a.json, "Print the summary (and the spectra of a counted run) as JSON instead of text");
}

void add_eeprom(CLI::App& app, Commands& commands) {
    auto* eeprom = app.add_subcommand("eeprom", "Read, dump or write EEPROM slots");
    const auto e_shared = std::make_shared<EepromOptions>();
    auto& e = *e_shared;
    eeprom->require_subcommand(1);
    auto* eeprom_read = eeprom->add_subcommand("read", "Print one slot");
    eeprom_read->add_option("SLOT", e.slot, "Slot number")->required();
    add_selection(eeprom_read, e.selection, false, false);
    auto* eeprom_dump = eeprom->add_subcommand(
        "dump", "Write every slot that is not erased, in the EEPROM file format kavri-sim --eeprom reads");
    eeprom_dump->add_option("--slots", e.slots, "Slots to read, from 0")->capture_default_str();
    eeprom_dump->add_option("-o,--output", e.output, "The file (- for stdout)")->capture_default_str();
    add_selection(eeprom_dump, e.selection, false, false);
    auto* eeprom_write = eeprom->add_subcommand("write", "Write a text into one slot (needs --yes: a wrong "
                                                         "calibration slot ruins the instrument's readings)");
    eeprom_write->add_option("SLOT", e.slot, "Slot number")->required();
    eeprom_write->add_option("TEXT", e.text, "Text to store")->required();
    eeprom_write->add_flag("--yes", e.yes, "Really write");
    add_selection(eeprom_write, e.selection, false, false);
    add_run(commands, eeprom_read, e_shared, run_eeprom_read);
    add_run(commands, eeprom_dump, e_shared, run_eeprom_dump);
    add_run(commands, eeprom_write, e_shared, run_eeprom_write);
}

void add_set(CLI::App& app, Commands& commands) {
    auto* set = app.add_subcommand("set", "Switch the cooler, laser, shutter, a GPIO line or the trigger mode");
    const auto s_shared = std::make_shared<SetOptions>();
    auto& s = *s_shared;
    set->require_subcommand(1);
    auto* set_cooler = set->add_subcommand("cooler", "Set the cooler temperature");
    set_cooler->add_option("CELSIUS", s.value, "Temperature in degrees Celsius")->required();
    add_selection(set_cooler, s.selection, false, true);
    auto* set_laser = set->add_subcommand("laser", "Switch the laser on or off");
    set_laser->add_option("STATE", s.state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    set_laser->add_option("--power", s.power, "Laser power, in the instrument's units");
    set_laser->add_option("--channel", s.channel, "Laser channel (zelto instruments; 0 when not given)");
    add_selection(set_laser, s.selection, false, true);
    auto* set_shutter = set->add_subcommand("shutter", "Open or close the shutter");
    set_shutter->add_option("STATE", s.state, "open or closed")->required()->check(CLI::IsMember({"open", "closed"}));
    add_selection(set_shutter, s.selection, false, true);
    auto* set_gpio = set->add_subcommand("gpio", "Set a GPIO line");
    set_gpio->add_option("LINE", s.gpio_line, "GPIO line (zelto: the first field)")->required();
    set_gpio->add_option("VALUE", s.gpio_value, "Value (zelto: the second field)")->required();
    add_selection(set_gpio, s.selection, false, true);
    auto* set_trigger = set->add_subcommand("trigger-mode", "Set the trigger mode");
    set_trigger->add_option("MODE", s.value, "Trigger mode (its meaning is the instrument's)")->required();
    add_selection(set_trigger, s.selection, false, true);
    add_run(commands, set_cooler, s_shared, run_set_cooler);
    add_run(commands, set_laser, s_shared, run_set_laser);
    add_run(commands, set_shutter, s_shared, run_set_shutter);
    add_run(commands, set_gpio, s_shared, run_set_gpio);
    add_run(commands, set_trigger, s_shared, run_set_trigger_mode);
}

void add_calibrate(CLI::App& app, Commands& commands) {
    auto options = std::make_shared<CalibrateOptions>();
    auto* calibrate = add_calibrate_command(app, *options);
    add_run(commands, calibrate, options, run_calibrate);
}

void add_driver_inf(CLI::App& app, Commands& commands) {
    auto* driver_inf = app.add_subcommand(
        "driver-inf", "Write the Windows driver file (.inf) binding WinUSB to the spectrometers plugged in");
    auto& d = command<DriverInfOptions>(commands, driver_inf, run_driver_inf);
    driver_inf->add_option("-o,--output", d.output, "The file (- for stdout)")->capture_default_str();
}

void add_view(CLI::App& app, Commands& commands) {
    auto options = std::make_shared<kavri::view::ViewOptions>();
    auto* view = kavri::view::add_view_command(app, *options);
    commands.push_back({view, [options] { return kavri::view::run_view(*options); }});
}

// A command line CLI11 refused, in the words of every other failure: a value a check
// refused is an invalid value, anything else a wrong command line. The reason's line is
// the last one, as for every refusal.
std::string parse_failure(const CLI::App*, const CLI::Error& error) {
    const Reason reason = dynamic_cast<const CLI::ValidationError*>(&error) ? Reason::invalid_value : Reason::usage;
    return "kavri: " + std::string(error.what()) + " (--help lists the options) [" +
           kavri::acquisition::reason_word(reason) + "]\n";
}

// Runs the command the line named; every failure ends here with its reason.
int run_named(const Commands& commands) {
    try {
        for (const auto& c : commands) {
            if (*c.parsed) return c.run();
        }
        return report(std::cerr, Failure(Reason::usage, "no command given; --help lists them"));
    } catch (const Failure& failure) {
        return report(std::cerr, failure);
    } catch (const kavri::acquisition::OutOfRange& refused) {
        return report(std::cerr, Failure(Reason::out_of_range, refused.what()));
    } catch (const kavri::acquisition::InstrumentError& error) {
        return report(std::cerr, Failure(reason_of(error), error.what()));
    } catch (const std::exception& error) {
        return report(std::cerr, Failure(Reason::internal, error.what()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    kavri::platform::console_output_utf8();  // Windows: file names and texts print as they are
    kavri::platform::binary_standard_output();  // LF line ends, as in files
    try {
        // A table compiled in that does not fit the code is a build mistake: said now,
        // not as a wrong word at the first failure.
        kavri::acquisition::check_tables();
    } catch (const std::logic_error& mistake) {
        std::cerr << "kavri: " << mistake.what() << " [internal]\n";
        return 1;
    }
    CLI::App app{"kavri: drive USB spectrometers of the zelto and Ocean-compatible families.\n"
                 "Run a command with --help for its options. Every command chooses instruments the same way:\n"
                 "-i INDEX, --serial SERIAL (where it acts on several: more than once, or --all); none: instrument 0.\n"
                 "A failure ends with its reason in brackets (docs/errors.md), which sets the exit code: 0 success,\n"
                 "1 an instrument, a transfer or a file failed, 2 a wrong command line or a value refused,\n"
                 "3 no such instrument, 130 a run stopped by Ctrl-C before its end."};
    app.set_version_flag("--version", KAVRI_VERSION);
    app.footer(kavri::platform::left_out_of_build());
    app.failure_message(parse_failure);  // before the subcommands, which copy it
    app.require_subcommand(1);

    Commands commands;
    add_list_info_get(app, commands);
    add_acquire(app, commands);
    add_eeprom(app, commands);
    add_set(app, commands);
    add_calibrate(app, commands);
    add_driver_inf(app, commands);
    add_view(app, commands);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? exit_ok : kavri::acquisition::reason_row(Reason::usage).exit_code;
    }
    return run_named(commands);
}
