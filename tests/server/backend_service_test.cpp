/*
 * Drives the service over real loopback HTTP and judges each answer against what the store holds
 * afterwards. The parameterised fixture prepares a store location, opens the store and, once a
 * test calls serve() with its server list, starts a service on it with one client connected. Tests
 * then send assign and release requests and compare status, body and the store's counts. A
 * separate test puts a store that throws behind the service, to check the 503 answers and the log
 * lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "BackendService.h"
#include "BackendTestKit.h"
#include "Store.h"
#include "TestSupport.h"

using namespace orlune_server;
using namespace backend_kit;

namespace {

// The service in-process on a free port, over a fresh store of either kind.
class BackendServiceTest : public testing::TestWithParam<StoreKind> {
protected:
    // prepare() can fail or skip the test, but either one returns only from prepare() itself. The
    // two checks here keep open_store() from running on a location that was never made ready.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(location_.prepare(dir_));
        if (IsSkipped()) return;
        store_ = open_store(location_.location);
    }
    void TearDown() override {
        // service_ is null when the test was skipped or never called serve(). The service works on
        // a reference to *store_, so it is stopped and destroyed here while the store still
        // exists.
        if (service_) service_->stop();
        service_.reset();
    }

    // The order matters: the server list is in the store before a request can arrive, and port 0
    // lets the system pick a free port, which port() can report only after bind().
    void serve(const std::string& config_json) {
        store_->apply_config(config_of(config_json));
        ServiceOptions options;
        options.log = [](const std::string&) {};
        service_ = std::make_unique<BackendService>(*store_, options);
        ASSERT_TRUE(service_->bind("127.0.0.1", 0));
        service_->start();
        cli_ = client(service_->port());
    }
    Answer assign(const std::string& user) { return post(*cli_, "/assignServer", user_body(user)); }
    Answer release(const std::string& user) { return post(*cli_, "/decrementServerUser", user_body(user)); }

    // Members are destroyed in reverse order, so the directory and the location outlive the store,
    // and the store outlives the service that refers to it.
    testing_support::TempDir dir_;
    StoreLocation location_{GetParam()};
    std::unique_ptr<Store> store_;
    std::unique_ptr<BackendService> service_;
    std::unique_ptr<httplib::Client> cli_;
};

const char* kTwoServers = R"({"servers": [
    {"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 4},
    {"server_id": "srv-2", "api_key": "STABLE_DIFF_KEY_B", "capacity": 2}]})";

TEST_P(BackendServiceTest, AssignsTheLeastLoadedServerAndTheSameOneAgain) {
    serve(kTwoServers);
    // Load is the share of capacity in use; a tie goes to the earlier server.
    const char* expected[] = {"srv-1", "srv-2", "srv-1", "srv-1", "srv-2", "srv-1"};
    // With capacities 4 and 2, user-0 meets a 0/4 to 0/2 tie and gets srv-1; user-1 sees 1/4
    // against 0/2 and gets srv-2; user-2 sees 1/4 against 1/2; user-3 meets a 2/4 to 1/2 tie, so
    // srv-1 again; user-4 sees 3/4 against 1/2; user-5 finds srv-2 full and takes the last place.
    for (int i = 0; i < 6; ++i) {
        auto a = assign("user-" + std::to_string(i));
        ASSERT_EQ(a.status, 200) << i;
        EXPECT_EQ(a.body["server_id"], expected[i]) << i;
        EXPECT_EQ(a.body["api_key"],
                  std::string(expected[i]) == "srv-1" ? "STABLE_DIFF_KEY_A" : "STABLE_DIFF_KEY_B");
    }
    // Both servers are full by now, so this succeeds only because user-1 already has a place. The
    // counts below stay at 4 and 2: a repeated assignment is not counted twice.
    auto again = assign("user-1");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body, (nlohmann::json{{"server_id", "srv-2"}, {"api_key", "STABLE_DIFF_KEY_B"}}));
    EXPECT_EQ(store_->counts(), (std::map<std::string, long long>{{"srv-1", 4}, {"srv-2", 2}}));

    auto full = assign("user-6");
    EXPECT_EQ(full.status, 503);
    EXPECT_TRUE(full.body["error"].is_string());
    // A refusal must leave no assignment behind, or the user would hold a place that no answer
    // ever gave out.
    EXPECT_FALSE(store_->find("user-6"));
    // A user who already holds a place still gets it when all are full.
    EXPECT_EQ(assign("user-0").status, 200);
}

TEST_P(BackendServiceTest, ReleaseFreesThePlaceOnceAndIsHarmlessAfterwards) {
    serve(kTwoServers);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(assign("user-" + std::to_string(i)).status, 200);
    ASSERT_EQ(assign("late").status, 503);

    auto first = release("user-1");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, (nlohmann::json{{"ok", true}, {"released", true}}));
    // Releasing again still answers 200, with released false, so a client that repeats the request
    // gets no error.
    auto second = release("user-1");
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.body["released"], false);
    EXPECT_EQ(release("never-assigned").body["released"], false);
    // user-1 held srv-2, which drops from 2 to 1. A count of 0 would mean that the second release,
    // or the one for an unknown user, had also lowered it.
    EXPECT_EQ(store_->counts(), (std::map<std::string, long long>{{"srv-1", 4}, {"srv-2", 1}}));

    // srv-1 is still at 4 of 4, so the freed place on srv-2 is the only one this user can get.
    auto late = assign("late");
    ASSERT_EQ(late.status, 200);
    EXPECT_EQ(late.body["server_id"], "srv-2");
}

TEST_P(BackendServiceTest, MalformedRequestsAreRefusedAndChangeNothing) {
    serve(kTwoServers);
    // One place is held from the start, so a refused request that wrongly lowers a count would
    // show up just as one that raises it.
    ASSERT_EQ(assign("keeper").status, 200);
    const std::vector<std::string> bodies = {
        "",
        "not json",
        "{\"userId\": \"abc\"",
        "[]",
        "{}",
        R"({"userId": 12})",
        R"({"userId": ""})",
        R"({"userId": "a\u0000b"})",
        "{\"userId\": \"" + std::string(300, 'u') + "\"}",
        "{\"userId\": \"x\", \"pad\": \"" + std::string(10000, 'p') + "\"}",
    };
    for (const char* path : {"/assignServer", "/decrementServerUser"}) {
        for (const auto& body : bodies) {
            auto a = post(*cli_, path, body);
            EXPECT_EQ(a.status, 400) << path << " " << body.substr(0, 40);
            EXPECT_TRUE(a.body.is_object() && a.body["error"].is_string())
                << path << " " << body.substr(0, 40);
        }
    }
    EXPECT_EQ(store_->counts(), (std::map<std::string, long long>{{"srv-1", 1}, {"srv-2", 0}}));
    // The connection is still usable after the refusals.
    EXPECT_EQ(release("keeper").status, 200);
}

TEST_P(BackendServiceTest, WrongMethodsAndPathsGetJsonErrors) {
    serve(kTwoServers);
    // A known path with the wrong method gives 405. An unknown path gives 404, and that includes a
    // shortened or extended form of a real one, so paths must match whole.
    struct Case {
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {"GET", "/assignServer", 405},
        {"PUT", "/assignServer", 405},
        {"DELETE", "/decrementServerUser", 405},
        {"GET", "/decrementServerUser", 405},
        {"POST", "/healthz", 405},
        {"POST", "/assign", 404},
        {"GET", "/", 404},
        {"POST", "/assignServer/extra", 404},
    };
    for (const auto& c : cases) {
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        // The body is a valid one for user x, so only the method or path can cause the refusal,
        // and the find("x") at the end shows whether a refused request got through to the store.
        if (std::string(c.method) != "GET") req.body = user_body("x");
        req.set_header("Content-Type", "application/json");
        auto res = cli_->send(req);
        ASSERT_TRUE(res) << c.method << " " << c.path;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
        // With exceptions turned off, text that is not JSON parses to a discarded value.
        // is_object() is then false, and the case fails with its message instead of throwing.
        auto body = nlohmann::json::parse(res->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"].is_string())
            << c.method << " " << c.path << " " << res->body;
    }
    auto health = cli_->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_FALSE(store_->find("x"));
}

// 200 clients at once, each on its own connection, first filling the servers
// past capacity, then releasing and re-assigning at the same time. Every count
// must match exactly the answers the clients got.
TEST_P(BackendServiceTest, TwoHundredConcurrentClientsLeaveExactCounts) {
    serve(R"({"servers": [
        {"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 60},
        {"server_id": "b", "api_key": "STABLE_DIFF_KEY_B", "capacity": 40},
        {"server_id": "c", "api_key": "STABLE_DIFF_KEY_C", "capacity": 50}]})");
    constexpr int kClients = 200;
    std::mutex mutex;
    std::map<std::string, std::string> holder;  // user -> server, from the answers
    std::atomic<int> refused{0}, other{0};

    // Each thread makes its own client and then spins on the flag, so the requests start close
    // together rather than in thread creation order. The joins at the end keep the captured
    // references valid and let the caller read the results without a lock.
    auto run_all = [&](auto&& body) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; ++i)
            threads.emplace_back([&, i] {
                auto cli = client(service_->port());
                while (!go) std::this_thread::yield();
                body(*cli, i);
            });
        go = true;
        for (auto& t : threads) t.join();
    };
    auto do_assign = [&](httplib::Client& cli, const std::string& user) {
        // The request is sent before the lock is taken. Holding the mutex across it would run the
        // clients one after another and remove the race.
        auto a = post(cli, "/assignServer", user_body(user));
        std::lock_guard<std::mutex> lock(mutex);
        if (a.status == 200)
            holder[user] = a.body["server_id"].get<std::string>();
        else if (a.status == 503)
            ++refused;
        else
            ++other;
    };

    run_all([&](httplib::Client& cli, int i) { do_assign(cli, "u" + std::to_string(i)); });
    EXPECT_EQ(other, 0);
    // The capacities 60, 40 and 50 add up to 150, so 50 of the 200 clients must be refused,
    // whatever order they arrive in.
    EXPECT_EQ(holder.size(), 150u);
    EXPECT_EQ(refused, 50);

    // Phase two: every even holder leaves (twice), every refused user tries again.
    std::set<std::string> first_holders;
    // This copy does not change during phase two, so the threads can read it without the mutex
    // while holder itself is being edited.
    for (const auto& [user, server] : holder) first_holders.insert(user);
    std::atomic<int> released{0};
    run_all([&](httplib::Client& cli, int i) {
        const std::string user = "u" + std::to_string(i);
        if (!first_holders.count(user)) return do_assign(cli, user);
        if (i % 2) return;
        auto r1 = post(cli, "/decrementServerUser", user_body(user));
        auto r2 = post(cli, "/decrementServerUser", user_body(user));
        // No other thread uses this user's id, so the second release must find nothing left to
        // free.
        if (r1.status != 200 || r2.status != 200 || r2.body["released"] != false) ++other;
        if (r1.body["released"] == true) ++released;
        std::lock_guard<std::mutex> lock(mutex);
        holder.erase(user);
    });
    EXPECT_EQ(other, 0);
    // At most 50 of the 100 even users were refused, so at least 50 of them held a place. The
    // exact number depends on the race.
    EXPECT_GT(released, 0);

    // A retry that comes before a place is freed is refused again, so the final total is not fixed
    // and is worked out from the answers. The zero entries keep a server without users in the
    // comparison.
    std::map<std::string, long long> expected{{"a", 0}, {"b", 0}, {"c", 0}};
    for (const auto& [user, server] : holder) ++expected[server];
    EXPECT_EQ(store_->counts(), expected);
    EXPECT_LE(expected["a"], 60);
    EXPECT_LE(expected["b"], 40);
    EXPECT_LE(expected["c"], 50);
    for (const auto& [user, server] : holder) {
        auto found = store_->find(user);
        ASSERT_TRUE(found) << user;
        EXPECT_EQ(found->server_id, server);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, BackendServiceTest, testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         kind_name);

// A store that is down: every operation fails.
class DownStore : public Store {
public:
    void apply_config(const ServerConfig&) override {}
    std::optional<Assignment> assign(const std::string&) override { throw StoreError("disk I/O error"); }
    bool release(const std::string&) override { throw StoreError("disk I/O error"); }
    long long expire(std::chrono::system_clock::time_point) override { throw StoreError("disk I/O error"); }
    std::map<std::string, long long> counts() override { return {}; }
    std::vector<CounterMismatch> check_counters(bool) override { return {}; }
    // The lookups return empty results while the operations that change places or spend throw, so
    // a request fails at the operation itself.
    std::optional<Assignment> find(const std::string&) override { return std::nullopt; }
    bool count_spend(const std::string&, Spend, SpendPeriod, const SpendCaps&) override {
        throw StoreError("disk I/O error");
    }
    void give_back_spend(const std::string&, Spend, SpendPeriod) override { throw StoreError("disk I/O error"); }
    SpendCounts spend(const std::string&, SpendPeriod) override { throw StoreError("disk I/O error"); }
    long long forget_spend_before(long long) override { throw StoreError("disk I/O error"); }
    bool healthy() override { return false; }
    std::string describe() const override { return "down"; }
};

TEST(BackendServiceFailures, AStoreThatIsDownGives503AndALogLineWithoutTheBody) {
    DownStore store;
    std::mutex mutex;
    std::vector<std::string> lines;
    ServiceOptions options;
    // The service may call this from its own threads while the test thread is running, hence the
    // mutex.
    options.log = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    };
    auto service = std::make_unique<BackendService>(store, options);
    ASSERT_TRUE(service->bind("127.0.0.1", 0));
    service->start();
    auto cli = client(service->port());

    auto a = post(*cli, "/assignServer", user_body("secret-user-7"));
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(a.body["error"].is_string());
    EXPECT_EQ(post(*cli, "/decrementServerUser", user_body("secret-user-7")).status, 503);
    auto health = cli->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    // %0A is an encoded newline. The log must keep it encoded, since a decoded one would split the
    // entry over two lines.
    auto odd = cli->Get("/a%0Ab");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->status, 404);
    cli.reset();
    service->stop();
    // A line is written after its answer went out: only once the serving
    // thread is gone are all of them there.
    service.reset();

    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> requests;
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("secret-user-7"), std::string::npos) << l;  // never a body
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
        // Store errors are logged as extra lines, so they are set aside to leave one line for each
        // of the four requests sent.
        if (l.find(" store error: ") == std::string::npos) requests.push_back(l);
    }
    ASSERT_EQ(requests.size(), 4u);
    const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\S+) (\S+) (\d{3}) \d+\.\d\dms$)");
    // A line is written once its answer is out, so the order may differ.
    std::multiset<std::string> seen;
    for (const auto& l : requests) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        seen.insert(m[1].str() + " " + m[2].str() + " " + m[3].str());
    }
    // A multiset keeps duplicates, so a request logged twice in place of another would not go
    // unnoticed.
    EXPECT_EQ(seen, (std::multiset<std::string>{"POST /assignServer 503", "POST /decrementServerUser 503",
                                                "GET /healthz 503", "GET /a%0Ab 404"}));
}

}  // namespace
