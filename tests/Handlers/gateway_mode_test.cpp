// The prompt writer, the image client and the generation loop in gateway mode,
// against a local gateway on 127.0.0.1: what each request carries, and what
// the loop does with a limit (429), a stale ID token (401) and a refused one.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Handlers/GenerationHandler.h"
#include "Handlers/GptHandler.h"
#include "Handlers/PromptHandler.h"
#include "Handlers/PromptType.h"
#include "Services/Gateway.h"
#include "Services/HttpClient.h"
#include "Services/SignedInSession.h"
#include "TestSupport.h"
#include "devstack/FakeServer.h"
#include "tests/Handlers/engine_fakes.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kChatPath = "/v1/chat/completions";
constexpr const char* kImagePath = "/api/v1/enterprise/text2img";
constexpr const char* kChatSecret = "sk-value-the-app-must-never-send";
constexpr const char* kImageSecret = "image-key-value-the-app-must-never-send";
const SongRecord kSongA = engine_fakes::song("id-a", "Song A", "Artist A");
const SongRecord kSongB = engine_fakes::song("id-b", "Song B", "Artist B");

struct Scripted {
    int status = 200;
    std::string body;
    std::string retry_after;  // empty: no header
};

// The gateway's two relay routes. Each answers from its script first, then as
// the upstream would: three prompts for a chat request, one image otherwise.
class FakeGateway : public devstack::FakeServer {
public:
    FakeGateway() {
        for (const char* path : {kChatPath, kImagePath})
            server().Post(path, [this, path](const httplib::Request&, httplib::Response& res) { answer(path, res); });
    }
    ~FakeGateway() override { stop(); }
    void script(const std::string& path, std::vector<Scripted> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& a : answers) scripts_[path].push_back(std::move(a));
    }

private:
    void answer(const std::string& path, httplib::Response& res) {
        Scripted a;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& queue = scripts_[path];
            if (!queue.empty()) {
                a = queue.front();
                queue.pop_front();
            } else if (path == kChatPath) {
                a.body = json{{"choices", {{{"message", {{"content", "Scene one\n\nScene two\n\nScene three"}}}}}}}.dump();
            } else {
                a.body = json{{"status", "success"}, {"output", {base_url() + "/image-" + std::to_string(++images_) + ".png"}}}
                             .dump();
            }
        }
        if (!a.retry_after.empty()) res.set_header("Retry-After", a.retry_after);
        devstack::reply_json(res, a.status, a.body);
    }

    std::mutex mutex_;
    std::map<std::string, std::deque<Scripted>> scripts_;
    int images_ = 0;
};

Scripted limit(const std::string& which, const std::string& retry_after) {
    return {429, json{{"error", "limit reached"}, {"limit", which}}.dump(), retry_after};
}
const Scripted kUnauthorized{401, R"({"error":"invalid token"})", ""};

class GatewayModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        HttpClient::global_init();
        gateway_server.start();
        // The paid keys are in the environment: none of them may leave the app.
        env.set("Chat_Gpt_Key", kChatSecret);
        env.set("STABLE_DIFF_KEY_A", kImageSecret);
        session->begin(SignedInSession::Tokens{"uid-1", "first-token", "refresh-1", std::chrono::system_clock::now(),
                                               std::chrono::system_clock::now() + 1h});
        gateway = std::make_shared<Gateway>(
            Gateway::Options{gateway_server.base_url(), session, [this] { return now; }});
        PromptType().select_prompt_type(1);
        tracker->play(kSongA, 10, 200);
    }
    void TearDown() override {
        if (loop) EXPECT_TRUE(loop->wait_for_follow_up(5s));
        HttpClient::close_connections();
    }

    std::vector<devstack::RecordedRequest> sent(const char* path) const { return gateway_server.requests_to(path); }

    std::shared_ptr<PromptHandler> make_loop() {
        loop = std::make_shared<PromptHandler>(nullptr, tracker, "uid-1",
                                               std::make_shared<GenerationHandler>("STABLE_DIFF_KEY_A", gateway),
                                               feedback, std::make_shared<GptHandler>(gateway), pacing.sleeper());
        loop->gateway = gateway;
        loop->GenHandler->set_sleeper([](std::chrono::milliseconds) {});
        return loop;
    }
    void step() {
        loop->tick();
        ASSERT_TRUE(loop->wait_for_follow_up(5s));
    }

    testing_support::EnvGuard env;
    testing_support::OutputCapture cap;
    FakeGateway gateway_server;
    int renewals = 0;
    std::shared_ptr<SignedInSession> session = std::make_shared<SignedInSession>(SignedInSession::Options{
        {}, [this](const std::string& refresh_token) -> Result<json> {
            ++renewals;
            EXPECT_EQ(refresh_token, "refresh-1");
            return json{{"idToken", "renewed-token"}, {"refreshToken", "refresh-1"}, {"userId", "uid-1"},
                        {"expiresIn", "3600"}};
        }});
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::shared_ptr<Gateway> gateway;
    std::shared_ptr<engine_fakes::FakeTracker> tracker = std::make_shared<engine_fakes::FakeTracker>();
    std::shared_ptr<FeedbackList> feedback = std::make_shared<FeedbackList>();
    engine_fakes::CountingSleeper pacing;
    std::shared_ptr<PromptHandler> loop;
};

