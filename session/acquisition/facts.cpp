/*
 * Parses the JSON table built into the program once, on first use, and answers lookups from that
 * copy. The accessors go through facts(), so whichever is called first pays for the parse and
 * meets any error in the table. References they return stay valid until the program's static
 * objects are destroyed. check_tables forces the lookups early, so that a bad table shows at
 * startup.
 */
#include "acquisition/facts.h"

#include "acquisition/reasons.h"

#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>

namespace kavri::acquisition {

// The table's text, generated from facts.json by the build.
extern const char facts_json[];

namespace {

struct Facts {
    double saturation_counts = 0.0;
    double full_scale_counts = 0.0;
    int most_pixels = 0;
    WaitBounds wait_bounds;
    // std::less<> lets find take a string_view or a C string without building a std::string.
    std::map<std::string, FamilyFacts, std::less<>> families;
    std::map<std::string, FormatFacts, std::less<>> formats;
};

// A missing key or a value of the wrong type throws a nlohmann exception, which check_tables turns
// into std::logic_error.
Facts load() {
    const auto table = nlohmann::json::parse(facts_json);
    Facts facts;
    const auto& spectra = table.at("spectra");
    facts.saturation_counts = spectra.at("saturation_counts").get<double>();
    facts.full_scale_counts = spectra.at("full_scale_counts").get<double>();
    facts.most_pixels = spectra.at("most_pixels").get<int>();
    const auto& waits = table.at("wait_bounds_ms");
    // Filled by position: the order has to follow the members of WaitBounds, and as all are int, a
    // swap would still compile.
    facts.wait_bounds = {waits.at("command_write").get<int>(), waits.at("reply_read").get<int>(),
                         waits.at("spectrum_read_margin").get<int>(),
                         waits.at("spectrum_read_before_any_setting").get<int>()};
    for (const auto& [name, entry] : table.at("families").items()) {
        FamilyFacts family;
        family.vendor_id = entry.at("vendor_id").get<std::uint16_t>();
        family.coefficient_slots = entry.at("coefficient_slots").get<std::array<int, 6>>();
        family.coefficient_text_bytes = entry.at("coefficient_text_bytes").get<int>();
        family.boxcar_below_pixel_count = entry.at("boxcar_below_pixel_count").get<int>();
        facts.families.emplace(name, family);
    }
    for (const auto& [name, entry] : table.at("formats").items()) {
        facts.formats.emplace(name, FormatFacts{entry.at("what").get<std::string>(),
                                                entry.at("extensions").get<std::vector<std::string>>()});
    }
    return facts;
}

const Facts& facts() {
    // Initialised once even with several threads; if load throws, the next call tries again.
    static const Facts loaded = load();
    return loaded;
}

}  // namespace

double saturation_counts() { return facts().saturation_counts; }
double full_scale_counts() { return facts().full_scale_counts; }
int most_pixels() { return facts().most_pixels; }
const WaitBounds& wait_bounds() { return facts().wait_bounds; }

const FamilyFacts& family_facts(Family family) {
    // The key in the table has to equal family_name's text exactly.
    const auto found = facts().families.find(family_name(family));
    if (found == facts().families.end()) throw std::logic_error(std::string("facts.json has no family ") + family_name(family));
    return found->second;
}

int widest_boxcar(Family family, int pixel_count) {
    // Where the table says 1, an instrument of 2048 pixels takes a boxcar of up to 2047.
    return pixel_count - family_facts(family).boxcar_below_pixel_count;
}

const FormatFacts& format_facts(std::string_view name) {
    const auto found = facts().formats.find(name);
    if (found == facts().formats.end()) throw std::logic_error("facts.json has no format " + std::string(name));
    return found->second;
}

void check_tables() {
    try {
        reason_row(Reason::no_such_instrument);  // checks every row against the enum
        field_limit("integration_time_us", Family::zelto);
        // Called only for what they throw. A new Family has to be added here to be checked at
        // startup.
        for (const Family family : {Family::zelto, Family::ocean}) family_facts(family);
    } catch (const nlohmann::json::exception& error) {
        // Only JSON errors are reworded; a std::logic_error from a lookup passes through with its
        // own message.
        throw std::logic_error(std::string("a table compiled in is malformed: ") + error.what());
    }
}

}  // namespace kavri::acquisition
