// kavri-sim: runs a command against simulated spectrometers. The instruments appear as
// USB devices to the real libusb in the command (and in whatever it starts), through the
// umockdev preload library; this process answers their USB traffic until the command
// ends, then exits with the command's exit status.
#include "calibration/lamps.h"
#include "control.h"
#include "eeprom_file.h"
#include "ocean/ocean_instrument.h"
#include "umockdev_bus.h"
#include "zelto/zelto_instrument.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this; child_environment walks it.
extern char** environ;

namespace {

using kavri::sim::Instrument;

constexpr int kUsageError = 2;
// A name without a slash, so the dynamic loader looks for it in its usual library directories.
constexpr const char* kPreload = "libumockdev-preload.so.0";

const char kUsage[] =
    "Usage: kavri-sim [OPTIONS] -- COMMAND [ARGS...]\n"
    "  or:  kavri-sim ctl unplug|replug|silence|wake INDEX [--socket PATH]\n"
    "\n"
    "Runs COMMAND with simulated spectrometers on its USB bus: the command's libusb sees\n"
    "them as real devices. Exits with COMMAND's exit status.\n"
    "\n"
    "  --zelto N                  N zelto instruments (vendor id 0x088D)\n"
    "  --ocean N                  N Ocean-compatible instruments (vendor id 0x2F4B);\n"
    "                             without either option: 2 zelto and 1 Ocean-compatible;\n"
    "                             at most 50 in all (umockdev's limit)\n"
    "  --eeprom INDEX=FILE        load EEPROM slots of instrument INDEX from FILE\n"
    "  --silent INDEX             instrument INDEX takes commands but never answers\n"
    "  --unplug-after INDEX=N     instrument INDEX unplugs itself after N transfers\n"
    "  --unplug-at-slot-write INDEX=N\n"
    "                             instrument INDEX unplugs itself as its EEPROM slot write N\n"
    "                             (from 0) arrives, storing nothing (ctl replug brings it back)\n"
    "  --silence-at-slot-write INDEX=N\n"
    "                             instrument INDEX falls silent as its EEPROM slot write N\n"
    "                             arrives, storing nothing (ctl wake brings it back)\n"
    "  --short-reply INDEX=BYTES  every reply of instrument INDEX is cut to BYTES bytes\n"
    "  --refuse-open INDEX        opening instrument INDEX fails (libusb_open answers an error)\n"
    "  --busy INDEX               claiming instrument INDEX fails as if another program had it\n"
    "  --read-only-eeprom INDEX   instrument INDEX acknowledges slot writes and drops them\n"
    "  --lamp INDEX=NAME|FILE     the lamp in front of instrument INDEX: a built-in table of\n"
    "                             kavri calibrate (hg-ar, ne, xe, kr) or a file of lines in\n"
    "                             its format (nm, relative intensity); default: an Hg-Ar lamp\n"
    "  --ghost INDEX=NM[:COUNTS]  one more line at NM (COUNTS per ms at its peak, default 150)\n"
    "  --missing INDEX=NM         the lamp line nearest NM (within 1 nm) is not shown\n"
    "  --optics INDEX=C0,C1,...   where the light falls: pixel i sees C0 + C1 i + ... + C5 i^5 nm\n"
    "                             whatever the EEPROM says (2 to 6 coefficients)\n"
    "  --slot-write-log FILE      when COMMAND ends, list every EEPROM slot write the\n"
    "                             instruments received in FILE (\"INDEX SLOT hex bytes\")\n"
    "  --optics-offset INDEX=SHIFT[,STRETCH]\n"
    "                             the same, as the EEPROM's wavelengths times STRETCH plus\n"
    "                             SHIFT nm (the EEPROM read after --eeprom)\n"
    "  --help                     prints this text\n"
    "\n"
    "INDEX counts the simulated instruments from 0: the zelto ones first, then the\n"
    "Ocean-compatible ones, in the order libusb lists them.\n"
    "\n"
    "While COMMAND runs, `kavri-sim ctl VERB INDEX` (from COMMAND or anything it starts:\n"
    "KAVRI_SIM_CONTROL names the simulation's control socket) unplugs, re-plugs,\n"
    "silences or wakes an instrument, or counts the reads waiting on it; `kavri-sim ctl\n"
    "--help` tells more.\n"
    "\n"
    "EEPROM file (what `kavri eeprom dump` writes): one slot per line, '#' starts a\n"
    "comment line; slots not named keep their content unless the file says otherwise.\n"
    "  slot 0: ZT24A0999        a text (stored with a terminating NUL byte)\n"
    "  slot 4: hex 00 08 ff     raw bytes\n"
    "  unlisted: erased         the slots not named are erased\n";

// What the command line asks for, gathered before any instrument exists. Indices are therefore
// checked later, in configure, once the number of instruments is known.
struct Options {
    // -1 means the option was not given, which differs from an explicit 0 when the defaults are
    // chosen.
    int zelto = -1;
    int ocean = -1;
    std::map<int, std::string> eeprom_files;
    // Faults set before COMMAND starts: the instrument, the option, and the change.
    struct Fault {
        int index;
        std::string option;
        // Kept as a function because the Faults it changes belong to an instrument that is made
        // only after parsing.
        std::function<void(kavri::sim::Faults&)> apply;
    };
    std::vector<Fault> faults;
    // Pointers into argv, closed by a null pointer as posix_spawnp requires.
    std::vector<char*> command;
    // The light, per instrument (applied after the EEPROM files).
    struct Light {
        // A table name or a file path; empty keeps the lines the instrument already has.
        std::string lamp;
        std::vector<kavri::sim::LampLine> ghosts;
        std::vector<double> missing;
        // Takes precedence over optics_offset when both are given for one instrument.
        std::vector<double> optics;         // coefficients
        std::vector<double> optics_offset;  // shift, stretch
    };
    std::map<int, Light> light;
    std::string slot_write_log;
};

// "1.5,0.997" into numbers (C locale); false for anything else.
bool number_list(const std::string& text, std::vector<double>& out, char separator = ',') {
    std::size_t start = 0;
    // The test is <= so that an empty last piece is still parsed and refused: "1.5," fails, and so
    // does an empty text. A true answer therefore means at least one number in out.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        const char* first = text.data() + start;
        const char* last = text.data() + end;
        // from_chars does not take a leading plus sign, so it is skipped here.
        if (first != last && *first == '+') ++first;
        double value = 0.0;
        const auto [ptr, error] = std::from_chars(first, last, value);
        // The whole piece must be used up, which refuses "1.5nm"; from_chars also reads "inf" and
        // "nan", which isfinite turns away. Numbers read before the bad piece stay in out, so
        // callers drop it on false.
        if (error != std::errc() || ptr != last || !std::isfinite(value)) return false;
        out.push_back(value);
        start = end + 1;
    }
    return true;
}

