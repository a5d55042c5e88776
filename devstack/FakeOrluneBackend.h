#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devstack/FailureHook.h"
#include "devstack/FakeServer.h"

namespace devstack {

// A stand-in for the Orlune backend's two endpoints, with scriptable answers:
//  POST /assignServer {"userId":…} → 200 {"server_id":…,"api_key":…}
//  POST /decrementServerUser {"userId":…} → 200 {"message":…}
// A request without a text userId gets 400 {"error":…}. Point ORLUNE_ASSIGN_URL
// and ORLUNE_LEAVE_URL at base_url(). The Authorization header of every
// request is kept (bearer_tokens); the token itself is not checked, but with
// set_require_token a request without "Bearer <token>" gets 401 {"error":…}.
class FakeOrluneBackend : public FakeServer {
public:
    enum class Answer {
        Normal,         // as above
        LacksServerId,  // 200 without server_id
        LacksApiKey,    // 200 without api_key
        Unavailable,    // 503 {"error": unavailable_error}
        NotJson,        // 200 with an HTML page
    };

    FakeOrluneBackend();
    ~FakeOrluneBackend() override;

    // What /assignServer hands out ("server-1", "STABLE_DIFF_KEY_A" by default).
    void set_assignment(std::string server_id, std::string api_key);
    void set_assign_answer(Answer answer);
    void set_leave_answer(Answer answer);  // LacksServerId/LacksApiKey answer as Normal
    void set_unavailable_error(std::string error);
    // Every answer waits this long first; stopping the fake ends the wait.
    void set_delay(std::chrono::milliseconds delay);
    void set_require_token(bool required);
    FailureHook& failures() { return failures_; }

    // The bearer token of each request to `path` ("/assignServer" or
    // "/decrementServerUser"), oldest first; empty text for a request without one.
    std::vector<std::string> bearer_tokens(const std::string& path) const;

    // Users currently assigned, with their server id.
    std::map<std::string, std::string> assigned() const;
    static const char* not_json_body();

private:
    void handle(bool assign, const httplib::Request& req, httplib::Response& res);
    void wait_delay();

    FailureHook failures_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::chrono::milliseconds delay_{0};
    std::string server_id_ = "server-1";
    std::string api_key_ = "STABLE_DIFF_KEY_A";
    std::string unavailable_error_ = "No servers available";
    Answer assign_answer_ = Answer::Normal;
    Answer leave_answer_ = Answer::Normal;
    bool require_token_ = false;
    std::map<std::string, std::vector<std::string>> bearer_tokens_;  // by path
    std::map<std::string, std::string> assigned_;
};

}  // namespace devstack
