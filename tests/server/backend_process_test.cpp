// The real orlune-backend executable: start-up failures, signals, a kill -9 in
// the middle of a burst, config edits across restarts, two processes on one
// PostgreSQL store, and the application's own HTTP client against it.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "BackendProcess.h"
#include "BackendTestKit.h"
#include "Core/Settings.h"
#include "RawSocket.h"
#include "Services/HttpClient.h"
#include "Store.h"
#include "TestSupport.h"

using namespace orlune_server;
using namespace backend_kit;
using backend_process::BackendProcess;
using raw_socket::Socket;
using raw_socket::statuses;
using namespace std::chrono_literals;

namespace {

// Prepares the process but does not start it; the caller calls start() and then asks for the port,
// which the system picks because of port 0. Each run within a test passes its own name, so runs do
// not share an output path in dir.
std::unique_ptr<BackendProcess> backend(const testing_support::TempDir& dir, const std::string& config,
                                        const std::string& store, const std::string& name) {
    return std::make_unique<BackendProcess>(
        ORLUNE_BACKEND_BIN,
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--config", config, "--db", store, "--no-auth"},
        dir.file(name));
}

// Folds a wait status into one number the way a shell does: the exit code itself, or 128 plus the
// signal, so a process ended by SIGKILL (9) gives 137. No status at all gives -1, which cannot be
// mistaken for a real exit code.
int exit_code(std::optional<int> status) {
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// Covers mistakes in files, in the store and in the flags. Each must end the process with status 2
// before it listens, and leave a message with the program's name in front.
TEST(BackendProcess, StartFailuresGiveOneClearLineAndStatus2) {
    testing_support::TempDir dir;
    dir.write("good.json",
              R"({"servers": [{"server_id": "s", "api_key": "STABLE_DIFF_KEY_A", "capacity": 1}]})");
    dir.write("bad-key.json", R"({"servers": [{"server_id": "s", "api_key": "OPENAI_KEY", "capacity": 1}]})");
    dir.write("not-json.json", "servers: s");
    std::filesystem::create_directory(dir.file("a-directory"));
    // Its content looks like a secret, so the loop can check that a refused keys file is never
    // quoted in the error text.
    dir.write("keys.env", "Chat_Gpt_Key=sk-start-secret\n");
    // Sets mode 0640 outright, whatever the umask gave. The group's read bit is the one fault this
    // file has.
    std::filesystem::permissions(dir.file("keys.env"), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write |
                                                           std::filesystem::perms::group_read);
    struct Case {
        std::vector<std::string> args;
        const char* message;  // a part of the one line
    } cases[] = {
        {{"--config", dir.file("missing.json"), "--db", dir.file("s.db")}, "bad config: cannot read"},
        {{"--config", dir.file("not-json.json"), "--db", dir.file("s.db")}, "not valid JSON"},
        {{"--config", dir.file("bad-key.json"), "--db", dir.file("s.db")}, "api_key"},
        {{"--config", dir.file("good.json"), "--db", dir.file("a-directory")}, "SQLite store"},
        {{"--config", dir.file("good.json"), "--db", dir.file("no-such-dir/s.db")}, "SQLite store"},
        {{"--config", dir.file("good.json"), "--db", "postgresql://orlune@127.0.0.1:1/none"},
         "cannot connect to PostgreSQL"},
        {{"--config", dir.file("good.json"), "--listen", "127.0.0.1:99999"}, "the port"},
        {{"--db", dir.file("s.db")}, "--config FILE is required"},
        // Callers are checked unless told otherwise, and only loopback may be told otherwise.
        {{"--config", dir.file("good.json"), "--db", dir.file("s.db"), "--auth-default"},
         "--firebase-project ID is required"},
        {{"--config", dir.file("good.json"), "--db", dir.file("s.db"), "--listen", "0.0.0.0:0", "--no-auth"},
         "--no-auth is refused on 0.0.0.0"},
        {{"--config", dir.file("good.json"), "--db", dir.file("s.db"), "--listen", "0.0.0.0:0",
          "--firebase-project", "demo-p", "--accept-emulator-tokens"},
         "--accept-emulator-tokens is refused on 0.0.0.0"},
        // A proxy publishes the loopback listener; unsigned tokens are the emulator's demo-* only.
        {{"--config", dir.file("good.json"), "--db", dir.file("s.db"), "--no-auth", "--trust-proxy",
          "127.0.0.1"},
         "--no-auth is refused with --trust-proxy"},
        {{"--config", dir.file("good.json"), "--db", dir.file("s.db"), "--firebase-project", "demo-p",
          "--accept-emulator-tokens", "--trust-proxy", "127.0.0.1"},
         "--accept-emulator-tokens is refused with --trust-proxy"},
        {{"--config", dir.file("good.json"), "--db", dir.file("s.db"), "--firebase-project", "p",
          "--accept-emulator-tokens"},
         "begins with demo-"},
        {{"--config", dir.file("good.json"), "--db", dir.file("s.db"), "--no-auth", "--firebase-project",
          "p"},
         "exclude each other"},
        {{"--config", dir.file("good.json"), "--db", dir.file("s.db"), "--trust-proxy", "proxy.example"},
         "--trust-proxy needs an IP address"},
        // The paid keys must be the service's alone.
        {{"--config", dir.file("good.json"), "--db", dir.file("s.db"), "--keys", dir.file("keys.env")},
         "can be read by group or others"},
        {{"--config", dir.file("good.json"), "--db", dir.file("s.db"), "--keys", dir.file("no-keys.env")},
         "cannot read the keys file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Works on a copy, filling in what a case leaves out so that only its intended fault
        // remains.
        auto args = c.args;
        auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
        // --auth-default is a marker for this loop and never reaches the program: it keeps
        // --no-auth from being added, so the missing choice itself is tested. Other cases that
        // name neither --no-auth nor --firebase-project get --no-auth, or they would fail for that
        // reason instead of their own.
        if (has("--auth-default"))
            args.erase(std::find(args.begin(), args.end(), "--auth-default"));
        else if (!has("--firebase-project") && !has("--no-auth"))
            args.push_back("--no-auth");
        // Without this the default port would be used, and another process on that port could
        // cause a different failure.
        if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
            args.push_back("--listen");
            args.push_back("127.0.0.1:0");
        }
        BackendProcess p(ORLUNE_BACKEND_BIN, args, dir.file("fail" + std::to_string(n++)));
        EXPECT_FALSE(p.start(10s)) << c.message;
        // A process that is still running after the wait gives -1, and one killed by a signal
        // gives 128 or more, so both differ from an orderly refusal.
        EXPECT_EQ(exit_code(p.wait_exit(10s)), 2) << c.message;
        const std::string err = p.errors();
        EXPECT_NE(err.find(std::string("orlune-backend: ")), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find("listening"), std::string::npos);
        EXPECT_EQ(err.find("sk-start-secret"), std::string::npos) << err;
    }
}

// The soft limit in force for the process's open files.
long open_file_limit(pid_t pid) {
    // Reads the limits the kernel reports for that process, not the test's own.
    std::istringstream limits(backend_process::read_file("/proc/" + std::to_string(pid) + "/limits"));
    // The kernel pads the limit's name to 25 columns and adds a space, so the soft value starts at
    // column 26. stol() stops at the blank before the hard value.
    for (std::string line; std::getline(limits, line);)
        if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(26));
    return -1;
}

// At start the soft open-file limit goes up to the hard one; a connection cap
// that still does not fit comes down to that limit less 64, with one line,
// and then the cap's 503 turns away the connection past it (instead of
// accept() failing for everyone once the descriptors run out).
TEST(BackendProcess, TheConnectionCapFitsTheOpenFileLimit) {
    testing_support::TempDir dir;
    dir.write("s.json",
              R"({"servers": [{"server_id": "s", "api_key": "STABLE_DIFF_KEY_A", "capacity": 5}]})");
    // In the first case the soft limit rises from 128 to 4096, and 4096 - 64 = 4032 leaves room
    // for the 1000 connections asked for. In the second it can rise only to 256, which leaves 256
    // - 64 = 192.
    struct Case {
        const char* nofile;  // soft:hard at start
        long soft;           // in force once it serves
        int cap;             // 0: the cap fits and no line is written
    } cases[] = {{"--nofile=128:4096", 4096, 0}, {"--nofile=128:256", 256, 192}};
    int n = 0;
    for (const auto& c : cases) {
        BackendProcess p("/usr/bin/prlimit",
                         {c.nofile, ORLUNE_BACKEND_BIN, "--listen", "127.0.0.1:0", "--config",
                          dir.file("s.json"), "--db", dir.file("s.db"), "--no-auth", "--max-connections",
                          "1000", "--max-connections-per-address", "1000"},
                         dir.file("nofile" + std::to_string(n++)));
        ASSERT_TRUE(p.start()) << p.errors();
        EXPECT_EQ(open_file_limit(p.pid()), c.soft) << c.nofile;
        const std::string line =
            "orlune-backend: warning: --max-connections 1000 does not fit the open-file limit";
        if (c.cap == 0) {
            EXPECT_EQ(p.errors().find(line), std::string::npos) << p.errors();
            continue;
        }
        EXPECT_NE(p.errors().find(line + " of 256: serving at most 192 connections"), std::string::npos)
            << p.errors();
        // The sockets stay in this list so that they keep their places; closing one would make
        // room for the extra connection.
        std::vector<std::unique_ptr<Socket>> held;
        for (int i = 0; i < c.cap; ++i) {
            held.push_back(std::make_unique<Socket>(p.port()));
            // Each proven open by an answer on it.
            ASSERT_TRUE(held.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
            // Waiting for each answer means the server has accepted this connection before the
            // next one opens, so the count is exact when the extra one arrives.
            ASSERT_EQ(statuses(held.back()->read_answer()), std::vector<int>{200}) << i;
        }
        // Sends no request: the 503 must come just for connecting past the cap.
        Socket extra(p.port());
        ASSERT_TRUE(extra.ok());
        EXPECT_EQ(statuses(extra.read_until_closed()), std::vector<int>{503});
    }
}

// Both signals must lead to an orderly stop. The log may show method, path and status, but not the
// user id, which appears only in the request bodies.
TEST(BackendProcess, SigtermFinishesAndLogsOneLinePerRequestWithoutBodies) {
    testing_support::TempDir dir;
    dir.write("s.json",
              R"({"servers": [{"server_id": "s", "api_key": "STABLE_DIFF_KEY_A", "capacity": 5}]})");
    // Both rounds use the same store; each releases its user, so the second starts with all five
    // places free.
    for (int sig : {SIGTERM, SIGINT}) {
        auto p = backend(dir, dir.file("s.json"), dir.file("s.db"), "sig" + std::to_string(sig));
        ASSERT_TRUE(p->start()) << p->errors();
        {
            // The inner block closes the client's connection before the signal is sent, so the
            // server does not have to wait for an idle one.
            auto cli = client(p->port());
            EXPECT_EQ(post(*cli, "/assignServer", user_body("body-secret")).status, 200);
            EXPECT_EQ(post(*cli, "/decrementServerUser", user_body("body-secret")).status, 200);
        }
        p->signal(sig);
        // 0 means the process ended by itself; had the signal killed it, SIGTERM (15) would give
        // 143.
        EXPECT_EQ(exit_code(p->wait_exit(15s)), 0);
        EXPECT_NE(p->output().find("orlune-backend stopped"), std::string::npos);
        const std::string err = p->errors();
        EXPECT_EQ(err.find("body-secret"), std::string::npos) << err;
        EXPECT_NE(err.find("orlune-backend: warning: --no-auth: callers are not verified"), std::string::npos)
            << err;
        EXPECT_NE(err.find(" POST /assignServer 200 "), std::string::npos) << err;
        EXPECT_NE(err.find(" POST /decrementServerUser 200 "), std::string::npos) << err;
    }
}

// The application's requests, exactly as it sends them: a JSON POST with
// {"userId"} and a 5-second time-out, through its own HTTP client.
TEST(BackendProcess, TheApplicationsClientGetsAKeyNameAndLeaves) {
    testing_support::TempDir dir;
    dir.write("s.json",
              R"({"servers": [{"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 5}]})");
    auto p = backend(dir, dir.file("s.json"), dir.file("s.db"), "app");
    ASSERT_TRUE(p->start()) << p->errors();
    // Holds the changes to the environment for this test; the two addresses are set through it and
    // then read back by settings::get(), as the application does.
    testing_support::EnvGuard env;
    env.set(settings::kAssignUrl, p->base_url());
    // With this trailing slash, simply joining the parts would ask for //decrementServerUser. The
    // release below must succeed all the same.
    env.set(settings::kLeaveUrl, p->base_url() + "/");
    const std::string body = R"({"userId": "Fq3LocalId9"})";

    auto assigned = HttpClient::send_json("POST", settings::get(settings::kAssignUrl) + "/assignServer", body,
                                          settings::timeout_ms::kBackend);
    ASSERT_TRUE(assigned.ok()) << assigned.error().describe();
    EXPECT_EQ(assigned.value().status, 200);
    auto json = nlohmann::json::parse(assigned.value().body);
    EXPECT_EQ(json["server_id"], "srv-1");
    EXPECT_EQ(json["api_key"], "STABLE_DIFF_KEY_A");

    auto left = HttpClient::send_json("POST", settings::get(settings::kLeaveUrl) + "/decrementServerUser",
                                      body, settings::timeout_ms::kBackend);
    ASSERT_TRUE(left.ok()) << left.error().describe();
    EXPECT_EQ(left.value().status, 200);
    EXPECT_EQ(nlohmann::json::parse(left.value().body)["released"], true);
    HttpClient::close_connections();
}

