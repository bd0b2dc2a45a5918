// kavri calibrate: takes a lamp spectrum, fits the wavelength polynomial to the lamp's
// reference lines (session/calibration), reports every line, and with --write stores the
// new coefficients: the old slots saved to a file first, the new texts read back and the
// instrument re-opened, and the saved slots put back when anything does not match.
#include "calibrate.h"
#include "acquisition/platform.h"

#include "calibrate_plot.h"
#include "commands.h"
#include "common/arguments.h"
#include "common/errors.h"
#include "output.h"
#include "png.h"
#include "text.h"

#include "acquisition/instruments.h"
#include "acquisition/reasons.h"
#include "calibration/fit.h"

#include <kavri.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <array>
#include <cctype>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <iostream>
#include <map>
#include <sstream>

namespace kavri::cli {
namespace {

using namespace kavri::acquisition;
using namespace kavri::calibration;
using json = nlohmann::ordered_json;

// The size of the buffer handed to the library for a slot read. read_slot starts it zeroed, so
// bytes the library leaves untouched read as zero, which the trimming in used_length relies on.
constexpr int slot_capacity = 256;
// The largest difference, at any pixel, between the table computed here from the fitted
// coefficients and the one the library returns after a write; run_calibrate puts the old slots
// back when it is exceeded.
constexpr double table_tolerance_nm = 1e-9;
using SlotBytes = std::array<unsigned char, slot_capacity>;

// A refusal with its reason (and so the exit code the reasons table gives it).
[[noreturn]] void refuse(Reason reason, const std::string& message) {
    throw Failure(reason, message);
}

// The coefficient slots c0..c5 of each family (facts.json); the last one's text (empty or
// not) selects the fifth-order form.
std::array<int, 6> coefficient_slots(Family family) { return family_facts(family).coefficient_slots; }

// The bytes of a coefficient text the library reads (facts.json).
std::size_t text_bytes_read(Family family) {
    return static_cast<std::size_t>(family_facts(family).coefficient_text_bytes);
}

// Instruments::call supplies the lambda with the library's index and the status pointer, so n
// itself never goes to the library. The result is raw bytes: a text ends at its first zero byte,
// and an erased slot shows 0xFF.
SlotBytes read_slot(Instruments& instruments, int n, int slot) {
    SlotBytes bytes{};
    instruments.call(n, "reading EEPROM slot " + std::to_string(slot), [&](int index, int* status) {
        return libkavri_read_eeprom_slot(index, status, slot, reinterpret_cast<char*>(bytes.data()), slot_capacity);
    });
    return bytes;
}

// Sends exactly the bytes given: no terminator is added and no length is checked here. Callers
// append the zero byte themselves and keep the data within write_limit.
void write_slot(Instruments& instruments, int n, int slot, const std::vector<unsigned char>& data) {
    instruments.call(n, "writing EEPROM slot " + std::to_string(slot), [&](int index, int* status) {
        return libkavri_write_eeprom_slot(index, status, slot, reinterpret_cast<const char*>(data.data()),
                                          static_cast<int>(data.size()));
    });
}

// For any family but zelto this does nothing, so the write paths call it without asking which
// instrument they have. It belongs after the last write and before the read-back.
void flush(Instruments& instruments, int n) {
    if (instruments.family(n) != Family::zelto) return;
    instruments.call(n, "flushing the EEPROM", [](int index, int* status) { return libkavri_flush_all_eeprom(index, status); });
}

// The slots' bytes as the library reads them: the coefficients and the form.
struct Calibration {
    // The raw bytes by slot number. The backup file and the put-back are made from these, not from
    // the parsed coefficients, so a text that does not parse well is still kept as it was.
    std::map<int, SlotBytes> slots;
    // In the order c0..c5, whatever the slot numbers; the coefficient of an empty slot stays 0.
    Coefficients coefficients{};
    // True for any non-zero first byte in the c5 slot, 0xFF included. On an erased zelto slot both
    // flags are therefore set, and a reader has to look at pixel_index first, as report_text does.
    bool fifth_order_form = false;
    bool pixel_index = false;  // zelto slot 26 erased: the table is the pixel index
};

// Reads the six coefficient slots one by one, keeping the bytes of each and parsing those that are
// not empty. It only reads, so it can run before anything is decided; both run_calibrate and
// run_restore take from it the state they would go back to.
Calibration read_calibration(Instruments& instruments, int n) {
    Calibration c;
    const Family family = instruments.family(n);
    const auto slots = coefficient_slots(family);
    for (std::size_t k = 0; k < slots.size(); ++k) {
        const SlotBytes bytes = read_slot(instruments, n, slots[k]);
        c.slots[slots[k]] = bytes;
        // A first byte of zero is an empty text: there is nothing to parse and the coefficient
        // keeps its 0.
        if (bytes[0] != 0) {
            c.coefficients[k] = parse_coefficient(reinterpret_cast<const char*>(bytes.data()), text_bytes_read(family));
        }
    }
    // The first byte of the c5 slot alone decides the form: 0 gives the fourth-order form,
    // anything else the fifth-order one, except that 0xFF on a zelto means the table is the pixel
    // index.
    const unsigned char form = c.slots[slots[5]][0];
    c.pixel_index = family == Family::zelto && form == 0xFF;
    c.fifth_order_form = form != 0;
    return c;
}

// --- the saved slots: the `eeprom dump` format -----------------------------------------

std::size_t used_length(const SlotBytes& bytes) {
    // Drops the trailing zero bytes but keeps at least one byte. "1.5" followed by zeros gives 3,
    // and a slot of zeros gives 1, so callers may look at the last byte kept without testing for
    // an empty result.
    std::size_t used = bytes.size();
    while (used > 1 && bytes[used - 1] == 0) --used;
    return used;
}

// "slot 21: 199.8643" when the slot holds a text that reads back the same, else its bytes in hex.
std::string slot_line(int slot, const SlotBytes& bytes) {
    // The length of the text up to its first zero byte, or the whole buffer when there is none.
    std::size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0) ++length;
    // A text line is read back as its characters plus one zero byte, so anything after the
    // terminator would be lost. "12", a zero and a 5 has length 2 but used length 4, and so goes
    // out as hex; "12" followed by zeros alone has 2 and 2 and stays text.
    bool text = length > 0 && used_length(bytes) <= length;
    // Plain printable ASCII only: a line break or another control byte in the slot would break the
    // line format, and the 0xFF bytes of an erased slot would not survive as text.
    for (std::size_t i = 0; text && i < length; ++i) text = bytes[i] >= 0x20 && bytes[i] < 0x7f;
    const std::string content(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    // A text that itself begins with "hex" is written as hex bytes, or read_saved_slots could take
    // it for the hex form.
    if (content.rfind("hex", 0) == 0) text = false;
    if (text) return "slot " + std::to_string(slot) + ": " + content;
    std::string hex = "slot " + std::to_string(slot) + ": hex";
    // Trailing zeros are left out, but one byte is always written: an empty slot becomes "hex 00".
    for (std::size_t i = 0; i < used_length(bytes); ++i) {
        char pair[4];
        // Four characters are just enough for a space, two digits and the terminator.
        std::snprintf(pair, sizeof pair, " %02x", bytes[i]);
        hex += pair;
    }
    return hex;
}

// The format has to expand to fewer than 32 characters, because strftime leaves the buffer's
// contents undefined when they do not fit. The two formats used here give 20 and 16 characters for
// a four-digit year.
std::string utc_stamp(const char* format) {
    const std::tm utc = kavri::platform::utc_time(std::time(nullptr));
    char text[32];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

// Builds the whole backup file in memory, in the form read_saved_slots parses. The "# serial: "
// line looks like a comment but is read back: its ten-character prefix must stay the same in both
// places, or --restore loses its check that the file belongs to the instrument.
std::string backup_text(Instruments& instruments, int n, const Calibration& before) {
    const auto& id = instruments.require_info(n);
    std::string text = "# Wavelength calibration slots of " + instruments.label(n) + ", saved by kavri calibrate at " +
                       utc_stamp("%Y-%m-%dT%H:%M:%SZ") + " before writing.\n"
                       "# kavri calibrate --restore THIS-FILE writes them back; kavri-sim --eeprom reads it too.\n"
                       "# serial: " + id.serial_number + "\n";
    // The map is ordered, so the slots appear by rising number.
    for (const auto& [slot, bytes] : before.slots) text += slot_line(slot, bytes) + "\n";
    return text;
}

// The bytes a slot line of a saved file stands for, as `eeprom write` stores a text.
struct SavedSlots {
    // The bytes as they are to be written: a text line already carries its terminator, a hex line
    // holds just the bytes it lists.
    std::map<int, std::vector<unsigned char>> slots;
    // Set by a line "unlisted: erased". run_restore then fills the coefficient slots missing from
    // the file with 0xFF instead of leaving them alone.
    bool erase_unlisted = false;
    // Stays empty when the file has no serial line; run_restore then falls back on slot 0, if the
    // file has it.
    std::string serial;
};

// Parses the file line by line and refuses at the first line it cannot read, naming its number;
// blank and comment lines count too, so the number matches an editor's. Slots are not checked
// against the family here, which is not known yet. When a slot is listed twice the later line
// wins.
SavedSlots read_saved_slots(const std::string& path) {
    std::ifstream in(path);
    if (!in) refuse(Reason::file_failed, file_error("cannot read", path, errno));
    SavedSlots saved;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // getline leaves the carriage return of a file saved with CRLF line ends, and it would
        // otherwise become part of the slot's text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        if (line[start] == '#') {
            // Must be tested before the comment is skipped, since the serial number travels in a
            // comment line.
            if (line.compare(start, 10, "# serial: ") == 0) saved.serial = line.substr(start + 10);
            continue;
        }
        // Calling bad ends the parsing, as refuse throws. The code after each check depends on
        // that: past the slot number check, colon is known to be a position in the line and slot
        // to hold a value.
        auto bad = [&](const std::string& why) {
            refuse(Reason::invalid_value, path + " line " + std::to_string(number) + ": " + why);
        };
        if (line.compare(start, std::string::npos, "unlisted: erased") == 0) {
            saved.erase_unlisted = true;
            continue;
        }
        if (line.compare(start, 5, "slot ") != 0) bad("expected \"slot N: value\"");
        std::size_t colon = line.find(':', start);
        // In "slot 21: 199.8643" the colon is at index 7, so two characters are taken from index
        // 5: "21". The prefix "slot " has no colon of its own, so the length cannot go below zero.
        const auto slot = colon == std::string::npos ? std::nullopt : parse_whole(line.substr(start + 5, colon - start - 5));
        // The upper bound also keeps the later conversion to int exact.
        if (!slot || *slot < 0 || *slot > 65535) bad("expected a slot number and ':'");
        std::string value = line.substr(colon + 1);
        // Takes off just the one space slot_line puts after the colon; further spaces belong to
        // the slot's text.
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        std::vector<unsigned char> bytes;
        if (value == "hex" || value.rfind("hex ", 0) == 0) {
            std::istringstream words(value.substr(3));
            std::string word;
            while (words >> word) {
                // With exactly two hex digits made sure of, std::stoi cannot throw and its value
                // lies between 0 and 255, so it fits a byte. "7" or "0x1f" is refused rather than
                // half read.
                if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
                    !std::isxdigit(static_cast<unsigned char>(word[1]))) {
                    bad("hex bytes are two hex digits each");
                }
                bytes.push_back(static_cast<unsigned char>(std::stoi(word, nullptr, 16)));
            }
        } else {
            // The zero byte ends the text in the slot: "199.8643" becomes nine bytes. Without it,
            // digits of a longer text stored earlier could follow on.
            bytes.assign(value.begin(), value.end());
            bytes.push_back(0);
        }
        saved.slots[static_cast<int>(*slot)] = std::move(bytes);
    }
    return saved;
}

