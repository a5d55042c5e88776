// The stores' user counters, leases and health, on both kinds of store:
// counters that stay equal to the rows under a race, their repair at start, an
// older store brought up to date, capacity cuts, lease expiry on an injected
// clock, and health that turns false when the store cannot keep data.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "BackendService.h"
#include "BackendTestKit.h"
#include "LeaseSweeper.h"
#include "Store.h"
#include "TestSupport.h"

using namespace orlune_server;
using namespace backend_kit;
using namespace std::chrono_literals;

namespace {

// A wall clock the test moves by hand.
class FakeClock {
public:
    WallClock clock() {
        return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
    }
    void advance(std::chrono::seconds d) { now_ += d.count(); }

private:
    std::atomic<long long> now_{1'700'000'000};
};

// Runs one SQL text on the store behind `location`, behind the store's back.
void raw_sql(StoreKind kind, const std::string& location, const std::string& sql) {
    if (kind == StoreKind::Postgres) return pg_test::execute(location, sql);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

const char* kTwentyPlaces = R"({"servers": [
    {"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 12},
    {"server_id": "b", "api_key": "STABLE_DIFF_KEY_B", "capacity": 8}]})";

class StoreTest : public testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(location_.prepare(dir_)); }

    std::unique_ptr<Store> open(std::function<void(const std::string&)> log = {}) {
        StoreOptions options;
        options.clock = clock_.clock();
        options.log = log ? log : lines_.sink();
        return open_store(location_.location, options);
    }

    testing_support::TempDir dir_;
    StoreLocation location_{GetParam()};
    FakeClock clock_;
    Lines lines_;
};

// 1,000 users race for 20 places from 50 threads; then every second holder
// leaves while the refused users try again. The counters must equal the rows
// and the answers at every step.
TEST_P(StoreTest, CountersEqualRowsAfterAThousandUsersRaceForTwentyPlaces) {
    auto store = open();
    store->apply_config(config_of(kTwentyPlaces));
    constexpr int kThreads = 50, kUsers = 1000;
    std::mutex mutex;
    std::map<std::string, std::string> holder;
    std::atomic<int> errors{0};

    auto race = [&](auto&& body) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int u = t; u < kUsers; u += kThreads) {
                    try {
                        body("user-" + std::to_string(u));
                    } catch (const StoreError&) {
                        ++errors;
                    }
                }
            });
        go = true;
        for (auto& t : threads) t.join();
    };
    auto try_assign = [&](const std::string& user) {
        if (auto a = store->assign(user)) {
            std::lock_guard<std::mutex> lock(mutex);
            holder[user] = a->server_id;
        }
    };
    auto expect_exact = [&](const char* phase) {
        std::map<std::string, long long> expected{{"a", 0}, {"b", 0}};
        for (const auto& [user, server] : holder) ++expected[server];
        EXPECT_EQ(store->counts(), expected) << phase;
        EXPECT_TRUE(store->check_counters(false).empty()) << phase;
    };

    race(try_assign);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(holder.size(), 20u);
    expect_exact("after the race");

    const auto first = holder;
    std::atomic<int> released{0};
    race([&](const std::string& user) {
        auto it = first.find(user);
        if (it == first.end()) return try_assign(user);
        if (std::stoi(user.substr(5)) % 2) return;
        if (store->release(user)) ++released;
        std::lock_guard<std::mutex> lock(mutex);
        holder.erase(user);
    });
    EXPECT_EQ(errors, 0);
    EXPECT_GT(released, 0);
    EXPECT_EQ(holder.size(), 20u);  // every freed place was taken again
    expect_exact("after leaving and retrying");
    for (const auto& [user, server] : holder) {
        auto found = store->find(user);
        ASSERT_TRUE(found) << user;
        EXPECT_EQ(found->server_id, server);
    }
}

