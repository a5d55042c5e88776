#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devstack/FailureHook.h"
#include "devstack/FakeServer.h"

namespace devstack {

// A stand-in for the hosted text-to-image service: POST
// /api/v1/enterprise/text2img. Like the real one it answers HTTP 200 with
// {"status":"error","message":...} and no output when `key` is missing, null or
// not accepted, or when a field is out of range; a body that is not JSON gets
// 400. A valid request gets the next scripted answer, else a success whose
// `output` holds one made-up image address.
class FakeImageService : public FakeServer {
public:
    struct Answer {
        enum class Kind { Images, EmptyOutput, NullOutput, MissingOutput, Status, Raw };
        Kind kind = Kind::Images;
        std::vector<std::string> output;         // Images: the addresses (empty: one made-up address)
        int status = 200;                        // Status, Raw
        std::string body;                        // MissingOutput: the message; Status, Raw: the body
        std::string content_type = "text/html";  // Raw
        std::chrono::milliseconds delay{0};

        static Answer images(std::vector<std::string> urls = {});
        static Answer empty_output();  // still processing: "output": []
        static Answer null_output();
        static Answer missing_output(std::string message = "Server is busy, please try again.");
        static Answer http_status(int status, std::string body = {});
        static Answer raw(int status, std::string body, std::string content_type = "text/html");
        Answer after(std::chrono::milliseconds wait) const;
    };

    static constexpr const char* kPath = "/api/v1/enterprise/text2img";

    // Makes the images of a success answer that has no scripted addresses:
    // gets the valid request (without its key) and the generation's id, gives
    // the addresses. Runs on the server thread that answers.
    using Renderer = std::function<std::vector<std::string>(const nlohmann::json& request, long long id)>;

    FakeImageService();
    ~FakeImageService() override;

    void push_answer(Answer answer);
    void set_default_answer(Answer answer);
    // Accept only this key (empty: any non-empty key).
    void require_key(std::string key);
    // Where made-up addresses point (default: this server's own base address).
    void set_image_base_url(std::string base);
    void set_renderer(Renderer renderer);
    size_t pending_answers() const;
    // Text-to-image requests received, by millisecond of the Unix epoch (the
    // server's own count also holds the downloads of the images it serves).
    std::map<long long, unsigned long long> generations_per_ms() const;
    FailureHook& failures() { return failures_; }

private:
    void handle(const httplib::Request& req, httplib::Response& res);

    mutable std::mutex mutex_;
    std::deque<Answer> queue_;
    std::optional<Answer> default_answer_;
    std::string required_key_;
    std::string image_base_url_;
    Renderer renderer_;
    long long next_id_ = 1000;
    std::map<long long, unsigned long long> generations_per_ms_;
    FailureHook failures_;
};

}  // namespace devstack
