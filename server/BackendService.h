#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Store.h"

namespace httplib {
class Server;
}

namespace orlune_server {

struct ServiceOptions {
    int threads = 64;              // one per open connection (keep-alive included)
    size_t max_body_bytes = 4096;  // a larger body is refused with 400
    int keep_alive_seconds = 2;    // an idle connection holds a thread this long
    // Receives the request log, one whole line at a time (default: standard error).
    std::function<void(const std::string&)> log;
    // Members merged into /healthz's body (such as counts of the lease sweeps).
    std::function<nlohmann::json()> health_details;
};

// What a request body carried: the user id, or why it was refused.
struct UserIdRequest {
    std::optional<std::string> user_id;
    std::string error;
};

// {"userId": "..."}: a non-empty text of at most 256 bytes without control
// characters. Other members are ignored.
UserIdRequest parse_user_id_request(const std::string& body, size_t max_body_bytes);

// The HTTP face of the backend:
//   POST /assignServer        {"userId"} -> 200 {"server_id", "api_key"} | 503 when all are full
//   POST /decrementServerUser {"userId"} -> 200 {"ok": true, "released": bool}
//   GET  /healthz                        -> 200 when the store answers, else 503
// Every refusal is JSON {"error": "..."}; every request gets one log line
// (time, method, path, status, latency) and never its body.
class BackendService {
public:
    explicit BackendService(Store& store, ServiceOptions options = {});
    ~BackendService();
    BackendService(const BackendService&) = delete;
    BackendService& operator=(const BackendService&) = delete;

    // Port 0 picks a free port. False when the address cannot be bound.
    bool bind(const std::string& host, int port);
    int port() const { return port_; }

    // Serves until stop(); the requests in flight are finished before it returns.
    bool run();
    // run() on a thread of its own; returns once the service accepts connections.
    void start();
    void stop();

private:
    void install_routes();
    void log_line(const std::string& line);

    Store& store_;
    ServiceOptions options_;
    std::unique_ptr<httplib::Server> server_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex state_mutex_;
    bool serving_ = false;
    bool stop_requested_ = false;
};

}  // namespace orlune_server
