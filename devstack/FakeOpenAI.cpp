/*
 * Answers chat completion requests with scripted or made-up replies in the JSON shape of the
 * OpenAI API. handle() checks the key, the body, the parameter names and each message in turn, and
 * the first failure is answered at once. A request that passes goes to the failure hook, then
 * next_reply() chooses a Reply, and completion() or error_body() turns it into JSON unless it is
 * raw. One mutex guards the settings, the reply queue, the recorded messages and the id counter.
 * It is released before a responder runs or a reply's delay is slept through.
 */
#include "devstack/FakeOpenAI.h"

#include <ctime>
#include <set>
#include <thread>
#include <utility>

namespace devstack {
namespace {

using json = nlohmann::json;

// A role outside this set is refused in handle(), whose error text lists the same six names, so
// change both together.
const std::set<std::string> kRoles = {"system", "developer", "user", "assistant", "tool", "function"};

// Parameters the real endpoint knows; anything else is refused there.
const std::set<std::string> kKnownParameters = {"messages",
                                                "model",
                                                "audio",
                                                "frequency_penalty",
                                                "function_call",
                                                "functions",
                                                "logit_bias",
                                                "logprobs",
                                                "max_completion_tokens",
                                                "max_tokens",
                                                "metadata",
                                                "modalities",
                                                "n",
                                                "parallel_tool_calls",
                                                "prediction",
                                                "presence_penalty",
                                                "prompt_cache_key",
                                                "reasoning_effort",
                                                "response_format",
                                                "safety_identifier",
                                                "seed",
                                                "service_tier",
                                                "stop",
                                                "store",
                                                "stream",
                                                "stream_options",
                                                "temperature",
                                                "tool_choice",
                                                "tools",
                                                "top_logprobs",
                                                "top_p",
                                                "user",
                                                "verbosity",
                                                "web_search_options"};

// Keeps the length of the key. A 12-character key shows its first 3 and last 4 characters with 5
// stars between, while 8 characters or fewer become all stars, as 7 visible ones would give nearly
// everything away.
std::string masked(const std::string& key) {
    if (key.size() <= 8) return std::string(key.size(), '*');
    return key.substr(0, 3) + std::string(key.size() - 7, '*') + key.substr(key.size() - 4);
}

// Returns an empty string for a missing header, another scheme or a prefix with nothing after it,
// and handle() treats all of these as no key given. The match is case-sensitive, and extra spaces
// before the key are dropped.
std::string bearer_key(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0) return {};
    std::string key = auth.substr(prefix.size());
    while (!key.empty() && key.front() == ' ') key.erase(key.begin());
    return key;
}

// What a language model might say, shaped like what each request asks for.
FakeOpenAI::Reply made_up_reply(const json& request) {
    // The tests below run in order and the first match wins, so a message holding both "Generate
    // three" and "themes" gets the three scenes. Matching is case-sensitive, and a request without
    // a text user message falls through to the last reply.
    const std::string ask = FakeOpenAI::last_user_message(request);
    if (ask.find("Generate three") != std::string::npos)
        return FakeOpenAI::Reply::content(
            "A lone figure runs through rain-slicked neon streets as the chorus swells, reflections "
            "splintering under each step.\n\n"
            "Hands release a paper lantern that climbs into a violet sky, its glow flickering with the "
            "beat.\n\n"
            "Waves crash against a lighthouse whose beam sweeps across a crowd dancing on the shore.");
    if (ask.find("### User Feedback ###") != std::string::npos)
        return FakeOpenAI::Reply::content("Show the scene through swirling golden light, as the user asked.");
    if (ask.find("current moment") != std::string::npos)
        return FakeOpenAI::Reply::content("Soft vocals rise over a steady pulse of synths.");
    if (ask.find("themes") != std::string::npos)
        return FakeOpenAI::Reply::content("Longing and night-time freedom, told in neon and rain.");
    return FakeOpenAI::Reply::content("Warm, driving and wistful, with a bright pulse under hazy vocals.");
}

}  // namespace

// Each match overwrites the one before, so the last user message with string content wins. Content
// given as an array of parts is passed over, and the result is empty when nothing matches. The
// request must already hold a "messages" array of objects, because the const lookup does not
// create a missing key; handle() checks this first.
std::string FakeOpenAI::last_user_message(const json& request) {
    std::string r;
    for (const auto& m : request["messages"])
        if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
            r = m["content"].get<std::string>();
    return r;
}

