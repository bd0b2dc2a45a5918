// kavri list, info, get, eeprom and set: one call or a few per instrument, each checked.
#include "commands.h"

#include "common/arguments.h"
#include "common/errors.h"
#include "output.h"
#include "common/progress.h"
#include "summary.h"
#include "text.h"

#include <kavri.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

namespace kavri::cli {
namespace {

using namespace kavri::acquisition;
using json = nlohmann::ordered_json;  // keys in the order they are listed

constexpr int eeprom_slot_capacity = 256;  // the longest slot reply
constexpr int version_length = 16;

json identity_json(const InstrumentInfo& id) {
    json entry{{"index", id.index},
               {"family", id.family},
               {"model", id.model},
               {"serial_number", id.serial_number},
               {"pixel_count", id.pixel_count}};
    if (calibration_readable(id.wavelengths_nm)) {
        entry["wavelength_min_nm"] = id.wavelengths_nm.front();
        entry["wavelength_max_nm"] = id.wavelengths_nm.back();
    } else {
        entry["wavelength_min_nm"] = nullptr;
        entry["wavelength_max_nm"] = nullptr;
        entry["calibration"] = "unreadable";
    }
    return entry;
}

// Refuses a value the instrument cannot take, before anything is sent.
void require_field(Instruments& instruments, int n, const std::string& field, double value) {
    try {
        require_within(field, instruments.family(n), value);
    } catch (const OutOfRange& refused) {
        throw Failure(Reason::out_of_range, std::string(refused.what()) + "; nothing was sent to " + instruments.label(n));
    }
}

// A version text: up to 16 bytes, not always terminated.
std::string version_text(Instruments& instruments, int n, const char* what, int (*read)(int, int*, char*, int)) {
    std::array<char, version_length + 1> buffer{};
    instruments.call(n, std::string("reading the ") + what + " version",
                     [&](int index, int* status) { return read(index, status, buffer.data(), version_length); });
    return printable(buffer.data(), buffer.size());
}

// Opens the instruments and finds the chosen ones; a mistyped index is refused first.
struct Opened {
    explicit Opened(const Selection& selection) {
        check_selection(selection);
        instruments = open_instruments();
        chosen = resolve(selection, *instruments);
    }
    std::unique_ptr<Instruments> instruments;
    std::vector<int> chosen;
};

// --- list and info ---------------------------------------------------------------------

json info_json(Instruments& instruments, int n) {
    const auto& id = instruments.require_info(n);
    json info = identity_json(id);
    info["controller_firmware"] = version_text(instruments, n, "controller firmware", libkavri_get_stm32_version);
    info["fpga_firmware"] = version_text(instruments, n, "FPGA firmware", libkavri_get_fpga_version);
    info["cooler_set_point_celsius"] = instruments.call(
        n, "reading the cooler set point", [](int index, int* status) { return libkavri_read_tec_set_point(index, status); });
    // On zelto instruments both cooler reads are one command; Ocean-compatible ones
    // report the temperature reached as well.
    if (instruments.family(n) == Family::ocean) {
        info["cooler_temperature_celsius"] = instruments.call(n, "reading the cooler temperature", [](int index, int* status) {
            return libkavri_read_tec_current_temperature(index, status);
        });
    }
    return info;
}

void print_info(const json& info) {
    auto text = [](const json& value) {
        return value.is_string() ? (value.get<std::string>().empty() ? "-" : value.get<std::string>()) : value.dump();
    };
    std::cout << "index                 " << info["index"] << "\n"
              << "family                " << text(info["family"]) << "\n"
              << "model                 " << text(info["model"]) << "\n"
              << "serial number         " << text(info["serial_number"]) << "\n"
              << "pixels                " << info["pixel_count"] << "\n"
              << "wavelength range      "
              << (info.contains("calibration") ? "calibration unreadable"
                                               : fixed(info["wavelength_min_nm"].get<double>(), 1) + "-" +
                                                     fixed(info["wavelength_max_nm"].get<double>(), 1) + " nm")
              << "\n"
              << "controller firmware   " << text(info["controller_firmware"]) << "\n"
              << "FPGA firmware         " << text(info["fpga_firmware"]) << "\n"
              << "cooler set point      " << fixed(info["cooler_set_point_celsius"].get<double>(), 1) << " C\n";
    if (info.contains("cooler_temperature_celsius")) {
        std::cout << "cooler temperature    " << fixed(info["cooler_temperature_celsius"].get<double>(), 1) << " C\n";
    }
}

// --- get ----------------------------------------------------------------------------------

struct Readable {
    const char* name;
    const char* what;
    bool zelto;
    bool ocean;
    std::function<json(Instruments&, int, const GetOptions&)> read;
};

template <class Call>
json read_int(Instruments& instruments, int n, const std::string& what, Call&& call) {
    return instruments.call(n, "reading the " + what, std::forward<Call>(call));
}

const std::vector<Readable>& readables() {
    static const std::vector<Readable> table = {
        {"model", "model", true, true, [](Instruments& i, int n, const GetOptions&) { return json(i.require_info(n).model); }},
        {"serial-number", "serial number", true, true,
         [](Instruments& i, int n, const GetOptions&) { return json(i.require_info(n).serial_number); }},
        {"pixel-count", "pixel count", true, true,
         [](Instruments& i, int n, const GetOptions&) { return json(i.require_info(n).pixel_count); }},
        {"wavelength-range", "wavelength range", true, true,
         [](Instruments& i, int n, const GetOptions&) { return json(range_text(i.require_info(n).wavelengths_nm)); }},
        {"wavelengths", "wavelength of every pixel", true, true,
         [](Instruments& i, int n, const GetOptions&) { return json(i.require_info(n).wavelengths_nm); }},
        {"controller-firmware", "controller firmware version", true, true,
         [](Instruments& i, int n, const GetOptions&) {
             return json(version_text(i, n, "controller firmware", libkavri_get_stm32_version));
         }},
        {"fpga-firmware", "FPGA firmware version", true, true,
         [](Instruments& i, int n, const GetOptions&) {
             return json(version_text(i, n, "FPGA firmware", libkavri_get_fpga_version));
         }},
        {"cooler-set-point", "cooler set point (C)", true, true,
         [](Instruments& i, int n, const GetOptions&) {
             return json(i.call(n, "reading the cooler set point",
                                [](int index, int* status) { return libkavri_read_tec_set_point(index, status); }));
         }},
        {"cooler-temperature", "cooler temperature (C; zelto instruments answer the set point)", true, true,
         [](Instruments& i, int n, const GetOptions&) {
             return json(i.call(n, "reading the cooler temperature", [](int index, int* status) {
                 return libkavri_read_tec_current_temperature(index, status);
             }));
         }},
        {"gpio-input", "GPIO input (of --selector on zelto instruments; Ocean-compatible ones have one)", true, true,
         [](Instruments& i, int n, const GetOptions& o) {
             const long long selector = whole_argument("--selector", o.selector);
             require_field(i, n, "gpio_selector", static_cast<double>(selector));
             return read_int(i, n, "GPIO input", [&](int index, int* status) {
                 return libkavri_read_gpio_input(index, status, static_cast<int>(selector));
             });
         }},
        {"gpio", "GPIO line output value (of --line)", false, true,
         [](Instruments& i, int n, const GetOptions& o) {
             const long long line = whole_argument("--line", o.line);
             require_field(i, n, "gpio_line", static_cast<double>(line));
             return read_int(i, n, "GPIO line " + o.line, [&](int index, int* status) {
                 return libbrevon_get_gpiox(index, status, static_cast<int>(line));
             });
         }},
        {"averages", "averages", false, true,
         [](Instruments& i, int n, const GetOptions&) {
             return read_int(i, n, "averages", [](int index, int* status) { return libbrevon_get_average(index, status); });
         }},
        {"boxcar", "boxcar width", false, true,
         [](Instruments& i, int n, const GetOptions&) {
             return read_int(i, n, "boxcar width", [](int index, int* status) { return libbrevon_get_boxcar(index, status); });
         }},
        {"low-pixel-position", "low pixel position", false, true,
         [](Instruments& i, int n, const GetOptions&) {
             return read_int(i, n, "low pixel position",
                             [](int index, int* status) { return libbrevon_get_low_pixel_position(index, status); });
         }},
        {"usb-serial-protocol", "USB serial protocol", false, true,
         [](Instruments& i, int n, const GetOptions&) {
             int value = 0;
             i.call(n, "reading the USB serial protocol",
                    [&](int index, int* status) { return libbrevon_get_usb_serial_protocol(index, status, 0, &value); });
             return json(value);
         }},
        {"balance", "9214 balance record (five values)", false, true,
         [](Instruments& i, int n, const GetOptions&) {
             int first = 0;
             unsigned short second = 0, third = 0;
             int rest[2] = {0, 0};
             i.call(n, "reading the 9214 balance record", [&](int index, int* status) {
                 return libbrevon_get_9214_balance_command(index, status, &first, &second, &third, rest);
             });
             return json::array({first, second, third, rest[0], rest[1]});
         }},
    };
    return table;
}

std::string value_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) return fixed(value.get<double>(), 1);
    if (value.is_array() && value.size() > 8) {
        std::string text;
        for (const auto& v : value) text += (text.empty() ? "" : " ") + (v.is_number_float() ? fixed(v.get<double>(), 4) : v.dump());
        return text;
    }
    return value.dump();
}

