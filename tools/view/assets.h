// The page's files, built into the program (see embed.cmake).
#pragma once

#include <optional>
#include <string_view>

namespace kavri::view {

// The content of the embedded file `name` ("app.js", "dygraph.min.js",
// ...), or nothing.
std::optional<std::string_view> asset(std::string_view name);

}  // namespace kavri::view
