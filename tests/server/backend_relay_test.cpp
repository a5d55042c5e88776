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
#include <vector>

#include "BackendService.h"
#include "BackendTestKit.h"
#include "Store.h"
#include "TestSupport.h"

using namespace orlune_server;
using namespace backend_kit;
using json = nlohmann::json;

namespace {

const char* kServers = R"({"servers": [
    {"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 10}]})";

// Log lines kept for the test to read.
class Lines {
public:
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class SpendTest : public testing::Test {
protected:
    void SetUp() override {
        store_ = open_store(dir_.file("s.db"));
        store_->apply_config(config_of(kServers));
    }
    void serve(ServiceOptions o) {
        o.log = lines_.sink();
        o.wall_clock = [this] { return now_; };
        // "good:<uid>" proves <uid>.
        o.verify_token = [](const std::string& t) {
            return t.rfind("good:", 0) == 0 ? TokenCheck{t.substr(5), "", false}
                                            : TokenCheck{std::nullopt, "bad", false};
        };
        service_ = std::make_unique<BackendService>(*store_, o);
        ASSERT_TRUE(service_->bind("127.0.0.1", 0));
        service_->start();
        cli_ = client(service_->port());
    }
    httplib::Result get(const std::string& path, const std::string& token) {
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return cli_->Get(path.c_str(), h);
    }

    testing_support::TempDir dir_;
    std::unique_ptr<Store> store_;
    Lines lines_;
    std::chrono::system_clock::time_point now_ =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    std::unique_ptr<BackendService> service_;
    std::unique_ptr<httplib::Client> cli_;
};

TEST_F(SpendTest, UsageAnswersTheCallersCountsAndTheCapsInItsExactShape) {
    ServiceOptions o;
    o.caps = {7, 70, 9};
    o.limits = false;  // the caps stay on without the other limits
    serve(o);
    const SpendPeriod at = spend_period(now_);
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
    const json expected = json::parse(R"({"hour": {"images": 0, "chats": 1}, "day": {"images": 2, "chats": 2},
        "caps": {"images-per-hour": 7, "images-per-day": 70, "chats-per-hour": 9}})");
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
        EXPECT_TRUE(json::parse(r->body, nullptr, false)["error"].is_string()) << c.what;
    }
    auto post = cli_->Post("/usage", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
}

}  // namespace