std::optional<int> number(const std::string& text) {
    // At most six digits, so stoi cannot overflow, and no sign, so callers need to test only the
    // upper bound.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(text);
}

// "INDEX=VALUE" into its two parts.
bool split_pair(const std::string& text, int& index, std::string& value) {
    // Splits at the first '=', so a file name may hold more of them: "0=a=b.txt" gives 0 and
    // "a=b.txt".
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    const auto i = number(text.substr(0, eq));
    if (!i) return false;
    index = *i;
    value = text.substr(eq + 1);
    return !value.empty();
}

// Returns the exit code so that parse can report and leave in one statement. The usage text goes
// to stderr here, while --help prints it on stdout.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "kavri-sim: %s\n%s", message.c_str(), kUsage);
    return kUsageError;
}

// Answers -1 on success, otherwise the exit code to end with.
int parse(int argc, char** argv, Options& o) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        // Everything after this belongs to COMMAND, even words that look like options of this
        // program.
        if (arg == "--") {
            ++i;
            break;
        }
        // Handled before the test for a following argument, since every other option takes a
        // value.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) return usage_error("missing value after " + arg);
        const std::string value = argv[++i];
        int index = 0;
        std::string rest;
        if (arg == "--zelto" || arg == "--ocean") {
            const auto n = number(value);
            // Limits each kind on its own; the sum of both is checked after the loop.
            if (!n || *n > kavri::sim::kMostOpenInstruments)
                return usage_error(arg + " takes a count from 0 to " +
                                   std::to_string(kavri::sim::kMostOpenInstruments));
            (arg == "--zelto" ? o.zelto : o.ocean) = *n;
        } else if (arg == "--eeprom") {
            if (!split_pair(value, index, rest)) return usage_error("--eeprom takes INDEX=FILE");
            // A second file for the same instrument replaces the first.
            o.eeprom_files[index] = rest;
        } else if (arg == "--silent" || arg == "--refuse-open" || arg == "--busy" || arg == "--read-only-eeprom") {
            const auto n = number(value);
            if (!n) return usage_error(arg + " takes an instrument index");
            // The lambda runs in configure, long after this arg is gone, so it holds a copy. The
            // nested conditional picks the member to set; --refuse-open is the case left at the
            // end, so a new option in the list above needs its own branch.
            o.faults.push_back({*n, arg, [arg](kavri::sim::Faults& f) {
                                    (arg == "--silent"             ? f.silent
                                     : arg == "--busy"             ? f.interface_busy
                                     : arg == "--read-only-eeprom" ? f.eeprom_read_only
                                                                   : f.refuse_open) = true;
                                }});
        } else if (arg == "--unplug-after" || arg == "--short-reply" || arg == "--unplug-at-slot-write" ||
                   arg == "--silence-at-slot-write") {
            // "1=20" gives instrument 1 and n = 20. A bad pair and a bad number both end up empty
            // here and share one message.
            const auto n = split_pair(value, index, rest) ? number(rest) : std::nullopt;
            if (!n) return usage_error(arg + (arg == "--short-reply" ? " takes INDEX=BYTES" : " takes INDEX=N"));
            // Works like the lambda above with a number in place of true; --unplug-after is the
            // last case.
            o.faults.push_back({index, arg, [arg, n = *n](kavri::sim::Faults& f) {
                                    (arg == "--short-reply"          ? f.short_reply
                                     : arg == "--unplug-at-slot-write" ? f.unplug_at_slot_write
                                     : arg == "--silence-at-slot-write" ? f.silence_at_slot_write
                                                                       : f.unplug_after_transfers) = n;
                                }});
        } else if (arg == "--slot-write-log") {
            o.slot_write_log = value;
        } else if (arg == "--lamp") {
            if (!split_pair(value, index, rest)) return usage_error("--lamp takes INDEX=NAME or INDEX=FILE");
            // Indexing creates the instrument's entry on first use, so the light options can come
            // in any order. A repeated --lamp replaces the name, while --ghost and --missing add
            // up.
            o.light[index].lamp = rest;
        } else if (arg == "--ghost") {
            std::vector<double> v;
            // The colon separates here: "2=546.5:80" puts a line of 80 counts at 546.5 nm on
            // instrument 2. Reading v[0] is fine after number_list has answered true, as v then
            // holds a number.
            if (!split_pair(value, index, rest) || !number_list(rest, v, ':') || v.size() > 2 || v[0] <= 0)
                return usage_error("--ghost takes INDEX=NM or INDEX=NM:COUNTS");
            o.light[index].ghosts.push_back({v[0], v.size() > 1 ? v[1] : 150.0});
        } else if (arg == "--missing") {
            std::vector<double> v;
            if (!split_pair(value, index, rest) || !number_list(rest, v) || v.size() != 1)
                return usage_error("--missing takes INDEX=NM");
            o.light[index].missing.push_back(v[0]);
        } else if (arg == "--optics") {
            std::vector<double> v;
            // Two coefficients are the least that let the wavelength change from pixel to pixel.
            if (!split_pair(value, index, rest) || !number_list(rest, v) || v.size() < 2 || v.size() > 6)
                return usage_error("--optics takes INDEX=C0,C1[,C2...C5]");
            o.light[index].optics = v;
        } else if (arg == "--optics-offset") {
            std::vector<double> v;
            if (!split_pair(value, index, rest) || !number_list(rest, v) || v.size() > 2)
                return usage_error("--optics-offset takes INDEX=SHIFT[,STRETCH]");
            // A stretch of 1 leaves a pure shift, and set_light can then rely on both elements
            // being there.
            if (v.size() == 1) v.push_back(1.0);
            o.light[index].optics_offset = v;
        } else {
            return usage_error("unknown option " + arg);
        }
    }
    for (; i < argc; ++i) o.command.push_back(argv[i]);
    if (o.command.empty()) return usage_error("no command given (put it after --)");
    // Added after the test for an empty command, which the null pointer would otherwise defeat.
    o.command.push_back(nullptr);
    // The defaults apply only when neither option was given. With "--ocean 3" alone, zelto is
    // still -1 and becomes 0 below.
    if (o.zelto < 0 && o.ocean < 0) {
        o.zelto = 2;
        o.ocean = 1;
    }
    o.zelto = std::max(o.zelto, 0);
    o.ocean = std::max(o.ocean, 0);
    // Each count has passed its own limit, yet together they can exceed it: with a limit of 50, 30
    // and 30 are refused here.
    if (o.zelto + o.ocean > kavri::sim::kMostOpenInstruments)
        return usage_error("at most " + std::to_string(kavri::sim::kMostOpenInstruments) +
                           " instruments in all can be simulated (umockdev follows at most that "
                           "many open devices in one program); asked for " +
                           std::to_string(o.zelto + o.ocean));
    return -1;
}

