#include "commands.h"

#include "plot.h"
#include "session.h"
#include "spectrum.h"

#include <kavri.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace kavri::cli {
namespace {

using nlohmann::json;

constexpr int spectrum_capacity = 4096;       // the largest pixel count an instrument has
constexpr int eeprom_slot_capacity = 256;     // the longest slot reply
constexpr int eeprom_write_max_bytes = 61;    // what one write frame holds, terminator included
constexpr int zelto_last_slot = 0xFFFF;       // slot numbers are 16-bit on zelto instruments
constexpr int ocean_last_slot = 0xFF;         // and 8-bit on Ocean-compatible ones
constexpr int long_exposure_us = 500000;      // from here on a run shows its progress

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string range_text(const Identity& identity) {
    return fixed(identity.wavelengths_nm.front(), 1) + "-" + fixed(identity.wavelengths_nm.back(), 1) + " nm";
}

json identity_json(const Identity& identity) {
    return {{"index", identity.index},
            {"family", family_name(identity.family)},
            {"model", identity.model},
            {"serial_number", identity.serial_number},
            {"pixel_count", identity.pixel_count},
            {"wavelength_min_nm", identity.wavelengths_nm.front()},
            {"wavelength_max_nm", identity.wavelengths_nm.back()}};
}

// A version text: up to 16 bytes, not always terminated.
std::string version_text(int index, const char* what,
                         int (*read)(int, int*, char*, int)) {
    std::array<char, 17> buffer{};
    checked(index, std::string("reading the ") + what + " version",
            [&](int* status) { return read(index, status, buffer.data(), 16); });
    std::string text;
    for (char c : buffer) {
        if (c == '\0') break;
        const auto u = static_cast<unsigned char>(c);
        text += (u >= 0x20 && u < 0x7f) ? c : '?';
    }
    return text;
}

// A generic entry point answers 0 for a valid index when the instrument's family has
// no such command.
void require_supported(int result, const Identity& identity, const std::string& feature) {
    if (result == 0) {
        throw Failure("instrument " + std::to_string(identity.index) + " (" + family_name(identity.family) +
                      ") has no " + feature);
    }
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) throw Failure("cannot write " + path);
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += (c == '"') ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string counts_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// What an acquisition run gathered from one instrument.
struct Measurement {
    Identity identity;
    std::vector<std::vector<double>> spectra;
    std::vector<Line> lines;  // of the mean spectrum
    int saturated = 0;        // most saturated pixels in any one spectrum
};

using SpectrumRead = int (*)(int, int*, double*, int);

SpectrumRead spectrum_reader(const std::string& kind) {
    if (kind == "raw") return libkavri_get_raw_spectrum;
    if (kind == "reduced") return libkavri_get_reduced_spectrum;
    return libkavri_get_processed_spectrum;
}

// One line on stderr, rewritten in place; only on a terminal, never in a pipe or log.
class Progress {
public:
    explicit Progress(bool wanted) : shown_(wanted && isatty(STDERR_FILENO)) {}
    ~Progress() {
        if (shown_) std::cerr << "\r\033[K" << std::flush;
    }
    void update(const std::string& text) {
        if (shown_) std::cerr << "\r\033[K" << text << std::flush;
    }

private:
    bool shown_;
};

std::string settings_text(const AcquireOptions& options) {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (options.integration_us) add("integration " + std::to_string(*options.integration_us) + " us");
    if (options.average) add("average " + std::to_string(*options.average));
    if (options.boxcar) add("boxcar " + std::to_string(*options.boxcar));
    return text;
}

void print_summary(const Measurement& m, const AcquireOptions& options) {
    const auto& id = m.identity;
    std::cout << "instrument " << id.index << "  " << family_name(id.family) << "  " << id.label() << "\n";
    std::cout << "  " << options.kind << ", " << m.spectra.size() << (m.spectra.size() == 1 ? " spectrum" : " spectra")
              << " of " << id.pixel_count << " pixels, " << range_text(id);
    const std::string settings = settings_text(options);
    if (!settings.empty()) std::cout << "; " << settings;
    std::cout << "\n";
    if (m.lines.empty()) {
        std::cout << "  no emission lines above the baseline\n";
    } else {
        std::cout << "  strongest lines" << (m.spectra.size() > 1 ? " (mean spectrum)" : "") << ":\n";
        for (const auto& line : m.lines) {
            std::cout << "    " << fixed(line.wavelength_nm, 2) << " nm  " << fixed(line.counts, 0) << " counts\n";
        }
    }
    if (m.saturated > 0) {
        std::cout << "  SATURATED: " << m.saturated << " pixels at or above " << fixed(saturation_counts, 0)
                  << " counts\n";
    }
}

}  // namespace

