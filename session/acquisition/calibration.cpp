/*
 * Decides whether an instrument's wavelength axis can label its spectra, and puts the reason into
 * words when it cannot. calibration_problem asks table_problem first and reads the coefficient
 * slots only when the table passes, so the first fault found is the one reported. An empty string
 * means no fault throughout, and a slot that cannot be read is not itself reported.
 * pixel_count_fallback stands apart: its notice is not part of calibration_problem's sentence.
 */
#include "acquisition/calibration.h"

#include "acquisition/facts.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kavri::acquisition {
namespace {

constexpr int zelto_coefficient_length = 32;  // the library reads 32 bytes of each
constexpr int ocean_coefficient_length = 64;
constexpr int zelto_pixel_count_slot = 4;
constexpr int valid_pixel_counts[] = {256, 512, 1024, 2048, 4096};

// Bytes outside printable ASCII become '?', so whatever a slot holds stays on one line of a
// warning.
std::string shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return "'" + out + "'";
}

// Without the cast, a platform with signed char would read the byte as -1 and it would never equal
// 0xFF.
bool erased(const std::string& text) { return !text.empty() && static_cast<unsigned char>(text[0]) == 0xFF; }

// A decimal number with nothing but blanks around it ("1.5e-3", " 200.1 ").
bool number_text(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    // Nothing was converted: an empty or blank text ends here, since the loop below would let it
    // through.
    if (end == begin) return false;
    for (; *end != '\0'; ++end) {
        if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') return false;
    }
    // strtod also accepts "inf" and "nan", and turns "1e999" into infinity.
    return std::isfinite(value);
}

}  // namespace

std::string table_problem(const std::vector<double>& wavelengths_nm) {
    if (wavelengths_nm.empty()) return "no wavelengths";
    // Rising, or falling all the way (an axis some instruments have reversed).
    const bool rising = wavelengths_nm.size() < 2 || wavelengths_nm[1] > wavelengths_nm[0];
    for (std::size_t i = 0; i < wavelengths_nm.size(); ++i) {
        // Tested before the step: a NaN step is neither 0 nor above 0, so a falling table would
        // take it for a fall.
        if (!std::isfinite(wavelengths_nm[i])) return "pixel " + std::to_string(i) + " has no finite wavelength";
        if (i == 0) continue;
        const double step = wavelengths_nm[i] - wavelengths_nm[i - 1];
        if (step == 0.0) return "pixels " + std::to_string(i - 1) + " and " + std::to_string(i) + " have the same wavelength";
        // For 200, 201, 200.5 the first pair sets rising, and the step of -0.5 is reported at
        // pixel 2.
        if ((step > 0.0) != rising) return "the wavelengths turn back at pixel " + std::to_string(i);
    }
    return "";
}

std::string coefficient_problem(Family family, const SlotReader& read_slot) {
    const bool zelto = family == Family::zelto;
    const int length = zelto ? zelto_coefficient_length : ocean_coefficient_length;
    const auto& slots = family_facts(family).coefficient_slots;
    // The last slot erased: the library gives the pixel index (zelto).
    const int table_form_slot = slots.back();
    for (int slot : slots) {
        const auto text = read_slot(slot, length);
        if (!text) continue;  // a failed read: the table tells
        // Has to come before the next test, which skips any erased text as a 0.
        if (zelto && slot == table_form_slot && erased(*text)) {
            return "slot " + std::to_string(slot) + " is erased, so the library gives pixel numbers, not wavelengths";
        }
        if (text->empty() || erased(*text)) continue;  // a coefficient of 0
        if (!number_text(*text)) {
            return "slot " + std::to_string(slot) + " holds " + shown(*text) + ", which is no number";
        }
    }
    return "";
}

std::string pixel_count_fallback(const SlotReader& read_slot) {
    const auto text = read_slot(zelto_pixel_count_slot, 64);
    if (!text) return "";
    // The library reads the number at the start of the text (blanks before it allowed).
    const long count = std::strtol(text->c_str(), nullptr, 10);
    for (int valid : valid_pixel_counts) {
        // A text without a leading number gives 0, which is not in the list and so is reported.
        if (count == valid) return "";
    }
    return std::string("slot 4 ") + (erased(*text) ? "is erased" : "holds " + shown(*text)) +
           ", which is no valid pixel count; the library uses 2048 pixels";
}

std::string calibration_problem(Family family, const std::vector<double>& wavelengths_nm, const SlotReader& read_slot) {
    std::string why = table_problem(wavelengths_nm);
    if (why.empty()) why = coefficient_problem(family, read_slot);
    if (why.empty()) return "";
    return "calibration unusable: " + why + "; pixel numbers are written instead of wavelengths";
}

}  // namespace kavri::acquisition
