#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "devstack/FailureHook.h"
#include "devstack/FakeServer.h"

namespace devstack {

// A stand-in for OpenAI Chat Completions: POST /chat/completions (also at
// /v1/chat/completions). Like the real service it wants a bearer key (401
// otherwise), refuses a body that is not JSON, lacks `model` or `messages`, has
// a message with an unknown role or no content, or carries an unknown
// parameter (400, OpenAI's error shape). A valid request gets the next scripted
// reply, else the default one, as a chat.completion object.
class FakeOpenAI : public FakeServer {
public:
    struct Reply {
        enum class Kind { Text, NullContent, Error, Raw };
        Kind kind = Kind::Text;
        std::string text;           // Text: the message content; Raw: the whole body
        int status = 200;           // Error, Raw
        std::string error_message;  // Error: empty takes the service's wording for the status
        std::string content_type = "application/json";  // Raw
        std::chrono::milliseconds delay{0};

        static Reply content(std::string text);
        static Reply null_content();  // a refusal: content null
        static Reply error(int status, std::string message = {});
        static Reply raw(int status, std::string body, std::string content_type = "text/html");
        Reply after(std::chrono::milliseconds wait) const;
    };
    using Responder = std::function<Reply(const nlohmann::json& request)>;

    FakeOpenAI();
    ~FakeOpenAI() override;

    void push_reply(Reply reply);
    void set_default_reply(Reply reply);
    // Decides the reply of every valid request that finds the queue empty.
    void set_responder(Responder responder);
    // Accept only this key (empty: any key). A wrong key gets 401 invalid_api_key.
    void require_key(std::string key);
    size_t pending_replies() const;
    void clear_replies();
    FailureHook& failures() { return failures_; }

    // The user message of each request that was answered, in order (the
    // latest kMaxRecorded).
    std::vector<std::string> user_messages() const;
    // The text of the last user message of a valid request.
    static std::string last_user_message(const nlohmann::json& request);

    // OpenAI's error object {"error":{message,type,param,code}}.
    static std::string error_body(int status, const std::string& message = {}, const std::string& type = {},
                                  const std::optional<std::string>& param = std::nullopt,
                                  const std::optional<std::string>& code = std::nullopt);

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    Reply next_reply(const nlohmann::json& request);
    std::string completion(const nlohmann::json& request, const Reply& reply);

    mutable std::mutex mutex_;
    std::deque<Reply> queue_;
    std::optional<Reply> default_reply_;
    Responder responder_;
    std::string required_key_;
    std::vector<std::string> user_messages_;
    long long next_id_ = 1;
    FailureHook failures_;
};

}  // namespace devstack