int run_list(const ListOptions& options) {
    Session session;
    if (session.count() == 0) throw Failure("no instrument found", exit_no_instrument);
    json instruments = json::array();
    int failures = 0;
    for (int index = 0; index < session.count(); ++index) {
        try {
            const auto& id = session.identity(index);
            if (options.json) {
                instruments.push_back(identity_json(id));
            } else {
                std::cout << index << "  " << family_name(id.family) << "  " << id.model << "  "
                          << (id.serial_number.empty() ? "-" : id.serial_number) << "  " << id.pixel_count
                          << " pixels  " << range_text(id) << "\n";
            }
        } catch (const Failure& failure) {
            // Keep listing the others; the run still ends with a failure.
            ++failures;
            std::cerr << "kavri: " << failure.what() << "\n";
            if (options.json) {
                instruments.push_back({{"index", index},
                                       {"family", family_name(session.family(index))},
                                       {"error", failure.what()}});
            } else {
                std::cout << index << "  " << family_name(session.family(index)) << "  (not answering)\n";
            }
        }
    }
    if (options.json) std::cout << json{{"instruments", instruments}}.dump(2) << "\n";
    return failures == 0 ? exit_ok : exit_failure;
}

int run_info(const InfoOptions& options) {
    Session session;
    const auto& id = session.identity(options.index);
    const std::string stm32 = version_text(id.index, "controller firmware", libkavri_get_stm32_version);
    const std::string fpga = version_text(id.index, "FPGA", libkavri_get_fpga_version);
    const double set_point = checked(id.index, "reading the cooler set point", [&](int* status) {
        return libkavri_read_tec_set_point(id.index, status);
    });
    // On zelto instruments both cooler reads are one command; Ocean-compatible ones
    // report the temperature reached as well.
    std::optional<double> temperature;
    if (id.family == Family::ocean) {
        temperature = checked(id.index, "reading the cooler temperature", [&](int* status) {
            return libkavri_read_tec_current_temperature(id.index, status);
        });
    }

    if (options.json) {
        json info = identity_json(id);
        info["controller_firmware"] = stm32;
        info["fpga_firmware"] = fpga;
        info["cooler_set_point_celsius"] = set_point;
        if (temperature) info["cooler_temperature_celsius"] = *temperature;
        std::cout << info.dump(2) << "\n";
        return exit_ok;
    }
    std::cout << "index                 " << id.index << "\n"
              << "family                " << family_name(id.family) << "\n"
              << "model                 " << id.model << "\n"
              << "serial number         " << (id.serial_number.empty() ? "-" : id.serial_number) << "\n"
              << "pixels                " << id.pixel_count << "\n"
              << "wavelength range      " << range_text(id) << "\n"
              << "controller firmware   " << (stm32.empty() ? "-" : stm32) << "\n"
              << "FPGA firmware         " << (fpga.empty() ? "-" : fpga) << "\n"
              << "cooler set point      " << fixed(set_point, 1) << " C\n";
    if (temperature) std::cout << "cooler temperature    " << fixed(*temperature, 1) << " C\n";
    return exit_ok;
}

