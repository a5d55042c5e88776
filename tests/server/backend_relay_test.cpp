// What one account may spend, and the relays that spend it: /usage, the
// relay table against a small upstream of the test's own on 127.0.0.1 (no
// token, another key, no place, another model, a body that is no row of the
// style table, each cap, upstream failures given back, the key never in a log
// line or an error body).

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>

#include <sys/stat.h>

#include <fstream>

#include "BackendService.h"
#include "CommandLine.h"
#include "KeyFile.h"
#include "devstack/FakeImageService.h"
#include "devstack/FakeOpenAI.h"
#include "devstack/FakeServer.h"
#include "BackendTestKit.h"
#include "Store.h"
#include "TestSupport.h"

using namespace orlune_server;
using namespace backend_kit;
using json = nlohmann::json;

namespace {

// One place-giving server, enough for any account the tests assign. Its api_key is the name of a
// key, not the key: the relay looks the name up in the keys given to the service.
const char* kServers = R"({"servers": [
    {"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 10}]})";

// Runs a real service on a loopback port over a store in a temporary directory, with the clock and
// the token check replaced. Tests also call the store directly, to set up or read counts without
// going through HTTP. Members are destroyed in reverse order, so the client goes first, then the
// service, and only then the clock, log and store it uses.
class SpendTest : public testing::Test {
protected:
    void SetUp() override {
        store_ = open_store(dir_.file("s.db"));
        store_->apply_config(config_of(kServers));
    }
    // Takes the options by value and overwrites log, wall_clock and verify_token, so a test's own
    // settings for those three have no effect. Call it before get() or any use of cli_, which is
    // null until then.
    void serve(ServiceOptions o) {
        o.log = lines_.sink();
        // Reads now_ at each call, so a test that moves now_ moves the running service into the
        // next hour without a restart.
        o.wall_clock = [this] { return now_; };
        // "good:<uid>" proves <uid>.
        o.verify_token = [](const std::string& t) {
            // The prefix is five characters long, so "good:alice" yields the account "alice".
            // Anything else, such as "forged", yields no account.
            return t.rfind("good:", 0) == 0 ? TokenCheck{t.substr(5), "", false}
                                            : TokenCheck{std::nullopt, "bad", false};
        };
        service_ = std::make_unique<BackendService>(*store_, o);
        // Port 0 lets the system pick a free port, so the client can only be made after the bind,
        // from port().
        ASSERT_TRUE(service_->bind("127.0.0.1", 0));
        service_->start();
        cli_ = client(service_->port());
    }
    httplib::Result get(const std::string& path, const std::string& token) {
        httplib::Headers h;
        // An empty token sends no Authorization header at all, which is a different case from a
        // header holding a bad token.
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return cli_->Get(path.c_str(), h);
    }

    testing_support::TempDir dir_;
    std::unique_ptr<Store> store_;
    Lines lines_;
    // Late in a UTC day, but with more than an hour left: one hour added changes the hour and
    // keeps the day, which the tests of both periods rely on.
    std::chrono::system_clock::time_point now_ =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    std::unique_ptr<BackendService> service_;
    std::unique_ptr<httplib::Client> cli_;
};

TEST_F(SpendTest, UsageAnswersTheCallersCountsAndTheCapsInItsExactShape) {
    ServiceOptions o;
    // The order is images per hour, images per day, chats per hour, as the expected answer below
    // shows.
    o.caps = {7, 70, 9};
    o.limits = false;  // the caps stay on without the other limits
    serve(o);
    const SpendPeriod at = spend_period(now_);
    // Counts straight into the store, so no upstream is needed. Bob's chat is there to show that
    // another account's spending stays out of Alice's answer.
    ASSERT_TRUE(store_->count_spend("alice", Spend::Image, at, o.caps));
    ASSERT_TRUE(store_->count_spend("alice", Spend::Image, at, o.caps));
    ASSERT_TRUE(store_->count_spend("alice", Spend::Chat, at, o.caps));
    ASSERT_TRUE(store_->count_spend("bob", Spend::Chat, at, o.caps));
    // An hour later: the hour starts over, the day goes on.
    now_ += std::chrono::hours(1);
    ASSERT_TRUE(store_->count_spend("alice", Spend::Chat, spend_period(now_), o.caps));

    auto res = get("/usage", "good:alice");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Alice spent 2 images and 1 chat in the first hour and 1 chat in the second. The current hour
    // therefore holds 0 and 1, the day 2 and 2.
    const json expected = json::parse(R"({"hour": {"images": 0, "chats": 1}, "day": {"images": 2, "chats": 2},
        "caps": {"images-per-hour": 7, "images-per-day": 70, "chats-per-hour": 9}})");
    // Compares whole parsed objects: an extra or missing member fails the test, while the order of
    // members does not matter.
    EXPECT_EQ(json::parse(res->body), expected);

    struct Case {
        const char* what;
        std::string token;
        int status;
    };
    for (const Case& c : {Case{"no token", "", 401}, Case{"a bad token", "forged", 401}}) {
        auto r = get("/usage", c.token);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        // A missing "error" member reads as null here, so it fails the check just as a member of
        // another type does.
        EXPECT_TRUE(json::parse(r->body, nullptr, false)["error"].is_string()) << c.what;
    }
    // Sent without a token, yet the answer is 405 and not 401: the wrong method is reported
    // whoever asks.
    auto post = cli_->Post("/usage", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
}

// The upstreams: both paid services, answering as the test says.
class Upstream {
public:
    // Ok answers 200 with a fixed result. Fail answers 500 and Refuse 401, both quoting a key.
    // Slow holds the answer until release(), and Together holds it until enough calls have
    // arrived.
    enum class Mode { Ok, Fail, Slow, Refuse, Together };
    Upstream() {
        // One handler serves both paths on the server's own threads, so what it shares with the
        // test thread is either atomic or used under mutex_, apart from `together`, which is set
        // before the calls that read it.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            // Read once, so a request keeps the mode it started with even if the test sets another
            // while it waits.
            const Mode m = mode;
            if (m == Mode::Together) {
                // Answers only once `together` calls are here at the same time.
                std::unique_lock<std::mutex> lock(mutex_);
                ++arrived_;
                released_.notify_all();
                // Waiting gives up the mutex, so later calls can get in and raise the count. With
                // together at 3, the first two wait and the third wakes them. If the calls come
                // one by one, the 15 seconds run out and the 500 fails the test instead of hanging
                // it.
                if (!released_.wait_for(lock, std::chrono::seconds(15), [this] { return arrived_ >= together; })) {
                    res.status = 500;
                    return res.set_content(R"({"error": "the calls came one after another"})", "application/json");
                }
            }
            if (m == Mode::Slow) {
                std::unique_lock<std::mutex> lock(mutex_);
                // Far longer than the relay's 1 second time-out in serve_relays, so the relay
                // gives up first. The limit keeps a forgotten release() from blocking for ever.
                released_.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
            }
            const bool chat = req.path == "/v1/chat/completions";
            // Parsing without exceptions turns a malformed body into a discarded value, which is
            // why is_object() is asked before the key is looked up.
            const json got = json::parse(req.body, nullptr, false);
            if (m == Mode::Fail) {  // quotes what it was sent, as some services do
                res.status = 500;
                // The chat key arrives in the Authorization header and the image key in the body.
                // Quoting both places means either relay would hand its key to the caller unless
                // it removes it.
                return res.set_content("{\"error\": \"overloaded: " + req.get_header_value("Authorization") +
                                           " " + (got.is_object() && got.contains("key") ? got["key"].dump() : "") +
                                           "\"}",
                                       "application/json");
            }
            if (m == Mode::Refuse) {
                res.status = 401;
                return res.set_content("{\"message\": \"bad key " + (chat ? kChatKey : kImageKey) + "\"}",
                                       "application/json");
            }
            res.set_content(chat ? R"({"choices": [{"message": {"role": "assistant", "content": "calm"}}]})"
                                 : R"({"status": "success", "output": ["http://img/1.png"]})",
                            "application/json; charset=utf-8");
        };
        server.server().Post("/v1/chat/completions", handler);
        server.server().Post("/api/v1/enterprise/text2img", handler);
        server.start();
    }
    // Wakes a handler still held in Slow, so that shutting down need not sit out the rest of its
    // 20 seconds.
    ~Upstream() { release(); }
    void release() {
        {
            // The flag changes under the mutex, so a handler that has just found it false cannot
            // miss the wake-up. It is never set back: after release(), Slow no longer holds an
            // answer.
            std::lock_guard<std::mutex> lock(mutex_);
            released = true;
        }
        released_.notify_all();
    }

    // TearDown spells out both values again as literals. Change them together, or the log check
    // would search for keys that are no longer in use.
    static inline const std::string kChatKey = "sk-chat-7f3a9e";
    static inline const std::string kImageKey = "sd-img-a1b2c3";
    std::atomic<Mode> mode{Mode::Ok};
    int together = 1;
    devstack::FakeServer server;

private:
    int arrived_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool released = false;
};

using ordered = nlohmann::ordered_json;

// Uses the ordered JSON type because the plain one sorts its members by name, and the relay test
// compares the order too. "key" is already present as null, so assigning it keeps its first
// position.
ordered image_body(const std::string& key_name) {
    // As the app sends the style Cartoon, members in its order.
    ordered b = ordered::parse(R"({"key": null, "model_id": "dreamshaper-v8", "prompt": "a quiet lake",
        "negative_prompt": "blurry", "width": 1024, "height": 720, "samples": 1,
        "num_inference_steps": 25, "guidance_scale": 9})");
    b["key"] = key_name;
    return b;
}