// --- eeprom -----------------------------------------------------------------------------

using SlotBytes = std::array<unsigned char, eeprom_slot_capacity>;

SlotBytes read_slot(Instruments& instruments, int n, int slot) {
    SlotBytes bytes{};
    instruments.call(n, "reading EEPROM slot " + std::to_string(slot), [&](int index, int* status) {
        return libkavri_read_eeprom_slot(index, status, slot, reinterpret_cast<char*>(bytes.data()), eeprom_slot_capacity);
    });
    return bytes;
}

int slot_number(Instruments& instruments, int n, const std::string& text) {
    const long long slot = whole_argument("EEPROM slot", text);
    try {
        require_within("eeprom_slot", instruments.family(n), static_cast<double>(slot));
    } catch (const OutOfRange&) {
        const auto limit = field_limit("eeprom_slot", instruments.family(n));
        throw Failure(Reason::out_of_range, instruments.label(n) + " has no slot " + text + " (" + family_name(instruments.family(n)) +
                          " family: slots " + limit_text(*limit) + ")");
    }
    return static_cast<int>(slot);
}

std::size_t text_length(const SlotBytes& bytes) {
    std::size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0) ++length;
    return length;
}

bool printable_bytes(const SlotBytes& bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] < 0x20 || bytes[i] >= 0x7f) return false;
    }
    return true;
}