TEST_P(StoreTest, StartRepairsCountersThatDifferFromTheRowsAndSaysSo) {
    {
        auto store = open();
        store->apply_config(config_of(kTwentyPlaces));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->assign("u" + std::to_string(i)));
    }
    ASSERT_TRUE(lines_.all().empty()) << lines_.joined();
    // "a" holds 3 and "b" 2: one counter too low, one too high.
    ASSERT_NO_FATAL_FAILURE(raw_sql(GetParam(), location_.location, "UPDATE servers SET used = 0 WHERE server_id = 'a'"));
    ASSERT_NO_FATAL_FAILURE(raw_sql(GetParam(), location_.location, "UPDATE servers SET used = 7 WHERE server_id = 'b'"));

    auto store = open();
    EXPECT_EQ(store->counts(), (std::map<std::string, long long>{{"a", 3}, {"b", 2}}));
    EXPECT_TRUE(store->check_counters(false).empty());
    const auto lines = lines_.all();
    ASSERT_EQ(lines.size(), 2u) << lines_.joined();
    EXPECT_EQ(lines[0], "store: the user counter of server a was 0 but it holds 3 users; repaired");
    EXPECT_EQ(lines[1], "store: the user counter of server b was 7 but it holds 2 users; repaired");
    // The repaired counters keep the capacity: 9 more in "a", 6 more in "b".
    for (int i = 5; i < 20; ++i) ASSERT_TRUE(store->assign("u" + std::to_string(i))) << i;
    EXPECT_FALSE(store->assign("one-too-many"));
}

TEST_P(StoreTest, AnOlderStoreGetsCountersAndLeasesAtOpen) {
    const bool pg = GetParam() == StoreKind::Postgres;
    // The schema before counters and leases, with a capacity that a config
    // edit had cut below the users held.
    ASSERT_NO_FATAL_FAILURE(raw_sql(
        GetParam(), location_.location,
        std::string("CREATE TABLE servers (server_id TEXT PRIMARY KEY, api_key TEXT NOT NULL, capacity ") +
            (pg ? "BIGINT" : "INTEGER") + " NOT NULL, position " + (pg ? "BIGINT" : "INTEGER") +
            " NOT NULL, active " + (pg ? "BOOLEAN" : "INTEGER") +
            " NOT NULL);"
            "CREATE TABLE assignments (user_id TEXT PRIMARY KEY, server_id TEXT NOT NULL REFERENCES "
            "servers(server_id), assigned_at TEXT NOT NULL DEFAULT 'then');"
            "CREATE INDEX assignments_by_server ON assignments(server_id);"
            "INSERT INTO servers VALUES ('a', 'STABLE_DIFF_KEY_A', 1, 0, " + (pg ? "true" : "1") + "), "
            "('b', 'STABLE_DIFF_KEY_B', 5, 1, " + (pg ? "true" : "1") + ");"
            "INSERT INTO assignments (user_id, server_id) VALUES ('x', 'a'), ('y', 'a'), ('z', 'b');"));

    auto store = open();
    EXPECT_EQ(store->counts(), (std::map<std::string, long long>{{"a", 2}, {"b", 1}}));
    EXPECT_TRUE(store->check_counters(false).empty());
    const auto lines = lines_.all();
    ASSERT_EQ(lines.size(), 1u) << lines_.joined();
    EXPECT_NE(lines[0].find("now keeps user counters and leases"), std::string::npos) << lines[0];
    EXPECT_EQ(store->find("x")->server_id, "a");

    // "a" is over its capacity of 1: it takes no one until it is below it.
    EXPECT_EQ(store->assign("new-1")->server_id, "b");
    EXPECT_TRUE(store->release("x"));
    EXPECT_EQ(store->assign("new-2")->server_id, "b");
    // The old places were given a whole lease from the migration on.
    clock_.advance(23h);
    EXPECT_EQ(store->expire(clock_.clock()() - 24h), 0);
    EXPECT_TRUE(store->find("y"));
}

