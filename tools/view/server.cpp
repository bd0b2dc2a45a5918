#include "server.h"

#include "assets.h"
#include "export.h"
#include "frames.h"
#include "common/spectrum.h"
#include "live_source.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>

#include <arpa/inet.h>

namespace kavri::view {
namespace {

using nlohmann::json;

constexpr int worker_threads = 32;            // every open stream holds one
constexpr int max_streams = 16;               // beyond: 503, threads stay for the API
constexpr auto stream_keepalive = std::chrono::seconds(1);
constexpr std::size_t max_request_body = 64 * 1024;
// What may wait in the kernel for a slow client: a couple of 4096-pixel frames, so that
// it gets fresh frames after a stall rather than seconds of old ones.
constexpr int socket_send_buffer = 64 * 1024;

// Only the page's own files: no inline script, nothing from elsewhere.
constexpr const char* content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct PageFile {
    const char* path;
    const char* asset;
    const char* content_type;
};
constexpr PageFile page_files[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/dygraph.min.js", "dygraph.min.js", "text/javascript; charset=utf-8"},
    {"/dygraph.min.css", "dygraph.min.css", "text/css; charset=utf-8"},
};

void send_json(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text, "application/json");
}

void send_error(httplib::Response& response, int status, const std::string& message) {
    send_json(response, status, json{{"error", message}}.dump());
}

// Same time for every wrong token of the right length: no hint from the timing.
bool same_secret(const std::string& given, const std::string& expected) {
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

std::string host_of(const std::string& host_header) {
    if (!host_header.empty() && host_header.front() == '[') return host_header.substr(0, host_header.find(']') + 1);
    return host_header.substr(0, host_header.find(':'));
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

json state_json(const LiveSource& source, int position) {
    const auto status = source.status(position);
    return {{"index", source.info(position)->index},
            {"state", state_name(status.state)},
            {"message", status.message},
            {"has_dark", status.has_dark},
            {"spectra", status.spectra},
            {"settings", settings_json(source.settings(position))}};
}

}  // namespace

std::string instrument_state_json(const LiveSource& source, int position) {
    return state_json(source, position).dump();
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

struct Server::Impl {
    LiveSource& source;
    FrameBoard& board;
    ServerOptions options;
    httplib::Server http;
    SpectrumExporter exporter;
    std::atomic<int> open_streams{0};

    Impl(LiveSource& s, FrameBoard& b, ServerOptions o) : source(s), board(b), options(std::move(o)) {}

    // The instrument a path names, or an error answered.
    int position_in(const httplib::Request& request, httplib::Response& response) {
        const int index = std::stoi(request.matches[1].str());
        const int position = source.position_of(index);
        if (position < 0) send_error(response, 404, "no instrument " + std::to_string(index) + " in this view");
        return position;
    }

    // Token, Host and Origin checks before any route.
    httplib::Server::HandlerResponse admit(const httplib::Request& request, httplib::Response& response) {
        if (!options.token.empty()) {
            std::string given = request.get_param_value("token");
            const std::string authorization = request.get_header_value("Authorization");
            if (authorization.rfind("Bearer ", 0) == 0) given = authorization.substr(7);
            if (!same_secret(given, options.token)) {
                response.set_header("WWW-Authenticate", "Bearer");
                send_error(response, 401, "this view needs its token: add ?token=... to the address, or send "
                                          "'Authorization: Bearer ...'");
                return httplib::Server::HandlerResponse::Handled;
            }
        } else {
            // Without a token only loopback listens; a page elsewhere that points a name of
            // its own at 127.0.0.1 must not reach the instruments through the browser.
            const std::string host = host_of(request.get_header_value("Host"));
            if (!is_loopback(host) && host != options.host) {
                send_error(response, 403, "this view answers requests for a loopback address only");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // A page of another site may make the browser send a request here, token or not
        // (a form's POST needs no permission): changes come from this page only.
        const std::string origin = request.get_header_value("Origin");
        if (request.method != "GET" && request.method != "HEAD" && !origin.empty() &&
            origin != "http://" + request.get_header_value("Host")) {
            send_error(response, 403, "changes are taken from this view's own page only (Origin " + origin + ")");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void routes() {
        for (const auto& file : page_files) {
            const auto content = asset(file.asset);
            http.Get(file.path, [content, type = file.content_type](const httplib::Request&, httplib::Response& response) {
                response.set_content(content->data(), content->size(), type);
            });
        }

        http.Get("/api/instruments", [this](const httplib::Request&, httplib::Response& response) {
            json list = json::array();
            for (int position = 0; position < source.count(); ++position) {
                const auto info = source.info(position);
                json entry = state_json(source, position);
                entry.update({{"family", info->family},
                              {"model", info->model},
                              {"serial_number", info->serial_number},
                              {"pixel_count", info->pixel_count},
                              {"wavelength_range_nm", {info->wavelengths_nm.front(), info->wavelengths_nm.back()}},
                              {"wavelengths_nm", info->wavelengths_nm},
                              {"limits", limits_json(source.family(position))},
                              {"saturation_counts", cli::full_scale_counts}});
                list.push_back(std::move(entry));
            }
            send_json(response, 200, json{{"instruments", list}}.dump());
        });

        http.Get(R"(/api/instruments/(\d{1,9})/spectrum)", [this](const httplib::Request& request, httplib::Response& response) {
            const int position = position_in(request, response);
            if (position < 0) return;
            std::shared_ptr<const acquisition::SpectrumRecord> record;
            if (request.has_param("sequence")) {
                const std::string text = request.get_param_value("sequence");
                if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
                    return send_error(response, 400, "sequence must be a spectrum's sequence number");
                }
                record = board.find(position, std::stoull(text));
                if (!record) return send_error(response, 404, "spectrum " + text + " is no longer kept");
            } else {
                record = board.latest(position);
                if (!record) {
                    response.set_header("Retry-After", "1");
                    return send_error(response, 503, "no spectrum from this instrument yet");
                }
            }
            if (!request.has_param("format")) return send_json(response, 200, spectrum_json(*record, true));
            try {
                const auto file = exporter.write(*record, request.get_param_value("format"));
                response.set_header("Content-Disposition", "attachment; filename=\"" + file.file_name + "\"");
                response.set_content(file.content, file.content_type);
            } catch (const RequestError& error) {
                send_error(response, error.http_status(), error.what());
            } catch (const std::exception& error) {
                send_error(response, 500, error.what());  // the writer's "cannot write ...: reason"
            }
        });

        http.Put(R"(/api/instruments/(\d{1,9})/settings)", [this](const httplib::Request& request, httplib::Response& response) {
            const int position = position_in(request, response);
            if (position < 0) return;
            // A JSON body only: a form on another site cannot send one without the
            // browser asking this server first, which it never allows.
            if (request.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
                return send_error(response, 415, "send the settings as application/json");
            }
            try {
                source.change(position, parse_settings_change(request.body, source.family(position)));
            } catch (const RequestError& error) {
                return send_error(response, error.http_status(), error.what());
            }
            const json state = state_json(source, position);
            board.publish_state(position, state.dump());  // every page sees the change
            send_json(response, 200, state.dump());
        });

        http.Post(R"(/api/instruments/(\d{1,9})/dark)", [this](const httplib::Request& request, httplib::Response& response) {
            const int position = position_in(request, response);
            if (position < 0) return;
            source.take_dark(position);
            send_json(response, 202, state_json(source, position).dump());
        });

        http.Get("/api/stream", [this](const httplib::Request&, httplib::Response& response) {
            if (++open_streams > max_streams) {
                --open_streams;
                return send_error(response, 503, "too many open streams");
            }
            auto cursor = std::make_shared<FrameBoard::Cursor>(board.new_cursor());
            response.set_chunked_content_provider(
                "text/event-stream",
                [this, cursor](std::size_t, httplib::DataSink& sink) {
                    // Takes the newest frames when the client has taken the last ones:
                    // a slow client skips frames, acquisition never waits for it.
                    const auto frames = board.wait_newer(*cursor, stream_keepalive);
                    if (board.stopped()) {
                        sink.done();
                        return true;
                    }
                    std::string text = frames.empty() ? ": still here\n\n" : "";
                    for (const auto& frame : frames) {
                        text += "event: " + frame->event + "\ndata: " + frame->data + "\n\n";
                    }
                    return sink.write(text.data(), text.size());
                },
                [this](bool) { --open_streams; });
        });

        http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty()) return;
            send_error(response, response.status,
                       response.status == 404 ? "no such page or API path (see /api/instruments)" : "request refused");
        });
        http.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            send_error(response, 500, "internal error");
        });
    }
};

Server::Server(LiveSource& source, FrameBoard& board, ServerOptions options)
    : impl_(std::make_unique<Impl>(source, board, std::move(options))) {
    auto& http = impl_->http;
    http.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    http.set_payload_max_length(max_request_body);
    // Accepted sockets inherit these from the listening one. SO_REUSEADDR without
    // SO_REUSEPORT: a second view on a port in use fails instead of sharing it.
    http.set_socket_options([](socket_t socket) {
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &socket_send_buffer, sizeof socket_send_buffer);
    });
    http.set_default_headers({{"Content-Security-Policy", content_security_policy},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cache-Control", "no-store"}});
    http.set_pre_routing_handler([impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
        return impl->admit(request, response);
    });
    impl_->routes();
}

Server::~Server() = default;

int Server::bind() {
    auto& options = impl_->options;
    const std::string host = options.host.size() > 2 && options.host.front() == '['
                                 ? options.host.substr(1, options.host.size() - 2)
                                 : options.host;
    int port = options.port;
    if (port == 0) {
        port = impl_->http.bind_to_any_port(host);
        if (port < 0) port = 0;
    } else if (!impl_->http.bind_to_port(host, port)) {
        port = 0;
    }
    if (port <= 0) throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port));
    options.port = port;
    return port;
}

bool Server::serve() { return impl_->http.listen_after_bind(); }

void Server::stop() { impl_->http.stop(); }

}  // namespace kavri::view