// The table the library computes now (after a re-open: from the slots, into its cache).
std::vector<double> library_table_now(Instruments& instruments, int n, int pixel_count) {
    // The buffer is sized by the caller's pixel count, which is also the capacity told to the
    // library, so the two must stay the same number.
    std::vector<double> table(static_cast<std::size_t>(pixel_count), 0.0);
    instruments.call(n, "reading the wavelengths", [&](int index, int* status) {
        return libkavri_get_wavelengths(index, status, table.data(), pixel_count);
    });
    return table;
}

using SlotTexts = std::map<int, std::vector<unsigned char>>;

// Compares just the bytes that were written and ignores what the slot holds after them: "200" and
// its zero byte written over "199.8643" is judged on four bytes. The written bytes must not be
// longer than slot_capacity, or the comparison would run past the stored ones.
bool holds(const SlotBytes& stored, const std::vector<unsigned char>& bytes) {
    return std::equal(bytes.begin(), bytes.end(), stored.begin());
}

// Writes the slots, reads them back and re-opens the instrument. Throws what failed.
void store_slots(Instruments& instruments, int n, const SlotTexts& slots) {
    // The order matters: all slots are written, then flushed, then read back, and the re-open
    // comes last, so the library starts again from slots known to be right. No recovery is tried
    // here; this is the step write_slots_safely and run_calibrate use to put old slots back, and
    // they word what it throws.
    for (const auto& [slot, bytes] : slots) write_slot(instruments, n, slot, bytes);
    flush(instruments, n);
    for (const auto& [slot, bytes] : slots) {
        const SlotBytes stored = read_slot(instruments, n, slot);
        // One slot that differs ends the check, and the message shows what the slot really holds.
        if (!holds(stored, bytes)) {
            refuse(Reason::transfer_failed, instruments.label(n) + ": slot " + std::to_string(slot) +
                                                " does not read back what was written (" +
                                                slot_line(slot, stored) + ")");
        }
    }
    instruments.reopen();
    // A re-open can come back without this instrument, so its connection and its details are both
    // asked for before the write counts as done.
    if (!instruments.connected(n) || !instruments.info(n)) {
        refuse(Reason::not_connected, instruments.label(n) + " did not open again after the slots were written");
    }
}

// How long a write cut off by an unplug or a silence waits for the instrument to answer
// again before it says what the slots hold and gives up.
constexpr auto comeback_wait = std::chrono::seconds(20);

// What each slot holds, in words: "slots 21, 22 the new calibration; 23 unknown; 24 the old one".
std::string holdings_text(const std::vector<std::pair<int, std::string>>& held) {
    // Joins neighbours with the same wording into one group. With 21 and 22 new and 23 old it
    // gives "slots 21, 22 hold ...; slot 23 holds ...". Equal entries that are not next to each
    // other stay apart, so the order of the slots is kept.
    std::string text;
    for (std::size_t i = 0; i < held.size();) {
        std::size_t j = i;
        std::string slots;
        while (j < held.size() && held[j].second == held[i].second) {
            slots += (slots.empty() ? "" : ", ") + std::to_string(held[j].first);
            ++j;
        }
        text += (text.empty() ? "" : "; ") + std::string(j - i > 1 ? "slots " : "slot ") + slots + " " +
                (j - i > 1 ? "hold " : "holds ") + held[i].second;
        // Goes on after the group; j is at least i + 1 here, as an entry always equals itself, so
        // the loop moves forward.
        i = j;
    }
    return text;
}

// Re-opens until the instrument answers a slot read again, for at most comeback_wait.
bool wait_for_return(Instruments& instruments, int n, int probe_slot) {
    // A steady clock, so setting the computer's time during the wait neither shortens nor
    // stretches it. The deadline is looked at between attempts: one already begun may end after
    // it.
    const auto deadline = std::chrono::steady_clock::now() + comeback_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            instruments.reopen();
            if (instruments.connected(n)) {
                // Being listed as connected is not enough, since an instrument can be there and
                // silent. Its bytes are not looked at; that the read comes back without throwing
                // is the sign waited for.
                read_slot(instruments, n, probe_slot);
                return true;
            }
        } catch (const std::exception&) {
            // still away or still silent
        }
        // A short pause between attempts, after a failed re-open as well as after one that did not
        // find the instrument.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

