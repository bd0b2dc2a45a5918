#include "acquisition/field_limits.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace kavri::acquisition {

// The table's text, generated from field_limits.json by the build.
extern const char field_limits_json[];

namespace {

const nlohmann::json& table() {
    static const nlohmann::json fields = nlohmann::json::parse(field_limits_json).at("fields");
    return fields;
}

std::string number_text(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

std::string with_unit(double value, const std::string& unit) {
    return unit.empty() ? number_text(value) : number_text(value) + " " + unit;
}

// Long microsecond figures get a reading in the unit a person thinks in.
std::string plain_duration(double microseconds) {
    char text[40];
    const double seconds = microseconds / 1e6;
    if (seconds >= 120.0) {
        std::snprintf(text, sizeof text, " (%.1f minutes)", seconds / 60.0);
    } else if (seconds >= 1.0) {
        std::snprintf(text, sizeof text, " (%.3g s)", seconds);
    } else {
        return "";
    }
    return text;
}

}  // namespace

const char* family_name(Family family) {
    return family == Family::zelto ? "zelto" : "ocean";
}

std::optional<FieldLimit> field_limit(const std::string& field, Family family) {
    const auto& fields = table();
    const auto entry = fields.find(field);
    if (entry == fields.end()) throw std::logic_error("no field limit named " + field);
    const auto range = entry->find(family_name(family));
    if (range == entry->end()) return std::nullopt;
    return FieldLimit{entry->at("what").get<std::string>(), entry->at("unit").get<std::string>(),
                      range->at(0).get<double>(), range->at(1).get<double>()};
}

OptionLimit calibrate_option_limit(const std::string& name) {
    static const nlohmann::json options = nlohmann::json::parse(field_limits_json).at("calibrate");
    const auto entry = options.find(name);
    if (entry == options.end() || !entry->is_object()) throw std::logic_error("no calibrate option named " + name);
    const auto& range = entry->at("range");
    return OptionLimit{FieldLimit{entry->at("what").get<std::string>(), entry->at("unit").get<std::string>(),
                                  range.at(0).get<double>(), range.at(1).get<double>()},
                       entry->at("whole").get<bool>(), entry->at("cli").get<std::string>()};
}

std::string limit_text(const FieldLimit& limit) {
    std::string text = with_unit(limit.lowest, limit.unit) + " to " + with_unit(limit.highest, limit.unit);
    if (limit.unit == "us") text += plain_duration(limit.highest);
    return text;
}

void require_within(const std::string& field, Family family, double value) {
    const auto limit = field_limit(field, family);
    if (!limit) {
        const auto& fields = table();
        throw OutOfRange(std::string(family_name(family)) + " instruments have no " +
                         fields.at(field).at("what").get<std::string>());
    }
    if (std::isfinite(value) && value >= limit->lowest && value <= limit->highest) return;
    const std::string shown = std::isfinite(value) ? with_unit(value, limit->unit) : number_text(value);
    throw OutOfRange(limit->what + " " + shown + " is out of range for " + family_name(family) +
                     " instruments: " + limit_text(*limit));
}

}  // namespace kavri::acquisition