// Every request: the session's bearer, no key of the app's, the body the
// direct request would carry, and for images the key's name in `key`.
TEST_F(GatewayModeTest, RequestsCarryTheIdTokenAndTheKeyNameButNoKey) {
    GptHandler writer(gateway);
    EXPECT_EQ(writer.findMood("Song A", "Artist A"), "Scene one\n\nScene two\n\nScene three");
    GenerationHandler renderer("STABLE_DIFF_KEY_A", gateway);
    const auto url = renderer.create_cartoon("a storm over the sea");
    ASSERT_TRUE(url);

    const auto chats = sent(kChatPath);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].header("Authorization"), "Bearer first-token");
    EXPECT_EQ(chats[0].body, GptHandler::request_body(GptHandler::mood_message("Song A", "Artist A")));

    const auto images = sent(kImagePath);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].header("Authorization"), "Bearer first-token");
    const json body = json::parse(images[0].body);
    const json want = {{"key", "STABLE_DIFF_KEY_A"},
                       {"model_id", "dreamshaper-v8"},
                       {"prompt", "a storm over the sea"},
                       {"negative_prompt", renderer.negative_prompt + rendering::kRows[1].negative_suffix},
                       {"width", 1024},
                       {"height", 720},
                       {"samples", 1},
                       {"num_inference_steps", 25},
                       {"guidance_scale", 9}};
    EXPECT_EQ(body, want);
    EXPECT_TRUE(body["guidance_scale"].is_number_integer());

    for (const auto& r : gateway_server.requests()) {
        for (const char* secret : {kChatSecret, kImageSecret}) {
            EXPECT_EQ(r.body.find(secret), std::string::npos) << r.path;
            for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(secret), std::string::npos) << name;
        }
    }
    EXPECT_EQ(renewals, 0);
}

