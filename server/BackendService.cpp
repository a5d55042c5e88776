#include "BackendService.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

namespace orlune_server {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr size_t kMaxUserIdBytes = 256;
constexpr int kMaxJsonDepth = 16;
constexpr size_t kMaxLoggedPath = 200;

// Set when routing begins on this worker thread, read by the logger that the
// same thread calls once the answer is written.
thread_local std::optional<Clock::time_point> t_request_start;

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
    reply(res, status, json{{"error", message}});
}

// The path is the client's text: keep the log line one printable line.
std::string loggable(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= kMaxLoggedPath) {
            out += "...";
            break;
        }
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A store's message on one line.
std::string one_line(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

std::string utc_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

void write_stderr_line(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

UserIdRequest parse_user_id_request(const std::string& body, size_t max_body_bytes) {
    if (body.size() > max_body_bytes) return {std::nullopt, "request body is too large"};
    json doc;
    try {
        // Refuse deep nesting while parsing, before it costs anything.
        doc = json::parse(body, [](int depth, json::parse_event_t, json&) {
            if (depth > kMaxJsonDepth) throw std::invalid_argument("nested too deeply");
            return true;
        });
    } catch (const std::exception&) {
        return {std::nullopt, "request body is not valid JSON"};
    }
    if (!doc.is_object()) return {std::nullopt, "request body must be a JSON object"};
    auto it = doc.find("userId");
    if (it == doc.end()) return {std::nullopt, "userId is missing"};
    if (!it->is_string()) return {std::nullopt, "userId must be a text"};
    std::string id = it->get<std::string>();
    if (id.empty()) return {std::nullopt, "userId must not be empty"};
    if (id.size() > kMaxUserIdBytes) return {std::nullopt, "userId is longer than 256 bytes"};
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f) return {std::nullopt, "userId must not contain control characters"};
    return {std::move(id), ""};
}

BackendService::BackendService(Store& store, ServiceOptions options)
    : store_(store), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
    install_routes();
}

BackendService::~BackendService() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void BackendService::log_line(const std::string& line) {
    if (options_.log)
        options_.log(line);
    else
        write_stderr_line(line);
}

void BackendService::install_routes() {
    auto& s = *server_;
    const int threads = options_.threads > 0 ? options_.threads : 1;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    s.set_tcp_nodelay(true);
    s.set_keep_alive_max_count(1000);
    s.set_keep_alive_timeout(options_.keep_alive_seconds);
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    s.set_payload_max_length(options_.max_body_bytes);
    s.set_socket_options([this](int fd) {
        httplib::default_socket_options(fd);
        listen_fd_ = fd;
    });

    s.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        t_request_start = Clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        std::string latency = "-";
        if (t_request_start) {
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - *t_request_start).count();
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.2fms", ms);
            latency = buf;
            t_request_start.reset();
        }
        log_line(utc_now() + " " + loggable(req.method) + " " + loggable(req.path) + " " +
                 std::to_string(res.status) + " " + latency);
    });
    // Answers that no handler wrote (no such path, unreadable request) still
    // carry a JSON error.
    s.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            switch (res.status) {
                case 404:
                    reply_error(res, 404, "not found");
                    break;
                case 413:
                    reply_error(res, 400, "request body is too large");
                    break;
                case 405:
                    reply_error(res, 405, "method not allowed");
                    break;
                default:
                    reply_error(res, res.status, res.status < 500 ? "bad request" : "internal error");
                    break;
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    s.set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            log_line(utc_now() + " internal error: " + one_line(e.what()));
        } catch (...) {
        }
        reply_error(res, 500, "internal error");
    });

    auto with_user = [this](httplib::Response& res, const std::string& body, auto&& then) {
        auto parsed = parse_user_id_request(body, options_.max_body_bytes);
        if (!parsed.user_id) return reply_error(res, 400, parsed.error);
        try {
            then(*parsed.user_id);
        } catch (const StoreError& e) {
            log_line(utc_now() + " store error: " + one_line(e.what()));
            reply_error(res, 503, "the assignment store is unavailable");
        }
    };

    s.Post("/assignServer", [this, with_user](const httplib::Request& req, httplib::Response& res) {
        with_user(res, req.body, [&](const std::string& user_id) {
            if (auto a = store_.assign(user_id))
                reply(res, 200, json{{"server_id", a->server_id}, {"api_key", a->api_key}});
            else
                reply_error(res, 503, "no image server has room for another user");
        });
    });
    s.Post("/decrementServerUser", [this, with_user](const httplib::Request& req, httplib::Response& res) {
        with_user(res, req.body, [&](const std::string& user_id) {
            const bool released = store_.release(user_id);
            reply(res, 200, json{{"ok", true}, {"released", released}});
        });
    });
    s.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
        const bool ok = store_.healthy();
        json body = ok ? json{{"ok", true}} : json{{"error", "the assignment store cannot keep data"}};
        if (options_.health_details) {
            const json details = options_.health_details();
            if (details.is_object()) body.update(details);
        }
        reply(res, ok ? 200 : 503, body);
    });

    // Known paths asked with another method.
    auto not_allowed = [](const char* allow) {
        return [allow](const httplib::Request&, httplib::Response& res) {
            res.set_header("Allow", allow);
            reply_error(res, 405, "method not allowed");
        };
    };
    for (const char* path : {"/assignServer", "/decrementServerUser"}) {
        s.Get(path, not_allowed("POST"));
        s.Put(path, not_allowed("POST"));
        s.Patch(path, not_allowed("POST"));
        s.Delete(path, not_allowed("POST"));
        s.Options(path, not_allowed("POST"));
    }
    s.Post("/healthz", not_allowed("GET"));
    s.Put("/healthz", not_allowed("GET"));
    s.Patch("/healthz", not_allowed("GET"));
    s.Delete("/healthz", not_allowed("GET"));
    s.Options("/healthz", not_allowed("GET"));
}

bool BackendService::bind(const std::string& host, int port) {
    port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
    if (port_ <= 0) return false;
    // The library listens with a tiny backlog; a burst of new clients would
    // otherwise wait for SYN retries. listen() again only widens the queue.
    if (listen_fd_ >= 0) ::listen(listen_fd_, SOMAXCONN);
    return true;
}

bool BackendService::run() {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (stop_requested_) return true;
        serving_ = true;
    }
    const bool ok = server_->listen_after_bind();
    std::lock_guard<std::mutex> lock(state_mutex_);
    serving_ = false;
    return ok;
}

void BackendService::start() {
    thread_ = std::thread([this] { run(); });
    while (!server_->is_running()) {
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (stop_requested_) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void BackendService::stop() {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        stop_requested_ = true;
        if (!serving_) return;
    }
    // The library ignores stop() until it listens.
    while (!server_->is_running()) {
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (!serving_) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_->stop();
}

}  // namespace orlune_server
