/*
 * Plays a text-to-image HTTP service: each POST is checked for JSON, key and fields and then gets
 * a scripted answer. That answer comes from the queue if it holds one, else from the default
 * answer if set, else from a default-built Answer. handle shares the queue, settings and counters
 * with the setters through one mutex, which it holds only while it copies or updates them. Refused
 * requests and injected failures use up neither a queued answer nor an id.
 */
#include "devstack/FakeImageService.h"

#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

namespace devstack {
namespace {

using json = nlohmann::json;

std::string service_error(const std::string& message) {
    return json{{"status", "error"}, {"message", message}}.dump();
}

// Takes integers and floats without a fraction, both bounds included. The cast cuts off the
// fraction, so 512.0 equals its cast and passes, while 512.5 is compared with 512 and fails. Text
// such as "512" is refused.
bool whole_number_in(const json& v, long long lo, long long hi) {
    if (v.is_number_integer()) return v.get<long long>() >= lo && v.get<long long>() <= hi;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        return d == static_cast<double>(static_cast<long long>(d)) && d >= lo && d <= hi;
    }
    return false;
}

// The field checks of the real service that a client can get wrong; the first
// failing one is reported.
std::string invalid_field(const json& r) {
    // An empty result means that the request is valid. Each field is tested with contains first,
    // because operator[] on a const json must not be given a missing key.
    if (!r.contains("model_id") || !r["model_id"].is_string() || r["model_id"].get<std::string>().empty())
        return "The model id field is required.";
    if (!r.contains("prompt") || !r["prompt"].is_string() || r["prompt"].get<std::string>().empty())
        return "The prompt field is required.";
    // Optional fields are checked only when present. A null is accepted here, but not for the
    // number fields below.
    if (r.contains("negative_prompt") && !r["negative_prompt"].is_null() && !r["negative_prompt"].is_string())
        return "The negative prompt must be a string.";
    for (const char* side : {"width", "height"})
        if (r.contains(side) && !whole_number_in(r[side], 64, 1024)) return "Max Height: Width: 1024x1024.";
    if (r.contains("samples") && !whole_number_in(r["samples"], 1, 4))
        return "The samples must be between 1 and 4.";
    if (r.contains("num_inference_steps") && !whole_number_in(r["num_inference_steps"], 1, 50))
        return "The num inference steps must be between 1 and 50.";
    // Unlike the fields above, this one may have a fraction, such as 7.5.
    if (r.contains("guidance_scale") &&
        (!r["guidance_scale"].is_number() || r["guidance_scale"].get<double>() < 1 ||
         r["guidance_scale"].get<double>() > 20))
        return "The guidance scale must be between 1 and 20.";
    return {};
}

}  // namespace

// The list may be empty: handle then asks the renderer for URLs and, failing that, makes one up
// from the id.
FakeImageService::Answer FakeImageService::Answer::images(std::vector<std::string> urls) {
    Answer a;
    a.kind = Kind::Images;
    a.output = std::move(urls);
    return a;
}

FakeImageService::Answer FakeImageService::Answer::empty_output() {
    Answer a;
    a.kind = Kind::EmptyOutput;
    return a;
}

FakeImageService::Answer FakeImageService::Answer::null_output() {
    Answer a;
    a.kind = Kind::NullOutput;
    return a;
}

// The message travels in body, and handle wraps it into an error object that has no "output"
// member.
FakeImageService::Answer FakeImageService::Answer::missing_output(std::string message) {
    Answer a;
    a.kind = Kind::MissingOutput;
    a.body = std::move(message);
    return a;
}

// With an empty body, handle writes an error text that names the status.
FakeImageService::Answer FakeImageService::Answer::http_status(int status, std::string body) {
    Answer a;
    a.kind = Kind::Status;
    a.status = status;
    a.body = std::move(body);
    return a;
}

FakeImageService::Answer FakeImageService::Answer::raw(int status, std::string body,
                                                       std::string content_type) {
    Answer a;
    a.kind = Kind::Raw;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
}

// Works on a copy, so it can be chained onto a factory call and leaves the original's delay alone.
FakeImageService::Answer FakeImageService::Answer::after(std::chrono::milliseconds wait) const {
    Answer a = *this;
    a.delay = wait;
    return a;
}

FakeImageService::FakeImageService() {
    server().Post(kPath, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

// Stops the server while the queue and the mutex that handle uses still exist.
FakeImageService::~FakeImageService() { stop(); }

void FakeImageService::push_answer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(answer));
}

void FakeImageService::set_default_answer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_answer_ = std::move(answer);
}

// With an empty key, any non-empty key in a request is accepted.
void FakeImageService::require_key(std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    required_key_ = std::move(key);
}

