#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devstack {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // raw query string, without '?'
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
    size_t request_count() const;
    void clear_requests();

    httplib::Server& server() { return server_; }

private:
    httplib::Server server_;
    std::thread thread_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    unsigned long long serial_ = 0;
};

// Writes a JSON text answer.
void reply_json(httplib::Response& res, int status, const std::string& json_text);

}  // namespace devstack
