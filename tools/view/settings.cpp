#include "settings.h"

#include "assets.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace kavri::view {
namespace {

const nlohmann::json& field_limits() {
    static const nlohmann::json limits = nlohmann::json::parse(*asset("field_limits.json"))["fields"];
    return limits;
}

std::string number_text(double value) {
    nlohmann::json number = value;
    if (value == std::floor(value) && std::abs(value) < 1e15) number = static_cast<long long>(value);
    return number.dump();
}

// The whole number `value` holds, within the family's limits of `field`.
int checked_integer(const std::string& field, const nlohmann::json& value, const std::string& family) {
    const auto& entry = field_limits().at(field);
    const std::string what = entry.at("what").get<std::string>();
    if (!entry.contains(family)) {
        throw RequestError(400, what + ": not a setting of " + family + " instruments");
    }
    const double lowest = entry[family][0].get<double>();
    const double highest = entry[family][1].get<double>();
    const std::string unit = entry.at("unit").get<std::string>();
    const std::string range = number_text(lowest) + " to " + number_text(highest) + (unit.empty() ? "" : " " + unit);
    const bool whole = value.is_number_integer() ||
                       (value.is_number_float() && value.get<double>() == std::floor(value.get<double>()));
    if (!value.is_number() || !whole) {
        throw RequestError(400, field + " (" + what + ") must be a whole number from " + range);
    }
    const double number = value.get<double>();
    if (number < lowest || number > highest) {
        throw RequestError(400, field + " (" + what + ") " + value.dump() + " is out of range: the " + family +
                                    " instrument takes " + range);
    }
    return static_cast<int>(number);
}

bool checked_flag(const std::string& field, const nlohmann::json& value) {
    if (!value.is_boolean()) throw RequestError(400, field + " must be true or false");
    return value.get<bool>();
}

}  // namespace

SettingsChange parse_settings_change(std::string_view body, const std::string& family) {
    const auto request = nlohmann::json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        throw RequestError(400, "the body must be a JSON object of settings, such as {\"integration_time_us\": 20000}");
    }
    SettingsChange change;
    for (const auto& [name, value] : request.items()) {
        if (name == "integration_time_us" || name == "averages" || name == "boxcar") {
            const int number = checked_integer(name, value, family);
            (name == "integration_time_us" ? change.integration_time_us
             : name == "averages"          ? change.averages
                                           : change.boxcar) = number;
        } else if (name == "subtract_dark") {
            change.subtract_dark = checked_flag(name, value);
        } else if (name == "running") {
            change.running = checked_flag(name, value);
        } else {
            throw RequestError(400, "unknown setting '" + name +
                                        "': the settings are integration_time_us, averages, boxcar, "
                                        "subtract_dark and running");
        }
    }
    return change;
}

}  // namespace kavri::view
