/*
 * Serves both endpoints through one handler, which a flag tells whether the request assigns or
 * leaves. A request passes fixed stages: its token is recorded and perhaps required, the delay
 * runs, a forced failure may cut in, the body is checked, and last the scripted answer goes out.
 * Setters may run while server threads are answering, so both sides go through mutex_.
 */
#include "devstack/FakeOrluneBackend.h"

#include <nlohmann/json.hpp>

namespace devstack {
namespace {

using nlohmann::json;

std::string error_json(const std::string& message) { return json{{"error", message}}.dump(); }

}  // namespace

const char* FakeOrluneBackend::not_json_body() {
    return "<html><body><h1>502 Bad Gateway</h1></body></html>";
}

FakeOrluneBackend::FakeOrluneBackend() {
    server().Post("/assignServer",
                  [this](const httplib::Request& req, httplib::Response& res) { handle(true, req, res); });
    server().Post("/decrementServerUser",
                  [this](const httplib::Request& req, httplib::Response& res) { handle(false, req, res); });
}

// Stopping cannot be left to the base destructor: the handlers use members of this class, which
// would be gone by then. Waking delayed handlers first keeps stop() from sitting out their
// remaining delay.
FakeOrluneBackend::~FakeOrluneBackend() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    stop();
}

void FakeOrluneBackend::set_assignment(std::string server_id, std::string api_key) {
    std::lock_guard<std::mutex> lock(mutex_);
    server_id_ = std::move(server_id);
    api_key_ = std::move(api_key);
}

void FakeOrluneBackend::set_assign_answer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    assign_answer_ = answer;
}

void FakeOrluneBackend::set_leave_answer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    leave_answer_ = answer;
}

void FakeOrluneBackend::set_unavailable_error(std::string error) {
    std::lock_guard<std::mutex> lock(mutex_);
    unavailable_error_ = std::move(error);
}

void FakeOrluneBackend::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
}

void FakeOrluneBackend::set_require_token(bool required) {
    std::lock_guard<std::mutex> lock(mutex_);
    require_token_ = required;
}

std::vector<std::string> FakeOrluneBackend::bearer_tokens(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = bearer_tokens_.find(path);
    return it == bearer_tokens_.end() ? std::vector<std::string>() : it->second;
}

std::map<std::string, std::string> FakeOrluneBackend::assigned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return assigned_;
}

// The wait releases mutex_, so setters and other requests go on meanwhile. The deadline is fixed
// when the wait begins; a later set_delay() leaves it alone.
void FakeOrluneBackend::wait_delay() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (delay_.count() <= 0) return;
    wake_.wait_for(lock, delay_, [this] { return stopping_; });
}

void FakeOrluneBackend::handle(bool assign, const httplib::Request& req, httplib::Response& res) {
    const std::string authorization = req.get_header_value("Authorization");
    // Case-sensitive and only at the start: "Bearer abc" gives "abc", "bearer abc" gives an empty
    // token.
    const std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : std::string();
    {
        // Noted before anything can refuse the request, so refused ones show in bearer_tokens()
        // too. The block must end before wait_delay(), which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        bearer_tokens_[req.path].push_back(token);
        if (require_token_ && token.empty())
            return reply_json(res, 401, error_json("Missing or malformed Authorization header"));
    }
    wait_delay();
    if (failures_.intercept(
            res, [](int status) { return error_json("Forced failure " + std::to_string(status)); }))
        return;
    // With exceptions off, a malformed body becomes a discarded value, which is not an object and
    // so gets the 400 below.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("userId") || !body.at("userId").is_string() ||
        body.at("userId").get<std::string>().empty())
        return reply_json(res, 400, error_json("userId is required"));
    const std::string user = body.at("userId").get<std::string>();

    std::lock_guard<std::mutex> lock(mutex_);
    // Read after the delay, so an answer set while the request was waiting still applies to it.
    const Answer answer = assign ? assign_answer_ : leave_answer_;
    if (answer == Answer::Unavailable) return reply_json(res, 503, error_json(unavailable_error_));
    if (answer == Answer::NotJson) {
        res.status = 200;
        res.set_content(not_json_body(), "text/html");
        return;
    }
    if (!assign) {
        const bool known = assigned_.erase(user) > 0;
        return reply_json(
            res, 200, json{{"message", known ? "User count decremented" : "User was not assigned"}}.dump());
    }
    // Recorded even when the answer leaves out a field; assigning again overwrites the user's
    // earlier server.
    assigned_[user] = server_id_;
    json out = json::object();
    if (answer != Answer::LacksServerId) out["server_id"] = server_id_;
    if (answer != Answer::LacksApiKey) out["api_key"] = api_key_;
    reply_json(res, 200, out.dump());
}

}  // namespace devstack