std::vector<std::shared_ptr<Instrument>> make_instruments(const Options& o) {
    // The order of this vector is what INDEX means everywhere, including in ctl requests, so the
    // zelto instruments must go in first. By default 0 is ZT24A0117, 1 is ZT24A0118 and 2 is
    // AQS~S10432.
    std::vector<std::shared_ptr<Instrument>> out;
    char serial[32];
    for (int i = 0; i < o.zelto; ++i) {
        std::snprintf(serial, sizeof serial, "ZT24A%04d", 117 + i);
        out.push_back(std::make_shared<kavri::sim::ZeltoInstrument>(serial));
    }
    for (int i = 0; i < o.ocean; ++i) {
        std::snprintf(serial, sizeof serial, "AQS~S%05d", 10432 + i);
        out.push_back(std::make_shared<kavri::sim::OceanInstrument>(serial));
    }
    // Only --slot-write-log reads the log back, and only its OUT frames.
    for (const auto& instrument : out)
        instrument->keep_in_log(o.slot_write_log.empty() ? Instrument::Kept::nothing : Instrument::Kept::frames);
    return out;
}

// The lamp's lines and where the optics put them, for one instrument. Answers -1 on
// success, otherwise the exit code.
int set_light(const Options::Light& light, Instrument& in) {
    // Starts from the instrument's present lines, so --ghost and --missing work without --lamp
    // too.
    std::vector<kavri::sim::LampLine> lines = in.lamp_lines();
    if (!light.lamp.empty()) {
        try {
            kavri::calibration::LineTable table;
            std::ifstream file(light.lamp);
            // A slash or a dot marks a file, anything else a built-in name: "hg-ar" is a table,
            // "lamp.txt" a file. A file called just "lamp" has to be given as "./lamp". The stream
            // opened above is looked at only in the file case.
            if (light.lamp.find('/') != std::string::npos || light.lamp.find('.') != std::string::npos) {
                if (!file) {
                    std::fprintf(stderr, "kavri-sim: cannot read lamp file %s\n", light.lamp.c_str());
                    return kUsageError;
                }
                std::stringstream text;
                text << file.rdbuf();
                table = kavri::calibration::parse_line_table(text.str(), light.lamp);
            } else {
                table = kavri::calibration::builtin_lamp(light.lamp);
            }
            // The strongest line as bright as the default lamp's brightest.
            double strongest = 0.0;
            for (const auto& line : table.lines) strongest = std::max(strongest, line.intensity);
            lines.clear();
            for (const auto& line : table.lines) {
                // Intensities of 1000 and 250 become 300 and 75. When none is above zero there is
                // nothing to scale by, and every line gets 150.
                lines.push_back({line.nm, strongest > 0.0 ? 300.0 * line.intensity / strongest : 150.0});
            }
        } catch (const std::invalid_argument& error) {
            std::fprintf(stderr, "kavri-sim: --lamp: %s\n", error.what());
            return kUsageError;
        }
    }
    // Each wavelength is looked up in the list the previous one has already shortened, so naming
    // the same line twice hits its neighbour within 1 nm or fails.
    for (double nm : light.missing) {
        auto nearest = std::min_element(lines.begin(), lines.end(), [nm](const auto& a, const auto& b) {
            return std::abs(a.nm - nm) < std::abs(b.nm - nm);
        });
        // min_element answers end() for an empty list, so that is tested before nearest is read.
        if (nearest == lines.end() || std::abs(nearest->nm - nm) > 1.0) {
            std::fprintf(stderr, "kavri-sim: --missing: the lamp has no line within 1 nm of %g nm\n", nm);
            return kUsageError;
        }
        lines.erase(nearest);
    }
    // Ghosts join after the removals, so --missing cannot take one away.
    lines.insert(lines.end(), light.ghosts.begin(), light.ghosts.end());
    in.set_lamp_lines(std::move(lines));

    std::vector<double> optics;
    if (!light.optics.empty()) {
        // Only the number of wavelengths matters here, one per pixel; their values are replaced.
        const std::size_t pixels = in.wavelengths_nm().size();
        for (std::size_t i = 0; i < pixels; ++i) {
            double nm = 0.0, power = 1.0;
            for (double c : light.optics) {
                // power holds i to the k-th for coefficient k. With 400, 0.5 and 0.01, pixel 2
                // sees 400 + 1 + 0.04 = 401.04 nm.
                nm += c * power;
                power *= static_cast<double>(i);
            }
            optics.push_back(nm);
        }
    } else if (!light.optics_offset.empty()) {
        // The stretch comes first, then the shift: with "0.3,0.998" a pixel at 500 nm sees 499 +
        // 0.3 = 499.3 nm. The wavelengths follow a loaded EEPROM file because configure applies
        // those before the light.
        for (double nm : in.wavelengths_nm()) optics.push_back(nm * light.optics_offset[1] + light.optics_offset[0]);
    }
    // With neither option the instrument keeps the optics it has.
    if (!optics.empty()) in.set_optics(std::move(optics));
    return -1;
}