json chat_body(const std::string& model = "gpt-4.1-nano") {
    return json{{"model", model},
                {"messages", json::array({json{{"role", "system"}, {"content", "s"}},
                                          json{{"role", "user"}, {"content", "u"}}})}};
}

// Puts the service in front of an Upstream and, in TearDown, checks the log of each test that uses
// it, so a new relay test gets the leak check without asking for it.
class RelayTest : public SpendTest {
protected:
    void serve_relays(SpendCaps caps = {}) {
        ServiceOptions o;
        o.caps = caps;
        // The chat key is found under its fixed name. The image key is found through the api_key
        // name of the server where the account has its place.
        o.relay.keys = {{"Chat_Gpt_Key", Upstream::kChatKey}, {"STABLE_DIFF_KEY_A", Upstream::kImageKey}};
        // The chat address includes /v1 and the image address does not: the relay adds
        // /chat/completions to the first and the whole /api/v1/enterprise/text2img to the second.
        o.relay.chat_url = upstream_.server.base_url() + "/v1";
        o.relay.images_url = upstream_.server.base_url();
        o.relay.chat_timeout_seconds = 1;  // the slow upstream outlasts them
        o.relay.images_timeout_seconds = 1;
        serve(o);
    }
    // A template so that both JSON types are dumped as they are. Converting an ordered body to the
    // plain type would sort its members before sending.
    template <class Json>
    httplib::Result send(const std::string& path, const Json& body, const std::string& token) {
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return cli_->Post(path.c_str(), h, body.dump(), "application/json");
    }
    // Reads the day's count from the store, not from /usage, so it also includes what was spent in
    // earlier hours of the same day.
    long long images(const std::string& uid) { return store_->spend(uid, spend_period(now_)).day_images; }
    long long chats(const std::string& uid) { return store_->spend(uid, spend_period(now_)).day_chats; }
    // Lets go of a held answer first, then reads the log. "good:" is the start of each valid test
    // token, so finding it means that a caller's token was logged.
    void TearDown() override {
        upstream_.release();
        // No key and no token in any log line.
        for (const auto& line : lines_.all())
            for (const char* secret : {"sk-chat-7f3a9e", "sd-img-a1b2c3", "good:"})
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }

    Upstream upstream_;
};

constexpr const char* kImages = "/api/v1/enterprise/text2img";
constexpr const char* kChat = "/v1/chat/completions";

// The rows run in order against one account, so `counted` is a running total: 0 through the
// refused bodies, 1 after the first success, still 1 after the 500, 2 after the 401 and still 2
// after the time-out. Moving or adding a row can change the totals after it.
TEST_F(RelayTest, TheImageRelayTable) {
    serve_relays();
    ASSERT_TRUE(store_->assign("alice"));
    // Changes one member of an otherwise accepted body, so a 400 can only come from that member.
    // Passing nullptr makes the member null; it does not remove it.
    auto changed = [](const char* member, ordered value) {
        ordered b = image_body("STABLE_DIFF_KEY_A");
        b[member] = std::move(value);
        return b;
    };
    struct Case {
        const char* what;
        std::string token;
        ordered body;
        Upstream::Mode mode;
        int status;
        long long counted;  // alice's images afterwards
        bool reaches_upstream;
    };
    const Case cases[] = {
        {"no token", "", image_body("STABLE_DIFF_KEY_A"), Upstream::Mode::Ok, 401, 0, false},
        {"another model", "good:alice", changed("model_id", "sdxl-any"), Upstream::Mode::Ok, 400, 0, false},
        {"a row's model with another row's steps", "good:alice", changed("num_inference_steps", 24),
         Upstream::Mode::Ok, 400, 0, false},
        {"another guidance", "good:alice", changed("guidance_scale", 7.5), Upstream::Mode::Ok, 400, 0, false},
        {"two samples", "good:alice", changed("samples", 2), Upstream::Mode::Ok, 400, 0, false},
        {"another size", "good:alice", changed("width", 2048), Upstream::Mode::Ok, 400, 0, false},
        {"no prompt", "good:alice", changed("prompt", nullptr), Upstream::Mode::Ok, 400, 0, false},
        {"not JSON", "good:alice", "[1, 2]", Upstream::Mode::Ok, 400, 0, false},
        {"a body naming another key", "good:alice", image_body("STABLE_DIFF_KEY_B"), Upstream::Mode::Ok, 200, 1,
         true},
        {"the upstream fails: not counted", "good:alice", image_body("x"), Upstream::Mode::Fail, 500, 1, true},
        {"the upstream refuses: counted, key removed", "good:alice", image_body("x"), Upstream::Mode::Refuse, 401,
         2, true},
        {"the upstream outlasts the time-out: not counted", "good:alice", image_body("x"), Upstream::Mode::Slow,
         504, 2, true},
    };
    for (const Case& c : cases) {
        upstream_.mode = c.mode;
        // Forgets the earlier rows' requests, so the count below belongs to this row alone.
        upstream_.server.clear_requests();
        auto res = send(kImages, c.body, c.token);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        EXPECT_EQ(images("alice"), c.counted) << c.what;
        // Exactly one request when the row reaches the upstream, so a relay that tried again after
        // a failure would fail here.
        EXPECT_EQ(upstream_.server.requests_to(kImages).size(), c.reaches_upstream ? 1u : 0u) << c.what;
        EXPECT_EQ(res->body.find(Upstream::kImageKey), std::string::npos) << c.what << ": " << res->body;
        // Only the service's own refusals must have a string "error". An upstream's failure is
        // passed on in its own shape, such as the "message" that Refuse sends.
        if (c.status >= 400 && c.mode == Upstream::Mode::Ok) {
            EXPECT_TRUE(json::parse(res->body, nullptr, false)["error"].is_string()) << c.what;
        }
        if (c.status == 200) {
            // The place's key in place of the body's; every other member as sent, in order.
            const auto sent = nlohmann::ordered_json::parse(upstream_.server.requests_to(kImages)[0].body);
            auto expected = c.body;
            expected["key"] = Upstream::kImageKey;
            // Compares the text, so a reordered member or a number written another way would show.
            EXPECT_EQ(sent.dump(), expected.dump());
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(json::parse(res->body)["output"][0], "http://img/1.png");
        }
    }

    // Bob has a valid token but was never assigned a place. The upstream is still in Slow, so a
    // call that got that far would come back as 504, not 409.
    auto none = send(kImages, image_body("STABLE_DIFF_KEY_A"), "good:bob");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 409);
    EXPECT_EQ(json::parse(none->body), json::parse(R"({"error": "no place"})"));
    EXPECT_EQ(images("bob"), 0);
}