std::string hex_bytes(const SlotBytes& bytes) {
    std::size_t used = bytes.size();
    while (used > 1 && bytes[used - 1] == 0) --used;
    std::string hex;
    for (std::size_t i = 0; i < used; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%s%02x", i ? " " : "", bytes[i]);
        hex += pair;
    }
    return hex;
}

// "(erased)", "(empty)" (all zeros), the text in quotes, or the bytes in hex when they are
// no text (a slot of raw bytes may well begin with a zero byte).
std::string slot_text(const SlotBytes& bytes) {
    if (bytes[0] == 0xFF) return "(erased)";
    if (std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; })) return "(empty)";
    if (bytes[0] == 0x00) return hex_bytes(bytes);
    const std::size_t length = text_length(bytes);
    if (printable_bytes(bytes, length)) {
        return "\"" + std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)) + "\"";
    }
    return hex_bytes(bytes);
}

// A line of the EEPROM file kavri-sim reads: the text when it reads back the same
// (printable, nothing but zeros after its end, not itself starting with "hex"), else hex.
std::string image_line(int slot, const SlotBytes& bytes) {
    const std::size_t length = text_length(bytes);
    bool text = length > 0 && printable_bytes(bytes, length);
    for (std::size_t i = length; text && i < bytes.size(); ++i) text = bytes[i] == 0;
    const std::string content(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    if (content == "hex" || content.rfind("hex ", 0) == 0) text = false;
    return "slot " + std::to_string(slot) + ": " + (text ? content : "hex " + hex_bytes(bytes));
}

int success_or_refused(int result, Instruments& instruments, int n, const std::string& what) {
    if (result == 0) throw Failure(Reason::out_of_range, instruments.label(n) + ": the library refused " + what);
    return result;
}

}  // namespace

std::string readable_value_names() {
    std::string text;
    for (const auto& r : readables()) {
        text += std::string("  ") + r.name + std::string(22 - std::min<std::size_t>(21, std::strlen(r.name)), ' ') +
                r.what + (r.zelto ? "" : " [Ocean-compatible only]") + "\n";
    }
    return text;
}

