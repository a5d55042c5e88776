/*
 * Checks three things: reading a fault plan from text, failing HTTP answers by such a plan, and
 * the fake server's traffic counts and shutdown. The hook tests hand intercept a bare Response, so
 * they need no socket. The server tests send real requests over loopback to a server with a single
 * route.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "devstack/FailureHook.h"
#include "devstack/FakeServer.h"

namespace {

using devstack::FailureHook;
using devstack::FakeServer;
using devstack::FaultPlan;
using namespace std::chrono_literals;

TEST(FaultPlan, ReadsTheCommandLineForm) {
    struct Row {
        const char* text;
        long delay_ms;
        double rate;
        int status;
        bool non_json;
    };
    // Each row also pins the defaults. A delay alone leaves the rate at 0, while naming a status
    // or non-json without a rate fails every request (rate 1). non-json alone answers 200, but an
    // explicit status such as 502 wins.
    for (const Row& r : std::vector<Row>{
             {"delay=800", 800, 0, 500, false},
             {"rate=0.5,status=503", 0, 0.5, 503, false},
             {"status=429", 0, 1, 429, false},
             {"non-json", 0, 1, 200, true},
             {"non-json,status=502,rate=0.25", 0, 0.25, 502, true},
             {"rate=1", 0, 1, 500, false},
             {"delay=0,rate=0", 0, 0, 500, false},
         }) {
        SCOPED_TRACE(r.text);
        const auto plan = FaultPlan::parse(r.text);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->delay.count(), r.delay_ms);
        EXPECT_DOUBLE_EQ(plan->rate, r.rate);
        EXPECT_EQ(plan->status, r.status);
        EXPECT_EQ(plan->non_json, r.non_json);
    }
    // 99 and 600 lie just outside the accepted statuses. A stray comma at either end is refused as
    // an empty item, and a delay takes no unit.
    for (const char* bad : {"", "rate=2", "rate=-0.1", "rate=x", "status=99", "status=600", "delay=-1",
                            "delay=", "bogus", "non-json=1", "rate=0.5,", ",rate=0.5", "delay=10ms"}) {
        std::string why;
        EXPECT_FALSE(FaultPlan::parse(bad, &why).has_value()) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(FaultPlan, RetryAfterMeansA429CarryingTheHeader) {
    struct Row {
        const char* text;
        int status;
        double rate;
        const char* header;
    };
    // retry-after alone implies status 429 at rate 1, yet an explicit 503 is kept. The value stays
    // text, so "soon" passes through unparsed.
    for (const Row& r : std::vector<Row>{{"status=429,retry-after=3", 429, 1, "3"},
                                         {"retry-after=42", 429, 1, "42"},
                                         {"retry-after=soon,rate=0.5", 429, 0.5, "soon"},
                                         {"status=503,retry-after=7", 503, 1, "7"}}) {
        SCOPED_TRACE(r.text);
        const auto plan = FaultPlan::parse(r.text);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->status, r.status);
        EXPECT_DOUBLE_EQ(plan->rate, r.rate);
        ASSERT_TRUE(plan->retry_after.has_value());
        EXPECT_EQ(*plan->retry_after, r.header);
    }
    EXPECT_FALSE(FaultPlan::parse("retry-after").has_value());

    FailureHook hook;
    hook.apply(*FaultPlan::parse("status=429,retry-after=3"));
    httplib::Response res;
    // The plan's rate is 1, so the very first request has to fail.
    ASSERT_TRUE(hook.intercept(res, [](int) { return std::string("{}"); }));
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.get_header_value("Retry-After"), "3");
}

// How many of `n` requests a hook fails, and the answers it gave.
std::vector<httplib::Response> run(FailureHook& hook, int n) {
    std::vector<httplib::Response> failed;
    for (int i = 0; i < n; ++i) {
        httplib::Response res;
        // intercept returns true when it has filled in a failure. Requests it lets through are
        // dropped here, so the size of the result is the number of failures.
        if (hook.intercept(res, [](int status) { return "{\"error\":" + std::to_string(status) + "}"; }))
            failed.push_back(res);
    }
    return failed;
}

TEST(FailureHook, FailsTheGivenShareOfRequestsRepeatablyWithTheServiceBodyOrAnHtmlPage) {
    FailureHook a, b;
    a.seed(7);
    b.seed(7);
    a.set_random_failures(0.3, 503);
    b.set_random_failures(0.3, 503);
    const auto fa = run(a, 2000);
    // A rate of 0.3 over 2000 requests gives about 600 failures with a standard deviation near 20,
    // so the bounds leave roughly five deviations on either side.
    EXPECT_GT(fa.size(), 500u);
    EXPECT_LT(fa.size(), 700u);
    EXPECT_EQ(run(b, 2000).size(), fa.size());  // same seed, same failures
    for (const auto& res : fa) {
        EXPECT_EQ(res.status, 503);
        EXPECT_EQ(res.body, "{\"error\":503}");
        EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    }

    FailureHook never, always;
    never.set_random_failures(0, 500);
    EXPECT_TRUE(run(never, 200).empty());
    always.apply(*FaultPlan::parse("non-json"));
    const auto html = run(always, 50);
    ASSERT_EQ(html.size(), 50u);
    EXPECT_EQ(html[0].status, 200);
    // rfind with position 0 tests for a prefix, so a charset may follow the type.
    EXPECT_EQ(html[0].get_header_value("Content-Type").rfind("text/html", 0), 0u);
    EXPECT_EQ(html[0].body.rfind("<!DOCTYPE html>", 0), 0u);

    // A forced failure still comes first; reset ends the random ones.
    always.fail_next(429, 1);
    // The non-json plan is still active and would answer 200, so 429 shows that the forced failure
    // was used.
    EXPECT_EQ(run(always, 1).at(0).status, 429);
    always.reset();
    EXPECT_TRUE(run(always, 20).empty());
}

class CountingServer : public FakeServer {
public:
    CountingServer() {
        server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("pong", "text/plain");
        });
    }
    // Stops the server while the derived part still exists, as the base destructor runs only after
    // it is gone. A test may have called stop() already, so a second call has to be harmless.
    ~CountingServer() override { stop(); }
};

TEST(FakeServer, CountsRequestsAndConnectionsBeyondTheRecordedOnes) {
    CountingServer server;
    server.start();
    {
        httplib::Client keep("127.0.0.1", server.port());
        keep.set_keep_alive(true);
        for (size_t i = 0; i < FakeServer::kMaxRecorded + 5; ++i) ASSERT_TRUE(keep.Get("/ping"));
        httplib::Client other("127.0.0.1", server.port());  // one more connection, no keep-alive
        ASSERT_TRUE(other.Get("/ping"));
        ASSERT_TRUE(other.Get("/ping"));
    }
    EXPECT_EQ(server.total_requests(), FakeServer::kMaxRecorded + 7);
    // One connection carries all of the first client's requests, and the second client opens a new
    // one for each of its two: 1 + 2 = 3. The requests add up to 5 + 2 = 7 above the limit.
    EXPECT_EQ(server.connections(), 3u);
    EXPECT_EQ(server.request_count(), FakeServer::kMaxRecorded);
    // The last recorded entry is the newest request, so a full log gives up older entries rather
    // than refusing new ones.
    EXPECT_EQ(server.requests().back().serial, FakeServer::kMaxRecorded + 7);
    server.clear_requests();
    EXPECT_EQ(server.total_requests(), FakeServer::kMaxRecorded + 7);
}

TEST(FakeServer, StopsPromptlyWhileAClientHoldsAnIdleConnection) {
    CountingServer server;
    // The timeout is far above the 20 s bound below, so a stop that waited for the idle connection
    // to expire would fail the test.
    server.set_keep_alive_timeout(60);
    server.start();
    httplib::Client idle("127.0.0.1", server.port());
    idle.set_keep_alive(true);
    ASSERT_TRUE(idle.Get("/ping"));
    const auto before = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);  // not the keep-alive minute
}

}  // namespace