// Carol is never assigned a place: chats need only a valid token and an accepted body. As in the
// image table, the counts run on from row to row.
TEST_F(RelayTest, TheChatRelayTable) {
    serve_relays();
    struct Case {
        const char* what;
        std::string token;
        json body;
        Upstream::Mode mode;
        int status;
        long long counted;
    };
    const Case cases[] = {
        {"no token", "", chat_body(), Upstream::Mode::Ok, 401, 0},
        {"another model", "good:carol", chat_body("gpt-4o"), Upstream::Mode::Ok, 400, 0},
        {"no messages", "good:carol", json{{"model", "gpt-4.1-nano"}}, Upstream::Mode::Ok, 400, 0},
        {"relayed", "good:carol", chat_body(), Upstream::Mode::Ok, 200, 1},
        {"the upstream fails: not counted, key removed", "good:carol", chat_body(), Upstream::Mode::Fail, 500, 1},
        {"the upstream outlasts the time-out", "good:carol", chat_body(), Upstream::Mode::Slow, 504, 1},
    };
    for (const Case& c : cases) {
        upstream_.mode = c.mode;
        upstream_.server.clear_requests();
        auto res = send(kChat, c.body, c.token);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        EXPECT_EQ(chats("carol"), c.counted) << c.what;
        EXPECT_EQ(res->body.find(Upstream::kChatKey), std::string::npos) << c.what << ": " << res->body;
        if (c.status == 200) {
            const auto sent = upstream_.server.requests_to(kChat);
            // Stops the test here if nothing was sent, since the next lines read the first
            // element.
            ASSERT_EQ(sent.size(), 1u);
            // The caller's bearer token is replaced by the server's key, so the upstream never
            // sees who is calling. The body needs no change, as the chat key travels in the
            // header.
            EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + Upstream::kChatKey);
            EXPECT_EQ(sent[0].body, c.body.dump()) << "the body goes on unchanged";
            EXPECT_EQ(json::parse(res->body)["choices"][0]["message"]["content"], "calm");
        }
    }
}