int run_acquire(const AcquireOptions& options) {
    Session session;
    std::vector<int> targets;
    if (options.all) {
        if (session.count() == 0) throw Failure("no instrument found", exit_no_instrument);
        for (int index = 0; index < session.count(); ++index) targets.push_back(index);
    } else {
        targets.push_back(options.index.value_or(0));
        session.require(targets.front());
    }

    const SpectrumRead read_spectrum = spectrum_reader(options.kind);
    const bool long_run = targets.size() * static_cast<std::size_t>(options.count) > 1 ||
                          static_cast<long long>(options.integration_us.value_or(0)) * options.average.value_or(1) >=
                              long_exposure_us;
    Progress progress(long_run);
    std::vector<Measurement> measurements;

    for (int index : targets) {
        Measurement m;
        m.identity = session.identity(index);
        const auto& id = m.identity;
        if (options.integration_us) {
            checked(index, "setting the integration time", [&](int* status) {
                return libkavri_set_integration_time_microsec(index, status, *options.integration_us);
            });
        }
        if (options.average) {
            checked(index, "setting the averaging", [&](int* status) {
                return libkavri_set_average(index, status, *options.average);
            });
        }
        if (options.boxcar) {
            checked(index, "setting the boxcar width", [&](int* status) {
                return libkavri_set_boxcar(index, status, *options.boxcar);
            });
        }

        for (int n = 0; n < options.count; ++n) {
            progress.update("acquiring: instrument " + std::to_string(index) + ", spectrum " + std::to_string(n + 1) +
                            " of " + std::to_string(options.count));
            std::vector<double> spectrum(static_cast<std::size_t>(std::max(spectrum_capacity, id.pixel_count)), 0.0);
            const int received = checked(index, "reading a " + options.kind + " spectrum", [&](int* status) {
                return read_spectrum(index, status, spectrum.data(), static_cast<int>(spectrum.size()));
            });
            if (received < id.pixel_count) {
                throw Failure("instrument " + std::to_string(index) + ": the " + options.kind + " spectrum was short (" +
                              std::to_string(received) + " of " + std::to_string(id.pixel_count) + " pixels)");
            }
            spectrum.resize(static_cast<std::size_t>(id.pixel_count));
            m.saturated = std::max(m.saturated, saturated_pixels(spectrum));
            m.spectra.push_back(std::move(spectrum));
        }
        m.lines = strongest_lines(id.wavelengths_nm, mean_spectrum(m.spectra), options.lines);
        measurements.push_back(std::move(m));
    }
    progress.update("");

    for (const auto& m : measurements) {
        if (m.saturated > 0) {
            std::cerr << "kavri: warning: instrument " << m.identity.index << " saturated (" << m.saturated
                      << " pixels at or near full scale): shorten the integration time or average fewer spectra\n";
        }
    }

    if (!options.csv_path.empty()) {
        std::ostringstream csv;
        csv << "instrument,model,serial_number,spectrum,pixel,wavelength_nm,counts\n";
        for (const auto& m : measurements) {
            const std::string who = std::to_string(m.identity.index) + "," + csv_field(m.identity.model) + "," +
                                    csv_field(m.identity.serial_number) + ",";
            for (std::size_t s = 0; s < m.spectra.size(); ++s) {
                for (std::size_t i = 0; i < m.spectra[s].size(); ++i) {
                    csv << who << s << ',' << i << ',' << fixed(m.identity.wavelengths_nm[i], 4) << ','
                        << counts_text(m.spectra[s][i]) << '\n';
                }
            }
        }
        write_file(options.csv_path, csv.str());
    }

    if (!options.plot_path.empty()) {
        std::vector<PlotSeries> series;
        for (const auto& m : measurements) {
            for (std::size_t s = 0; s < m.spectra.size(); ++s) {
                PlotSeries entry;
                entry.label = std::to_string(m.identity.index) + ": " + m.identity.label();
                if (m.spectra.size() > 1) entry.label += " #" + std::to_string(s + 1);
                entry.wavelengths_nm = m.identity.wavelengths_nm;
                entry.counts = m.spectra[s];
                // Label the strongest lines once per instrument, on its first spectrum.
                if (s == 0) {
                    entry.labelled_lines = strongest_lines(entry.wavelengths_nm, entry.counts, 4);
                }
                series.push_back(std::move(entry));
            }
        }
        std::string subtitle = std::to_string(measurements.size()) +
                               (measurements.size() == 1 ? " instrument, " : " instruments, ") + options.kind +
                               " counts";
        const std::string settings = settings_text(options);
        if (!settings.empty()) subtitle += "; " + settings;
        write_file(options.plot_path, render_plot_svg(series, "Spectra", subtitle));
    }

    if (options.json) {
        json result{{"kind", options.kind}, {"instruments", json::array()}};
        if (options.integration_us) result["integration_us"] = *options.integration_us;
        if (options.average) result["average"] = *options.average;
        if (options.boxcar) result["boxcar"] = *options.boxcar;
        for (const auto& m : measurements) {
            json entry = identity_json(m.identity);
            entry["wavelengths_nm"] = m.identity.wavelengths_nm;
            entry["spectra"] = m.spectra;
            entry["saturated_pixels"] = m.saturated;
            entry["lines"] = json::array();
            for (const auto& line : m.lines) {
                entry["lines"].push_back({{"wavelength_nm", line.wavelength_nm}, {"counts", line.counts}});
            }
            result["instruments"].push_back(std::move(entry));
        }
        std::cout << result.dump() << "\n";
    } else {
        for (const auto& m : measurements) print_summary(m, options);
        if (!options.csv_path.empty()) std::cout << "wrote " << options.csv_path << "\n";
        if (!options.plot_path.empty()) std::cout << "wrote " << options.plot_path << "\n";
    }
    return exit_ok;
}

