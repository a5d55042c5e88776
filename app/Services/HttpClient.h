#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Core/Settings.h"
#include "Core/Result.h"

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long timeout_ms = 0;  // required: a request without a time-out is refused
    long connect_timeout_ms = settings::timeout_ms::kConnect;
    bool follow_redirects = false;
    // Every answer has a cap (0 is refused); a larger body fails with ErrorKind::TooLarge.
    size_t max_body_bytes = settings::max_body_bytes::kDefault;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string effective_url;

    // First header of that name (case-insensitive), or empty.
    std::string header(const std::string& name) const;
};

// Blocking libcurl client. Requests share a small pool of easy handles, each
// used by one request at a time, so that connections stay alive between
// requests, also across short-lived threads; any number of threads may call at
// once. Only http and https are allowed, TLS is always verified, and nothing
// about a request is ever logged. An answer with an error status is still an
// answer: callers decide what a status means.
class HttpClient {
public:
    static Result<HttpResponse> perform(const HttpRequest& request);

    static Result<HttpResponse> get(const std::string& url, long timeout_ms,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    size_t max_body_bytes = settings::max_body_bytes::kDefault);
    // POST/PUT/PATCH with a JSON text body and Content-Type: application/json.
    static Result<HttpResponse> send_json(const std::string& method, const std::string& url,
                                          const std::string& json_body, long timeout_ms,
                                          std::vector<std::pair<std::string, std::string>> headers = {},
                                          size_t max_body_bytes = settings::max_body_bytes::kDefault);

    // Call once from main() before any thread starts; later calls do nothing.
    static void global_init();

    // Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~
    static std::string url_encode(const std::string& text);

    // Connections opened for this thread's last request (0 when one was reused).
    static long last_connect_count();

    // Closes the idle connections of every handle not in use (tests, before stopping a local server).
    static void close_connections();
};