// Over plain HTTP (HTTP/1.1) each relay in flight needs a connection of its
// own: none may wait for an earlier call's answer to free one.
TEST_F(RelayTest, RelaysInFlightReachAPlainHttpUpstreamTogether) {
    // Set up without serve_relays, whose 1 second time-outs could end a call while it waits for
    // the others.
    ServiceOptions o;
    o.relay.keys = {{"Chat_Gpt_Key", Upstream::kChatKey}};
    o.relay.chat_url = upstream_.server.base_url() + "/v1";
    serve(o);
    constexpr int kCalls = 3;
    upstream_.together = kCalls;
    upstream_.mode = Upstream::Mode::Together;
    // Sized in advance with one slot per thread, so the threads write to separate elements and
    // need no lock. The values are read only after the joins.
    std::vector<int> statuses(kCalls, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i)
        callers.emplace_back([&, i] {
            // A client for each thread, so the calls are not queued behind one another before they
            // reach the service.
            auto cli = client(service_->port());
            // Longer than the upstream's 15 second wait, so its 500 can arrive as a status instead
            // of a client time-out, which would be recorded as -1.
            cli->set_read_timeout(30, 0);
            auto res = cli->Post(kChat, httplib::Headers{{"Authorization", "Bearer good:erin"}}, chat_body().dump(),
                                 "application/json");
            statuses[i] = res ? res->status : -1;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(statuses, std::vector<int>(kCalls, 200));
}

TEST_F(RelayTest, EachCapAnswers429WithItsNameAndTheWaitToItsPeriodsEnd) {
    // 1,700,000,000 s is 22:13:20 UTC: 2,800 s to the next hour, 6,400 s to the next day.
    serve_relays(SpendCaps{2, 3, 1});
    ASSERT_TRUE(store_->assign("dave"));
    struct Step {
        const char* what;
        const char* path;
        std::string body;
        int status;
        const char* limit;
        const char* retry_after;
    };
    const Step steps[] = {
        {"image 1", kImages, image_body("x").dump(), 200, nullptr, nullptr},
        {"image 2", kImages, image_body("x").dump(), 200, nullptr, nullptr},
        {"image 3 passes the hour", kImages, image_body("x").dump(), 429, "images-per-hour", "2800"},
        {"chat 1", kChat, chat_body().dump(), 200, nullptr, nullptr},
        {"chat 2 passes the hour", kChat, chat_body().dump(), 429, "chats-per-hour", "2800"},
    };
    for (const Step& s : steps) {
        httplib::Headers h{{"Authorization", "Bearer good:dave"}};
        auto res = cli_->Post(s.path, h, s.body, "application/json");
        ASSERT_TRUE(res) << s.what;
        EXPECT_EQ(res->status, s.status) << s.what;
        // A null limit marks a step that must succeed; only refused steps have a body and a header
        // to check.
        if (!s.limit) continue;
        const json body = json::parse(res->body);
        EXPECT_EQ(body["limit"], s.limit) << s.what;
        EXPECT_TRUE(body["error"].is_string()) << s.what;
        EXPECT_EQ(res->get_header_value("Retry-After"), s.retry_after) << s.what;
    }
    // The refused third image was not counted, so the day stands at 2. The next image makes it 3.
    // The one after is only the second of this hour, so the hour's cap would allow it and the
    // day's cap is what refuses it.
    now_ += std::chrono::hours(1);
    auto next_hour = send(kImages, image_body("x"), "good:dave");
    ASSERT_TRUE(next_hour);
    EXPECT_EQ(next_hour->status, 200) << "a new hour";
    auto day = send(kImages, image_body("x"), "good:dave");
    ASSERT_TRUE(day);
    EXPECT_EQ(day->status, 429);
    EXPECT_EQ(json::parse(day->body)["limit"], "images-per-day");
    EXPECT_EQ(day->get_header_value("Retry-After"), "2800") << "23:13:20: 2,800 s to the next day";
    EXPECT_EQ(images("dave"), 3);
}

TEST(KeyFile, TheKeysFileTable) {
    // Covers a comment, a blank line, an "export" prefix, spaces around the equals sign, both
    // kinds of quotes and a Windows line end. Only the first equals sign splits a line, so 'sd=b'
    // keeps its own.
    const auto keys = parse_key_file(
        "# paid keys\n\nChat_Gpt_Key=sk-1\nexport STABLE_DIFF_KEY_A = \"sd a\"\nSTABLE_DIFF_KEY_B='sd=b'\r\n");
    const std::map<std::string, std::string> expected{
        {"Chat_Gpt_Key", "sk-1"}, {"STABLE_DIFF_KEY_A", "sd a"}, {"STABLE_DIFF_KEY_B", "sd=b"}};
    EXPECT_EQ(keys, expected);
    // In turn: no separator, an empty name, an empty value and a name with a space in it.
    for (const char* bad : {"no equals sign", "=value", "NAME=", "BAD NAME=x"}) {
        try {
            parse_key_file(bad);
            // Reached only if the parser accepted the bad line; without it such a line would pass
            // unnoticed.
            ADD_FAILURE() << bad;
        } catch (const KeyFileError& e) {
            // Names the line, never the value.
            EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos) << e.what();
        }
    }
}

TEST(KeyFile, AFileGroupOrOthersCanReadIsRefused) {
    testing_support::TempDir dir;
    const std::string path = dir.file("keys.env");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is loaded.
    std::ofstream(path) << "Chat_Gpt_Key=sk-secret-1\n";
    struct Case {
        mode_t mode;
        bool accepted;
    };
    // Owner-only modes pass, with or without write permission. One read bit for the group (0640)
    // or for others (0604) is enough to be refused.
    for (const Case c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false}}) {
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        try {
            // Both outcomes check `accepted`: a load that should have been refused fails on the
            // next line, and a refusal that should not have happened fails in the handler.
            EXPECT_EQ(load_key_file(path).at("Chat_Gpt_Key"), "sk-secret-1");
            EXPECT_TRUE(c.accepted) << std::oct << c.mode;
        } catch (const KeyFileError& e) {
            EXPECT_FALSE(c.accepted) << std::oct << c.mode;
            EXPECT_EQ(std::string(e.what()).find("sk-secret-1"), std::string::npos);
        }
    }
}

