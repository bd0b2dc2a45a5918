#include "settings.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace kavri::view {
namespace {

// A whole number within the family's limits of `field`.
int checked_integer(const std::string& field, const nlohmann::json& value, acquisition::Family family) {
    const auto limit = acquisition::field_limit(field, family);
    const bool number = value.is_number() && !value.is_boolean();
    if (!number || std::floor(value.get<double>()) != value.get<double>()) {
        const std::string range = limit ? ": " + acquisition::limit_text(*limit) : "";
        throw RequestError(acquisition::Reason::invalid_value, field + " must be a whole number" + range);
    }
    try {
        acquisition::require_within(field, family, value.get<double>());
    } catch (const acquisition::OutOfRange& refused) {
        throw RequestError(acquisition::Reason::out_of_range, refused.what());
    }
    return static_cast<int>(value.get<double>());
}

bool checked_flag(const std::string& field, const nlohmann::json& value) {
    if (!value.is_boolean()) throw RequestError(acquisition::Reason::invalid_value, field + " must be true or false");
    return value.get<bool>();
}

}  // namespace

SettingsChange parse_settings_change(std::string_view body, acquisition::Family family) {
    const auto request = nlohmann::json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        throw RequestError(acquisition::Reason::invalid_value, "the body must be a JSON object of settings, such as {\"integration_time_us\": 20000}");
    }
    SettingsChange change;
    for (const auto& [name, value] : request.items()) {
        if (name == "integration_time_us") {
            change.integration_time_us = checked_integer(name, value, family);
        } else if (name == "averages") {
            change.averages = checked_integer(name, value, family);
        } else if (name == "boxcar") {
            change.boxcar = checked_integer(name, value, family);
        } else if (name == "subtract_dark") {
            change.subtract_dark = checked_flag(name, value);
        } else if (name == "running") {
            change.running = checked_flag(name, value);
        } else {
            throw RequestError(acquisition::Reason::usage, "unknown setting '" + name +
                                        "': the settings are integration_time_us, averages, boxcar, "
                                        "subtract_dark and running");
        }
    }
    return change;
}

}  // namespace kavri::view