// Every slot write frame the instruments took: zelto 5B LO HI DATA, Ocean-compatible 06 SLOT DATA.
void write_slot_log(const std::string& path, const std::vector<std::shared_ptr<Instrument>>& instruments) {
    std::ofstream log(path);
    for (std::size_t i = 0; i < instruments.size(); ++i) {
        // The two kinds frame a slot write differently, so the vendor decides the command byte,
        // the header length and how the slot number is read.
        const bool zelto = instruments[i]->vendor_id() == kavri::sim::ZeltoInstrument::kVendorId;
        for (const auto& frame : instruments[i]->frames()) {
            const std::size_t head = zelto ? 3 : 2;
            // The length is tested first, so the header bytes read here and below exist. Frames of
            // other commands are skipped.
            if (frame.size() < head || frame[0] != (zelto ? 0x5B : 0x06)) continue;
            // The zelto slot number has its low byte first: 5B 04 01 is slot 4 + 256 = 260.
            const int slot = zelto ? frame[1] | (frame[2] << 8) : frame[1];
            log << i << " " << slot;
            char pair[4];
            // A write of 00 08 to slot 4 of instrument 0 comes out as "0 4 00 08"; a frame with no
            // data leaves just the two numbers.
            for (std::size_t k = head; k < frame.size(); ++k) {
                std::snprintf(pair, sizeof pair, " %02x", frame[k]);
                log << pair;
            }
            log << "\n";
        }
    }
    // A stream that failed to open stays failed through the writes, so one test at the end covers
    // it. The message does not change the exit status, which remains COMMAND's.
    if (!log) std::fprintf(stderr, "kavri-sim: cannot write %s\n", path.c_str());
}