int run_list(const ListOptions& options) {
    const auto opened = open_instruments();
    const Instruments& instruments = *opened;
    json listed = json::array();
    // The first failure decides the exit status; the others are listed all the same.
    std::optional<Reason> failed;
    for (int n = 0; n < instruments.count(); ++n) {
        const auto info = instruments.info(n);
        if (info) {
            listed.push_back(identity_json(*info));
            if (!options.json) std::cout << list_line(*info) << "\n";
            continue;
        }
        const Reason reason = identity_reason(instruments, n);
        if (!failed) failed = reason;
        report(std::cerr, reason, instruments.identity_error(n));
        listed.push_back({{"index", n}, {"family", family_name(instruments.family(n))},
                          {"error", instruments.identity_error(n)}, {"reason", reason_word(reason)},
                          {"status", instruments.identity_status(n)}});
        if (!options.json) {
            std::cout << n << "  " << family_name(instruments.family(n)) << "  (not answering) [" << reason_word(reason)
                      << "]\n";
        }
    }
    // Spectrometers on the bus that could not be opened: one line each with its reason;
    // the lines after them (the udev hint) as they are.
    json refused = json::array();
    std::istringstream problems(instruments.opening_problems());
    std::string line;
    for (std::size_t k = 0; std::getline(problems, line); ++k) {
        if (k >= instruments.opening_refusals().size()) {
            std::cerr << line << "\n";
            continue;
        }
        const auto& refusal = instruments.opening_refusals()[k];
        const Reason reason = refusal_reason(refusal);
        if (!failed) failed = reason;
        report(std::cerr, reason, line);
        char device[16];
        std::snprintf(device, sizeof device, "%04x:%04x", refusal.device.vendor_id, refusal.device.product_id);
        refused.push_back({{"device", device}, {"error", line}, {"reason", reason_word(reason)},
                           {"status", refusal.error}});
    }
    if (options.json) {
        json result{{"instruments", listed}};
        if (!instruments.opening_problems().empty()) {
            result["not_opened"] = instruments.opening_problems();
            result["refused"] = refused;
        }
        std::cout << result.dump(2) << "\n";
    }
    if (instruments.count() == 0 && instruments.opening_refusals().empty()) {
        try {
            require_instruments(instruments);
        } catch (const Failure& failure) {
            return report(std::cerr, failure);
        }
    }
    return failed ? reason_row(*failed).exit_code : exit_ok;
}

int run_info(const InfoOptions& options) {
    Opened opened(options.selection);
    json all = json::array();
    for (int n : opened.chosen) all.push_back(info_json(*opened.instruments, n));
    if (options.json) {
        std::cout << (all.size() == 1 ? all.front() : json{{"instruments", all}}).dump(2) << "\n";
        return exit_ok;
    }
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (k > 0) std::cout << "\n";
        print_info(all[k]);
    }
    return exit_ok;
}

int run_get(const GetOptions& options) {
    std::vector<const Readable*> wanted;
    for (const auto& name : options.names) {
        const auto& table = readables();
        const auto found = std::find_if(table.begin(), table.end(), [&](const Readable& r) { return name == r.name; });
        if (found == table.end()) {
            if (name == "integration-time" || name == "trigger-mode") {
                throw Failure(Reason::not_supported, "no instrument reports its " + name + ": it is what was last set");
            }
            throw Failure(Reason::usage, "no value named '" + name + "'; 'kavri get --help' lists them");
        }
        wanted.push_back(&*found);
    }
    Opened opened(options.selection);
    auto& instruments = *opened.instruments;

    json all = json::array();
    bool failed = false;
    for (int n : opened.chosen) {
        const bool zelto = instruments.family(n) == Family::zelto;
        json values = json::object();
        std::vector<const Readable*> reading = wanted;
        if (reading.empty()) {
            // Every value this instrument's family reports, but not the long list.
            for (const auto& r : readables()) {
                if ((zelto ? r.zelto : r.ocean) && std::string(r.name) != "wavelengths") reading.push_back(&r);
            }
        }
        for (const auto* r : reading) {
            if (!(zelto ? r->zelto : r->ocean)) {
                throw Failure(Reason::not_supported, instruments.label(n) + " cannot report its " + r->what + ": " +
                                  family_name(instruments.family(n)) + " instruments have no query for it");
            }
            try {
                values[r->name] = r->read(instruments, n, options);
            } catch (const InstrumentError& error) {
                report(std::cerr, reason_of(error), error.what());
                values[r->name] = nullptr;
                failed = true;
            }
        }
        all.push_back({{"index", n}, {"values", values}});
    }

    if (options.json) {
        std::cout << (all.size() == 1 ? all.front() : json{{"instruments", all}}).dump(2) << "\n";
    } else if (all.size() == 1 && wanted.size() == 1) {
        // One value of one instrument: the bare value, for scripts.
        std::cout << value_text(all.front()["values"].begin().value()) << "\n";
    } else {
        for (const auto& entry : all) {
            std::cout << instruments.label(entry["index"].get<int>()) << "\n";
            for (const auto& [name, value] : entry["values"].items()) {
                std::cout << "  " << name << std::string(22 - std::min<std::size_t>(21, name.size()), ' ')
                          << (value.is_null() ? "(failed)" : value_text(value)) << "\n";
            }
        }
    }
    return failed ? exit_failure : exit_ok;
}

