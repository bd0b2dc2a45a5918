#include "eeprom_file.h"

#include "ocean/ocean_instrument.h"
#include "zelto/zelto_instrument.h"

#include <cctype>
#include <sstream>

namespace kavri::sim {

namespace {

constexpr int kMaxSlot = 65535;  // slot numbers travel as 16-bit fields

bool parse_hex(const std::string& text, Bytes& out) {
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
            !std::isxdigit(static_cast<unsigned char>(word[1])))
            return false;
        out.push_back(static_cast<std::uint8_t>(std::stoi(word, nullptr, 16)));
    }
    return true;
}

// The slot number of "N" followed by `end` at `pos`: answers false (and `error`) when
// there is none or it is too large. Leaves pos after `end`.
bool slot_number(const std::string& line, std::size_t& pos, char end, int& slot, std::string& error) {
    std::size_t digits = pos;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == pos || digits - pos > 5 || digits >= line.size() || line[digits] != end) {
        error = "expected a slot number and ':'";
        return false;
    }
    slot = std::stoi(line.substr(pos, digits - pos));
    if (slot > kMaxSlot) {
        error = "slot number above " + std::to_string(kMaxSlot);
        return false;
    }
    pos = digits + 1;
    return true;
}

Bytes text_bytes(const std::string& text) {
    Bytes content(text.begin(), text.end());
    content.push_back(0);
    return content;
}

// "slot N: value" (the rest of the line after "slot" at `pos`).
bool slot_line(const std::string& line, std::size_t pos, EepromImage& image, std::string& error) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    int slot = 0;
    if (!slot_number(line, pos, ':', slot, error)) return false;
    std::string value = line.substr(pos);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    Bytes content;
    if (value.compare(0, 4, "hex ") == 0 || value == "hex") {
        if (!parse_hex(value.substr(3), content)) {
            error = "hex bytes are two hex digits each, separated by spaces";
            return false;
        }
    } else {
        content = text_bytes(value);
    }
    image.slots[slot] = std::move(content);
    return true;
}

// An older dump's "N  \"text\"" or "N  hex bytes" (the line from its number on).
bool listing_line(const std::string& line, std::size_t pos, EepromImage& image, std::string& error) {
    int slot = 0;
    if (!slot_number(line, pos, ' ', slot, error)) return false;
    if (pos >= line.size() || line[pos] != ' ') {
        error = "expected two spaces after the slot number";
        return false;
    }
    const std::string value = line.substr(pos + 1);
    Bytes content;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        content = text_bytes(value.substr(1, value.size() - 2));
    } else if (value.empty() || !parse_hex(value, content)) {
        error = "expected a text in double quotes or hex bytes";
        return false;
    }
    image.slots[slot] = std::move(content);
    return true;
}

}  // namespace

bool parse_eeprom_image(std::istream& in, EepromImage& image, std::string& error) {
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        if (line.compare(start, 21, "EEPROM of instrument ") == 0) continue;  // an older dump's title

        std::string problem;
        bool ok = true;
        if (line.compare(start, 4, "slot") == 0) {
            ok = slot_line(line, start + 4, image, problem);
        } else if (std::isdigit(static_cast<unsigned char>(line[start]))) {
            ok = listing_line(line, start, image, problem);
        } else if (line.compare(start, std::string::npos, "unlisted: erased") == 0) {
            image.erase_unlisted = true;
        } else {
            ok = false;
            problem = "expected \"slot N: value\"";
        }
        if (!ok) {
            error = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
    }
    return true;
}

bool check_eeprom_image(const EepromImage& image, const Instrument& instrument, std::string& error) {
    const bool zelto = dynamic_cast<const ZeltoInstrument*>(&instrument) != nullptr;
    const bool ocean = dynamic_cast<const OceanInstrument*>(&instrument) != nullptr;
    if (!zelto && !ocean) return true;
    const std::size_t room = zelto ? ZeltoInstrument::kSlotSize : OceanInstrument::kMaxSlotBytes;
    for (const auto& [slot, content] : image.slots) {
        const bool text = !content.empty() && content.back() == 0;
        const std::size_t length = text ? content.size() - 1 : content.size();
        if (length > room) {
            error = "slot " + std::to_string(slot) + " holds " + std::to_string(length) + (text ? " characters" : " bytes") +
                    ", more than the " + std::to_string(room) + " bytes " + (zelto ? "a zelto" : "an Ocean-compatible") +
                    " slot holds";
            return false;
        }
    }
    return true;
}

void apply_eeprom_image(const EepromImage& image, Instrument& instrument) {
    if (image.erase_unlisted) instrument.clear_slots();
    for (const auto& [slot, content] : image.slots) instrument.set_slot(slot, content);
}

}  // namespace kavri::sim
