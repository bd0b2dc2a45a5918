// The settings a page or a script may change on a running instrument, and the checks
// that refuse what an instrument's fields cannot hold (the limits every kavri command
// applies, from the shared table).
#pragma once

#include "acquisition/field_limits.h"
#include "acquisition/reasons.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavri::view {

struct Settings {
    int integration_time_us = 100000;
    int averages = 1;
    int boxcar = 0;
    bool subtract_dark = false;  // only once a dark spectrum was taken
    bool running = true;         // false: paused
};

// What one request changes; unset members stay as they are.
struct SettingsChange {
    std::optional<int> integration_time_us;
    std::optional<int> averages;
    std::optional<int> boxcar;
    std::optional<bool> subtract_dark;
    std::optional<bool> running;
};

// A request the server refuses: the reason word from the shared table (which gives its
// HTTP status) and the message for the user.
class RequestError : public std::runtime_error {
public:
    RequestError(acquisition::Reason reason, const std::string& message)
        : std::runtime_error(message), reason_(reason) {}
    acquisition::Reason reason() const { return reason_; }
    int http_status() const { return acquisition::reason_row(reason_).http_status; }

private:
    acquisition::Reason reason_;
};

// Reads a JSON object such as {"integration_time_us": 20000, "running": false} for an
// instrument of `family`. Throws RequestError (400) naming the setting and its limits
// for an unknown name, a wrong type or a value out of range.
SettingsChange parse_settings_change(std::string_view body, acquisition::Family family);

}  // namespace kavri::view