// Lowering a capacity below the users held is allowed: they keep their
// places, no one new comes in until enough have left.
TEST_P(StoreTest, ACapacityCutBelowTheUsersHeldKeepsThemAndTakesNoOneUntilBelow) {
    auto store = open();
    store->apply_config(config_of(R"({"servers": [{"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 3}]})"));
    for (const char* u : {"u1", "u2", "u3"}) ASSERT_TRUE(store->assign(u));
    ASSERT_NO_THROW(store->apply_config(
        config_of(R"({"servers": [{"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 1}]})")));
    EXPECT_EQ(store->counts()["a"], 3);
    EXPECT_FALSE(store->assign("new"));
    EXPECT_TRUE(store->release("u1"));
    EXPECT_FALSE(store->assign("new"));  // 2 held, 1 allowed
    EXPECT_TRUE(store->release("u2"));
    EXPECT_FALSE(store->assign("new"));  // 1 held, 1 allowed
    EXPECT_TRUE(store->assign("u3"));    // the holder still gets its place
    EXPECT_TRUE(store->release("u3"));
    EXPECT_TRUE(store->assign("new"));
    EXPECT_FALSE(store->assign("newer"));
    // Raised again, it takes users up to the new capacity.
    store->apply_config(config_of(R"({"servers": [{"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 2}]})"));
    EXPECT_TRUE(store->assign("newer"));
    EXPECT_FALSE(store->assign("newest"));
    EXPECT_TRUE(store->check_counters(false).empty());
}