// Writes `wanted` over `old` (both the same slots). A slot that does not read back is put
// back at once. When the instrument is unplugged or falls silent on the way, it says which
// slots hold what, waits up to comeback_wait for it, and then finishes (every slot already
// holds the new bytes) or puts the old bytes back and reads them back; the Failure it
// throws says the state the instrument is left in. Returns only when the new bytes are
// in place and the instrument re-opened with them.
void write_slots_safely(Instruments& instruments, int n, const SlotTexts& old, const SlotTexts& wanted,
                        const std::string& what, const std::string& saved_in) {
    // Kept up to date step by step, so that whenever an exception cuts the work off, the message
    // can say for each slot what is known and no more.
    std::map<int, std::string> state;  // slot -> what it holds, as far as is known
    for (const auto& [slot, bytes] : wanted) state[slot] = "the old " + what;
    const std::string label = instruments.label(n);
    // The hint to the backup file, ended on most of the refusals below. It is empty when the
    // caller has no such file, as with run_restore.
    const std::string advice = saved_in.empty() ? "" : "; the old slots are in " + saved_in +
                                                           " (kavri calibrate --restore " + saved_in + ")";
    std::string cut;  // what was cut off, when something was
    // The slot being written, or -1 outside the writing loop; the message about a lost instrument
    // names a slot only when it is set.
    int writing = -1;
    // An Ocean-compatible slot write has no answer: one that went out is not known to be
    // stored (an instrument fallen silent takes it and drops it) until it is read back.
    const std::string sent = instruments.family(n) == Family::zelto
                                 ? "what was sent of the new " + what + " (not read back)"
                                 : "unknown contents (the new " + what +
                                       " was sent; an Ocean-compatible slot write has no answer)";
    try {
        for (const auto& [slot, bytes] : wanted) {
            writing = slot;
            // Marked unknown before the write goes out: if the call throws, neither the old nor
            // the new bytes can be promised. When it returns, the slot moves on to "sent", and
            // only the read-back below turns that into "the new".
            state[slot] = "unknown contents (its write was cut off)";
            write_slot(instruments, n, slot, bytes);
            state[slot] = sent;
        }
        writing = -1;
        // The read-back must follow the flush, so that it checks the slots after all that a write
        // needs has been done.
        flush(instruments, n);
        for (const auto& [slot, bytes] : wanted) {
            const SlotBytes stored = read_slot(instruments, n, slot);
            if (!holds(stored, bytes)) {
                const std::string problem = "slot " + std::to_string(slot) + " does not read back what was written (" +
                                            slot_line(slot, stored) + ")";
                // The instrument still answers here and merely holds the wrong bytes, so there is
                // nothing to wait for: the old bytes go back at once, to all the slots and not
                // just this one, because coefficients of two calibrations mixed would give a table
                // belonging to neither.
                try {
                    store_slots(instruments, n, old);
                } catch (const std::exception& error) {
                    refuse(Reason::transfer_failed, label + ": writing the " + what + " failed (" + problem +
                                                        "), and putting the old slots back failed too (" + error.what() +
                                                        ")" + advice);
                }
                // Reached when putting back worked, and it is still a refusal: the caller must not
                // go on as if the new bytes were stored.
                refuse(Reason::transfer_failed, label + ": writing the " + what + " failed (" + problem + "); " +
                                                    (saved_in.empty() ? std::string("the old slots were put back")
                                                                      : "the saved slots were restored from " + saved_in) +
                                                    " and read back");
            }
            state[slot] = "the new " + what;
        }
        // The slots are right by now, but the library has to start again from them before its
        // table can be the new one.
        instruments.reopen();
        if (instruments.connected(n) && instruments.info(n)) return;
        // No exception, yet the instrument is gone: this goes on to the waiting below like a
        // cut-off write, with every slot already known to hold the new bytes.
        cut = label + " did not open again after the slots were written and read back";
    } catch (const Failure&) {
        // A refusal from the read-back above already states the outcome, the put-back included. It
        // must pass by the next handler, which would take it for a lost instrument and start
        // waiting.
        throw;
    } catch (const std::exception& error) {
        cut = error.what();
    }

    // A copy of what was known at the moment of the loss. The messages below use it as long as the
    // slots cannot be read again.
    std::vector<std::pair<int, std::string>> held(state.begin(), state.end());
    std::cerr << "kavri: " << label << " was lost " << (writing >= 0 ? "writing slot " + std::to_string(writing) : "")
              << " (" << cut << "): " << holdings_text(held) << "; waiting up to "
              << std::chrono::duration_cast<std::chrono::seconds>(comeback_wait).count() << " s for it to answer again\n"
              << std::flush;
    // The first slot to be written serves as the probe, so wanted must not be empty; run_restore
    // refuses an empty set beforehand and run_calibrate always fills the six coefficient slots.
    if (!wait_for_return(instruments, n, wanted.begin()->first)) {
        refuse(Reason::not_connected, label + " did not answer again within " +
                                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(comeback_wait).count()) +
                                          " s: " + holdings_text(held) + advice);
    }
    // Back: what do the slots hold now?
    std::vector<std::pair<int, std::string>> now;
    // Decides between the two ways on: finishing needs each slot to hold the new bytes, and a
    // single other one sends everything back to the old state.
    bool all_new = true;
    try {
        for (const auto& [slot, bytes] : wanted) {
            const SlotBytes stored = read_slot(instruments, n, slot);
            const bool is_new = holds(stored, bytes);
            const bool is_old = holds(stored, old.at(slot));
            all_new = all_new && is_new;
            // New is asked first, so a slot whose old and new bytes are equal counts as new and
            // does not stand in the way of finishing. Contents that match neither are shown as
            // they are.
            now.emplace_back(slot, is_new ? "the new " + what : is_old ? "the old " + what : "neither (" + slot_line(slot, stored) + ")");
        }
    } catch (const std::exception& error) {
        // The instrument came back and then failed again while being read. Nothing more is
        // written; the message falls back on what was known before the wait.
        refuse(Reason::transfer_failed, label + " answered again but its slots could not be read (" + error.what() +
                                            "): " + holdings_text(held) + advice);
    }
    // The loss came after the last slot had been stored, so going back would undo a complete
    // write. One more re-open makes the library take up the slots just checked; should the
    // instrument not open, the code goes on to put the old slots back.
    if (all_new) {
        instruments.reopen();
        if (instruments.connected(n) && instruments.info(n)) {
            std::cerr << "kavri: " << label << " answered again; every slot holds the new " << what
                      << ", read back: the write is complete\n";
            return;
        }
    }
    std::cerr << "kavri: " << label << " answered again: " << holdings_text(now) << "; putting the old slots back\n";
    try {
        // Writes back all the old slots, including those that still hold them, then reads them
        // back and re-opens.
        store_slots(instruments, n, old);
    } catch (const std::exception& error) {
        refuse(Reason::transfer_failed, label + ": writing the " + what + " was cut off (" + cut +
                                            "), and putting the old slots back failed (" + error.what() + ")" + advice);
    }
    // Thrown even though the put-back worked, for the same rule: returning normally means the new
    // bytes are in place.
    refuse(Reason::transfer_failed, label + ": writing the " + what + " was cut off (" + cut +
                                        "); it answered again and its old slots were put back and read back: it has "
                                        "its old " + what + advice);
}

// Turns the full-size buffers of a reading into data fit for a write: trailing zeros dropped, a
// terminator added and the length kept within most. The result is what every put-back writes.
std::map<int, std::vector<unsigned char>> bytes_of(const Calibration& c, std::size_t most) {
    std::map<int, std::vector<unsigned char>> slots;
    for (const auto& [slot, bytes] : c.slots) {
        std::vector<unsigned char> data(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used_length(bytes)));
        // "199.8643" padded with zeros is trimmed to 8 bytes and gets its zero byte back, 9 in
        // all; without it a longer new text could keep its tail behind the old one. An erased slot
        // ends in 0xFF and gets none, so that it stays erased. used_length gives at least one
        // byte, so back() is valid.
        if (data.back() != 0 && data.back() != 0xFF && data.size() < most) data.push_back(0);
        // Concerns chiefly an erased slot, whose 0xFF bytes fill the whole buffer and are cut to
        // what one write takes.
        if (data.size() > most) data.resize(most);
        slots[slot] = std::move(data);
    }
    return slots;
}

