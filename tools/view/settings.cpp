#include "settings.h"

#include "json_text.h"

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
    const std::string example = "such as {\"integration_time_us\": 20000}";
    nlohmann::json request;
    try {
        request = nlohmann::json::parse(body);
    } catch (const nlohmann::json::out_of_range&) {
        // 1e999: JSON, but beyond any number a setting takes.
        throw RequestError(acquisition::Reason::out_of_range, "a number in the body is too large for any setting");
    } catch (const nlohmann::json::exception&) {
        throw RequestError(acquisition::Reason::invalid_value, "the body is not JSON: send an object of settings, " + example);
    }
    if (!request.is_object()) {
        throw RequestError(acquisition::Reason::invalid_value, "the body must be a JSON object of settings, " + example);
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
            // Quoted and cut short: the name is the client's, with any byte in it.
            throw RequestError(acquisition::Reason::usage, "unknown setting " + quoted(name) +
                                        ": the settings are integration_time_us, averages, boxcar, "
                                        "subtract_dark and running");
        }
    }
    return change;
}

}  // namespace kavri::view
