#include "eeprom_file.h"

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

}  // namespace

bool parse_eeprom_image(std::istream& in, EepromImage& image, std::string& error) {
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;

        const std::string where = "line " + std::to_string(number) + ": ";
        std::size_t pos = start;
        if (line.compare(pos, 4, "slot") != 0) {
            error = where + "expected \"slot N: value\"";
            return false;
        }
        pos += 4;
        while (pos < line.size() && line[pos] == ' ') ++pos;
        std::size_t digits = pos;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        if (digits == pos || digits - pos > 5 || digits >= line.size() || line[digits] != ':') {
            error = where + "expected a slot number and ':'";
            return false;
        }
        const int slot = std::stoi(line.substr(pos, digits - pos));
        if (slot > kMaxSlot) {
            error = where + "slot number above " + std::to_string(kMaxSlot);
            return false;
        }
        std::string value = line.substr(digits + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);

        Bytes content;
        if (value.compare(0, 4, "hex ") == 0 || value == "hex") {
            if (!parse_hex(value.substr(3), content)) {
                error = where + "hex bytes are two hex digits each, separated by spaces";
                return false;
            }
        } else {
            content.assign(value.begin(), value.end());
            content.push_back(0);
        }
        image.slots[slot] = std::move(content);
    }
    return true;
}

void apply_eeprom_image(const EepromImage& image, Instrument& instrument) {
    for (const auto& [slot, content] : image.slots) instrument.set_slot(slot, content);
}

}  // namespace kavri::sim