TEST_P(StoreTest, APlaceNotRenewedForTheLeaseIsReleasedAndComesBack) {
    auto store = open();
    store->apply_config(config_of(R"({"servers": [
        {"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 2}]})"));
    LeaseSweeper::Options lease;
    lease.lease = 24h;
    lease.clock = clock_.clock();
    lease.log = lines_.sink();
    LeaseSweeper sweeper(*store, lease);

    ASSERT_TRUE(store->assign("renewing-user"));
    ASSERT_TRUE(store->assign("gone-user"));
    EXPECT_FALSE(store->assign("waiting-user"));
    clock_.advance(23h);
    EXPECT_EQ(sweeper.sweep(), 0);
    EXPECT_EQ(store->assign("renewing-user")->server_id, "a");  // renews the lease
    clock_.advance(1h + 1s);
    EXPECT_EQ(sweeper.sweep(), 1);
    EXPECT_FALSE(store->find("gone-user"));
    EXPECT_TRUE(store->find("renewing-user"));
    EXPECT_EQ(store->counts()["a"], 1);
    EXPECT_EQ(store->assign("waiting-user")->server_id, "a");
    EXPECT_EQ(sweeper.sweep(), 0);  // nothing twice

    clock_.advance(24h + 1s);
    EXPECT_EQ(sweeper.sweep(), 2);
    EXPECT_EQ(store->counts()["a"], 0);
    EXPECT_TRUE(store->check_counters(false).empty());
    EXPECT_EQ(sweeper.expired_total(), 3);
    EXPECT_EQ(lines_.all(), (std::vector<std::string>{"lease sweep: released 1 place not renewed for 24 h",
                                                      "lease sweep: released 2 places not renewed for 24 h"}));
}

// More expired places than one sweep transaction takes.
TEST_P(StoreTest, ASweepReleasesEveryExpiredPlaceInChunks) {
    auto store = open();
    store->apply_config(config_of(R"({"servers": [
        {"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 5000},
        {"server_id": "b", "api_key": "STABLE_DIFF_KEY_B", "capacity": 5000}]})"));
    constexpr int kOld = 2300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < kOld; i += 8) store->assign("old-" + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    clock_.advance(25h);
    ASSERT_TRUE(store->assign("fresh"));
    EXPECT_EQ(store->expire(clock_.clock()() - 24h), kOld);
    EXPECT_EQ(store->counts(), (std::map<std::string, long long>{{"a", 1}, {"b", 0}}));
    EXPECT_TRUE(store->check_counters(false).empty());
}

// The real sweeping thread, and the count in /healthz's body.
TEST_P(StoreTest, TheSweeperRunsOnItsOwnAndHealthCountsWhatItFreed) {
    auto store = open();
    store->apply_config(config_of(kTwentyPlaces));
    ASSERT_TRUE(store->assign("idle-user"));
    clock_.advance(25h);
    LeaseSweeper::Options lease;
    lease.clock = clock_.clock();
    lease.log = lines_.sink();
    lease.period = 5ms;
    LeaseSweeper sweeper(*store, lease);
    ServiceOptions options;
    options.log = [](const std::string&) {};
    options.health_details = [&] { return nlohmann::json{{"leases_expired", sweeper.expired_total()}}; };
    BackendService service(*store, options);
    ASSERT_TRUE(service.bind("127.0.0.1", 0));
    service.start();
    auto cli = client(service.port());
    auto before = cli->Get("/healthz");
    ASSERT_TRUE(before);
    EXPECT_EQ(nlohmann::json::parse(before->body), (nlohmann::json{{"ok", true}, {"leases_expired", 0}}));

    sweeper.start();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sweeper.expired_total() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    sweeper.stop();
    EXPECT_EQ(sweeper.expired_total(), 1);
    EXPECT_FALSE(store->find("idle-user"));
    auto after = cli->Get("/healthz");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(nlohmann::json::parse(after->body), (nlohmann::json{{"ok", true}, {"leases_expired", 1}}));
    cli.reset();
    service.stop();
}

// Spend per account: the hour cap, the day cap across hours, chats apart from
// images, a unit given back, and one account never touching another's counts.
TEST_P(StoreTest, SpendIsCheckedAndCountedPerAccountHourAndDay) {
    auto store = open();
    const SpendCaps caps{3, 5, 2};
    const SpendPeriod h0{1000 * 24 + 1, 1000};
    const SpendPeriod h1{1000 * 24 + 2, 1000};
    const SpendPeriod next_day{1001 * 24, 1001};
    struct Step {
        const char* what;
        Spend kind;
        SpendPeriod at;
        bool counted;
    };
    const Step steps[] = {
        {"image 1", Spend::Image, h0, true},
        {"image 2", Spend::Image, h0, true},
        {"image 3", Spend::Image, h0, true},
        {"image 4 is over the hour cap", Spend::Image, h0, false},
        {"chat 1 has its own cap", Spend::Chat, h0, true},
        {"chat 2", Spend::Chat, h0, true},
        {"chat 3 is over the hour cap", Spend::Chat, h0, false},
        {"a new hour: image 4", Spend::Image, h1, true},
        {"image 5", Spend::Image, h1, true},
        {"image 6 is over the day cap", Spend::Image, h1, false},
        {"a new hour starts chats over", Spend::Chat, h1, true},
        {"a new day starts over", Spend::Image, next_day, true},
    };
    for (const Step& step : steps)
        EXPECT_EQ(store->count_spend("acct-1", step.kind, step.at, caps), step.counted) << step.what;

    const SpendCounts in_h1 = store->spend("acct-1", h1);
    EXPECT_EQ(in_h1.hour_images, 2);
    EXPECT_EQ(in_h1.hour_chats, 1);
    EXPECT_EQ(in_h1.day_images, 5);
    EXPECT_EQ(in_h1.day_chats, 3);
    // An hour that is over reads as none.
    EXPECT_EQ(store->spend("acct-1", SpendPeriod{1000 * 24 + 3, 1000}).hour_images, 0);

    store->give_back_spend("acct-1", Spend::Image, h1);
    EXPECT_EQ(store->spend("acct-1", h1).day_images, 4);
    EXPECT_TRUE(store->count_spend("acct-1", Spend::Image, h1, caps)) << "the unit given back is there again";
    EXPECT_FALSE(store->count_spend("acct-1", Spend::Image, h1, caps));

    EXPECT_TRUE(store->count_spend("acct-2", Spend::Image, h1, caps)) << "another account has its own counts";
    const SpendCounts other = store->spend("acct-2", h1);
    EXPECT_EQ(other.day_images, 1);
    EXPECT_EQ(store->spend("nobody", h1).day_images, 0);

    // Giving back never goes below zero.
    for (int i = 0; i < 3; ++i) store->give_back_spend("acct-2", Spend::Image, h1);
    EXPECT_EQ(store->spend("acct-2", h1).day_images, 0);
}

// Two stores on one location (two backend processes) and many threads count
// at once: exactly the cap is counted.
TEST_P(StoreTest, SpendRacingFromTwoStoresNeverPassesTheCap) {
    auto one = open();
    auto two = open();
    const SpendCaps caps{40, 2000, 240};
    const SpendPeriod at{500 * 24, 500};
    std::atomic<int> counted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            Store& store = t % 2 ? *one : *two;
            for (int i = 0; i < 10; ++i)
                if (store.count_spend("racer", Spend::Image, at, caps)) ++counted;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counted.load(), 40);
    EXPECT_EQ(one->spend("racer", at).hour_images, 40);
}