// One table for both kinds of request: what a limit, a stale token and a
// refused one do to the requests that go out and to the answer.
TEST_F(GatewayModeTest, LimitsStaleTokensAndRefusals) {
    struct Case {
        const char* name;
        std::vector<Scripted> answers;
        size_t requests;          // sent by the first call
        bool answered;            // the first call gave a text or an image
        int renewals;
        std::string status_line;  // right after the first call, for the image kind (else "Prompt")
        bool refused;
    };
    const Case cases[] = {
        {"served", {}, 1, true, 0, "", false},
        {"limit with Retry-After", {limit("images-per-hour", "754")}, 1, false, 0, " limit reached: resuming in 12:34", false},
        {"limit without Retry-After", {limit("images-per-day", "")}, 1, false, 0, " limit reached: resuming in 1:00", false},
        {"stale token renewed once", {kUnauthorized}, 2, true, 1, "", false},
        {"refused after renewal", {kUnauthorized, kUnauthorized}, 2, false, 1, "", true},
    };
    for (const Case& c : cases) {
        for (const auto kind : {Gateway::Kind::Prompts, Gateway::Kind::Images}) {
            const bool images = kind == Gateway::Kind::Images;
            SCOPED_TRACE(std::string(c.name) + (images ? " / images" : " / prompts"));
            const char* path = images ? kImagePath : kChatPath;
            session->begin(SignedInSession::Tokens{"uid-1", "first-token", "refresh-1",
                                                   std::chrono::system_clock::now(),
                                                   std::chrono::system_clock::now() + 1h});
            gateway = std::make_shared<Gateway>(Gateway::Options{gateway_server.base_url(), session, [this] { return now; }});
            GptHandler writer(gateway);
            GenerationHandler renderer("STABLE_DIFF_KEY_A", gateway);
            renderer.set_sleeper([](std::chrono::milliseconds) { ADD_FAILURE() << "a retry waited"; });
            auto call = [&] { return images ? renderer.create_ai("a prompt") : writer.findMood("Song", "Artist"); };
            gateway_server.clear_requests();
            gateway_server.script(path, c.answers);
            renewals = 0;

            EXPECT_EQ(call().has_value(), c.answered);
            const auto first = sent(path);
            ASSERT_EQ(first.size(), c.requests);
            EXPECT_EQ(first[0].header("Authorization"), "Bearer first-token");
            if (c.requests == 2) EXPECT_EQ(first[1].header("Authorization"), "Bearer renewed-token");
            EXPECT_EQ(renewals, c.renewals);
            EXPECT_EQ(gateway->refused().has_value(), c.refused);
            EXPECT_EQ(gateway->status_text(), c.status_line.empty() ? "" : (images ? "Image" : "Prompt") + c.status_line);
            // The other kind is not held back by this one's limit.
            EXPECT_FALSE(gateway->limited(images ? Gateway::Kind::Prompts : Gateway::Kind::Images));

            // Limited or refused: the next call sends nothing. Served: it goes out.
            const bool held = !c.status_line.empty() || c.refused;
            EXPECT_EQ(call().has_value(), !held);
            EXPECT_EQ(sent(path).size(), c.requests + (held ? 0u : 1u));
            if (!c.status_line.empty()) {
                now += 24h;  // past any Retry-After
                EXPECT_EQ(gateway->status_text(), "");
                EXPECT_TRUE(call().has_value());
                EXPECT_EQ(sent(path).size(), c.requests + 1);
            }
        }
    }
    // A limit is no failure: no failure line of the writer or the image client tells of it.
    for (const auto& line : cap.console()) {
        EXPECT_EQ(line.find("429"), std::string::npos) << line;
        EXPECT_EQ(line.find("asked Orlune to wait"), std::string::npos) << line;
        EXPECT_EQ(line.find("Error generating image on attempt"), std::string::npos) << line;
    }
}

// A limit holds the loop without a failure: the prompt stays queued, nothing
// enters the prompt history, the track is not blocked, and once Retry-After
// has passed the loop goes on by itself.
TEST_F(GatewayModeTest, TheLoopWaitsOutEachLimitAndGoesOnByItself) {
    make_loop();
    gateway_server.script(kImagePath, {limit("images-per-hour", "120")});

    step();  // takes on the track (4 chat requests), renders once: limited
    EXPECT_EQ(sent(kChatPath).size(), 4u);
    EXPECT_EQ(sent(kImagePath).size(), 1u);
    const std::vector<std::string> queued = {"Scene one", "Scene two", "Scene three"};
    EXPECT_EQ(loop->working_prompts_snapshot(), queued);
    EXPECT_TRUE(loop->prompts_snapshot().empty());
    EXPECT_FALSE(loop->generation_blocked_snapshot());
    EXPECT_EQ(gateway->status_text(), "Image limit reached: resuming in 2:00");

    for (int i = 0; i < 3; ++i) step();
    EXPECT_EQ(sent(kImagePath).size(), 1u) << "an image request went out during the wait";
    EXPECT_EQ(sent(kChatPath).size(), 4u) << "the queue is full: no follow-up";
    now += 60s;
    EXPECT_EQ(gateway->status_text(), "Image limit reached: resuming in 1:00");

    now += 60s;
    step();
    EXPECT_EQ(sent(kImagePath).size(), 2u);
    EXPECT_EQ(loop->generated_list_snapshot().size(), 1u);
    EXPECT_EQ(loop->prompts_snapshot(), std::vector<std::string>{"Scene one\n"});
    EXPECT_EQ(json::parse(sent(kImagePath)[1].body)["prompt"], "Scene one");
    EXPECT_EQ(gateway->status_text(), "");

    // The prompt limit while a new track is taken on: the track waits, unblocked and unrecorded.
    gateway_server.script(kChatPath, {limit("chats-per-hour", "30")});
    tracker->play(kSongB, 5, 180);
    step();
    EXPECT_EQ(sent(kChatPath).size(), 5u);
    EXPECT_FALSE(loop->prev_song_id_snapshot());
    EXPECT_TRUE(loop->prompts_snapshot().empty());
    EXPECT_FALSE(loop->generation_blocked_snapshot());
    EXPECT_EQ(gateway->status_text(), "Prompt limit reached: resuming in 0:30");
    for (int i = 0; i < 3; ++i) step();
    EXPECT_EQ(sent(kChatPath).size(), 5u) << "a prompt request went out during the wait";

    now += 30s;
    step();
    EXPECT_EQ(loop->prev_song_id_snapshot(), std::optional<std::string>("id-b"));
    EXPECT_EQ(sent(kChatPath).size(), 9u);
    EXPECT_EQ(loop->generated_list_snapshot().size(), 1u);
    EXPECT_FALSE(loop->generation_blocked_snapshot());
    for (const auto& line : cap.console()) EXPECT_EQ(line.find("[GEN ERROR]"), std::string::npos) << line;
    EXPECT_FALSE(cap.console_has(std::string("[GPT ERROR] Initial prompt generation failed: ") +
                                 "the language model gave no answer"));
}

