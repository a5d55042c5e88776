#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Store.h"
#include "TokenVerifier.h"

namespace orlune_server {

// The relays to the paid services; without keys the relay routes answer 503.
struct RelayOptions {
    std::map<std::string, std::string> keys;  // Chat_Gpt_Key, STABLE_DIFF_KEY_<name>: never logged
    std::string chat_url = "https://api.openai.com/v1";
    std::string images_url = "https://modelslab.com";
    std::string chat_model = "gpt-4.1-nano";
    long chat_timeout_seconds = 90;
    long images_timeout_seconds = 120;
    size_t max_body_bytes = 1 << 20;
    size_t max_chat_answer_bytes = 4 << 20;
    size_t max_image_answer_bytes = 1 << 20;
    long max_connections_per_upstream = 64;  // calls beyond them wait in a queue
};

class ServiceAccountToken;

// Username sign-in: the name index and the records read with the backend's
// own service account, the password checked by the Identity Toolkit. Without
// an account the route answers 503.
struct SignInOptions {
    std::shared_ptr<ServiceAccountToken> account;
    std::string database_url;  // the Realtime Database's address, without a trailing '/'
    std::string identity_toolkit_url = "https://identitytoolkit.googleapis.com";
    std::string api_key;  // the Firebase web API key (public)
    long timeout_seconds = 15;
    // Attempts per client address and per name (token buckets, as the account rate).
    double per_address_per_minute = 20;
    double per_address_burst = 10;
    double per_name_per_minute = 5;
    double per_name_burst = 5;
    // How long a throttled Identity Toolkit asks the caller to wait.
    long throttled_retry_after_seconds = 60;
};

struct ServiceOptions {
    // Threads that make the store calls (a call waits for its commit, so it
    // never runs on the thread that serves the connections).
    int threads = 64;
    size_t max_body_bytes = 4096;      // a larger body is refused with 400
    size_t max_header_bytes = 8192;    // a larger header block is refused with 431
    int keep_alive_seconds = 30;       // an idle connection is closed after this long
    int request_timeout_seconds = 10;  // the whole request, headers and body, must arrive within this

    // Limits; `limits = false` turns them all off (benchmarks, tests of the front itself).
    bool limits = true;
    size_t max_connections = 10000;
    size_t max_connections_per_address = 256;
    double account_requests_per_minute = 30;  // a token bucket per account...
    double account_burst = 10;                // ...holding this many requests
    double failed_auth_per_minute = 60;       // refused tokens per client address, same form
    double failed_auth_burst = 20;

    RelayOptions relay;
    SignInOptions sign_in;
    // What one account may spend through the relays; kept when `limits` is false.
    SpendCaps caps;
    // The clock that decides the UTC hour and day of spend (default: the system clock).
    WallClock wall_clock;

    // The client address comes from X-Forwarded-For only on connections from this address.
    std::string trust_proxy;

    // Proves the caller from the bearer token; empty means callers are not
    // verified and the body's userId is taken as it is.
    std::function<TokenCheck(const std::string& token)> verify_token;

    // Members merged into /healthz's JSON body.
    std::function<nlohmann::json()> health_details;

    // The limits' clock (default: the steady clock).
    std::function<std::chrono::steady_clock::time_point()> clock;