// Old days' counts go with the sweep (more than one chunk of them); today's
// and yesterday's stay, and so do the caps they hold.
TEST_P(StoreTest, TheSweepDropsSpendCountsOlderThanYesterday) {
    auto store = open();
    LeaseSweeper::Options lease;
    lease.clock = clock_.clock();
    lease.log = lines_.sink();
    LeaseSweeper sweeper(*store, lease);
    const long long today = spend_period(clock_.clock()()).day;
    const SpendCaps caps{1, 2000, 240};
    constexpr int kOldAccounts = 1100;
    for (int i = 0; i < kOldAccounts; ++i)
        ASSERT_TRUE(store->count_spend("old-" + std::to_string(i), Spend::Image, {(today - 2) * 24, today - 2}, caps));
    const SpendPeriod yesterday{(today - 1) * 24, today - 1};
    const SpendPeriod now = spend_period(clock_.clock()());
    ASSERT_TRUE(store->count_spend("acct", Spend::Image, yesterday, caps));
    ASSERT_TRUE(store->count_spend("acct", Spend::Image, now, caps));

    EXPECT_EQ(sweeper.sweep(), 0);
    EXPECT_EQ(store->spend("old-7", {(today - 2) * 24, today - 2}).day_images, 0);
    EXPECT_EQ(store->spend("acct", yesterday).day_images, 1);
    EXPECT_FALSE(store->count_spend("acct", Spend::Image, now, caps)) << "today's count still caps";
    EXPECT_EQ(lines_.all(), (std::vector<std::string>{"spend sweep: dropped the counts of 1100 account-days before yesterday"}));
    sweeper.sweep();
    EXPECT_EQ(lines_.all().size(), 1u) << "nothing twice";
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, testing::Values(StoreKind::Sqlite, StoreKind::Postgres), kind_name);

// A SQLite store whose file is deleted or replaced under it: /healthz says
// 503, and so do assignments and leaves, which would otherwise be committed
// into a file that nothing will ever open again.
TEST(SqliteStoreHealth, ADeletedOrReplacedFileMakesHealthAndRequests503) {
    for (const bool replace : {false, true}) {
        testing_support::TempDir dir;
        const std::string path = dir.file("assignments.db");
        auto store = open_store(path);
        store->apply_config(config_of(kTwentyPlaces));
        ServiceOptions options;
        options.log = [](const std::string&) {};
        BackendService service(*store, options);
        ASSERT_TRUE(service.bind("127.0.0.1", 0));
        service.start();
        auto cli = client(service.port());
        auto health = [&] {
            auto res = cli->Get("/healthz");
            return res ? res->status : 0;
        };
        EXPECT_EQ(health(), 200);
        ASSERT_EQ(post(*cli, "/assignServer", user_body("held")).status, 200);
        if (replace) {
            dir.write("other.db", "");
            std::filesystem::rename(dir.file("other.db"), path);
        } else {
            std::filesystem::remove(path);
        }
        const char* what = replace ? "replaced" : "deleted";
        EXPECT_EQ(health(), 503) << what;
        EXPECT_FALSE(store->healthy());
        const Answer assigned = post(*cli, "/assignServer", user_body("newcomer"));
        EXPECT_EQ(assigned.status, 503) << what;
        EXPECT_TRUE(assigned.body["error"].is_string()) << what;
        EXPECT_EQ(post(*cli, "/assignServer", user_body("held")).status, 503) << what;
        EXPECT_EQ(post(*cli, "/decrementServerUser", user_body("held")).status, 503) << what;
        cli.reset();
        service.stop();
    }
}