// Runs each test once per kind of store. location_ takes its kind from the parameter, and SetUp()
// prepares it inside dir_ before the test body uses location_.location.
class BackendProcessStores : public testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(location_.prepare(dir_)); }
    testing_support::TempDir dir_;
    StoreLocation location_{GetParam()};
};

// Clients hammer the backend with assignments and releases; it is killed with
// SIGKILL in the middle. Everything it acknowledged must be there after the
// restart, and nothing it acknowledged as released.
TEST_P(BackendProcessStores, KillNineLosesNoAcknowledgedChange) {
    // The capacities are far above what the burst can reach, so no assignment is refused for lack
    // of room.
    dir_.write("s.json", R"({"servers": [
        {"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 100000},
        {"server_id": "b", "api_key": "STABLE_DIFF_KEY_B", "capacity": 100000}]})");
    auto p = backend(dir_, dir_.file("s.json"), location_.location, "burst");
    ASSERT_TRUE(p->start()) << p->errors();
    // Eight threads times five: each thread starts its releases at a different multiple of five
    // below 40.
    constexpr int kOld = 40;
    {
        auto cli = client(p->port());
        for (int i = 0; i < kOld; ++i)
            ASSERT_EQ(post(*cli, "/assignServer", user_body("old" + std::to_string(i))).status, 200);
    }

    // Guards acknowledged and released while the clients run.
    std::mutex mutex;
    std::map<std::string, std::string> acknowledged;  // user -> server
    std::set<std::string> released;
    std::atomic<int> answers{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            auto cli = client(p->port());
            cli->set_read_timeout(5, 0);
            for (int i = 0; !stop; ++i) {
                // Every fourth request releases an old user while any are left for this thread:
                // with t = 3 and i = 8 that is 15 + 2, so old17. Thread 7 has passed old39 at i =
                // 20 and only assigns from then on. Threads can reach the same old user, which
                // does no harm, since released is a set and old users are never assigned again.
                if (i % 4 == 0 && t * 5 + i / 4 < kOld) {
                    const std::string user = "old" + std::to_string(t * 5 + i / 4);
                    auto r = post(*cli, "/decrementServerUser", user_body(user));
                    if (r.status == 200) {
                        std::lock_guard<std::mutex> lock(mutex);
                        // Recorded only after the 200 arrived. Noting it before sending would
                        // count releases that the kill may have cut off.
                        released.insert(user);
                    }
                    // Status 0 means no answer came, so the server is gone and the thread ends.
                    // Since this branch continues the loop, releases do not add to answers.
                    if (r.status == 0) break;
                    continue;
                }
                const std::string user = "new" + std::to_string(t) + "-" + std::to_string(i);
                auto a = post(*cli, "/assignServer", user_body(user));
                if (a.status == 0) break;
                if (a.status == 200) {
                    std::lock_guard<std::mutex> lock(mutex);
                    acknowledged[user] = a.body["server_id"].get<std::string>();
                }
                ++answers;
            }
        });
    while (answers < 300) std::this_thread::sleep_for(1ms);
    // SIGKILL cannot be caught, so the process gets no chance to finish or flush anything. It
    // comes after 300 answered assignments, while the eight clients are still sending.
    p->signal(SIGKILL);
    EXPECT_EQ(exit_code(p->wait_exit(10s)), 128 + SIGKILL);
    stop = true;
    // After this the map and the set have no other users and can be read without the lock.
    for (auto& t : threads) t.join();
    ASSERT_GE(acknowledged.size(), 250u);

    // Same store and config, new process: whatever it knows of the users must come from the store.
    auto again = backend(dir_, dir_.file("s.json"), location_.location, "restart");
    ASSERT_TRUE(again->start()) << again->errors();
    // The counters were committed with the rows: nothing to repair.
    EXPECT_EQ(again->errors().find("repaired"), std::string::npos) << again->errors();
    auto store = open_store(location_.location);
    // Compares the stored counters with the rows themselves, independently of what the server
    // printed at start.
    EXPECT_TRUE(store->check_counters(false).empty());
    for (const auto& [user, server] : acknowledged) {
        auto found = store->find(user);
        ASSERT_TRUE(found) << user << " was acknowledged but is gone";
        EXPECT_EQ(found->server_id, server) << user;
    }
    // A release that was answered must not be undone by the restart either.
    for (const auto& user : released) EXPECT_FALSE(store->find(user)) << user << " was released but is back";
    long long total = 0;
    for (const auto& [server, n] : store->counts()) total += n;
    // Besides, only the one request per client that was cut off unanswered may
    // have landed (an assignment or a release).
    const long long answered = static_cast<long long>(acknowledged.size() + kOld - released.size());
    // With 300 acknowledged, 40 old users and 30 released, 310 is expected and 302 to 318 is
    // accepted: each of the eight clients waits for one answer at a time, so at most eight changes
    // are in doubt.
    EXPECT_GE(total, answered - 8);
    EXPECT_LE(total, answered + 8);
    auto cli = client(again->port());
    auto health = cli->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// Follows six users through a change of config. Users keep the place they hold, while new ones go
