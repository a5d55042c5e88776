#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devstack {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;                               // raw query string, without '?'
    std::multimap<std::string, std::string> params;  // decoded query parameters
    std::map<std::string, std::string> headers;      // first value of each header, names as sent
    std::string body;
    unsigned long long serial = 0;  // order of arrival

    std::string header(const std::string& name) const;  // case-insensitive, empty when absent
    std::string param(const std::string& name) const;   // empty when absent
};

// A local HTTP server on 127.0.0.1 that records every request it receives.
// Subclasses add their routes in their constructor (through server()); tests
// then call start(), which binds an ephemeral port and returns once the server
// accepts connections.
class FakeServer {
public:
    FakeServer();
    virtual ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    void start(const std::string& host = "127.0.0.1", int port = 0);
    void stop();
    bool running() const;

    int port() const { return port_; }
    std::string base_url() const;  // http://127.0.0.1:<port>

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    // Requests still held (the most recent kMaxRecorded).
    size_t request_count() const;
    void clear_requests();

    // Totals since start, not affected by clear_requests() or the cap.
    unsigned long long total_requests() const;
    // Distinct client connections seen: a remote address and port that sends
    // again within the keep-alive time is the same connection.
    unsigned long long connections() const;
    // Requests received in each second of the wall clock (Unix seconds), since start.
    std::map<long long, unsigned long long> requests_per_second() const;
    // Unix time in ms of the first request since start; 0 before any.
    long long first_request_unix_ms() const;

    // How long an idle client connection stays open (seconds).
    void set_keep_alive_timeout(int seconds);
    // How many connections are served at once (each open connection holds a
    // worker, idle ones too, until it closes). Call before start().
    void set_worker_threads(size_t count);

    static constexpr size_t kMaxRecorded = 2000;

    httplib::Server& server() { return server_; }

private:
    void shut_down_client_connections() const;
    void note_peer_locked(const std::string& peer, std::chrono::steady_clock::time_point now);

    httplib::Server server_;
    std::thread thread_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    mutable std::mutex mutex_;
    std::deque<RecordedRequest> requests_;
    unsigned long long serial_ = 0;
    unsigned long long total_ = 0;
    unsigned long long connections_ = 0;
    std::map<long long, unsigned long long> per_second_;
    long long first_unix_ms_ = 0;
    int keep_alive_seconds_ = 1;
    // Last request time of each remote address and port.
    std::map<std::string, std::chrono::steady_clock::time_point> peers_;
};

// Writes a JSON text answer.
void reply_json(httplib::Response& res, int status, const std::string& json_text);

}  // namespace devstack