int run_eeprom_read(const EepromOptions& options) {
    Opened opened(options.selection);
    const int n = resolve_one(options.selection, *opened.instruments);
    const int slot = slot_number(*opened.instruments, n, options.slot);
    std::cout << slot_text(read_slot(*opened.instruments, n, slot)) << "\n";
    return exit_ok;
}

int run_eeprom_dump(const EepromOptions& options) {
    const long long slots = bounded_argument("--slots", options.slots, 1, 65536, "slots");
    Opened opened(options.selection);
    auto& instruments = *opened.instruments;
    const int n = resolve_one(options.selection, instruments);
    const auto& id = instruments.require_info(n);
    const int last = static_cast<int>(
        std::min<long long>(slots - 1, static_cast<long long>(field_limit("eeprom_slot", instruments.family(n))->highest)));

    // Read everything first: a failure leaves no half-written file.
    std::string image = "# EEPROM of " + instruments.label(n) + ", slots 0 to " + std::to_string(last) +
                        ", as read by kavri " KAVRI_VERSION "\n"
                        "# kavri-sim --eeprom INDEX=FILE loads it; erased slots are left out and keep what the "
                        "instrument has.\n";
    Progress progress;
    for (int slot = 0; slot <= last; ++slot) {
        progress.update("reading EEPROM slot " + std::to_string(slot) + " of " + std::to_string(last + 1) + " (" +
                        id.model + ")");
        const auto bytes = read_slot(instruments, n, slot);
        if (bytes[0] == 0xFF) continue;  // erased
        image += image_line(slot, bytes) + "\n";
    }
    OutputFile out(options.output);
    out.write(image);
    out.close();
    if (!out.is_stdout() && options.output != "-") std::cerr << "wrote " << options.output << "\n";
    return exit_ok;
}

int run_eeprom_write(const EepromOptions& options) {
    Opened opened(options.selection);
    auto& instruments = *opened.instruments;
    const int n = resolve_one(options.selection, instruments);
    const int slot = slot_number(instruments, n, options.slot);
    // The terminator goes along, so that a shorter text does not end in the old one.
    const double most = field_limit("eeprom_write_bytes", instruments.family(n))->highest;
    if (static_cast<double>(options.text.size() + 1) > most) {
        throw Failure(Reason::out_of_range, "the text is " + std::to_string(options.text.size()) + " bytes long; a slot takes at most " +
                          std::to_string(static_cast<int>(most) - 1) + " (with its terminator, " +
                          std::to_string(static_cast<int>(most)) + " bytes)");
    }
    for (const char c : options.text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            throw Failure(Reason::invalid_value, "the text must be printable ASCII");
        }
    }
    if (!options.yes) {
        throw Failure(Reason::usage, "writing EEPROM slot " + std::to_string(slot) + " of " + instruments.label(n) +
                          " can ruin its calibration; add --yes to write it");
    }
    std::string data = options.text;
    data.push_back('\0');
    instruments.call(n, "writing EEPROM slot " + std::to_string(slot), [&](int index, int* status) {
        return libkavri_write_eeprom_slot(index, status, slot, data.data(), static_cast<int>(data.size()));
    });
    if (instruments.family(n) == Family::zelto) {
        instruments.call(n, "flushing the EEPROM", [](int index, int* status) { return libkavri_flush_all_eeprom(index, status); });
    }
    const std::string stored = slot_text(read_slot(instruments, n, slot));
    if (stored != "\"" + options.text + "\"") {
        throw Failure(Reason::transfer_failed, instruments.label(n) + ": slot " + std::to_string(slot) + " reads " + stored + " after writing");
    }
    std::cout << "slot " << slot << " of instrument " << n << " now holds " << stored << "\n";
    return exit_ok;
}