// The most bytes one slot write takes for the family, terminator included. The limits table must
// have the entry for each family, as it is dereferenced directly.
std::size_t write_limit(Family family) {
    return static_cast<std::size_t>(field_limit("eeprom_write_bytes", family)->highest);
}

// --- the spectrum -----------------------------------------------------------------------

struct Taken {
    // The mean over the spectra taken, less the dark mean when --dark was given.
    std::vector<double> counts;
    // The most saturated pixels in any one of the lamp spectra, not their sum.
    int saturated_pixels = 0;
    // Ready-made wording for the first line of the report.
    std::string settings;
};

// Reads and checks all the settings before the first one is sent, then takes the dark mean if
// asked for, then the lamp mean. An incomplete spectrum ends the run, as a fit to part of the
// pixels could not be trusted to cover the range.
Taken take_spectrum(Instruments& instruments, int n, const CalibrateOptions& options, long long count, SpectrumKind kind) {
    Settings settings;
    settings.integration_time_us = 100000;
    if (!options.integration.empty()) {
        const long long us = microseconds_argument("integration time", options.integration);
        // The setting is an int, so a longer time has to be refused before the conversion; the
        // family's own, narrower limits are checked further down by check_settings.
        if (us < 0 || us > std::numeric_limits<int>::max()) {
            refuse(Reason::out_of_range, "integration time " + options.integration + " is out of range: " +
                                             limit_text(*field_limit("integration_time_us", instruments.family(n))));
        }
        settings.integration_time_us = static_cast<int>(us);
    }
    if (!options.averages.empty()) {
        // The wide bound just keeps the number within an int. What the instrument allows is left
        // to check_settings, which knows the family.
        settings.averages = static_cast<int>(bounded_argument("--average", options.averages, 0, 1 << 30));
    }
    if (!options.boxcar.empty()) settings.boxcar = static_cast<int>(bounded_argument("--boxcar", options.boxcar, 0, 1 << 30));
    try {
        // Done before apply, so that the refusal can say nothing was sent to the instrument.
        check_settings(settings, instruments.family(n));
    } catch (const OutOfRange& refused) {
        refuse(Reason::out_of_range, std::string(refused.what()) + "; nothing was sent to " + instruments.label(n));
    }
    instruments.apply(n, settings);

    auto mean_of = [&](int& saturated) {
        std::vector<double> sum;
        for (long long k = 0; k < count; ++k) {
            Reading reading = instruments.read_spectrum(n, kind);
            if (!reading.complete) {
                refuse(Reason::incomplete_spectrum, instruments.label(n) + ": a spectrum came incomplete (" +
                                                        std::to_string(reading.delivered) + " values)");
            }
            // Counted in each spectrum before averaging, since a mean can hide a pixel that was
            // full in some of them. The largest count is kept: spectra with 2, 5 and 3 such pixels
            // report 5.
            saturated = std::max(saturated, static_cast<int>(std::count_if(reading.values.begin(), reading.values.end(),
                                                                            [saturation = saturation_counts()](double v) { return v >= saturation; })));
            if (sum.empty()) sum.assign(reading.values.size(), 0.0);
            // Bounded by both lengths, so a later reading shorter than the first cannot be read
            // past its end.
            for (std::size_t i = 0; i < sum.size() && i < reading.values.size(); ++i) sum[i] += reading.values[i];
        }
        for (double& v : sum) v /= static_cast<double>(count);
        return sum;
    };
    Taken taken;
    std::vector<double> dark;
    if (options.dark) {
        // Checked before any spectrum is taken: without a shutter the dark spectrum would just be
        // another lamp spectrum, and subtracting it would remove the lines.
        if (!instruments.set_shutter_open(n, false)) refuse(Reason::not_supported, instruments.label(n) + " has no shutter for --dark");
        // Saturation in the dark spectra is dropped; the warning is about the lamp's lines.
        int ignored = 0;
        try {
            dark = mean_of(ignored);
        } catch (...) {
            // The shutter must be opened again on this way out too, or the instrument would stay
            // dark for whoever uses it next. The original exception then goes on.
            instruments.set_shutter_open(n, true);
            throw;
        }
        instruments.set_shutter_open(n, true);
    }
    taken.counts = mean_of(taken.saturated_pixels);
    // After the saturation count, which looks at the counts as they came from the instrument,
    // since subtracting the dark would bring a full pixel below the limit.
    for (std::size_t i = 0; i < dark.size() && i < taken.counts.size(); ++i) taken.counts[i] -= dark[i];
    // Always set, by the 100 ms default at the top or by the option.
    const int us = *settings.integration_time_us;
    // Whole milliseconds are shown as such, anything else in microseconds: 100000 becomes "100
    // ms", 1500 becomes "1500 us".
    taken.settings = "integration " + (us % 1000 == 0 ? std::to_string(us / 1000) + " ms" : std::to_string(us) + " us") +
                     ", " + std::to_string(count) + (count == 1 ? " spectrum" : " spectra averaged");
    if (settings.averages) taken.settings += ", instrument average " + std::to_string(*settings.averages);
    return taken;
}

// --- the report -------------------------------------------------------------------------

std::string signed_fixed(double value, int decimals) { return (value >= 0 ? "+" : "") + fixed(value, decimals); }

