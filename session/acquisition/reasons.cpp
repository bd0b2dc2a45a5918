/*
 * Turns a Reason into its table row, and a libusb status into a Reason, both from the JSON text in
 * reasons_json. Each lookup parses that text on its first call and keeps the result in a
 * function-local static, so later calls only read. Both rely on reason_words, whose positions
 * double as the enum's numeric values. A malformed table therefore shows up as an exception from
 * the first lookup that needs it.
 */
#include "reasons.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

namespace kavri::acquisition {

// Its size is unknown here, so the parser reads up to the terminating NUL.
extern const char reasons_json[];

namespace {

// Must follow the order of Reason exactly: positions are cast to the enum, and load_rows()
// compares the table with this list, not with the enum itself.
constexpr std::array reason_words = {
    "no_such_instrument", "not_connected", "out_of_range",      "invalid_value", "not_supported",
    "wrong_state",        "settings_mismatch", "incomplete_spectrum", "transfer_failed", "busy",        "permission_denied",
    "file_failed",        "usage",          "interrupted",       "internal",
    "unauthorized",       "forbidden",      "not_found",         "method_not_allowed", "length_required",
    "too_large",          "uri_too_long",   "unsupported_media_type", "headers_too_large",
    "unavailable",        "no_spectrum_yet",
};

// The table, checked once against the enum: a row missing or out of order is a build
// mistake that must not turn into a wrong word at run time.
std::array<ReasonRow, reason_words.size()> load_rows() {
    const auto table = nlohmann::json::parse(reasons_json).at("reasons");
    if (table.size() != reason_words.size())
        throw std::logic_error("reasons.json has " + std::to_string(table.size()) + " reasons, the tools know " +
                               std::to_string(reason_words.size()));
    std::array<ReasonRow, reason_words.size()> rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& entry = table.at(i);
        rows[i] = {entry.at("reason").get<std::string>(), entry.at("exit").get<int>(), entry.at("http").get<int>(),
                   entry.at("means").get<std::string>()};
        if (rows[i].word != reason_words[i])
            throw std::logic_error("reasons.json row " + std::to_string(i) + " is '" + rows[i].word + "', expected '" +
                                   reason_words[i] + "'");
    }
    return rows;
}

}  // namespace

const ReasonRow& reason_row(Reason reason) {
    // If loading throws, the static stays uninitialised and the next call tries again.
    static const auto rows = load_rows();
    return rows.at(static_cast<std::size_t>(reason));
}

Reason reason_for_libusb_status(int status) {
    // The table's two maps: status -> libusb's name -> reason; every other status is a
    // failed transfer.
    static const std::map<int, Reason> by_status = [] {
        const auto table = nlohmann::json::parse(reasons_json);
        std::map<int, Reason> map;
        for (const auto& [code, name] : table.at("libusb_error_names").items()) {
            const auto word = table.at("libusb_reasons").find(name.get<std::string>());
            // A name without a reason is left out, so its status ends as transfer_failed below.
            if (word == table.at("libusb_reasons").end()) continue;
            const auto found = std::find(reason_words.begin(), reason_words.end(), word->get<std::string>());
            if (found == reason_words.end())
                throw std::logic_error("reasons.json maps " + name.get<std::string>() + " to no reason it has");
            // The JSON key is the status as text; "busy" stands at position 9, which is
            // Reason::busy.
            map.emplace(std::stoi(code), static_cast<Reason>(found - reason_words.begin()));
        }
        return map;
    }();
    const auto found = by_status.find(status);
    return found == by_status.end() ? Reason::transfer_failed : found->second;
}

}  // namespace kavri::acquisition