// The factories set the kind and the fields handle() reads for that kind; the rest keep their
// defaults.
FakeOpenAI::Reply FakeOpenAI::Reply::content(std::string text) {
    Reply r;
    r.kind = Kind::Text;
    r.text = std::move(text);
    return r;
}

// completion() turns this kind into a null content with a refusal text beside it, still sent with
// status 200.
FakeOpenAI::Reply FakeOpenAI::Reply::null_content() {
    Reply r;
    r.kind = Kind::NullContent;
    return r;
}

// An empty message is allowed: error_body() then fills in the usual text for the status.
FakeOpenAI::Reply FakeOpenAI::Reply::error(int status, std::string message) {
    Reply r;
    r.kind = Kind::Error;
    r.status = status;
    r.error_message = std::move(message);
    return r;
}

// The body shares the text field with ordinary replies, but handle() sends it unchanged, so it can
// be broken JSON or no JSON at all.
FakeOpenAI::Reply FakeOpenAI::Reply::raw(int status, std::string body, std::string content_type) {
    Reply r;
    r.kind = Kind::Raw;
    r.status = status;
    r.text = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// Works on a copy, so the reply it is called on keeps its own delay and one reply can be reused
// with several waits. A wait of zero or less means no sleep.
FakeOpenAI::Reply FakeOpenAI::Reply::after(std::chrono::milliseconds wait) const {
    Reply r = *this;
    r.delay = wait;
    return r;
}

// Uses the given message and type, and fills in whichever is empty from the status. For example,
// status 503 with a message but no type keeps the message and gets "server_error".
std::string FakeOpenAI::error_body(int status, const std::string& message, const std::string& type,
                                   const std::optional<std::string>& param,
                                   const std::optional<std::string>& code) {
    std::string m = message;
    std::string t = type;
    std::optional<std::string> c = code;
    if (m.empty() || t.empty()) {
        std::string dm, dt;
        switch (status) {
            case 400:
                dm = "Invalid request.";
                dt = "invalid_request_error";
                break;
            case 401:
                dm = "Incorrect API key provided.";
                dt = "invalid_request_error";
                break;
            case 403:
                dm = "You are not allowed to sample from this model";
                dt = "invalid_request_error";
                break;
            case 404:
                dm = "The model `gpt-4.1-nano` does not exist or you do not have access to it.";
                dt = "invalid_request_error";
                break;
            case 429:
                dm = "Rate limit reached for gpt-4.1-nano. Please try again in 20ms.";
                dt = "requests";
                // A code passed by the caller is kept. This default applies only when the message
                // or type was empty, so a 429 with both given has a null code unless one is
                // passed.
                if (!c) c = "rate_limit_exceeded";
                break;
            case 503:
                dm = "The engine is currently overloaded, please try again later.";
                dt = "server_error";
                break;
            // Covers 500 and any status without a case of its own.
            default:
                dm = "The server had an error while processing your request. Sorry about that!";
                dt = "server_error";
                break;
        }
        if (m.empty()) m = dm;
        if (t.empty()) t = dt;
    }
    // param and code start as null and are overwritten when given, so a client finds all four keys
    // in each error.
    json e = {{"message", m}, {"type", t}, {"param", nullptr}, {"code", nullptr}};
    if (param) e["param"] = *param;
    if (c) e["code"] = *c;
    return json{{"error", e}}.dump();
}

FakeOpenAI::FakeOpenAI() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // Both paths share one handler, so a client works whether or not its base URL ends in /v1.
    server().Post("/chat/completions", handler);
    server().Post("/v1/chat/completions", handler);
}

// Stops serving before the queue, mutex and other members are destroyed, since the handler uses
// them through this.
FakeOpenAI::~FakeOpenAI() { stop(); }

// Queued replies are used once each, in the order they were pushed, and come before the default
// reply and the responder.
void FakeOpenAI::push_reply(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(reply));
}

// Unlike a queued reply this one is not used up. While it is set, the responder is not asked.
void FakeOpenAI::set_default_reply(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_reply_ = std::move(reply);
}

// Runs only when the queue is empty and no default reply is set. It is called without the mutex
// held, so it may call this object's other methods, but requests on different server threads can
// run it at the same time.
void FakeOpenAI::set_responder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

