#include "server.h"

#include "assets.h"
#include "export.h"
#include "frames.h"
#include "json_text.h"
#include "common/spectrum.h"
#include "live_source.h"

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavri::view {
namespace {

using nlohmann::json;
using acquisition::Reason;
using Clock = std::chrono::steady_clock;

constexpr auto stream_keepalive = std::chrono::seconds(1);
constexpr auto housekeeping_period = std::chrono::milliseconds(250);
// What may wait for a slow reader, in the kernel and in the server: less than one frame
// of a 4096-pixel instrument, so that what it gets next is the newest there is.
constexpr int socket_send_buffer = 8 * 1024;  // the kernel doubles it
constexpr std::size_t stream_block = 8 * 1024;
// What the server library may use per connection for a request's headers: well above
// the view's own limits (ServerLimits), which it checks and answers itself.
constexpr std::size_t connection_memory = 256 * 1024;

// Only the page's own files: no inline script, nothing from elsewhere.
constexpr const char* content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page is "/"; its other files, whatever the build embedded (tools/view/CMakeLists.txt:
// the page's script and style, the chart library's), are "/" and their file name.
struct PageFile {
    std::string asset;
    const char* content_type;
};

std::optional<PageFile> page_file_of(const std::string& path) {
    if (path == "/") return PageFile{"index.html", "text/html; charset=utf-8"};
    const std::string name = path.substr(1);
    if (name.empty() || name.find('/') != std::string::npos || name == "index.html" || !asset(name)) return std::nullopt;
    const auto ends_with = [&](const std::string& end) {
        return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    if (ends_with(".js")) return PageFile{name, "text/javascript; charset=utf-8"};
    if (ends_with(".css")) return PageFile{name, "text/css; charset=utf-8"};
    return std::nullopt;
}

// Same time for every wrong secret of the right length: no hint from the timing.
bool same_secret(const std::string& given, const std::string& expected) {
    if (given.size() != expected.size() || expected.empty()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

std::string host_of(const std::string& host_header) {
    if (!host_header.empty() && host_header.front() == '[') return host_header.substr(0, host_header.find(']') + 1);
    return host_header.substr(0, host_header.find(':'));
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The media type of a Content-Type value, without parameters, in lower case
// ("Application/JSON; charset=utf-8" -> "application/json").
std::string media_type(const std::string& content_type) {
    std::string type = content_type.substr(0, content_type.find(';'));
    const auto first = type.find_first_not_of(" \t");
    const auto last = type.find_last_not_of(" \t");
    return first == std::string::npos ? "" : lower(type.substr(first, last - first + 1));
}

json limits_json(acquisition::Family family) {
    json limits = json::object();
    for (const char* name : {"integration_time_us", "averages", "boxcar"}) {
        if (const auto limit = acquisition::field_limit(name, family)) limits[name] = {limit->lowest, limit->highest};
    }
    return limits;
}

json settings_json(const Settings& settings) {
    return {{"integration_time_us", settings.integration_time_us},
            {"averages", settings.averages},
            {"boxcar", settings.boxcar},
            {"subtract_dark", settings.subtract_dark},
            {"running", settings.running}};
}

// The spectrum being taken, while it is: when it was asked for and when it is due (a
// setting changed meanwhile applies from the next one); null between spectra.
json in_flight_json(const LiveSource& source, int position) {
    const auto in_flight = source.in_flight(position);
    if (!in_flight) return nullptr;
    const auto& s = in_flight->settings;
    return {{"since", acquisition::iso8601_utc(in_flight->since)},
            {"until", acquisition::iso8601_utc(in_flight->until)},
            {"settings", {{"integration_time_us", s.integration_time_us.value_or(0)},
                          {"averages", s.averages.value_or(1)},
                          {"boxcar", s.boxcar.value_or(0)}}}};
}

json state_json(const LiveSource& source, int position) {
    const auto status = source.status(position);
    return {{"index", source.info(position)->index},
            {"state", state_name(status.state)},
            {"message", status.message},
            {"reason", status.reason ? json(acquisition::reason_word(*status.reason)) : json(nullptr)},
            {"has_dark", status.has_dark},
            {"dark_applied", status.dark_applied},
            {"in_flight", in_flight_json(source, position)},
            {"spectra", status.spectra},
            {"settings", settings_json(source.settings(position))}};
}

// --- answers ------------------------------------------------------------------------------

struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;  // close the connection after it (refusals: what else was sent is unread)
};

Answer json_answer(int status, std::string text) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(text);
    return answer;
}

// The word and the HTTP status are the table's (acquisition/reasons.h).
Answer refusal(Reason reason, const std::string& message) {
    const int status = acquisition::reason_row(reason).http_status;
    Answer answer = json_answer(status, json_text({{"error", message},
                                                   {"reason", acquisition::reason_word(reason)},
                                                   {"status", status}}));
    answer.close = true;
    return answer;
}

Answer refusal(const RequestError& error) { return refusal(error.reason(), error.what()); }

// --- routes ---------------------------------------------------------------------------------

enum class Route { page_file, instruments, spectrum, settings, dark, stream };

struct Target {
    Route route;
    std::optional<PageFile> file;    // page_file
    int index = -1;                  // spectrum, settings, dark: the instrument's number
};

const char* allowed_methods(Route route) {
    switch (route) {
    case Route::settings: return "PUT";
    case Route::dark: return "POST";
    default: return "GET, HEAD";
    }
}

// What a path names, or nothing. Instrument numbers are 1 to 9 digits.
std::optional<Target> target_of(const std::string& path) {
    if (auto file = page_file_of(path)) return Target{Route::page_file, std::move(file)};
    if (path == "/api/instruments") return Target{Route::instruments, std::nullopt};
    if (path == "/api/stream") return Target{Route::stream, std::nullopt};
    const std::string prefix = "/api/instruments/";
    if (path.rfind(prefix, 0) != 0) return std::nullopt;
    const auto slash = path.find('/', prefix.size());
    const std::string number = path.substr(prefix.size(), slash - prefix.size());
    if (slash == std::string::npos || number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const std::string what = path.substr(slash + 1);
    const int index = std::stoi(number);
    if (what == "spectrum") return Target{Route::spectrum, std::nullopt, index};
    if (what == "settings") return Target{Route::settings, std::nullopt, index};
    if (what == "dark") return Target{Route::dark, std::nullopt, index};
    return std::nullopt;
}

bool takes_body(const std::string& method) { return method == "PUT" || method == "POST"; }

}  // namespace

std::string instrument_state_json(const LiveSource& source, int position) {
    return json_text(state_json(source, position));
}

bool is_loopback(const std::string& host) {
    // Address literals only (and "localhost"): a name such as 127.example.com is anybody's.
    in_addr v4{};
    in6_addr v6{};
    const std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']'
                                 ? host.substr(1, host.size() - 2)
                                 : host;
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return host == "localhost";
}

std::string random_secret() {
    std::random_device source;  // the kernel's random source
    std::string secret;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        const unsigned value = source();
        for (int nibble = 0; nibble < 8; ++nibble) secret += digits[(value >> (4 * nibble)) & 0xf];
    }
    return secret;
}

// --- connections, requests and streams ---------------------------------------------------------

namespace {

// One client connection, from accept to close.
struct Peer {
    int fd = -1;
    std::string address;      // the client's address: for the limits and the log
    bool loopback = false;    // from this host: every local user has the same address
    bool receiving = true;    // a request is due, or on its way
    bool started = false;     // its request line has come: a request in progress
    bool served = false;      // has had an answer: what is due now may never come (kept alive)
    bool streaming = false;   // holds an event stream
    bool cut = false;         // shut down: past a deadline, or its idle slot given to a new client
    std::size_t target_bytes = 0;  // its request's address, as it came
    Clock::time_point since;  // when it became due
};

// One request, from its headers to its answer.
struct Exchange {
    Peer* peer = nullptr;
    std::string method;
    std::string version;  // "HTTP/1.1"
    std::string path;
    std::optional<Target> target;
    std::string body;
    bool answered = false;    // refused before its body was read: the rest is dropped
};

}  // namespace

struct Server::Impl {
    // An open event stream: frames are taken from the board when the client has taken the
    // last ones, so a slow reader skips frames instead of queueing them.
    struct Stream {
        Impl* impl = nullptr;
        MHD_Connection* connection = nullptr;
        std::string client;
        FrameBoard::Cursor cursor;
        std::string pending;  // the frames being sent
        std::size_t sent = 0;
        Clock::time_point last_write;
        bool suspended = false;  // waiting for news; guarded by streams_mutex
    };

    LiveSource& source;
    FrameBoard& board;
    ServerOptions options;
    ServerLimits limits;
    SpectrumExporter exporter;
    int listen_fd = -1;
    std::string bound_host;  // the address listened on, as numbers ("0.0.0.0" for "0")
    MHD_Daemon* daemon = nullptr;

    std::mutex peers_mutex;
    std::vector<Peer*> peers;
    std::mutex streams_mutex;
    std::vector<Stream*> streams;
    std::map<std::string, int> streams_by_client;
    std::mutex log_mutex;

    std::mutex stop_mutex;
    std::condition_variable stop_asked;
    bool stopping = false;
    std::atomic<bool> closing{false};

    Impl(LiveSource& s, FrameBoard& b, ServerOptions o, ServerLimits l)
        : source(s), board(b), options(std::move(o)), limits(l) {}

    // --- the checks before any route -------------------------------------------------

    static std::string value(MHD_Connection* connection, MHD_ValueKind kind, const char* name) {
        const char* found = MHD_lookup_connection_value(connection, kind, name);
        return found ? found : "";
    }
    static bool has(MHD_Connection* connection, MHD_ValueKind kind, const char* name) {
        return MHD_lookup_connection_value(connection, kind, name) != nullptr;
    }

    // Every header line as it came (name, value, their lengths): what the framing checks
    // and the size limits look at.
    struct HeaderLine {
        std::string name;
        std::string value;
    };
    static std::vector<HeaderLine> header_lines(MHD_Connection* connection) {
        std::vector<HeaderLine> lines;
        MHD_get_connection_values_n(
            connection, MHD_HEADER_KIND,
            [](void* context, MHD_ValueKind, const char* name, std::size_t name_size, const char* text,
               std::size_t text_size) {
                static_cast<std::vector<HeaderLine>*>(context)->push_back(
                    {std::string(name, name_size), text ? std::string(text, text_size) : std::string()});
                return MHD_YES;
            },
            &lines);
        return lines;
    }

    // One answer per request, and a request is only what its headers plainly say: a
    // request a proxy in front could frame otherwise (two lengths, a length beside
    // chunked, a length that is no number, a header with a NUL or a control character)
    // is refused and its connection closed, so that nothing after it is read as a request.
    std::optional<Answer> refuse_framing(MHD_Connection* connection, const Exchange& exchange,
                                         const std::vector<HeaderLine>& lines) {
        // The server library reads a bare LF as a line end, a folded line into a name, and
        // a value only up to a NUL; none of that can be seen in what it hands over, but each
        // makes the header block a size other than that of its lines written out plainly.
        // So the view takes those plain lines only: "Name: value" and CRLF, as browsers,
        // curl and every HTTP library write them.
        std::size_t plain = exchange.method.size() + 1 + exchange.peer->target_bytes + 1 + exchange.version.size() + 2 + 2;
        for (const auto& line : lines) plain += line.name.size() + 2 + line.value.size() + 2;
        const auto* size = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        if (size && size->header_size != plain) {
            return refusal(Reason::usage, "each header line must be 'Name: value' and end in CRLF (no folded lines, "
                                          "bare LF or NUL)");
        }
        int lengths = 0;
        bool transfer_encoding = false;
        for (const auto& line : lines) {
            const std::string name = lower(line.name);
            const bool control = std::any_of(line.name.begin(), line.name.end(), [](unsigned char c) { return c < 0x21 || c == 0x7f; }) ||
                                 std::any_of(line.value.begin(), line.value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
            if (control) return refusal(Reason::usage, "header " + quoted(line.name, 40) + " holds a control character or NUL");
            if (name == "content-length") {
                ++lengths;
                if (line.value.empty() || line.value.size() > 18 || line.value.find_first_not_of("0123456789") != std::string::npos) {
                    return refusal(Reason::usage, "Content-Length must be a number of bytes, not " + quoted(line.value, 40));
                }
            }
            if (name == "transfer-encoding") {
                if (transfer_encoding || lower(line.value) != "chunked") {
                    return refusal(Reason::usage, "the only transfer coding taken is one 'Transfer-Encoding: chunked'");
                }
                transfer_encoding = true;
            }
        }
        if (lengths > 1) return refusal(Reason::usage, "a request may carry one Content-Length, not " + std::to_string(lengths));
        if (lengths && transfer_encoding) {
            return refusal(Reason::usage, "a request carries Content-Length or 'Transfer-Encoding: chunked', not both");
        }
        if (!has(connection, MHD_HEADER_KIND, "Host")) {
            return refusal(Reason::usage, "the request has no Host header: send one naming this view's address "
                                          "(also with HTTP/1.0)");
        }
        return std::nullopt;
    }

    // The view's own limits on the request line and the headers, below the server
    // library's (whose refusals would not be JSON).
    std::optional<Answer> refuse_size(MHD_Connection* connection, const Exchange& exchange,
                                      const std::vector<HeaderLine>& lines) {
        if (exchange.peer->target_bytes > limits.target_bytes) {
            return refusal(Reason::uri_too_long, "the request's address is " + std::to_string(exchange.peer->target_bytes) +
                                                     " bytes; this view takes at most " +
                                                     std::to_string(limits.target_bytes));
        }
        const int arguments = MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, nullptr, nullptr);
        if (arguments > limits.query_arguments) {
            return refusal(Reason::uri_too_long, "the request has " + std::to_string(arguments) +
                                                     " query arguments; this view takes at most " +
                                                     std::to_string(limits.query_arguments));
        }
        std::size_t header_bytes = 0;
        for (const auto& line : lines) header_bytes += line.name.size() + line.value.size() + 4;
        if (static_cast<int>(lines.size()) > limits.header_lines || header_bytes > limits.header_bytes) {
            return refusal(Reason::headers_too_large,
                           "the request's headers (cookies included) are " + std::to_string(header_bytes) + " bytes in " +
                               std::to_string(lines.size()) + " lines; this view takes at most " +
                               std::to_string(limits.header_bytes) + " bytes in " + std::to_string(limits.header_lines) +
                               " lines");
        }
        return std::nullopt;
    }

    // The token (API and stream only: the page's files are the same for everyone, and a
    // browser cannot put a header on a script tag), Host and Origin. No cookie: a
    // browser sends a host's cookies to every port of it.
    std::optional<Answer> admit(MHD_Connection* connection, Exchange& exchange) {
        const bool page_file = exchange.target && exchange.target->route == Route::page_file;
        if (!options.token.empty()) {
            const std::string authorization = value(connection, MHD_HEADER_KIND, "Authorization");
            const bool bearer = authorization.rfind("Bearer ", 0) == 0;
            const std::string given = bearer ? authorization.substr(7) : value(connection, MHD_GET_ARGUMENT_KIND, "token");
            if (!page_file && !same_secret(given, options.token)) {
                Answer answer = refusal(Reason::unauthorized,
                                        "this view needs its token: open the address kavri view printed "
                                        "(with ?token=...), or send 'Authorization: Bearer ...'");
                answer.headers.emplace_back("WWW-Authenticate", "Bearer");
                return answer;
            }
        } else {
            // Without a token only loopback listens; a page elsewhere that points a name of
            // its own at 127.0.0.1 must not reach the instruments through the browser.
            const std::string host = host_of(value(connection, MHD_HEADER_KIND, "Host"));
            if (!is_loopback(host) && host != options.host) {
                return refusal(Reason::forbidden, "this view answers requests for a loopback address only");
            }
        }
        // A page of another site may make the browser send a request here, token or not
        // (a form's POST needs no permission): changes come from this page only.
        const std::string origin = value(connection, MHD_HEADER_KIND, "Origin");
        if (exchange.method != "GET" && exchange.method != "HEAD" && !origin.empty() &&
            origin != "http://" + value(connection, MHD_HEADER_KIND, "Host")) {
            return refusal(Reason::forbidden, "changes are taken from this view's own page only (Origin " +
                                                  quoted(origin, 100) + ")");
        }
        return std::nullopt;
    }

    // What can be refused from the headers alone: before any body is read.
    std::optional<Answer> refuse_from_headers(MHD_Connection* connection, Exchange& exchange) {
        const auto lines = header_lines(connection);
        if (auto refused = refuse_framing(connection, exchange, lines)) return refused;
        if (auto refused = refuse_size(connection, exchange, lines)) return refused;
        exchange.target = target_of(exchange.path);
        if (auto refused = admit(connection, exchange)) return refused;
        if (!exchange.target) return refusal(Reason::not_found, "no such page or API path (see /api/instruments)");
        const char* allowed = allowed_methods(exchange.target->route);
        const bool get_like = exchange.method == "GET" || exchange.method == "HEAD";
        if (std::string(allowed) == "GET, HEAD" ? !get_like : exchange.method != allowed) {
            Answer answer = refusal(Reason::method_not_allowed,
                                    quoted(exchange.method, 20) + " is not taken here; " + allowed + " is");
            answer.headers.emplace_back("Allow", allowed);
            return answer;
        }
        const std::string limit = std::to_string(limits.body_bytes) + " bytes";
        const bool chunked = has(connection, MHD_HEADER_KIND, "Transfer-Encoding");  // only chunked is let in
        const bool sized = has(connection, MHD_HEADER_KIND, "Content-Length");
        if (takes_body(exchange.method) && !sized && !chunked) {
            return refusal(Reason::length_required, "a " + exchange.method + " needs Content-Length (0 for no body) "
                                                    "or a chunked body, of at most " + limit);
        }
        if (sized && std::strtoull(value(connection, MHD_HEADER_KIND, "Content-Length").c_str(), nullptr, 10) >
                         limits.body_bytes) {
            return too_large();
        }
        // A JSON body only: a form on another site cannot send one without the browser
        // asking this server first, which it never allows.
        if (exchange.target->route == Route::settings &&
            media_type(value(connection, MHD_HEADER_KIND, "Content-Type")) != "application/json") {
            return refusal(Reason::unsupported_media_type, "send the settings as application/json");
        }
        return std::nullopt;
    }

    Answer too_large() const {
        return refusal(Reason::too_large, "the request body is larger than this view takes: at most " +
                                              std::to_string(limits.body_bytes) + " bytes");
    }

    // --- the routes ------------------------------------------------------------------

    Answer answer(MHD_Connection* connection, const Exchange& exchange) {
        const Target& target = *exchange.target;
        try {
            if (target.route == Route::page_file) return page_file(*target.file);
            if (target.route == Route::instruments) return instruments();
            const int position = source.position_of(target.index);
            if (position < 0) {
                if (const auto why = source.why_missing(target.index)) return refusal(why->reason, why->message);
                return refusal(Reason::no_such_instrument, "no instrument " + std::to_string(target.index) + " in this view");
            }
            switch (target.route) {
            case Route::spectrum: return spectrum(connection, position);
            case Route::settings: return change_settings(position, exchange.body);
            case Route::dark: return take_dark(position);
            default: break;
            }
        } catch (const RequestError& error) {
            return refusal(error);
        } catch (const std::exception& error) {
            return refusal(Reason::internal, std::string("internal error: ") + error.what());
        }
        return refusal(Reason::internal, "internal error: no handler");
    }

    Answer page_file(const PageFile& file) {
        const auto content = asset(file.asset);
        if (!content) return refusal(Reason::not_found, "no such page or API path (see /api/instruments)");
        Answer answer;
        answer.content_type = file.content_type;
        answer.body.assign(content->data(), content->size());
        return answer;
    }

    Answer instruments() {
        json list = json::array();
        for (int position = 0; position < source.count(); ++position) {
            const auto info = source.info(position);
            json entry = state_json(source, position);
            // Without a usable calibration the x axis is the pixel number, as in the files.
            const bool calibrated = info->calibrated();
            json warnings = info->notes;
            if (!calibrated) warnings.insert(warnings.begin(), info->calibration_problem);
            entry.update({{"family", info->family},
                          {"model", info->model},
                          {"serial_number", info->serial_number},
                          {"pixel_count", info->pixel_count},
                          {"x_axis", x_axis_name(*info)},
                          {"wavelength_range_nm", calibrated ? json{info->wavelengths_nm.front(), info->wavelengths_nm.back()}
                                                             : json(nullptr)},
                          {"wavelengths_nm", calibrated ? json(info->wavelengths_nm) : json(nullptr)},
                          {"warnings", warnings},
                          {"limits", limits_json(source.family(position))},
                          {"saturation_counts", cli::full_scale_counts()}});
            list.push_back(std::move(entry));
        }
        return json_answer(200, json_text({{"instruments", list}}));
    }

    Answer spectrum(MHD_Connection* connection, int position) {
        std::shared_ptr<const acquisition::SpectrumRecord> record;
        if (has(connection, MHD_GET_ARGUMENT_KIND, "sequence")) {
            const std::string text = value(connection, MHD_GET_ARGUMENT_KIND, "sequence");
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
                return refusal(Reason::invalid_value, "sequence must be a spectrum's sequence number");
            }
            const auto sequence = std::stoull(text);
            record = board.find(position, sequence);
            if (!record) {
                const auto newest = board.latest(position);
                return refusal(Reason::not_found, "spectrum " + text + (newest && sequence < newest->sequence
                                                                            ? " is no longer kept"
                                                                            : " has not been taken yet"));
            }
        } else {
            record = board.latest(position);
            if (!record) {
                Answer answer = refusal(Reason::no_spectrum_yet, "no spectrum from this instrument yet");
                answer.headers.emplace_back("Retry-After", "1");
                answer.close = false;
                return answer;
            }
        }
        if (!has(connection, MHD_GET_ARGUMENT_KIND, "format")) return json_answer(200, spectrum_json(*record, true));
        try {
            const auto file = exporter.write(*record, value(connection, MHD_GET_ARGUMENT_KIND, "format"));
            Answer answer;
            answer.content_type = file.content_type;
            answer.body = file.content;
            answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + file.file_name + "\"");
            return answer;
        } catch (const RequestError&) {
            throw;
        } catch (const std::exception& error) {
            return refusal(Reason::file_failed, error.what());  // the writer's "cannot write ...: reason"
        }
    }

    Answer change_settings(int position, const std::string& body) {
        source.change(position, parse_settings_change(body, source.family(position)));
        const std::string state = json_text(state_json(source, position));
        board.publish_state(position, state);  // every page sees the change
        return json_answer(200, state);
    }

    Answer take_dark(int position) {
        source.take_dark(position);
        return json_answer(202, json_text(state_json(source, position)));
    }

    // --- sending -----------------------------------------------------------------------

    void add_default_headers(MHD_Response* response) {
        MHD_add_response_header(response, "Content-Security-Policy", content_security_policy);
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
        MHD_add_response_header(response, "Cache-Control", "no-store");
    }

    void answered(Exchange& exchange) {
        std::lock_guard lock(peers_mutex);
        exchange.peer->receiving = false;
        exchange.peer->served = true;
    }

    MHD_Result send(MHD_Connection* connection, Exchange& exchange, const Answer& answer) {
        exchange.answered = true;
        answered(exchange);
        MHD_Response* response =
            MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
        if (!response) return MHD_NO;
        add_default_headers(response);
        MHD_add_response_header(response, "Content-Type", answer.content_type.c_str());
        for (const auto& [name, text] : answer.headers) MHD_add_response_header(response, name.c_str(), text.c_str());
        if (answer.close) MHD_add_response_header(response, "Connection", "close");
        const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
        MHD_destroy_response(response);
        if (answer.status >= 400) log_refusal(exchange, answer);
        return queued;
    }

    // A body grown past the limit: the server library takes an answer only before the
    // body or after all of it, so the refusal is written to the socket here (nothing else
    // has been sent on it yet; it fits the empty send buffer) and the connection closed.
    MHD_Result refuse_mid_body(Exchange& exchange, const Answer& answer) {
        exchange.answered = true;
        answered(exchange);
        std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " Payload Too Large\r\n"
                           "Content-Type: " + answer.content_type + "\r\n"
                           "Content-Length: " + std::to_string(answer.body.size()) + "\r\n"
                           "Connection: close\r\n"
                           "Cache-Control: no-store\r\n"
                           "X-Content-Type-Options: nosniff\r\n\r\n" + answer.body;
        if (exchange.peer) ::send(exchange.peer->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        log_refusal(exchange, answer);
        return MHD_NO;  // closes the connection
    }

    // One line per refused request, when asked for. The path comes without its query
    // (where a token may be), quoted and cut short: what a client sent cannot forge
    // lines or fill the log.
    void log_refusal(const Exchange& exchange, const Answer& answer) {
        if (!options.log_refused) return;
        const auto reply = json::parse(answer.body, nullptr, false);
        const std::string message = reply.is_object() ? reply.value("error", "") : "";
        log_line("refused " + quoted(exchange.method, 20) + " " + quoted(exchange.path, 200) + " from " +
                 (exchange.peer ? exchange.peer->address : "?") + ": " + std::to_string(answer.status) + " " +
                 (reply.is_object() ? reply.value("reason", "") : "") + " " + quoted(message, 400));
    }

    void log_line(const std::string& line) {
        if (!options.log_refused || !options.log) return;
        std::lock_guard lock(log_mutex);
        *options.log << "kavri view: " << line << std::endl;
    }

    // --- the event stream ----------------------------------------------------------------

    MHD_Result open_stream(MHD_Connection* connection, Exchange& exchange) {
        auto stream = std::make_unique<Stream>();
        stream->impl = this;
        stream->connection = connection;
        stream->client = exchange.peer->address;
        stream->cursor = board.new_cursor();
        {
            std::lock_guard lock(streams_mutex);
            const int mine = streams_by_client.count(stream->client) ? streams_by_client[stream->client] : 0;
            if (static_cast<int>(streams.size()) >= limits.streams || mine >= limits.streams_per_client) {
                stream.reset();
            } else {
                ++streams_by_client[stream->client];
                streams.push_back(stream.get());
            }
        }
        if (!stream) {
            Answer busy = refusal(Reason::busy,
                                  "kavri view is busy: " + std::to_string(limits.streams) + " streams in all, " +
                                      std::to_string(limits.streams_per_client) +
                                      " per client; try again shortly");
            busy.headers.emplace_back("Retry-After", "2");
            return send(connection, exchange, busy);
        }
        exchange.answered = true;
        answered(exchange);
        {
            std::lock_guard lock(peers_mutex);
            exchange.peer->streaming = true;  // never an idle slot to give away
        }
        // A small send buffer for the stream only: the API's large answers would wait
        // for acknowledgements with it.
        if (exchange.peer) {
            setsockopt(exchange.peer->fd, SOL_SOCKET, SO_SNDBUF, &socket_send_buffer, sizeof socket_send_buffer);
        }
        MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, stream_block, &read_stream,
                                                                   stream.get(), &end_stream);
        if (!response) {
            end_stream(stream.release());
            return MHD_NO;
        }
        stream.release();  // end_stream() deletes it
        add_default_headers(response);
        MHD_add_response_header(response, "Content-Type", "text/event-stream");
        const MHD_Result queued = MHD_queue_response(connection, 200, response);
        MHD_destroy_response(response);
        return queued;
    }

    // Called by the server whenever the client can take more.
    static ssize_t read_stream(void* context, std::uint64_t, char* buffer, std::size_t room) {
        try {
            return next_stream_bytes(*static_cast<Stream*>(context), buffer, room);
        } catch (...) {
            return MHD_CONTENT_READER_END_WITH_ERROR;  // that stream ends, nothing else
        }
    }

    static ssize_t next_stream_bytes(Stream& stream, char* buffer, std::size_t room) {
        Impl& impl = *stream.impl;
        if (impl.closing || impl.board.stopped()) return MHD_CONTENT_READER_END_OF_STREAM;
        if (stream.sent == stream.pending.size()) {
            stream.pending.clear();
            stream.sent = 0;
            // Takes one newest frame now that the client has taken the last one:
            // acquisition never waits for it, and nothing queues for it.
            if (const auto frame = impl.board.next_newer(stream.cursor)) {
                stream.pending = "event: " + frame->event + "\ndata: " + frame->data + "\n\n";
            }
            if (stream.pending.empty()) {
                if (Clock::now() - stream.last_write < stream_keepalive) {
                    // Nothing to send: parked until news or the keep-alive (housekeeping).
                    std::lock_guard lock(impl.streams_mutex);
                    stream.suspended = true;
                    MHD_suspend_connection(stream.connection);
                    return 0;
                }
                stream.pending = ": still here\n\n";
            }
        }
        const std::size_t count = std::min(room, stream.pending.size() - stream.sent);
        std::copy_n(stream.pending.data() + stream.sent, count, buffer);
        stream.sent += count;
        stream.last_write = Clock::now();
        return static_cast<ssize_t>(count);
    }

    static void end_stream(void* context) {
        auto* stream = static_cast<Stream*>(context);
        Impl& impl = *stream->impl;
        {
            std::lock_guard lock(impl.streams_mutex);
            impl.streams.erase(std::remove(impl.streams.begin(), impl.streams.end(), stream), impl.streams.end());
            if (--impl.streams_by_client[stream->client] <= 0) impl.streams_by_client.erase(stream->client);
        }
        delete stream;
    }

    void resume_streams() {
        std::lock_guard lock(streams_mutex);
        for (Stream* stream : streams) {
            if (!stream->suspended) continue;
            stream->suspended = false;
            MHD_resume_connection(stream->connection);
        }
    }

    // --- housekeeping: wakes parked streams, cuts requests that take too long -------------

    void housekeep() {
        auto cursor = board.new_cursor();
        auto woken = Clock::now();
        while (!closing) {
            bool news = false;
            if (board.stopped()) {
                std::unique_lock lock(stop_mutex);
                stop_asked.wait_for(lock, housekeeping_period, [&] { return stopping; });
                news = true;  // the streams end
            } else {
                news = !board.wait_newer(cursor, std::chrono::duration_cast<std::chrono::milliseconds>(housekeeping_period)).empty();
            }
            if (news || Clock::now() - woken >= stream_keepalive) {
                resume_streams();
                woken = Clock::now();
            }
            cut_late_requests();
        }
    }

    // A client that has not sent a whole request within the deadline (headers trickled
    // in, a body that never ends) loses its connection: it holds a socket, never a
    // thread, and not for long. A connection kept alive after an answer may wait for
    // its next request up to the idle timeout, and goes without a line in the log. With
    // three quarters of the connections taken, idle ones (kept alive, or silent since
    // they connected) wait a shorter time.
    void cut_late_requests() {
        const auto now = Clock::now();
        const auto deadline = std::chrono::seconds(limits.request_deadline_s);
        std::vector<std::string> cut;
        {
            std::lock_guard lock(peers_mutex);
            const auto open = std::count_if(peers.begin(), peers.end(), [](const Peer* peer) { return !peer->cut; });
            const bool pressed = open * 4 >= static_cast<long>(limits.connections) * 3;
            const auto idle = std::chrono::seconds(pressed ? std::min(limits.idle_under_pressure_s, limits.idle_timeout_s)
                                                           : limits.idle_timeout_s);
            for (Peer* peer : peers) {
                if (!peer->receiving || peer->cut) continue;
                const bool silent = !peer->started && !peer->served && pressed;
                if (now - peer->since < (peer->served || silent ? idle : deadline)) continue;
                shutdown(peer->fd, SHUT_RDWR);  // the server sees the end and closes it
                peer->cut = true;
                if (!peer->served && !silent) cut.push_back(peer->address);
            }
        }
        for (const auto& address : cut) {
            log_line("closed a connection from " + address + ": no whole request within " +
                     std::to_string(limits.request_deadline_s) + " s");
        }
    }

    // An idle connection: waiting for a request of which nothing has come (after an
    // answer, or for a second since it connected), no stream. Its slot is cheap to take
    // back; a request in progress is never dropped.
    static bool idle(const Peer& peer, Clock::time_point now) {
        if (peer.cut || peer.streaming || peer.started || !peer.receiving) return false;
        if (!peer.served && now - peer.since < std::chrono::seconds(1)) return false;
        int waiting = 0;
        return ioctl(peer.fd, FIONREAD, &waiting) == 0 && waiting == 0;
    }

    // Before a connection is taken: off loopback a client address has its cap; with every
    // connection taken, the longest idle one is closed to make room, and only when none
    // is idle is the new one refused. On loopback every local user has the same address:
    // a cap per address would let one lock the others out, so the states decide.
    bool make_room(const sockaddr* address) {
        const std::string client = numeric_address(address);
        const bool loopback = is_loopback(client);
        const auto now = Clock::now();
        std::lock_guard lock(peers_mutex);
        int open = 0, mine = 0;
        for (const Peer* peer : peers) {
            if (peer->cut) continue;
            ++open;
            if (peer->address == client) ++mine;
        }
        if (!loopback && mine >= limits.connections_per_client) {
            log_line("closed a new connection from " + client + ": it has " + std::to_string(mine) +
                     " already, the most one address may have");
            return false;
        }
        if (open < limits.connections) return true;
        Peer* oldest_idle = nullptr;
        for (Peer* peer : peers) {
            if (idle(*peer, now) && (!oldest_idle || peer->since < oldest_idle->since)) oldest_idle = peer;
        }
        if (!oldest_idle) {
            log_line("closed a new connection from " + client + ": all " + std::to_string(open) +
                     " connections are taken and none is idle");
            return false;
        }
        shutdown(oldest_idle->fd, SHUT_RDWR);
        oldest_idle->cut = true;
        return true;
    }

    static std::string numeric_address(const sockaddr* address) {
        char text[NI_MAXHOST] = "?";
        if (address) {
            getnameinfo(address, address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), text,
                        sizeof text, nullptr, 0, NI_NUMERICHOST);
        }
        return text;
    }

    // --- the server's callbacks ----------------------------------------------------------

    static Peer* peer_of(MHD_Connection* connection) {
        const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Peer*>(info->socket_context) : nullptr;
    }

    static void on_connection(void* context, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
        Impl& impl = *static_cast<Impl*>(context);
        std::lock_guard lock(impl.peers_mutex);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            // Without its Peer a connection is closed at its first request (peer_of).
            auto* peer = new (std::nothrow) Peer;
            if (!peer) return;
            if (const auto* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
                peer->fd = fd->connect_fd;
            }
            if (const auto* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
                try {
                    peer->address = numeric_address(address->client_addr);
                } catch (...) {
                }
            }
            peer->since = Clock::now();
            try {
                impl.peers.push_back(peer);
            } catch (...) {
                delete peer;
                return;
            }
            *socket_context = peer;
        } else if (auto* peer = static_cast<Peer*>(*socket_context)) {
            impl.peers.erase(std::remove(impl.peers.begin(), impl.peers.end(), peer), impl.peers.end());
            delete peer;
            *socket_context = nullptr;
        }
    }

    static MHD_Result on_accept(void* context, const sockaddr* address, socklen_t) {
        try {
            return static_cast<Impl*>(context)->make_room(address) ? MHD_YES : MHD_NO;
        } catch (...) {
            return MHD_NO;
        }
    }

    // The request line has come: from now on the connection holds a request in progress.
    static void* on_request_line(void* context, const char* uri, MHD_Connection* connection) {
        Impl& impl = *static_cast<Impl*>(context);
        if (Peer* peer = peer_of(connection)) {
            std::lock_guard lock(impl.peers_mutex);
            peer->started = true;
            peer->target_bytes = std::strlen(uri);
        }
        return nullptr;
    }

    // %XX as the server library decodes it, except %00: a NUL would end the path (or an
    // argument) early, so "/api/instruments%00/0" would be served as "/api/instruments".
    // Left as it is, it makes no path the view has.
    static std::size_t unescape(void*, MHD_Connection*, char* text) {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        char* out = text;
        for (const char* in = text; *in;) {
            if (in[0] == '%' && in[1] && in[2] && hex(in[1]) >= 0 && hex(in[2]) >= 0 && (in[1] != '0' || in[2] != '0')) {
                *out++ = static_cast<char>(hex(in[1]) * 16 + hex(in[2]));
                in += 3;
            } else {
                *out++ = *in++;
            }
        }
        *out = '\0';
        return static_cast<std::size_t>(out - text);
    }

    // The server library's own messages (the requests it refuses itself among them) go
    // to the log too; not those that only say a client went away (every browser does).
    static void library_message(void* context, const char* format, va_list arguments) {
        Impl& impl = *static_cast<Impl*>(context);
        if (!impl.options.log_refused) return;
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        for (const char* gone : {"closed by remote", "connection closure", "no longer available", "Connection reset"}) {
            if (line.find(gone) != std::string::npos) return;
        }
        try {
            impl.log_line("libmicrohttpd: " + quoted(line, 400));
        } catch (...) {
        }
    }

    static MHD_Result on_request(void* context, MHD_Connection* connection, const char* url, const char* method,
                                 const char* version, const char* upload, std::size_t* upload_size,
                                 void** request_context) {
        Impl& impl = *static_cast<Impl*>(context);
        try {
            return impl.handle(connection, url, method, version, upload, upload_size, request_context);
        } catch (const std::exception& error) {
            return impl.fail(connection, static_cast<Exchange*>(*request_context), error.what());
        } catch (...) {
            return impl.fail(connection, static_cast<Exchange*>(*request_context), "unknown exception");
        }
    }

    // Whatever a request made throw: answered 500 (and logged) if nothing was sent yet,
    // else its connection closed; the server goes on.
    MHD_Result fail(MHD_Connection* connection, Exchange* exchange, const char* what) noexcept {
        try {
            log_line(std::string("internal error: ") + what);
            if (!exchange || exchange->answered) return MHD_NO;
            Answer answer = refusal(Reason::internal, "internal error; please report it");
            return send(connection, *exchange, answer);
        } catch (...) {
            return MHD_NO;
        }
    }

    MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, const char* version,
                      const char* upload, std::size_t* upload_size, void** request_context) {
        auto* exchange = static_cast<Exchange*>(*request_context);
        if (!exchange) {
            // The headers are in: what they alone refuse is answered before any body.
            Peer* peer = peer_of(connection);
            if (!peer) return MHD_NO;  // not from a connection the server announced, or none kept for it
            exchange = new Exchange;
            *request_context = exchange;
            exchange->peer = peer;
            exchange->method = method;
            exchange->version = version ? version : "";
            exchange->path = url;
            if (auto refused = refuse_from_headers(connection, *exchange)) return send(connection, *exchange, *refused);
            return MHD_YES;
        }
        if (exchange->answered) {
            *upload_size = 0;  // refused: what else comes is dropped, never kept
            return MHD_YES;
        }
        if (*upload_size) {
            // Counted as it comes, chunked or not: over the limit, refused at once.
            if (exchange->body.size() + *upload_size > limits.body_bytes) {
                *upload_size = 0;
                return refuse_mid_body(*exchange, too_large());
            }
            exchange->body.append(upload, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        if (exchange->target->route == Route::stream) return open_stream(connection, *exchange);
        return send(connection, *exchange, answer(connection, *exchange));
    }

    static void on_completed(void* context, MHD_Connection*, void** request_context, MHD_RequestTerminationCode) {
        Impl& impl = *static_cast<Impl*>(context);
        auto* exchange = static_cast<Exchange*>(*request_context);
        if (!exchange) return;
        if (exchange->peer) {
            // The next request on this connection is due from now.
            std::lock_guard lock(impl.peers_mutex);
            exchange->peer->receiving = true;
            exchange->peer->started = false;
            exchange->peer->since = Clock::now();
        }
        delete exchange;
        *request_context = nullptr;
    }
};

Server::Server(LiveSource& source, FrameBoard& board, ServerOptions options, ServerLimits limits)
    : impl_(std::make_unique<Impl>(source, board, std::move(options), limits)) {}

Server::~Server() {
    if (impl_->daemon) MHD_stop_daemon(impl_->daemon);
    else if (impl_->listen_fd >= 0) close(impl_->listen_fd);
}

int Server::bind() {
    auto& options = impl_->options;
    const std::string host = options.host.size() > 2 && options.host.front() == '['
                                 ? options.host.substr(1, options.host.size() - 2)
                                 : options.host;
    const std::string failed = "cannot listen on " + options.host + ":" + std::to_string(options.port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(options.port).c_str(), &hints, &found) != 0) {
        throw std::runtime_error(failed + ": no such address");
    }
    int fd = -1;
    std::string why = "no address";
    for (const addrinfo* address = found; address && fd < 0; address = address->ai_next) {
        fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        // SO_REUSEADDR without SO_REUSEPORT: a second view on a port in use fails
        // instead of sharing it.
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, address->ai_addr, address->ai_addrlen) != 0 || listen(fd, 128) != 0) {
            why = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) throw std::runtime_error(failed + ": " + why);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    options.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    impl_->listen_fd = fd;
    char numeric[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) == 0) {
        impl_->bound_host = numeric;
    }
    return options.port;
}