// Applies EEPROM files and faults. Answers -1 on success, otherwise the exit code.
int configure(const Options& o, std::vector<std::shared_ptr<Instrument>>& instruments) {
    // The steps below have a fixed order: EEPROM files, then light, then faults. Shifted optics
    // are computed from the wavelengths the EEPROM gives, so the light cannot come first.
    const int count = static_cast<int>(instruments.size());
    // Tests only the upper bound, as number() yields no negative index. The option name is passed
    // in just for the message.
    auto check = [&](int index, const char* option) {
        if (index < count) return true;
        std::fprintf(stderr, "kavri-sim: %s: no instrument %d (there are %d)\n", option, index, count);
        return false;
    };
    for (const auto& [index, path] : o.eeprom_files) {
        if (!check(index, "--eeprom")) return kUsageError;
        std::ifstream file(path);
        if (!file) {
            std::fprintf(stderr, "kavri-sim: cannot read EEPROM file %s\n", path.c_str());
            return kUsageError;
        }
        // The image is read and checked as a whole before any slot is written, so a refused file
        // changes nothing in the instrument.
        kavri::sim::EepromImage image;
        std::string error;
        if (!kavri::sim::parse_eeprom_image(file, image, error)) {
            std::fprintf(stderr, "kavri-sim: %s: %s\n", path.c_str(), error.c_str());
            return kUsageError;
        }
        // Nothing is cut to fit: a text longer than its slot is refused, not shortened.
        if (!kavri::sim::check_eeprom_image(image, *instruments[static_cast<std::size_t>(index)], error)) {
            std::fprintf(stderr, "kavri-sim: %s: %s\n", path.c_str(), error.c_str());
            return kUsageError;
        }
        kavri::sim::apply_eeprom_image(image, *instruments[static_cast<std::size_t>(index)]);
    }
    for (const auto& [index, light] : o.light) {
        if (!check(index, "--lamp, --ghost, --missing, --optics")) return kUsageError;
        Instrument& in = *instruments[static_cast<std::size_t>(index)];
        if (const int code = set_light(light, in); code >= 0) return code;
    }
    for (const auto& fault : o.faults) {
        if (!check(fault.index, fault.option.c_str())) return kUsageError;
        Instrument& in = *instruments[static_cast<std::size_t>(fault.index)];
        // Changes a copy of the present faults and puts it back, so several options for one
        // instrument add up instead of replacing each other.
        kavri::sim::Faults f = in.faults();
        fault.apply(f);
        in.set_faults(f);
    }
    return -1;
}

