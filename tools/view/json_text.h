// JSON and messages from texts the view does not control: what a client sent, what an
// instrument reports. Any byte may be in them; none may end the process or forge a line.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kavri::view {

// The JSON text of `value`; bytes that are not UTF-8 become U+FFFD instead of an exception.
inline std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `text` for a message or a log line: quoted and escaped (NUL, control characters and
// bytes that are not UTF-8 shown, never acted on), its first `most` bytes only.
inline std::string quoted(const std::string& text, std::size_t most = 80) {
    if (text.size() <= most) return json_text(text);
    std::string shown = json_text(text.substr(0, most));
    shown.insert(shown.size() - 1, "...");
    return shown + " (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace kavri::view