// A SQLite store at `path` with one server that never fills up.
std::unique_ptr<Store> open_roomy_store(const std::string& path) {
    auto store = open_store(path);
    store->apply_config(config_of(R"({"servers": [
        {"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 100000}]})"));
    return store;
}

// 12,000 writes (places taken, renewed and freed) from 16 threads while the
// store runs: its write-ahead log is copied back and started over as they go,
// so the log never grows past 8 MiB, whatever the load.
TEST(SqliteStoreWal, TheLogStaysSmallThroughTwelveThousandWrites) {
    testing_support::TempDir dir;
    const std::string path = dir.file("assignments.db");
    auto store = open_roomy_store(path);
    constexpr int kWrites = 12000;
    constexpr std::uintmax_t kMaxLog = 8u << 20;
    std::atomic<int> next{0};
    std::atomic<std::uintmax_t> largest{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (int i; (i = next++) < kWrites;) {
                // 3,000 users spread over the key space; every fourth write is a leave.
                const std::string user = "user-" + std::to_string(i * 7919 % 3000) + "-Fq3LocalId9xY";
                try {
                    if (i % 4 == 3)
                        store->release(user);
                    else
                        store->assign(user);
                } catch (const StoreError&) {
                    ++failures;
                }
                std::error_code ec;
                const std::uintmax_t size = std::filesystem::file_size(path + "-wal", ec);
                for (std::uintmax_t seen = largest;
                     !ec && size > seen && !largest.compare_exchange_weak(seen, size);) {
                }
            }
        });
    for (auto& t : threads) t.join();
    RecordProperty("largest_log_bytes", std::to_string(largest));
    EXPECT_EQ(failures, 0);
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, kMaxLog);
    EXPECT_LE(std::filesystem::file_size(path + "-wal"), kMaxLog);
    EXPECT_TRUE(store->check_counters(false).empty());
    EXPECT_TRUE(store->healthy());
}

// A write that fails (here: the file may not grow) turns health false until
// a write succeeds again.
TEST(SqliteStoreHealth, AFailedWriteIsUnhealthyUntilWritingWorksAgain) {
    testing_support::TempDir dir;
    const std::string path = dir.file("assignments.db");
    auto store = open_roomy_store(path);
    ASSERT_TRUE(store->healthy());

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    const std::uintmax_t wal = std::filesystem::file_size(path + "-wal");
    struct rlimit tight = old;
    tight.rlim_cur = wal + 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    int failed_at = -1;
    for (int i = 0; i < 2000 && failed_at < 0; ++i) {
        try {
            store->assign("user-with-a-long-enough-id-to-fill-pages-" + std::to_string(i));
        } catch (const StoreError&) {
            failed_at = i;
        }
    }
    const bool healthy_while_full = store->healthy();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    ASSERT_GE(failed_at, 0) << "no write failed";
    EXPECT_FALSE(healthy_while_full);
    EXPECT_TRUE(store->healthy());
    EXPECT_TRUE(store->assign("after"));
    EXPECT_TRUE(store->check_counters(false).empty());
}

// Forwards TCP connections from a loopback port to `target_port`, until cut:
// then every connection through it ends and no new one is taken.
class TcpRelay {
public:
    explicit TcpRelay(int target_port) : target_port_(target_port) {}
    ~TcpRelay() { cut(); }