void FakeImageService::set_image_base_url(std::string base) {
    std::lock_guard<std::mutex> lock(mutex_);
    image_base_url_ = std::move(base);
}

void FakeImageService::set_renderer(Renderer renderer) {
    std::lock_guard<std::mutex> lock(mutex_);
    renderer_ = std::move(renderer);
}

size_t FakeImageService::pending_answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::map<long long, unsigned long long> FakeImageService::generations_per_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generations_per_ms_;
}

void FakeImageService::handle(const httplib::Request& req, httplib::Response& res) {
    {
        // Counted before any check, so refused and failed requests are included. The map key is
        // the wall-clock time in milliseconds since the epoch.
        std::lock_guard<std::mutex> lock(mutex_);
        ++generations_per_ms_[std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()];
    }
    const json request = json::parse(req.body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        reply_json(res, 400, service_error("Invalid JSON body."));
        return;
    }
    std::string required;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        required = required_key_;
    }
    const bool has_key =
        request.contains("key") && request["key"].is_string() && !request["key"].get<std::string>().empty();
    // Key and field errors are sent with HTTP 200 and "status":"error", so a client has to read
    // the body to notice them; a body that is not a JSON object gets 400.
    if (!has_key || (!required.empty() && request["key"].get<std::string>() != required)) {
        reply_json(res, 200, service_error("Invalid API key. Please check your API key on the dashboard."));
        return;
    }
    if (const std::string why = invalid_field(request); !why.empty()) {
        reply_json(res, 200, service_error(why));
        return;
    }

    // Placed after the checks and before the queue, so the next good request still gets the answer
    // that was pushed for it.
    if (failures_.intercept(res, [](int) { return service_error("Internal server error."); })) return;

    Answer answer;
    long long id;
    std::string base;
    Renderer renderer;
    {
        // Answer, id, base and renderer are taken in one locked step, so parallel requests cannot
        // share a queued answer or an id. The delay and the renderer then run without the mutex
        // and do not block other requests.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_.empty()) {
            answer = std::move(queue_.front());
            queue_.pop_front();
        } else if (default_answer_) {
            answer = *default_answer_;
        }
        id = next_id_++;
        base = image_base_url_.empty() ? base_url() : image_base_url_;
        renderer = renderer_;
    }
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);

    json meta = request;
    meta.erase("key");  // the real service never sends the key back
    // Derived from the id, so each answer has its own seed: id 7 gives 1000007.
    meta["seed"] = 1000000 + id;
    switch (answer.kind) {
        case Answer::Kind::Images: {
            // Scripted URLs come first, then the renderer's, then a made-up one: id 7 gives
            // /generations/7-0.png below base. The renderer sees meta, from which the key is
            // already gone.
            std::vector<std::string> urls = answer.output;
            if (urls.empty() && renderer) urls = renderer(meta, id);
            if (urls.empty()) urls.push_back(base + "/generations/" + std::to_string(id) + "-0.png");
            reply_json(res, 200,
                       json{{"status", "success"},
                            {"generationTime", 1.42},
                            {"id", id},
                            {"output", urls},
                            {"proxy_links", urls},
                            {"nsfw_content_detected", false},
                            {"meta", meta}}
                           .dump());
            break;
        }
        case Answer::Kind::EmptyOutput:
            reply_json(res, 200,
                       json{{"status", "processing"},
                            {"tip", "Your image is processing in background."},
                            {"eta", 12.5},
                            {"messege", "Try to fetch request after given estimated time"},
                            {"fetch_result", base + "/api/v1/enterprise/fetch/" + std::to_string(id)},
                            {"id", id},
                            {"output", json::array()},
                            {"meta", meta}}
                           .dump());
            break;
        case Answer::Kind::NullOutput:
            // Here "output" is present but null, while MissingOutput leaves the member out, so a
            // client's handling of the two can be told apart.
            reply_json(res, 200,
                       json{{"status", "failed"}, {"id", id}, {"output", nullptr}, {"meta", meta}}.dump());
            break;
        case Answer::Kind::MissingOutput:
            reply_json(res, 200, service_error(answer.body));
            break;
        case Answer::Kind::Status:
            reply_json(res, answer.status,
                       answer.body.empty() ? service_error("Request failed with status " +
                                                           std::to_string(answer.status) + ".")
                                           : answer.body);
            break;
        case Answer::Kind::Raw:
            // Set directly, so that the answer's own content type is used and the body need not be
            // JSON.
            res.status = answer.status;
            res.set_content(answer.body, answer.content_type.c_str());
            break;
    }
}

}  // namespace devstack