namespace {

void require_slot(const Identity& id, int slot) {
    const int last = id.family == Family::zelto ? zelto_last_slot : ocean_last_slot;
    if (slot < 0 || slot > last) {
        throw Failure("instrument " + std::to_string(id.index) + " has no slot " + std::to_string(slot) + " (" +
                          family_name(id.family) + " family: slots 0 to " + std::to_string(last) + ")",
                      exit_usage);
    }
}

std::array<unsigned char, eeprom_slot_capacity> read_slot(const Identity& id, int slot) {
    std::array<unsigned char, eeprom_slot_capacity> bytes{};
    checked(id.index, "reading EEPROM slot " + std::to_string(slot), [&](int* status) {
        return libkavri_read_eeprom_slot(id.index, status, slot, reinterpret_cast<char*>(bytes.data()),
                                         eeprom_slot_capacity);
    });
    return bytes;
}

// "(erased)", "(empty)", the text in quotes, or the bytes in hex when they are no text.
std::string slot_text(const std::array<unsigned char, eeprom_slot_capacity>& bytes) {
    if (bytes[0] == 0xFF) return "(erased)";
    if (bytes[0] == 0x00) return "(empty)";
    std::size_t length = 0;
    bool printable = true;
    while (length < bytes.size() && bytes[length] != 0) {
        printable = printable && bytes[length] >= 0x20 && bytes[length] < 0x7f;
        ++length;
    }
    if (printable) return "\"" + std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)) + "\"";
    std::size_t used = bytes.size();
    while (used > 0 && bytes[used - 1] == 0) --used;
    std::string hex;
    for (std::size_t i = 0; i < used; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%s%02x", i ? " " : "", bytes[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace

int run_eeprom_read(const EepromOptions& options) {
    Session session;
    const auto& id = session.identity(options.index);
    require_slot(id, options.slot);
    std::cout << slot_text(read_slot(id, options.slot)) << "\n";
    return exit_ok;
}

int run_eeprom_dump(const EepromOptions& options) {
    Session session;
    const auto& id = session.identity(options.index);
    const int last = std::min(options.slots - 1, id.family == Family::zelto ? zelto_last_slot : ocean_last_slot);
    std::cout << "EEPROM of instrument " << id.index << " (" << id.label() << "), slots 0 to " << last << "\n";
    for (int slot = 0; slot <= last; ++slot) {
        const auto bytes = read_slot(id, slot);
        if (bytes[0] == 0xFF || bytes[0] == 0x00) continue;  // erased or empty
        char number[16];
        std::snprintf(number, sizeof number, "%5d  ", slot);
        std::cout << number << slot_text(bytes) << "\n";
    }
    return exit_ok;
}

int run_eeprom_write(const EepromOptions& options) {
    Session session;
    const auto& id = session.identity(options.index);
    require_slot(id, options.slot);
    if (options.text.size() + 1 > static_cast<std::size_t>(eeprom_write_max_bytes)) {
        throw Failure("the text is " + std::to_string(options.text.size()) + " bytes long; a slot takes at most " +
                          std::to_string(eeprom_write_max_bytes - 1),
                      exit_usage);
    }
    for (const char c : options.text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            throw Failure("the text must be printable ASCII", exit_usage);
        }
    }
    if (!options.yes) {
        throw Failure("writing EEPROM slot " + std::to_string(options.slot) + " of instrument " +
                          std::to_string(id.index) + " (" + id.label() +
                          ") can ruin its calibration; add --yes to write it",
                      exit_usage);
    }
    // The terminator goes along, so that a shorter text does not end in the old one.
    std::string data = options.text;
    data.push_back('\0');
    checked(id.index, "writing EEPROM slot " + std::to_string(options.slot), [&](int* status) {
        return libkavri_write_eeprom_slot(id.index, status, options.slot, data.data(), static_cast<int>(data.size()));
    });
    if (id.family == Family::zelto) {
        checked(id.index, "flushing the EEPROM", [&](int* status) { return libkavri_flush_all_eeprom(id.index, status); });
    }
    const std::string stored = slot_text(read_slot(id, options.slot));
    if (stored != "\"" + options.text + "\"") {
        throw Failure("instrument " + std::to_string(id.index) + ": slot " + std::to_string(options.slot) +
                      " reads " + stored + " after writing");
    }
    std::cout << "slot " << options.slot << " of instrument " << id.index << " now holds " << stored << "\n";
    return exit_ok;
}

