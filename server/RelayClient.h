#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orlune_server {

struct RelayCall {
    std::string method = "POST";       // "GET" sends no body; others send `body`
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent as it is
    long timeout_seconds = 90;         // the whole exchange, queueing included
    size_t max_answer_bytes = 4 << 20;
};

struct RelayResult {
    int status = 0;  // the upstream's HTTP status; 0 when there is no whole answer
    bool timed_out = false;
    bool too_large = false;
    std::string content_type;
    std::string body;
    std::string error;  // why there is no answer (libcurl's words: no key, token or body)
};

// An asynchronous HTTP(S) client on one Asio event loop: libcurl's multi
// interface, its sockets watched by the loop, so a waiting call holds no
// thread. Certificates are verified as libcurl does by default, HTTP/2 is
// used where the upstream offers it (calls share its connections), and at most
// `max_host_connections` connections go to one upstream; calls beyond them
// wait in libcurl's queue. Every method runs on the loop's thread.
class RelayClient {
public:
    RelayClient(boost::asio::io_context& ioc, long max_host_connections);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // `done` is called once, on the loop, never from inside start().
    void start(RelayCall call, std::function<void(RelayResult)> done);
    // Ends every call in flight with "stopping" (the service shuts down).
    void cancel_all();
    size_t in_flight() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlune_server