// Right-aligns a table cell. A text already as wide or wider is left whole, so a long number
// shifts its row instead of losing digits.
std::string pad(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

// Differences new - old in nm. largest is the one furthest from zero and keeps its sign.
struct Shift {
    double first = 0, last = 0, largest = 0;
    int largest_pixel = 0;
};

// Tables of different length cannot be compared pixel by pixel and give a shift of zeros.
Shift shift_of(const std::vector<double>& before, const std::vector<double>& after) {
    Shift s;
    if (before.empty() || before.size() != after.size()) return s;
    s.first = after.front() - before.front();
    s.last = after.back() - before.back();
    for (std::size_t i = 0; i < before.size(); ++i) {
        const double d = after[i] - before[i];
        // Compares sizes but stores the signed value: -0.4 beats 0.3 and is kept as -0.4. On a tie
        // the lower pixel stays.
        if (std::abs(d) > std::abs(s.largest)) {
            s.largest = d;
            s.largest_pixel = static_cast<int>(i);
        }
    }
    return s;
}

// Puts together the text for a reader: the lines, the peaks without a line, the coefficients
// before and after, the shift, the behaviour beyond the lines used, and the thresholds. It decides
// nothing; failures and judged come in ready, and run_calibrate adds the refusal.
std::string report_text(const Instruments& instruments, int n, const Fit& fit, const LineTable& table,
                        const Calibration& before, const std::vector<double>& before_table,
                        const std::vector<double>& after_table, const std::vector<std::string>& failures,
                        const Taken& taken, const RangeJudgement& judged) {
    std::ostringstream out;
    out << instruments.label(n) << ": " << fit.peaks.size() << " peaks, " << fit.used << " of " << table.lines.size()
        << " " << table.name << " lines used (" << taken.settings << ")\n";
    out << "  reference nm     pixel   fitted nm  residual nm   before nm  line\n";
    for (const auto& line : fit.lines) {
        // The widths 12, 10, 12, 13 and 12 match the columns of the heading above; change them
        // together.
        out << "  " << pad(fixed(line.reference.nm, 3), 12);
        if (line.fate == LineFate::used) {
            out << pad(fixed(line.pixel, 2), 10) << pad(fixed(line.fitted_nm, 4), 12)
                << pad(signed_fixed(line.residual_nm, 4), 13) << pad(fixed(line.before_nm, 3), 12);
        } else {
            // A line that was not used has no fitted value, so the reason takes the place of the
            // numbers; a saturated one was found, so its pixel is given.
            out << "  (" << fate_name(line.fate);
            if (line.fate == LineFate::saturated) out << " at pixel " << fixed(line.pixel, 1) << ", not used";
            out << ")";
        }
        if (!line.reference.label.empty() && line.fate == LineFate::used) out << "  " << line.reference.label;
        out << "\n";
    }
    for (const auto& peak : fit.unmatched) {
        // The wavelength comes from the new fit, so that the reader can look the peak up.
        out << "  peak at pixel " << fixed(peak.pixel, 2) << " ("
            << fixed(library_wavelength(fit.coefficients, fit.fifth_order_form, peak.pixel), 3)
            << " nm) is no line of the table (a ghost, or a line the table lacks): not used\n";
    }
    out << "RMS " << fixed(fit.rms_nm, 4) << " nm, worst " << fixed(fit.worst_nm, 4) << " nm (at "
        << fixed(fit.worst_line_nm, 3) << " nm), order " << fit.order << " over " << fit.used << " lines; peak width "
        << fixed(fit.median_fwhm_nm, 2) << " nm\n";
    const auto slots = coefficient_slots(instruments.family(n));
    out << "coefficients    before                     after\n";
    for (std::size_t k = 0; k < slots.size(); ++k) {
        // c5 counts only in the fifth-order form, while c0 to c4 are used in both.
        const bool used_after = k < 5 || fit.fifth_order_form;
        // With the pixel index as the table, none of the old coefficients had any effect, whatever
        // their slots held.
        const bool used_before = !before.pixel_index && (k < 5 || before.fifth_order_form);
        std::string was = used_before ? coefficient_text(before.coefficients[k]) : "(not used)";
        std::string now = used_after ? coefficient_text(fit.coefficients[k]) : "(empty: fourth-order form)";
        // The spaces keep the last column straight: one more after a one-digit slot number, then
        // the old text filled up to 27 characters. "(not used)" has 10 and gets 17 spaces; a
        // longer text still gets one.
        out << "  c" << k << " (slot " << slots[k] << ")" << std::string(slots[k] < 10 ? 2 : 1, ' ') << was
            << std::string(was.size() < 27 ? 27 - was.size() : 1, ' ') << now << "\n";
    }
    const Shift s = shift_of(before_table, after_table);
    out << "shift across the range: " << signed_fixed(s.first, 3) << " nm at pixel 0, " << signed_fixed(s.last, 3)
        << " nm at pixel " << after_table.size() - 1 << ", largest " << signed_fixed(s.largest, 3) << " nm at pixel "
        << s.largest_pixel << "\n";
    // The shift new - old over the whole range, at eight even steps.
    if (after_table.size() == before_table.size() && after_table.size() > 8) {
        out << "new - old, nm, by pixel:";
        for (int k = 0; k <= 8; ++k) {
            // Multiplied before dividing, so the last step lands exactly on the last pixel: with
            // 2048 pixels the steps are 0, 255, 511 and so on to 2047.
            const std::size_t i = (after_table.size() - 1) * static_cast<std::size_t>(k) / 8;
            out << " " << i << ": " << signed_fixed(after_table[i] - before_table[i], 3);
        }
        out << "\n";
    }
    out << "beyond the lines used (pixels " << judged.span_first << "-" << judged.span_last << "): at most "
        << fixed(judged.bend_from_old_shape_nm, 3) << " nm from the old table's shape";
    // Left out when there is no lower-order fit to compare with.
    if (judged.has_lower_order) out << ", " << fixed(judged.bend_from_lower_order_nm, 3) << " nm from the order-" << fit.order - 1 << " fit";
    out << "\n";
    if (failures.empty()) {
        out << "thresholds met\n";
    } else {
        for (const auto& f : failures) out << "threshold missed: " << f << "\n";
    }
    return out.str();
}

// The same results as report_text in machine-readable form, with the spectrum and the old table
// added so the fit can be repeated from it. The ordered json type keeps the keys in the order
// written here. run_calibrate adds "range" and "refused" afterwards.
json report_json(const Instruments& instruments, int n, const Fit& fit, const LineTable& table,
                 const Calibration& before, const std::vector<double>& before_table,
                 const std::vector<double>& after_table, const std::vector<std::string>& failures, const Taken& taken) {
    // Dereferenced directly: the caller must have made sure that the instrument's details are
    // there.
    const auto& id = *instruments.info(n);
    json lines = json::array();
    for (const auto& line : fit.lines) {
        json entry{{"reference_nm", line.reference.nm}, {"fate", fate_name(line.fate)}};
        // The keys depend on the fate: a saturated line has a pixel but no fitted values, and the
        // other unused ones have neither. A reader has to look at "fate" first.
        if (line.fate == LineFate::used || line.fate == LineFate::saturated) entry["pixel"] = line.pixel;
        if (line.fate == LineFate::used) {
            entry["fitted_nm"] = line.fitted_nm;
            entry["residual_nm"] = line.residual_nm;
            entry["before_nm"] = line.before_nm;
        }
        if (!line.reference.label.empty()) entry["label"] = line.reference.label;
        lines.push_back(std::move(entry));
    }
    json unmatched = json::array();
    for (const auto& peak : fit.unmatched) unmatched.push_back({{"pixel", peak.pixel}, {"height", peak.height}});
    const Shift s = shift_of(before_table, after_table);
    return json{{"index", id.index},
                {"family", id.family},
                {"serial_number", id.serial_number},
                {"pixel_count", id.pixel_count},
                {"lamp", table.name},
                {"order", fit.order},
                {"fifth_order_form", fit.fifth_order_form},
                {"coefficients_before", before.coefficients},
                {"coefficients_after", fit.coefficients},
                {"coefficient_texts", [&] {
                     // One text for each coefficient, c5 included, although its slot is stored
                     // empty in the fourth-order form; "fifth_order_form" tells the two cases
                     // apart.
                     json texts = json::array();
                     for (double c : fit.coefficients) texts.push_back(coefficient_text(c));
                     return texts;
                 }()},
                {"lines", lines},
                {"unmatched_peaks", unmatched},
                {"used", fit.used},
                {"rms_nm", fit.rms_nm},
                {"worst_nm", fit.worst_nm},
                {"shift_nm", {{"first_pixel", s.first}, {"last_pixel", s.last}, {"largest", s.largest},
                              {"largest_pixel", s.largest_pixel}}},
                {"saturated_pixels", taken.saturated_pixels},
                {"thresholds_met", failures.empty()},
                {"threshold_failures", failures},
                {"spectrum", taken.counts},
                {"wavelengths_before_nm", before_table}};
}

// Ignores the case of the ending, so "plot.PNG" counts, and needs at least one character before
// it.
bool is_png(const std::string& path) {
    return path.size() > 4 && std::equal(path.end() - 4, path.end(), ".png", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// --- --restore --------------------------------------------------------------------------

// The text of a slot up to its terminator ("" when erased or empty).
std::string slot_text(const std::vector<unsigned char>& bytes) {
    // An empty byte list and a slot beginning with 0xFF both read as no text, which lets the two
    // count as equal in the serial comparison. Without a terminator the whole list is the text.
    if (bytes.empty() || bytes[0] == 0xFF) return "";
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
}

// The table the library would compute from these coefficient slots (c0..c5 in order), or
// why the slots hold none it can use: a coefficient that does not read as a finite
// number, or a table that is not finite, rising and plausible.
std::optional<std::string> slots_unusable(Family family, const std::vector<std::vector<unsigned char>>& c_slots,
                                          int pixel_count) {
    Coefficients c{};
    const auto slots = coefficient_slots(family);
    // The list must have six entries in the order c0..c5, not by slot number; the last one selects
    // the form.
    const auto& form = c_slots[5];
    const bool erased_form = !form.empty() && form[0] == 0xFF;
    if (family == Family::zelto && erased_form) return "slot " + std::to_string(slots[5]) +
                                                       " erased: the table would be the pixel index";
    // Only then is c5 parsed and used below; an empty c5 is the normal state of the fourth-order
    // form and no error.
    const bool fifth = !form.empty() && form[0] != 0 && !erased_form;
    for (std::size_t k = 0; k < 6; ++k) {
        if (k == 5 && !fifth) continue;
        const std::string text = slot_text(c_slots[k]);
        const auto value = strict_coefficient(text.c_str(), text_bytes_read(family));
        if (!value) return "slot " + std::to_string(slots[k]) + " holds '" + text + "', not a finite number";
        c[k] = *value;
    }
    // Texts that each read well can still give a useless table together, so the table itself is
    // computed and judged as the last step.
    if (const auto why = table_unusable(library_table(c, fifth, pixel_count))) return "the table " + *why;
    return std::nullopt;
}

// Writes the coefficient slots of a saved file back. The file is parsed before an instrument is
// opened, then checked against the serial number, the write length and the table it would give;
// just then are the slots written. --force passes over the serial and table checks but not over
// the length.
int run_restore(const CalibrateOptions& options) {
    const SavedSlots saved = read_saved_slots(options.restore);
    check_selection(options.selection);
    const auto opened = open_instruments();
    Instruments& instruments = *opened;
    const int n = resolve_one(options.selection, instruments);
    const auto& id = instruments.require_info(n);
    const std::string force_advice = " (--force writes them all the same)";
    if (!saved.serial.empty() && saved.serial != id.serial_number && !options.force) {
        refuse(Reason::invalid_value, options.restore + " holds the slots of " + saved.serial + ", not of " +
                                          instruments.label(n) + force_advice);
    }
    // A whole dump names its instrument in slot 0, the serial number.
    const auto slot0 = saved.slots.find(0);
    // Used only without a serial line. Comparing the texts up to their terminators, not the raw
    // bytes, leaves padding out of it.
    if (saved.serial.empty() && slot0 != saved.slots.end() && !options.force) {
        const SlotBytes own = read_slot(instruments, n, 0);
        const std::vector<unsigned char> own_bytes(own.begin(), own.end());
        if (slot_text(slot0->second) != slot_text(own_bytes)) {
            refuse(Reason::invalid_value, options.restore + " holds the slots of " + slot_text(slot0->second) +
                                              " (its slot 0), not of " + instruments.label(n) + force_advice);
        }
    }
    const Family family = instruments.family(n);
    // Collects from the file the coefficient slots of this family alone, so a dump of the whole
    // memory can be restored without touching the serial number or anything else.
    SlotTexts slots;
    for (int slot : coefficient_slots(family)) {
        const auto it = saved.slots.find(slot);
        if (it != saved.slots.end()) {
            slots[slot] = it->second;
        } else if (saved.erase_unlisted) {
            // As many 0xFF bytes as one write takes stand for the erased slot the file speaks of.
            slots[slot] = std::vector<unsigned char>(write_limit(family), 0xFF);
        }
    }
    if (slots.empty()) {
        refuse(Reason::invalid_value, options.restore + " holds none of the coefficient slots of " + instruments.label(n));
    }
    for (auto& [slot, bytes] : slots) {
        if (bytes.size() > write_limit(family)) {
            // A saved slot may be longer than one write. Erased bytes can be cut anywhere. A text
            // can be cut only if its terminator lies within the limit, so that what is lost comes
            // after the end of the text; otherwise a shortened number would be stored.
            const bool erased = bytes[0] == 0xFF;
            if (!erased && std::find(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(write_limit(family)), 0) ==
                               bytes.begin() + static_cast<std::ptrdiff_t>(write_limit(family))) {
                refuse(Reason::out_of_range, "slot " + std::to_string(slot) + " of " + options.restore + " is longer than a write takes");
            }
            bytes.resize(write_limit(family));
        }
    }
    for (const auto& [slot, bytes] : saved.slots) {
        // Told on stderr, so that someone restoring a whole dump knows the rest of it was not
        // written.
        if (!slots.count(slot)) std::cerr << "kavri: slot " << slot << " is no coefficient slot; left as it is\n";
    }
    // The slots after the restore (the file's, else what the instrument has) must give a
    // table the library can use.
    const Calibration before = read_calibration(instruments, n);
    // In the same trimmed form as a write, so these bytes can both fill the gaps below and be put
    // back.
    const SlotTexts old = bytes_of(before, write_limit(family));
    std::vector<std::vector<unsigned char>> after;
    // A file may hold just some of the six slots. The check then has to see the mixture that would
    // really be in the instrument, not the file alone.
    for (int slot : coefficient_slots(family)) after.push_back(slots.count(slot) ? slots.at(slot) : old.at(slot));
    if (const auto why = slots_unusable(family, after, id.pixel_count); why && !options.force) {
        refuse(Reason::invalid_value, options.restore + " cannot be restored onto " + instruments.label(n) + ": " + *why +
                                          force_advice);
    }
    SlotTexts previous;
    // write_slots_safely looks each written slot up in the old set, so both must have the same
    // keys. Slots not restored are left out and are never rewritten.
    for (const auto& [slot, bytes] : slots) previous[slot] = old.at(slot);
    // The last argument is empty because no backup file is made here; the messages then do not
    // point to one.
    write_slots_safely(instruments, n, previous, slots, "slots of " + options.restore, "");
    std::cout << "restored slots";
    for (const auto& [slot, bytes] : slots) std::cout << " " << slot;
    std::cout << " of " << instruments.label(n) << " from " << options.restore << "; now "
              << range_text(library_table_now(instruments, n, id.pixel_count)) << "\n";
    return exit_ok;
}

// --- the options ------------------------------------------------------------------------

struct Numbers {
    // The starting values are replaced by read_numbers, which sets each field from the options.
    int order = 3;
    long long count = 4;
    double max_shift_nm = 10.0, max_stretch = 0.02, max_rms_nm = 0.1, max_residual_nm = 0.25, min_spread = 0.6;
    // 0 stands for the order plus 3.
    int min_lines = 0;
};

// One option read strictly and checked against the table's limits for it.
double option_number(const std::string& name, const std::string& text) {
    // The limit is looked up by the table's name, such as "max_rms_nm", while messages use the
    // spelling of the command line.
    const OptionLimit option = calibrate_option_limit(name);
    if (option.whole) {
        // Whole options go through the integer parser and come back as double, so that one
        // function serves both kinds; the callers convert again.
        return static_cast<double>(bounded_argument(option.cli, text, static_cast<long long>(option.limit.lowest),
                                                    static_cast<long long>(option.limit.highest), option.limit.unit));
    }
    const double value = finite_argument(option.cli, text);
    // A NaN would pass this test, both comparisons being false, so the value has to be finite
    // already.
    if (value < option.limit.lowest || value > option.limit.highest) {
        refuse(Reason::out_of_range, option.cli + " " + text + " is out of range: " + limit_text(option.limit));
    }
    return value;
}

// The empty options come first, so that '' is named as the mistake before any default is used. The
// loop refuses at the first one, so one name is reported at a time.
Numbers read_numbers(const CalibrateOptions& o) {
    for (const auto& name : o.given_empty) refuse(Reason::invalid_value, name + " is empty: give a value or leave it out");
    Numbers n;
    n.order = static_cast<int>(option_number("order", o.order));
    n.count = static_cast<long long>(option_number("count", o.count));
    n.max_shift_nm = option_number("max_shift_nm", o.max_shift_nm);
    n.max_stretch = option_number("max_stretch", o.max_stretch);
    n.max_rms_nm = option_number("max_rms_nm", o.max_rms_nm);
    n.max_residual_nm = option_number("max_residual_nm", o.max_residual_nm);
    n.min_lines = static_cast<int>(option_number("min_lines", o.min_lines));
    n.min_spread = option_number("min_spread", o.min_spread);
    return n;
}

}  // namespace

// Binds the options to the fields of o by reference, so o has to live until the command line is
// parsed and the command has run. Numbers are taken as texts and are checked later by
// read_numbers.
CLI::App* add_calibrate_command(CLI::App& app, CalibrateOptions& o) {
    auto* c = app.add_subcommand(
        "calibrate",
        "Fit the wavelength calibration to a lamp's lines, report the residuals; --write stores it (see docs/calibrate.md)");
    add_selection(c, o.selection, true, false);
    // A text option given as '' is refused, not read as "not given".
    auto text = [&o](CLI::Option* option) {
        const std::string name = option->get_name();
        // Runs when the command line is parsed, long after this function has returned; name is
        // therefore captured by value, and o by reference.
        option->each([&o, name](const std::string& value) {
            if (value.empty()) o.given_empty.push_back(name);
        });
        return option;
    };
    std::string lamps;
    for (const auto& name : builtin_lamp_names()) lamps += (lamps.empty() ? "" : ", ") + name;
    text(c->add_option("--lamp", o.lamp, "The lamp in front of the instrument: " + lamps));
    text(c->add_option("--lines", o.lines_file, "Reference lines from this file: a wavelength in nm (air) per line, then "
                                                "optionally a relative intensity and a label; '#' comments"));
    c->add_option("--order", o.order, "Order of the polynomial in the pixel index (1 to 5; 5 uses the fifth-order form)")
        ->capture_default_str();
    c->add_option("--peak", o.peak, "Peak centres by a Gaussian fit or the centroid")
        ->check(CLI::IsMember({"gaussian", "centroid"}))
        ->capture_default_str();
    text(c->add_option("-t,--integration-time,--integration-us", o.integration,
                       "Integration time: microseconds, or with a unit (default 100ms)"));
    text(c->add_option("--average,--averages", o.averages, "Spectra the instrument averages into one"));
    text(c->add_option("--boxcar", o.boxcar, "Boxcar smoothing width in pixels"));
    c->add_option("-n,--count", o.count, "Spectra taken and averaged here")->capture_default_str();
    // The list of kinds also protects run_calibrate, which dereferences the result of
    // kind_from_name without a test.
    c->add_option("-k,--kind", o.kind, "Spectrum kind")->check(CLI::IsMember({"raw", "reduced", "processed"}))->capture_default_str();
    c->add_flag("--dark", o.dark, "Take a dark spectrum first (shutter closed) and subtract it");
    c->add_option("--max-shift", o.max_shift_nm, "How far (nm) the current calibration may be off; --write: the new "
                                                 "table's largest shift from the old anywhere")->capture_default_str();
    c->add_option("--max-stretch", o.max_stretch, "And by what share of the wavelength")->capture_default_str();
    c->add_option("--max-rms", o.max_rms_nm, "Threshold for --write: RMS of the residuals, nm")->capture_default_str();
    c->add_option("--max-residual", o.max_residual_nm, "Threshold for --write: the worst residual, nm; also how far the new "
                                                       "table may bend beyond the lines used")->capture_default_str();
    c->add_option("--min-lines", o.min_lines, "Threshold for --write: lines used (0: the order + 3)")->capture_default_str();
    c->add_option("--min-spread", o.min_spread, "Threshold for --write: share of the pixels between the outermost lines")
        ->capture_default_str();
    c->add_flag("--write", o.write, "Store the new coefficients when the fit meets the thresholds (the old slots are "
                                    "saved to --backup first)");
    c->add_flag("--force", o.force, "Write although the fit misses the thresholds; --restore: whatever the file's serial "
                                    "number and values");
    text(c->add_option("--backup", o.backup, "Where --write saves the old slots (default calibration-SERIAL-TIME.eeprom)"));
    text(c->add_option("--restore", o.restore, "Write back the slots saved in this file (by --write, or `kavri eeprom dump`)"));
    text(c->add_option("--plot", o.plot_path, png_available() ? "Draw the spectrum, the lines and the residuals (SVG or .png)"
                                                              : "Draw the spectrum, the lines and the residuals (SVG)"));
    c->add_flag("--json", o.json, "Print the fit as JSON (with the spectrum it was fitted to)");
    return c;
}

// Goes from the cheap checks to the costly ones: options and files, then the instrument, the
// spectrum and the fit, then the report and the plot, and a write only at the end. Up to the write
// the instrument's slots are just read, and the spectrum's settings are the one thing sent to it.
int run_calibrate(const CalibrateOptions& options) {
    // Read before the branch to --restore, so a bad number is refused there too.
    const Numbers numbers = read_numbers(options);
    if (!options.restore.empty()) {
        if (options.write || !options.lamp.empty() || !options.lines_file.empty()) {
            refuse(Reason::usage, "--restore writes saved slots back; it takes no --lamp, --lines or --write");
        }
        return run_restore(options);
    }
    // True when both are missing and when both are given, so exactly one source of lines gets
    // through.
    if (options.lamp.empty() == options.lines_file.empty()) {
        refuse(Reason::usage, "name the lamp's lines: --lamp NAME or --lines FILE (one of them)");
    }
    LineTable table;
    try {
        if (!options.lamp.empty()) {
            table = builtin_lamp(options.lamp);
        } else {
            std::ifstream in(options.lines_file);
            if (!in) refuse(Reason::file_failed, file_error("cannot read", options.lines_file, errno));
            std::stringstream text;
            text << in.rdbuf();
            table = parse_line_table(text.str(), options.lines_file);
        }
    } catch (const std::invalid_argument& error) {
        refuse(Reason::invalid_value, (options.lines_file.empty() ? "" : options.lines_file + ": ") + std::string(error.what()));
    }
    if (!options.plot_path.empty()) {
        // Checked before the instrument is opened, so a wrong file ending does not cost a
        // measurement.
        if (png_available()) {
            require_extension("--plot", options.plot_path, "a plot as SVG or PNG", {".svg", ".png"}, false);
        } else {
            require_extension("--plot", options.plot_path, "a plot as SVG", {".svg"}, false);
        }
    }

    check_selection(options.selection);
    const auto opened = open_instruments();
    Instruments& instruments = *opened;
    const int n = resolve_one(options.selection, instruments);
    const auto info = instruments.info(n);
    // Called for the refusal it throws; info is dereferenced without a test from here on.
    if (!info) instruments.require_info(n);
    const Family family = instruments.family(n);
    // Taken before anything is changed: the backup file, the report and the put-back all come from
    // this one reading.
    const Calibration before = read_calibration(instruments, n);
    const std::vector<double> before_table = info->wavelengths_nm;
    // The fit looks for each reference line near where the current table places it, so it needs a
    // table that makes sense to start from.
    if (!calibration_readable(before_table)) {
        refuse(Reason::wrong_state, instruments.label(n) + ": the current calibration is unreadable (" +
                                        range_text(before_table) + "); the lines are matched from it");
    }

    const Taken taken = take_spectrum(instruments, n, options, numbers.count, *kind_from_name(options.kind));
    const std::string saturation_advice =
        std::to_string(taken.saturated_pixels) + " pixels saturated: shorten the integration time (-t) or "
        "average fewer spectra in the instrument (--average)";
    // With --json the count is in the output as "saturated_pixels", so the warning is left out.
    if (taken.saturated_pixels > 0 && !options.json) std::cerr << "kavri: warning: " << saturation_advice << "; saturated lines are not used\n";

    FitOptions fit_options;
    fit_options.order = numbers.order;
    fit_options.method = options.peak == "centroid" ? PeakMethod::centroid : PeakMethod::gaussian;
    fit_options.max_shift_nm = numbers.max_shift_nm;
    fit_options.max_stretch = numbers.max_stretch;
    Fit fit;
    try {
        fit = fit_calibration(taken.counts, before_table, table, fit_options);
    } catch (const FitFailed& failed) {
        refuse(Reason::invalid_value, instruments.label(n) + ": no calibration: " + failed.what() +
                                          (taken.saturated_pixels > 0 ? "; " + saturation_advice : ""));
    }
    Thresholds thresholds;
    thresholds.max_rms_nm = numbers.max_rms_nm;
    thresholds.max_worst_nm = numbers.max_residual_nm;
    thresholds.min_lines = numbers.min_lines;
    thresholds.min_spread = numbers.min_spread;
    auto failures = threshold_failures(fit, thresholds, info->pixel_count);
    // The whole pixel range: the new table against the one it replaces.
    const RangeJudgement judged = judge_range(fit, before_table);
    // The judgement on the whole range goes into the same list as the thresholds on the lines, so
    // either can stop a write. --max-residual serves again as the limit on the bend, and
    // --max-shift as the limit on the shift.
    for (auto& f : range_failures(judged, numbers.max_residual_nm, numbers.max_shift_nm)) failures.push_back(std::move(f));
    // Computed here by the library's formula; after a write the instrument's own table is held
    // against it.
    const std::vector<double> after_table = library_table(fit.coefficients, fit.fifth_order_form, info->pixel_count);
    // Without --write nothing is refused, only reported. --force overrides missed thresholds but
    // not an unusable table: with failures and --force this is false if the table is usable and
    // true if it is not.
    const bool refused = options.write && !failures.empty() && !(options.force && !judged.unusable);

    if (options.json) {
        json report = report_json(instruments, n, fit, table, before, before_table, after_table, failures, taken);
        report["range"] = {{"lines_span_pixels", {judged.span_first, judged.span_last}},
                           {"bend_from_old_shape_nm", judged.bend_from_old_shape_nm},
                           {"bend_from_old_shape_pixel", judged.bend_from_old_shape_pixel},
                           {"bend_from_lower_order_nm", judged.has_lower_order ? json(judged.bend_from_lower_order_nm) : json()},
                           {"usable", !judged.unusable}};
        report["refused"] = refused;
        std::cout << report.dump() << "\n";
    } else {
        std::cout << report_text(instruments, n, fit, table, before, before_table, after_table, failures, taken, judged);
        if (refused) std::cout << "REFUSED: not written\n";
    }
    if (!options.plot_path.empty()) {
        CalibrationPlot plot;
        plot.title = "Calibration of " + instruments.label(n) + " from " + table.name;
        plot.counts = taken.counts;
        plot.wavelengths_nm = after_table;
        plot.before_nm = before_table;
        // A pointer to the local fit, which outlives the drawing below.
        plot.fit = &fit;
        plot.max_rms_nm = numbers.max_rms_nm;
        plot.max_bend_nm = numbers.max_residual_nm;
        plot.old_shape_nm = judged.old_shape_nm;
        plot.span_first = judged.span_first;
        plot.span_last = judged.span_last;
        plot.failures = failures;
        plot.refused = refused;
        const std::string svg = render_calibration_svg(plot);
        // The drawing is made as SVG in both cases and converted for a .png path. It comes before
        // the decision to write, so a refused fit can be looked at too.
        write_whole_file(options.plot_path, is_png(options.plot_path) ? svg_to_png(svg) : svg);
        if (!options.json) std::cout << "wrote " << options.plot_path << "\n";
    }
    // The messages from here on may go to stderr; flushing first keeps them after the report when
    // both go to the same terminal.
    std::cout.flush();

    // With --json the standard output holds the JSON alone.
    std::ostream& say = options.json ? std::cerr : std::cout;
    // A run without --write ends well even with thresholds missed; the report and "thresholds_met"
    // tell of them.
    if (!options.write) {
        if (!options.json) say << "not written: --write stores the new calibration\n";
        return exit_ok;
    }
    const std::string advice =
        "; a lower --order, or a lamp with lines further out, may give a fit that holds" +
        std::string(taken.saturated_pixels > 0 ? "; " + saturation_advice : "");
    // Asked before the thresholds and without regard to --force: a table that cannot be used is
    // never written.
    if (judged.unusable) {
        refuse(Reason::out_of_range, "REFUSED, not written: the new table " + *judged.unusable + advice);
    }
    // refused implies at least one failure, so front() is valid.
    if (refused) {
        refuse(Reason::out_of_range, "REFUSED, not written: the fit misses the thresholds (" + failures.front() +
                                         (failures.size() > 1 ? ", and more" : "") + "); --force writes it all the same" +
                                         advice);
    }

    // The new texts: the shortest that read back, strictly and by the library's own
    // reading, as the very doubles fitted.
    const auto slots = coefficient_slots(family);
    SlotTexts texts;
    std::vector<std::vector<unsigned char>> in_order;
    for (std::size_t k = 0; k < slots.size(); ++k) {
        // In the fourth-order form c5 gets an empty text, stored as a single zero byte, and that
        // byte is what selects the form.
        std::string text = k == 5 && !fit.fifth_order_form ? "" : coefficient_text(fit.coefficients[k]);
        // The terminator needs room in both limits: it has to be written, and it has to lie within
        // the bytes the library reads. Were 16 bytes read, 15 characters would just pass.
        if (text.size() + 1 > write_limit(family) || text.size() > text_bytes_read(family) - 1) {
            refuse(Reason::internal, "the text " + text + " does not fit slot " + std::to_string(slots[k]));
        }
        const auto strict = strict_coefficient(text.c_str(), text_bytes_read(family));
        // Exact equality of doubles is meant here, since a text that lost a digit would store
        // another polynomial than the one judged. The empty c5 has no value to compare and is let
        // through.
        if (!text.empty() && (!strict || *strict != fit.coefficients[k] ||
                              parse_coefficient(text.c_str(), text_bytes_read(family)) != fit.coefficients[k])) {
            refuse(Reason::internal, "the text " + text + " does not read back as the coefficient fitted");
        }
        std::vector<unsigned char> bytes(text.begin(), text.end());
        bytes.push_back(0);
        // Copied here before the move two lines on; in_order keeps the order c0..c5, while texts
        // is sorted by slot number.
        in_order.push_back(bytes);
        texts[slots[k]] = std::move(bytes);
    }
    // A last check on the very bytes about to be written, with the same test a restore uses,
    // rather than on the fitted numbers.
    if (const auto why = slots_unusable(family, in_order, info->pixel_count)) {
        refuse(Reason::internal, "REFUSED, not written: the new slots would not hold a usable table (" + *why + ")");
    }

    // The serial number comes from the instrument: only its plain characters go into a file name.
    std::string serial = info->serial_number;
    // "AB/12" becomes "AB_12", so a serial number cannot lead into another directory. A name given
    // with --backup is used as it stands.
    for (char& ch : serial) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') ch = '_';
    }
    const std::string backup = !options.backup.empty()
                                   ? options.backup
                                   : "calibration-" + serial + "-" + utc_stamp("%Y%m%dT%H%M%SZ") + ".eeprom";
    // Has to come before the first slot write: if the file cannot be written, the run must end
    // with the instrument unchanged.
    write_whole_file(backup, backup_text(instruments, n, before));
    std::cerr << "kavri: saved the calibration slots to " << backup << "\n";

    write_slots_safely(instruments, n, bytes_of(before, write_limit(family)), texts, "calibration", backup);
    const auto table_now = library_table_now(instruments, n, info->pixel_count);
    // Tables of different length count as infinitely far apart, so they fail the test below
    // whatever values they share.
    double largest = table_now.size() == after_table.size() ? 0.0 : INFINITY;
    for (std::size_t i = 0; i < table_now.size() && i < after_table.size(); ++i) {
        largest = std::max(largest, std::abs(table_now[i] - after_table[i]));
    }
    if (!(largest <= table_tolerance_nm)) {
        // Twelve decimals, because a difference just over the tolerance of 1e-9 would show as zero
        // with fewer.
        const std::string problem = "the instrument's table differs from the fitted one by " + fixed(largest, 12) + " nm";
        try {
            // The slots had read back right but the library makes another table of them, so the
            // calibration is not the one judged and the old one goes back. The instrument answers,
            // so store_slots is used without any waiting.
            store_slots(instruments, n, bytes_of(before, write_limit(family)));
        } catch (const std::exception& error) {
            refuse(Reason::transfer_failed, "writing the calibration failed (" + problem + "), and restoring the saved slots "
                                            "failed too (" + error.what() + "): they are in " + backup +
                                            "; kavri calibrate --restore " + backup);
        }
        refuse(Reason::transfer_failed, "writing the calibration failed (" + problem + "); the saved slots were restored from " +
                                            backup);
    }
    say << "wrote the new calibration to " << instruments.label(n) << " (slots";
    for (int slot : slots) say << " " << slot;
    say << "); read back and re-opened: " << range_text(table_now) << "; the old slots are in " << backup
        << " (kavri calibrate --restore " << backup << ")\n";
    return exit_ok;
}

}  // namespace kavri::cli