// An empty key turns the comparison off, though a request must still carry some bearer key.
void FakeOpenAI::require_key(std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    required_key_ = std::move(key);
}

size_t FakeOpenAI::pending_replies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void FakeOpenAI::clear_replies() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
}

// Returns a copy with one entry for each request that reached next_reply(), oldest first. An entry
// is empty when the request had no text user message, and the oldest are dropped beyond
// kMaxRecorded.
std::vector<std::string> FakeOpenAI::user_messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return user_messages_;
}

FakeOpenAI::Reply FakeOpenAI::next_reply(const json& request) {
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before a reply is chosen, so a responder that reads user_messages() already
        // finds the current request there.
        user_messages_.push_back(last_user_message(request));
        // One entry is added per call, so erasing one is enough to stay within the limit.
        if (user_messages_.size() > kMaxRecorded) user_messages_.erase(user_messages_.begin());
        if (!queue_.empty()) {
            Reply r = std::move(queue_.front());
            queue_.pop_front();
            return r;
        }
        if (default_reply_) return *default_reply_;
        // The copy lets the call below happen after the lock is released, even if set_responder()
        // swaps the original meanwhile.
        responder = responder_;
    }
    return responder ? responder(request) : made_up_reply(request);
}

// Locks the mutex itself to take an id, so the caller must not hold it. It relies on handle()
// having checked that model is a string and messages is an array of objects.
std::string FakeOpenAI::completion(const json& request, const Reply& reply) {
    long long id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = next_id_++;
    }
    const bool null_content = reply.kind == Reply::Kind::NullContent;
    json message = {{"role", "assistant"},
                    {"content", null_content ? json(nullptr) : json(reply.text)},
                    {"refusal", null_content ? json("I'm sorry, I can't help with that.") : json(nullptr)},
                    {"annotations", json::array()}};
    size_t prompt_chars = 0;
    for (const auto& m : request["messages"])
        if (m.contains("content") && m["content"].is_string())
            prompt_chars += m["content"].get<std::string>().size();
    // A rough estimate of four bytes a token, with one added so that it is never zero: 11 bytes
    // give 11 / 4 + 1 = 3. Content given as an array of parts is not counted.
    const long long prompt_tokens = static_cast<long long>(prompt_chars / 4 + 1);
    const long long completion_tokens = static_cast<long long>(reply.text.size() / 4 + 1);
    json body = {
        {"id", "chatcmpl-fake" + std::to_string(id)},
        {"object", "chat.completion"},
        {"created", static_cast<long long>(std::time(nullptr))},
        {"model", request["model"].get<std::string>() + "-2025-04-14"},
        {"choices",
         json::array(
             {json{{"index", 0}, {"message", message}, {"logprobs", nullptr}, {"finish_reason", "stop"}}})},
        {"usage",
         {{"prompt_tokens", prompt_tokens},
          {"completion_tokens", completion_tokens},
          {"total_tokens", prompt_tokens + completion_tokens}}},
        {"service_tier", "default"},
        {"system_fingerprint", "fp_fake0001"}};
    return body.dump();
}