// only to servers that are in the current file.
TEST_P(BackendProcessStores, ConfigEditRaisesCapacityAndRetiresAServer) {
    dir_.write("s.json", R"({"servers": [
        {"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 1},
        {"server_id": "srv-2", "api_key": "STABLE_DIFF_KEY_B", "capacity": 1}]})");
    auto p = backend(dir_, dir_.file("s.json"), location_.location, "before");
    ASSERT_TRUE(p->start()) << p->errors();
    {
        auto cli = client(p->port());
        // Both servers are empty, so the first in the file is taken. After u2 both are full and u3
        // is refused.
        EXPECT_EQ(post(*cli, "/assignServer", user_body("u1")).body["server_id"], "srv-1");
        EXPECT_EQ(post(*cli, "/assignServer", user_body("u2")).body["server_id"], "srv-2");
        EXPECT_EQ(post(*cli, "/assignServer", user_body("u3")).status, 503);
    }
    p->signal(SIGTERM);
    // The first process must be gone before the file is rewritten and the store is opened by the
    // next one.
    ASSERT_EQ(exit_code(p->wait_exit(15s)), 0);

    // srv-1 grows, srv-2 leaves the file, srv-3 is new.
    dir_.write("s.json", R"({"servers": [
        {"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 3},
        {"server_id": "srv-3", "api_key": "STABLE_DIFF_KEY_C", "capacity": 1}]})");
    auto q = backend(dir_, dir_.file("s.json"), location_.location, "after");
    ASSERT_TRUE(q->start()) << q->errors();
    auto cli = client(q->port());
    auto kept = post(*cli, "/assignServer", user_body("u2"));
    // The new file names neither srv-2 nor its key, so this answer can only come from what the
    // store kept.
    EXPECT_EQ(kept.body, (nlohmann::json{{"server_id", "srv-2"}, {"api_key", "STABLE_DIFF_KEY_B"}}));
    // srv-1 has one of its three places taken and srv-3 is empty, so u3 goes to srv-3 and fills
    // it. That leaves only srv-1 for u4 and u5.
    EXPECT_EQ(post(*cli, "/assignServer", user_body("u3")).body["server_id"], "srv-3");
    EXPECT_EQ(post(*cli, "/decrementServerUser", user_body("u2")).body["released"], true);
    EXPECT_EQ(post(*cli, "/assignServer", user_body("u4")).body["server_id"], "srv-1");
    EXPECT_EQ(post(*cli, "/assignServer", user_body("u5")).body["server_id"], "srv-1");
    // srv-1 now holds u1, u4 and u5, and srv-3 holds u3. Although u2 has left srv-2, its place is
    // not offered again.
    EXPECT_EQ(post(*cli, "/assignServer", user_body("u6")).status, 503);  // srv-2 takes no one now
    auto store = open_store(location_.location);
    // A retired server stays in the counts with 0 after its last user has left; it does not
    // disappear.
    EXPECT_EQ(store->counts(), (std::map<std::string, long long>{{"srv-1", 3}, {"srv-2", 0}, {"srv-3", 1}}));
}

