// kavri: list USB spectrometers, read their identity and EEPROM, acquire spectra into
// CSV, JSON and an SVG plot, and switch their accessories.
#include "commands.h"
#include "session.h"
#include "view/view_command.h"

#include <CLI/CLI.hpp>

#include <iostream>

using namespace kavri::cli;

namespace {

void add_index_option(CLI::App* command, int& index) {
    command->add_option("-i,--index", index, "Instrument index, as 'kavri list' shows it")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kavri: drive USB spectrometers of the zelto and Ocean-compatible families.\n"
                 "Run a command with --help for its options. Exit codes: 0 success, 1 an instrument,\n"
                 "a transfer or a file failed, 2 wrong command line, 3 no instrument at that index."};
    app.set_version_flag("--version", KAVRI_VERSION);
    app.require_subcommand(1);

    ListOptions list_options;
    auto* list = app.add_subcommand("list", "One line per instrument: index, family, model, serial number, "
                                            "pixels, wavelength range");
    list->add_flag("--json", list_options.json, "Print JSON instead of text");

    InfoOptions info_options;
    auto* info = app.add_subcommand("info", "Identity, firmware versions, wavelength range and cooler of one instrument");
    info->add_option("INDEX", info_options.index, "Instrument index")->check(CLI::NonNegativeNumber)->capture_default_str();
    info->add_flag("--json", info_options.json, "Print JSON instead of text");

    AcquireOptions acquire_options;
    auto* acquire = app.add_subcommand("acquire", "Acquire spectra, summarise them and save CSV, JSON or an SVG plot");
    auto* index_option = acquire->add_option("INDEX", acquire_options.index, "Instrument index (default 0)")
                             ->check(CLI::NonNegativeNumber);
    acquire->add_flag("-a,--all", acquire_options.all, "Every instrument found")->excludes(index_option);
    acquire->add_option("-t,--integration-us", acquire_options.integration_us, "Integration time in microseconds")
        ->check(CLI::Range(1, 60'000'000));
    acquire->add_option("--average", acquire_options.average, "Spectra the instrument averages into one")
        ->check(CLI::Range(1, 65535));
    acquire->add_option("--boxcar", acquire_options.boxcar, "Boxcar smoothing width in pixels")
        ->check(CLI::Range(0, 65535));
    acquire->add_option("-n,--count", acquire_options.count, "Spectra to acquire from each instrument")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    acquire->add_option("-k,--kind", acquire_options.kind, "Spectrum kind (reduced and processed differ on zelto "
                                                           "instruments only)")
        ->check(CLI::IsMember({"raw", "reduced", "processed"}))
        ->capture_default_str();
    acquire->add_option("--csv", acquire_options.csv_path, "Write every spectrum to this CSV file");
    acquire->add_option("--plot", acquire_options.plot_path, "Draw the spectra into this SVG file");
    acquire->add_option("--lines", acquire_options.lines, "Strongest lines to list per instrument")
        ->check(CLI::Range(0, 100))
        ->capture_default_str();
    acquire->add_flag("--json", acquire_options.json, "Print the spectra and summary as JSON instead of text");

    EepromOptions eeprom_options;
    auto* eeprom = app.add_subcommand("eeprom", "Read, dump or write EEPROM slots");
    eeprom->require_subcommand(1);
    auto* eeprom_read = eeprom->add_subcommand("read", "Print one slot");
    eeprom_read->add_option("SLOT", eeprom_options.slot, "Slot number")->required()->check(CLI::NonNegativeNumber);
    add_index_option(eeprom_read, eeprom_options.index);
    auto* eeprom_dump = eeprom->add_subcommand("dump", "Print every slot that holds something");
    eeprom_dump->add_option("--slots", eeprom_options.slots, "Slots to read, from 0")
        ->check(CLI::Range(1, 65536))
        ->capture_default_str();
    add_index_option(eeprom_dump, eeprom_options.index);
    auto* eeprom_write = eeprom->add_subcommand("write", "Write a text into one slot (needs --yes: a wrong "
                                                         "calibration slot ruins the instrument's readings)");
    eeprom_write->add_option("SLOT", eeprom_options.slot, "Slot number")->required()->check(CLI::NonNegativeNumber);
    eeprom_write->add_option("TEXT", eeprom_options.text, "Text to store")->required();
    eeprom_write->add_flag("--yes", eeprom_options.yes, "Really write");
    add_index_option(eeprom_write, eeprom_options.index);

    SetOptions set_options;
    auto* set = app.add_subcommand("set", "Switch the cooler, laser, shutter or a GPIO line");
    set->require_subcommand(1);
    auto* set_cooler = set->add_subcommand("cooler", "Set the cooler temperature");
    set_cooler->add_option("CELSIUS", set_options.celsius, "Temperature in degrees Celsius")
        ->required()
        ->check(CLI::Range(-100.0, 100.0));
    add_index_option(set_cooler, set_options.index);
    auto* set_laser = set->add_subcommand("laser", "Switch the laser on or off");
    set_laser->add_option("STATE", set_options.state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    set_laser->add_option("--power", set_options.power, "Laser power, in the instrument's units")
        ->check(CLI::Range(0, 65535));
    set_laser->add_option("--channel", set_options.channel, "Laser channel (zelto instruments)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    add_index_option(set_laser, set_options.index);
    auto* set_shutter = set->add_subcommand("shutter", "Open or close the shutter");
    set_shutter->add_option("STATE", set_options.state, "open or closed")
        ->required()
        ->check(CLI::IsMember({"open", "closed"}));
    add_index_option(set_shutter, set_options.index);
    auto* set_gpio = set->add_subcommand("gpio", "Set a GPIO line");
    set_gpio->add_option("NUMBER", set_options.gpio_number, "GPIO number")->required()->check(CLI::Range(0, 65535));
    set_gpio->add_option("VALUE", set_options.gpio_value, "Value")->required()->check(CLI::Range(0, 65535));
    add_index_option(set_gpio, set_options.index);

    kavri::view::ViewOptions view_options;
    auto* view = kavri::view::add_view_command(app, view_options);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? exit_ok : exit_usage;
    }

    try {
        if (*list) return run_list(list_options);
        if (*info) return run_info(info_options);
        if (*acquire) return run_acquire(acquire_options);
        if (*eeprom_read) return run_eeprom_read(eeprom_options);
        if (*eeprom_dump) return run_eeprom_dump(eeprom_options);
        if (*eeprom_write) return run_eeprom_write(eeprom_options);
        if (*set_cooler) return run_set_cooler(set_options);
        if (*set_laser) return run_set_laser(set_options);
        if (*set_shutter) return run_set_shutter(set_options);
        if (*set_gpio) return run_set_gpio(set_options);
        if (*view) return kavri::view::run_view(view_options);
    } catch (const Failure& failure) {
        std::cerr << "kavri: " << failure.what() << "\n";
        return failure.exit_code();
    } catch (const std::exception& error) {
        std::cerr << "kavri: " << error.what() << "\n";
        return exit_failure;
    }
    return exit_usage;
}