// What `kavri-sim ctl` asks of the running simulation. Answers "" when done.
std::string control(kavri::sim::UmockdevBus& bus, std::vector<std::shared_ptr<Instrument>>& instruments,
                    const std::string& verb, int index, std::string& value) {
    // The index comes from parse_index and is not negative, but only this function knows how many
    // instruments there are.
    if (index >= static_cast<int>(instruments.size()))
        return "no instrument " + std::to_string(index) + " (there are " +
               std::to_string(instruments.size()) + ")";
    const std::shared_ptr<Instrument>& instrument = instruments[static_cast<std::size_t>(index)];
    if (verb == "pending") {
        value = std::to_string(bus.pending_reads(*instrument));
    } else if (verb == "unplug") {
        bus.detach(*instrument);
    } else if (verb == "replug") {
        bus.replug(instrument);
    } else {
        // Reached by silence and wake, since the server lets through only verbs from its list. A
        // new verb without a branch above would land here and act as wake. The other faults are
        // kept because only silent changes.
        kavri::sim::Faults f = instrument->faults();
        f.silent = verb == "silence";
        instrument->set_faults(f);
    }
    // An empty answer becomes "ok" on the socket, with the value after it for pending.
    return {};
}

// The command's environment: ours (UMOCKDEV_DIR names the testbed, KAVRI_SIM_CONTROL
// the control socket) with the preload library in front of LD_PRELOAD.
std::vector<std::string> child_environment(const std::string& testbed, const std::string& control) {
    std::vector<std::string> env;
    std::string preload = kPreload;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The three variables set below are left out of the copy, so each appears once in the
        // result even when one simulation runs inside another.
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            // 11 is the length of "LD_PRELOAD=". An inherited "libx.so" gives
            // "libumockdev-preload.so.0:libx.so"; an empty value adds no colon.
            if (entry.size() > 11) preload += ":" + entry.substr(11);
        } else if (entry.rfind("UMOCKDEV_DIR=", 0) != 0 &&
                   entry.rfind(std::string(kavri::sim::kControlVariable) + "=", 0) != 0) {
            env.push_back(entry);
        }
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("UMOCKDEV_DIR=" + testbed);
    env.push_back(std::string(kavri::sim::kControlVariable) + "=" + control);
    return env;
}