// Runs both tests above on SQLite and on PostgreSQL, with kind_name supplying the suffix of each
// test's name.
INSTANTIATE_TEST_SUITE_P(Stores, BackendProcessStores,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgres), kind_name);

// Two backend processes on one PostgreSQL database, many clients on each,
// racing for the last few places.
TEST(BackendProcessPostgres, TwoProcessesNeverOverfill) {
    testing_support::TempDir dir;
    StoreLocation location(StoreKind::Postgres);
    ASSERT_NO_FATAL_FAILURE(location.prepare(dir));
    // Skipping inside prepare() leaves only that function, and a plain TEST has no SetUp() to stop
    // the body, so the test has to return by itself.
    if (IsSkipped()) return;
    // 12 + 8 makes 20 places in all, for 60 clients in each round.
    dir.write("s.json", R"({"servers": [
        {"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 12},
        {"server_id": "b", "api_key": "STABLE_DIFF_KEY_B", "capacity": 8}]})");
    auto one = backend(dir, dir.file("s.json"), location.location, "one");
    auto two = backend(dir, dir.file("s.json"), location.location, "two");
    ASSERT_TRUE(one->start()) << one->errors();
    ASSERT_TRUE(two->start()) << two->errors();

    for (int round = 0; round < 3; ++round) {
        std::atomic<int> placed{0}, refused{0}, other{0};
        // Holds the threads back until all 60 exist, so their requests collide instead of arriving
        // one after another.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 60; ++i)
            threads.emplace_back([&, i] {
                // Odd clients go to one process and even ones to the other, 30 each, so a count
                // kept only in a process's memory would let too many in.
                auto cli = client((i % 2 ? one : two)->port());
                while (!go) std::this_thread::yield();
                auto a = post(*cli, "/assignServer",
                              user_body("r" + std::to_string(round) + "-" + std::to_string(i)));
                (a.status == 200 ? placed : a.status == 503 ? refused : other)++;
            });
        go = true;
        for (auto& t : threads) t.join();
        // Any status but 200 and 503 lands here, including a request that got no answer. Losing a
        // race for the last place must show as a plain refusal, not as an error.
        EXPECT_EQ(other, 0);
        // Exactly 20, not at most 20: a refusal while places are still free would be wrong too.
        // The other 40 are the refusals checked next.
        EXPECT_EQ(placed, 20) << "round " << round;
        EXPECT_EQ(refused, 40) << "round " << round;
        auto store = open_store(location.location);
        EXPECT_EQ(store->counts(), (std::map<std::string, long long>{{"a", 12}, {"b", 8}}));
        // Empty the servers for the next round, through both processes.
        for (int i = 0; i < 60; ++i) {
            // The split is reversed here, so each user is released through the process that did
            // not place them. This works only because both rely on the shared store.
            auto cli = client((i % 2 ? two : one)->port());
            // All 60 are released, including the 40 who never got a place; for them too the answer
            // is 200.
            EXPECT_EQ(post(*cli, "/decrementServerUser",
                           user_body("r" + std::to_string(round) + "-" + std::to_string(i)))
                          .status,
                      200);
        }
        // Releasing users without a place must not push a counter below zero, and the next round
        // needs all 20 places free again.
        EXPECT_EQ(store->counts(), (std::map<std::string, long long>{{"a", 0}, {"b", 0}}));
    }
}

}  // namespace