std::string Server::bound_host() const { return impl_->bound_host.empty() ? impl_->options.host : impl_->bound_host; }

bool Server::serve() {
    Impl& impl = *impl_;
    const auto& limits = impl.limits;
    impl.daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0,
        &Impl::on_accept, &impl,  // before each connection is taken: make_room()
        &Impl::on_request, &impl,
        MHD_OPTION_EXTERNAL_LOGGER, &Impl::library_message, &impl,  // first: it takes every message
        MHD_OPTION_LISTEN_SOCKET, impl.listen_fd,
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(limits.worker_threads),
        // The view's own limit is make_room()'s; the library's, split among its threads,
        // only has to stay above it.
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(2 * limits.connections + 16 * limits.worker_threads),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idle_timeout_s),
        // Room for the view's header and address limits, so that it is the view that
        // refuses (in JSON) and not the library; mapped only as it is used.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(connection_memory),
        MHD_OPTION_URI_LOG_CALLBACK, &Impl::on_request_line, &impl,
        MHD_OPTION_UNESCAPE_CALLBACK, &Impl::unescape, &impl,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, &impl,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, &impl,
        MHD_OPTION_END);
    if (!impl.daemon) return false;
    std::thread housekeeping([&] { impl.housekeep(); });
    {
        std::unique_lock lock(impl.stop_mutex);
        impl.stop_asked.wait(lock, [&] { return impl.stopping; });
    }
    impl.closing = true;
    housekeeping.join();
    impl.resume_streams();  // they end: the server stops no parked connection
    MHD_stop_daemon(impl.daemon);  // closes the listening socket too
    impl.daemon = nullptr;
    impl.listen_fd = -1;
    return true;
}

void Server::stop() {
    {
        std::lock_guard lock(impl_->stop_mutex);
        impl_->stopping = true;
    }
    impl_->stop_asked.notify_all();
}

}  // namespace kavri::view