    // Listens on `port` (0: a free one); the port taken, or 0.
    int open(int port = 0) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
            return 0;
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        cut_ = false;
        acceptor_ = std::thread([this] { accept_loop(); });
        return ntohs(addr.sin_port);
    }

    void cut() {
        cut_ = true;
        if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : pumps_) t.join();
        pumps_.clear();
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    void accept_loop() {
        while (!cut_) {
            const int client = ::accept(listen_fd_, nullptr, nullptr);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(target_port_));
            ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            std::lock_guard<std::mutex> lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(server);
            pumps_.emplace_back([client, server] { pump(client, server); });
            pumps_.emplace_back([client, server] { pump(server, client); });
        }
    }
    static void pump(int from, int to) {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(from, buf, sizeof buf);
            if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(to, SHUT_RDWR);
        ::shutdown(from, SHUT_RDWR);
    }

    int target_port_;
    int listen_fd_ = -1;
    std::atomic<bool> cut_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
};

// PostgreSQL reached through a relay that is cut: the store's connections
// break and cannot be made again, so health is false (and requests fail)
// until the way back is open.
TEST(PostgresStoreHealth, ALostConnectionThatCannotBeRemadeIsUnhealthy) {
    testing_support::TempDir dir;
    StoreLocation location(StoreKind::Postgres);
    ASSERT_NO_FATAL_FAILURE(location.prepare(dir));
    if (testing::Test::IsSkipped()) return;
    const std::regex host_port(R"(@127\.0\.0\.1:([0-9]+)/)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(location.location, m, host_port)) << location.location;
    TcpRelay relay(std::stoi(m[1]));
    const int port = relay.open();
    ASSERT_GT(port, 0);
    const std::string through = std::regex_replace(location.location, host_port, "@127.0.0.1:" + std::to_string(port) + "/");
    auto store = open_store(through);
    store->apply_config(config_of(kTwentyPlaces));
    ASSERT_TRUE(store->assign("before"));
    EXPECT_TRUE(store->healthy());

    relay.cut();
    EXPECT_FALSE(store->healthy());
    EXPECT_THROW(store->assign("during"), StoreError);
    EXPECT_FALSE(store->healthy());

    ASSERT_EQ(relay.open(port), port);
    EXPECT_TRUE(store->healthy());
    EXPECT_TRUE(store->assign("after"));
    EXPECT_EQ(store->counts(), (std::map<std::string, long long>{{"a", 1}, {"b", 1}}));
}

// Two stores on one PostgreSQL database, as two backend processes are: each
// with its own connections, racing for the last places and releasing. No
// operation may fail (a deadlock, a starved pool), the counts stay exact.
TEST(PostgresStoreRace, TwoStoresNearCapacityNeitherFailNorOverfill) {
    testing_support::TempDir dir;
    StoreLocation location(StoreKind::Postgres);
    ASSERT_NO_FATAL_FAILURE(location.prepare(dir));
    if (testing::Test::IsSkipped()) return;
    auto one = open_store(location.location);
    auto two = open_store(location.location);
    one->apply_config(config_of(kTwentyPlaces));
    two->apply_config(config_of(kTwentyPlaces));
    // 16 of the 20 places are held for good; 4 are left to race for.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(one->assign("held-" + std::to_string(i)));

    std::atomic<int> errors{0}, placed{0}, full{0};
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t)
        threads.emplace_back([&, t] {
            Store& store = t % 2 ? *one : *two;
            for (int i = 0; i < 30; ++i) {
                const std::string user = "racer-" + std::to_string(t) + "-" + std::to_string(i);
                try {
                    if (store.assign(user)) {
                        ++placed;
                        store.release(user);
                    } else {
                        ++full;
                    }
                } catch (const StoreError& e) {
                    ++errors;
                    std::lock_guard<std::mutex> lock(mutex);
                    messages.push_back(e.what());
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors, 0) << (messages.empty() ? "" : messages.front());
    EXPECT_GT(placed, 0);
    EXPECT_EQ(placed + full, 32 * 30);
    EXPECT_EQ(one->counts(), (std::map<std::string, long long>{{"a", 10}, {"b", 6}}));
    EXPECT_TRUE(two->check_counters(false).empty());
}

}  // namespace