int run_set_cooler(const SetOptions& options) {
    const double celsius = finite_argument("cooler temperature", options.value);
    Opened opened(options.selection);
    auto& instruments = *opened.instruments;
    for (int n : opened.chosen) require_field(instruments, n, "cooler_celsius", celsius);
    for (int n : opened.chosen) {
        success_or_refused(instruments.call(n, "setting the cooler temperature",
                                            [&](int index, int* status) {
                                                return libkavri_set_tec_temperature(index, status, celsius);
                                            }),
                           instruments, n, "the cooler temperature");
        std::cout << "instrument " << n << ": cooler set to " << fixed(celsius, 1) << " C\n";
    }
    return exit_ok;
}

int run_set_laser(const SetOptions& options) {
    const bool on = options.state == "on";
    Opened opened(options.selection);
    auto& instruments = *opened.instruments;
    std::optional<long long> power;
    if (!options.power.empty()) power = whole_argument("laser power", options.power);
    std::optional<long long> channel;
    if (!options.channel.empty()) channel = whole_argument("laser channel", options.channel);
    for (int n : opened.chosen) {
        if (power) require_field(instruments, n, "laser_power", static_cast<double>(*power));
        if (channel) require_field(instruments, n, "laser_channel", static_cast<double>(*channel));
    }
    const int laser_channel = static_cast<int>(channel.value_or(0));
    for (int n : opened.chosen) {
        if (power) {
            success_or_refused(instruments.call(n, "setting the laser power",
                                                [&](int index, int* status) {
                                                    return libkavri_set_laser_power(index, status, laser_channel,
                                                                                    static_cast<int>(*power));
                                                }),
                               instruments, n, "the laser power");
        }
        success_or_refused(instruments.call(n, "switching the laser",
                                            [&](int index, int* status) {
                                                return libkavri_set_laser_switch(index, status, laser_channel, on ? 1 : 0);
                                            }),
                           instruments, n, "the laser switch");
        std::cout << "instrument " << n << ": laser " << (on ? "on" : "off");
        if (power) std::cout << ", power " << *power;
        std::cout << "\n";
    }
    return exit_ok;
}

int run_set_shutter(const SetOptions& options) {
    const bool open = options.state == "open";
    Opened opened(options.selection);
    auto& instruments = *opened.instruments;
    // open or closed: nothing that could be out of range (and Ocean-compatible instruments
    // move theirs through the brevon set, which the limits table does not list).
    for (int n : opened.chosen) {
        if (!instruments.set_shutter_open(n, open)) throw Failure(Reason::not_supported, instruments.label(n) + " has no shutter");
        std::cout << "instrument " << n << ": shutter " << (open ? "open" : "closed") << "\n";
    }
    return exit_ok;
}

int run_set_gpio(const SetOptions& options) {
    const long long line = whole_argument("GPIO line", options.gpio_line);
    const long long value = whole_argument("GPIO value", options.gpio_value);
    Opened opened(options.selection);
    auto& instruments = *opened.instruments;
    for (int n : opened.chosen) {
        require_field(instruments, n, "gpio_line", static_cast<double>(line));
        require_field(instruments, n, "gpio_value", static_cast<double>(value));
    }
    for (int n : opened.chosen) {
        success_or_refused(instruments.call(n, "setting GPIO line " + options.gpio_line,
                                            [&](int index, int* status) {
                                                return libkavri_set_gpiox(index, status, static_cast<int>(line),
                                                                          static_cast<int>(value));
                                            }),
                           instruments, n, "the GPIO line");
        std::cout << "instrument " << n << ": GPIO " << line << " set to " << value << "\n";
    }
    return exit_ok;
}

int run_set_trigger_mode(const SetOptions& options) {
    const long long mode = whole_argument("trigger mode", options.value);
    Opened opened(options.selection);
    auto& instruments = *opened.instruments;
    for (int n : opened.chosen) require_field(instruments, n, "trigger_mode", static_cast<double>(mode));
    for (int n : opened.chosen) {
        instruments.set_trigger_mode(n, static_cast<int>(mode));
        std::cout << "instrument " << n << ": trigger mode " << mode << "\n";
    }
    return exit_ok;
}

}  // namespace kavri::cli