// A token the gateway refuses also after its renewal ends the run once, with
// the text of the Backend Error box; nothing is recorded as a failed image.
TEST_F(GatewayModeTest, ARefusedAccountEndsTheRun) {
    make_loop();
    std::vector<std::string> reported;
    loop->set_on_refused([&](const std::string& why) { reported.push_back(why); });
    const auto run = loop->begin_run();
    gateway_server.script(kImagePath, {kUnauthorized, kUnauthorized});

    step();
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(sent(kImagePath).size(), 2u);
    EXPECT_EQ(reported, std::vector<std::string>{Gateway::kRefusedText});
    EXPECT_FALSE(run->up());
    EXPECT_FALSE(loop->running.load());
    EXPECT_TRUE(loop->prompts_snapshot().empty());
    EXPECT_FALSE(loop->generation_blocked_snapshot());

    step();  // nothing more goes out, and the report is not repeated
    EXPECT_EQ(sent(kImagePath).size(), 2u);
    EXPECT_EQ(reported.size(), 1u);

    // The next Start tries the account again.
    const auto next = loop->begin_run();
    loop->start();
    EXPECT_FALSE(gateway->refused());
    step();
    EXPECT_EQ(sent(kImagePath).size(), 3u);
    EXPECT_EQ(loop->generated_list_snapshot().size(), 1u);
}

// Signed out while a call was on its way (the app closing): nothing goes
// out, later calls are held as after a refusal, and no error is logged.
TEST(GatewaySignedOut, HoldsCallsWithoutAnError) {
    testing_support::OutputCapture cap;
    Gateway gateway(Gateway::Options{"http://127.0.0.1:9", std::make_shared<SignedInSession>(), {}});
    const auto answer = gateway.post(Gateway::Kind::Images, "/images", "{}", 1000, 1024);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, "nobody is signed in");
    EXPECT_TRUE(gateway.refused().has_value());
    for (const auto& record : cap.log()) EXPECT_EQ(record.rfind("ERROR:", 0), std::string::npos) << record;
}

TEST(GatewayWaitText, ImageLimitFirstThenPromptLimit) {
    auto now = std::chrono::steady_clock::now();
    Gateway gateway(Gateway::Options{"http://127.0.0.1:9", std::make_shared<SignedInSession>(), [&] { return now; }});
    EXPECT_EQ(gateway.status_text(), "");
    gateway.wait(Gateway::Kind::Prompts).asked_to_wait(65);
    EXPECT_EQ(gateway.status_text(), "Prompt limit reached: resuming in 1:05");
    gateway.wait(Gateway::Kind::Images).asked_to_wait(3599);
    EXPECT_EQ(gateway.status_text(), "Image limit reached: resuming in 59:59");
    now += std::chrono::milliseconds(3598'500);
    EXPECT_EQ(gateway.status_text(), "Image limit reached: resuming in 0:01");
    now += 1s;
    EXPECT_EQ(gateway.status_text(), "");
}

}  // namespace