// The order of the checks decides which error a request with several faults gets: the key first,
// then the body, the parameter names, the model and the messages. Each refusal returns before
// next_reply(), so it neither uses up a queued reply nor records a message.
void FakeOpenAI::handle(const httplib::Request& req, httplib::Response& res) {
    const std::string key = bearer_key(req);
    std::string required;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        required = required_key_;
    }
    if (key.empty()) {
        reply_json(res, 401,
                   error_body(401,
                              "You didn't provide an API key. You need to provide your API key in an "
                              "Authorization header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY), "
                              "or as the password field (with blank username) if you're accessing the API "
                              "from your browser and are prompted for a username. You can obtain an API key "
                              "from https://platform.openai.com/account/api-keys.",
                              "invalid_request_error"));
        return;
    }
    // The key is masked because the message goes back to the client, where it may end up in a log.
    if (!required.empty() && key != required) {
        reply_json(
            res, 401,
            error_body(401,
                       "Incorrect API key provided: " + masked(key) +
                           ". You can find your API key at https://platform.openai.com/account/api-keys.",
                       "invalid_request_error", std::nullopt, std::string("invalid_api_key")));
        return;
    }

    // Parsing without exceptions gives a discarded value for bad syntax. A body such as [1] parses
    // but is no object, and both get the same answer.
    const json request = json::parse(req.body, nullptr, false);
    // Only writes the response, so each use has to be followed by a return.
    auto invalid = [&](const std::string& message, const std::optional<std::string>& param,
                       const std::optional<std::string>& code) {
        reply_json(res, 400, error_body(400, message, "invalid_request_error", param, code));
    };
    if (request.is_discarded() || !request.is_object()) {
        invalid(
            "We could not parse the JSON body of your request. (HINT: This likely means you aren't "
            "using your HTTP library correctly. The OpenAI API expects a JSON payload, but what was "
            "sent was not valid JSON. If you have trouble figuring out how to fix this, please contact "
            "us through our help center at help.openai.com.)",
            std::nullopt, std::nullopt);
        return;
    }
    // The json object keeps its keys sorted, so with "zeta" and "alpha" both unknown the error
    // names "alpha", whatever order the client sent.
    for (const auto& [name, value] : request.items()) {
        (void)value;
        if (!kKnownParameters.count(name)) {
            invalid("Unrecognized request argument supplied: " + name, std::nullopt, std::nullopt);
            return;
        }
    }
    if (!request.contains("model") || !request["model"].is_string() ||
        request["model"].get<std::string>().empty()) {
        invalid("you must provide a model parameter", std::nullopt, std::nullopt);
        return;
    }
    if (!request.contains("messages")) {
        invalid("Missing required parameter: 'messages'.", std::string("messages"),
                std::string("missing_required_parameter"));
        return;
    }
    if (!request["messages"].is_array()) {
        invalid("Invalid type for 'messages': expected an array, but got " +
                    std::string(request["messages"].type_name()) + " instead.",
                std::string("messages"), std::string("invalid_type"));
        return;
    }
    if (request["messages"].empty()) {
        invalid(
            "Invalid 'messages': empty array. Expected an array with minimum length 1, but got an "
            "empty array instead.",
            std::string("messages"), std::string("empty_array"));
        return;
    }
    // Stops at the first bad message and names it by its zero-based index, so a wrong role in the
    // second one gives the param "messages[1].role".
    for (size_t i = 0; i < request["messages"].size(); ++i) {
        const json& m = request["messages"][i];
        const std::string where = "messages[" + std::to_string(i) + "]";
        if (!m.is_object() || !m.contains("role")) {
            invalid("Missing required parameter: '" + where + ".role'.", where + ".role",
                    std::string("missing_required_parameter"));
            return;
        }
        // A role that is not a string becomes empty, which is not in kRoles, so it is refused as
        // an invalid value and get() cannot throw.
        const std::string role = m["role"].is_string() ? m["role"].get<std::string>() : std::string();
        if (!kRoles.count(role)) {
            invalid("Invalid value: '" + role +
                        "'. Supported values are: 'system', 'assistant', 'user', 'function', 'tool', and "
                        "'developer'.",
                    where + ".role", std::string("invalid_value"));
            return;
        }
        // An assistant message may lack content, as when it only carries tool calls. For other
        // roles null or missing content is refused, while an empty string passes.
        if (role != "assistant" &&
            (!m.contains("content") || !(m["content"].is_string() || m["content"].is_array()))) {
            invalid("Missing required parameter: '" + where + ".content'.", where + ".content",
                    std::string("missing_required_parameter"));
            return;
        }
    }

    // Comes after validation, so a malformed request still gets its own 400. When the hook
    // answers, the queue and the recorded messages stay as they were.
    if (failures_.intercept(res, [](int status) { return error_body(status); })) return;

    const Reply reply = next_reply(request);
    // Sleeps on the thread serving this request with no lock held, so the setters and other
    // requests are not blocked by the mutex.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    switch (reply.kind) {
        case Reply::Kind::Text:
        case Reply::Kind::NullContent:
            reply_json(res, 200, completion(request, reply));
            break;
        case Reply::Kind::Error:
            reply_json(res, reply.status, error_body(reply.status, reply.error_message));
            break;
        case Reply::Kind::Raw:
            // Set directly because reply_json() takes no content type, and a raw reply brings its
            // own.
            res.status = reply.status;
            res.set_content(reply.text, reply.content_type.c_str());
            break;
    }
}

}  // namespace devstack