// Shared with the signal handler, hence volatile sig_atomic_t, a type a handler may read at any
// moment. 0 means no command is running yet.
volatile sig_atomic_t g_child = 0;

// SIGTERM or SIGHUP (a `timeout`, a closed terminal): the command gets it, and we still
// wait for it to end, so the testbed and the control socket are cleaned up.
void pass_on(int signal) {
    // The test matters because kill with pid 0 would signal this process's whole group.
    if (g_child > 0) kill(static_cast<pid_t>(g_child), signal);
}

}  // namespace

int main(int argc, char** argv) {
    // Decided before option parsing, as ctl has its own arguments and needs no instruments.
    // Skipping two entries makes argv start at the verb.
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0)
        return kavri::sim::run_control_client(argc - 2, argv + 2);
    Options options;
    if (const int code = parse(argc, argv, options); code >= 0) return code;

    auto instruments = make_instruments(options);
    // Done before the bus exists, so a wrong file or index ends the run before anything is
    // simulated, and the instruments are attached with their content and faults already set.
    if (const int code = configure(options, instruments); code >= 0) return code;

    kavri::sim::UmockdevBus bus;
    for (auto& instrument : instruments) bus.attach(instrument);

    // Declared after the bus and the instruments because its action refers to both: destruction
    // runs in reverse, so the serving thread is joined before they go.
    kavri::sim::ControlServer control_server;
    std::string error;
    // Started before COMMAND, whose environment needs the socket path; by then the socket is
    // listening, so even COMMAND's first ctl call can connect.
    if (!control_server.start(
            [&](const std::string& verb, int index, std::string& value) {
                return control(bus, instruments, verb, index, value);
            },
            error)) {
        std::fprintf(stderr, "kavri-sim: %s\n", error.c_str());
        return 1;
    }

    std::vector<std::string> env = child_environment(bus.root_dir(), control_server.socket_path());
    std::vector<char*> envp;
    // These pointers lead into the strings of env, which must stay alive and unchanged until the
    // spawn.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Ctrl-C reaches the command (same process group); we wait for it to end.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    // The braces leave sa_flags at 0, so without SA_RESTART a forwarded signal can interrupt
    // waitpid; the loop below then waits again.
    struct sigaction forward {};
    forward.sa_handler = pass_on;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGTERM, &forward, nullptr);
    sigaction(SIGHUP, &forward, nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this COMMAND would not react to
    // Ctrl-C either. SIGTERM and SIGHUP need no entry, as exec resets caught signals to their
    // defaults.
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The set above takes effect only with this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    // Looks COMMAND up in PATH when its name has no slash. Failure comes back as an error number
    // in rc, not in errno, so the message below is made from rc.
    const int rc = posix_spawnp(&child, options.command[0], nullptr, &attributes,
                                options.command.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    g_child = child;
    if (rc != 0) {
        std::fprintf(stderr, "kavri-sim: cannot run %s: %s\n", options.command[0], std::strerror(rc));
        // The status shells use for a command that was not found.
        return 127;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("kavri-sim: waitpid");
            return 1;
        }
    }
    // Stopped before the log is written, so no ctl request can act on the instruments while their
    // frames are read.
    control_server.stop();
    if (!options.slot_write_log.empty()) write_slot_log(options.slot_write_log, instruments);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell convention for a command ended by a signal: SIGTERM, number 15, gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