TEST(RelayCommandLine, TheRelayOptionsAndTheirDefaults) {
    const std::vector<std::string> base{"--config", "s.json", "--no-auth"};
    const CommandLine d = parse_command_line(base);
    EXPECT_EQ(d.relay_chat, "https://api.openai.com/v1");
    EXPECT_EQ(d.chat_model, "gpt-4.1-nano");
    EXPECT_EQ(d.images_per_hour, 240);
    EXPECT_EQ(d.images_per_day, 2000);
    EXPECT_EQ(d.chats_per_hour, 240);
    // Takes its list by value, so putting the base options in front leaves the caller's list
    // alone.
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), base.begin(), base.end());
        return parse_command_line(more);
    };
    // The chat address is given with a slash at its end and is expected without one, so that
    // adding a path does not double it. --no-limits comes last and still leaves the three caps at
    // 5, 6 and 7.
    const CommandLine c = with({"--keys", "/k", "--relay-chat", "http://127.0.0.1:9/v1/", "--relay-images",
                                "http://127.0.0.1:8", "--chat-model", "m", "--images-per-hour", "5",
                                "--images-per-day", "6", "--chats-per-hour", "7", "--no-limits"});
    EXPECT_EQ(c.keys_path, "/k");
    EXPECT_EQ(c.relay_chat, "http://127.0.0.1:9/v1");
    EXPECT_EQ(c.relay_images, "http://127.0.0.1:8");
    EXPECT_EQ(c.chat_model, "m");
    EXPECT_EQ(c.images_per_hour, 5);
    EXPECT_EQ(c.images_per_day, 6);
    EXPECT_EQ(c.chats_per_hour, 7);
    // Another scheme than HTTP, a cap of zero, a cap that is no number, and an option at the end
    // of the line with no value after it.
    for (const auto& bad : std::vector<std::vector<std::string>>{{"--relay-chat", "ftp://x"},
                                                                 {"--images-per-hour", "0"},
                                                                 {"--chats-per-hour", "x"},
                                                                 {"--keys"}})
        EXPECT_THROW(with(bad), UsageError) << bad[0];
}