    // Receives the request log, one whole line at a time (default: standard error).
    std::function<void(const std::string&)> log;
};

// What a request body carried: the user id, or why it was refused.
struct UserIdRequest {
    std::optional<std::string> user_id;
    std::string error;
};

// {"userId": "..."}: a non-empty text of at most 256 bytes without control
// characters. Other members are ignored.
UserIdRequest parse_user_id_request(const std::string& body, size_t max_body_bytes);

// One request as the routes see it, whatever carried it.
struct ApiRequest {
    std::string method;
    std::string target;         // path and query as sent
    std::string authorization;  // the Authorization header, empty when absent
    std::string body;
    std::string client;  // the client's address (after --trust-proxy)
};

struct RelayCall;
struct RelayResult;

// A request the upstream answers: what to send, and what to make of its answer
// (called on a worker thread, as it may give back a unit of spend).
struct PendingRelay {
    std::shared_ptr<RelayCall> call;
    std::function<struct ApiResponse(const RelayResult&)> finish;
};

struct ApiResponse {
    int status = 200;
    std::string body;  // JSON
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<PendingRelay> relay;  // set: the answer comes from the upstream
};

// The HTTP face of the backend:
//   POST /assignServer        {"userId"} -> 200 {"server_id", "api_key"} | 503 when all are full
//   POST /decrementServerUser {"userId"} -> 200 {"ok": true, "released": bool}
//   GET  /healthz                        -> 200 when the store can keep data, else 503
//   POST /v1/chat/completions            -> the chat service's answer, relayed with the server's key
//   POST /api/v1/enterprise/text2img     -> the image service's answer, with the key of the caller's place
//   GET  /usage                          -> 200 {"hour": {"images", "chats"}, "day": {...}, "caps": {...}}
//   POST /signInWithUsername {"username", "password"} -> the Identity Toolkit's password sign-in answer;
//                                        an unknown name and a wrong password get one 400 alike
// Both POSTs need `Authorization: Bearer <Firebase ID token>` whose subject is
// the body's userId (401 without a good token, 403 for another user's id, 429
// past the account's rate). Every refusal is JSON {"error": "..."}; every
// request gets one log line (time, method, path, status, latency) and never its body.
class BackendService {
public:
    explicit BackendService(Store& store, ServiceOptions options = {});
    ~BackendService();
    BackendService(const BackendService&) = delete;
    BackendService& operator=(const BackendService&) = delete;

    // Port 0 picks a free port. False when the address cannot be bound.
    bool bind(const std::string& host, int port);
    int port() const { return port_; }
    // True when the bound address is a loopback one.
    bool bound_to_loopback() const { return loopback_; }

    // Serves until stop(); the requests in flight are finished before it returns.
    bool run();
    // run() on a thread of its own; returns once the service accepts connections.
    void start();
    void stop();

    // The whole answer to one request, without any socket: verifies the
    // caller (when a verifier is set), applies the rate limits and routes.
    // Blocks on the store; called on the worker threads.
    ApiResponse handle(const ApiRequest& request);

    // Routing alone, for a caller already proven to be `uid` (nothing when
    // callers are not verified).
    ApiResponse respond(const ApiRequest& request, const std::optional<std::string>& uid);

    struct Impl;

private:
    void log_line(const std::string& line);
    SpendPeriod spend_now() const;
    ApiResponse usage(const std::optional<std::string>& uid);
    ApiResponse relay_chat(const ApiRequest& request, const std::string& uid);
    ApiResponse relay_image(const ApiRequest& request, const std::string& uid);
    // Username sign-in, a chain of upstream calls (UsernameSignIn.cpp).
    ApiResponse sign_in_with_username(const ApiRequest& request);
    // The 429 when this address or this name has tried too often, else nothing (and one attempt counted).
    std::optional<ApiResponse> sign_in_limited(const std::string& client, const std::string& name);
    ApiResponse with_access_token(std::function<ApiResponse(const std::string& token)> next);
    ApiResponse resolve_name(const std::string& token, const std::string& name, const std::string& password);
    ApiResponse read_email(const std::string& token, const std::string& uid, const std::string& password);
    ApiResponse password_sign_in(const std::string& email, const std::string& password);
    // Counts one unit, or the 429 of the cap it would pass.
    std::optional<ApiResponse> take_spend(const std::string& uid, Spend kind, SpendPeriod at);
    // What the upstream's answer becomes; gives the unit back when the upstream failed.
    ApiResponse relayed(const RelayResult& result, const std::string& uid, Spend kind, SpendPeriod at);

    Store& store_;
    ServiceOptions options_;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    bool loopback_ = false;
    std::thread thread_;
};

}  // namespace orlune_server