int run_set_cooler(const SetOptions& options) {
    Session session;
    const auto& id = session.identity(options.index);
    const int result = checked(id.index, "setting the cooler temperature", [&](int* status) {
        return libkavri_set_tec_temperature(id.index, status, options.celsius);
    });
    require_supported(result, id, "cooler");
    std::cout << "instrument " << id.index << ": cooler set to " << fixed(options.celsius, 1) << " C\n";
    return exit_ok;
}

int run_set_laser(const SetOptions& options) {
    Session session;
    const auto& id = session.identity(options.index);
    const bool on = options.state == "on";
    if (options.power) {
        const int result = checked(id.index, "setting the laser power", [&](int* status) {
            return libkavri_set_laser_power(id.index, status, options.channel, *options.power);
        });
        require_supported(result, id, "laser");
    }
    const int result = checked(id.index, "switching the laser", [&](int* status) {
        return libkavri_set_laser_switch(id.index, status, options.channel, on ? 1 : 0);
    });
    require_supported(result, id, "laser");
    std::cout << "instrument " << id.index << ": laser " << (on ? "on" : "off");
    if (options.power) std::cout << ", power " << *options.power;
    std::cout << "\n";
    return exit_ok;
}

int run_set_shutter(const SetOptions& options) {
    Session session;
    const auto& id = session.identity(options.index);
    const bool open = options.state == "open";
    const int result = checked(id.index, "moving the shutter", [&](int* status) {
        return libkavri_set_shutter_open(id.index, status, open ? 1 : 0);
    });
    require_supported(result, id, "shutter");
    std::cout << "instrument " << id.index << ": shutter " << (open ? "open" : "closed") << "\n";
    return exit_ok;
}

int run_set_gpio(const SetOptions& options) {
    Session session;
    const auto& id = session.identity(options.index);
    const int result = checked(id.index, "setting GPIO " + std::to_string(options.gpio_number), [&](int* status) {
        return libkavri_set_gpiox(id.index, status, options.gpio_number, options.gpio_value);
    });
    require_supported(result, id, "GPIO lines");
    std::cout << "instrument " << id.index << ": GPIO " << options.gpio_number << " set to " << options.gpio_value
              << "\n";
    return exit_ok;
}

}  // namespace kavri::cli