// The devstack's stand-ins take what the relays send: the server's chat key
// as the bearer, the place's image key in the body.
TEST_F(SpendTest, TheStandInsAnswerWhatTheRelaysSend) {
    devstack::FakeOpenAI chat;
    chat.require_key("sk-stand-in-chat");
    chat.start();
    devstack::FakeImageService images;
    images.require_key("sd-stand-in-a");
    images.start();
    ServiceOptions o;
    o.relay.keys = {{"Chat_Gpt_Key", "sk-stand-in-chat"}, {"STABLE_DIFF_KEY_A", "sd-stand-in-a"}};
    o.relay.chat_url = chat.base_url() + "/v1";
    o.relay.images_url = images.base_url();
    serve(o);
    ASSERT_TRUE(store_->assign("erin"));
    httplib::Headers h{{"Authorization", "Bearer good:erin"}};
    auto c = cli_->Post("/v1/chat/completions", h, chat_body().dump(), "application/json");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, 200) << c->body;
    EXPECT_EQ(json::parse(c->body)["object"], "chat.completion");
    auto i = cli_->Post("/api/v1/enterprise/text2img", h, image_body("STABLE_DIFF_KEY_A").dump(),
                        "application/json");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->status, 200) << i->body;
    const json answer = json::parse(i->body);
    ASSERT_TRUE(answer["output"].is_array()) << i->body;
    EXPECT_FALSE(answer["output"].empty());
    // One call of each kind succeeded, so each is counted once and neither adds to the other's
    // count.
    const SpendCounts spent = store_->spend("erin", spend_period(now_));
    EXPECT_EQ(spent.day_images, 1);
    EXPECT_EQ(spent.day_chats, 1);
}

}  // namespace
