/*
 * Exercises HttpClient over HTTP against one fake server that the whole suite shares. The server
 * is built before the first test and deleted after the last, and the tests build their URLs from
 * its base_url(). Calls return a result that holds either a response or an error with a kind, so
 * the checks tell an HTTP status apart from a failed transfer. The later tests look at connection
 * reuse within one thread, across threads that have ended, and under parallel load.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Services/HttpClient.h"
#include "devstack/FakeServer.h"

namespace {

class HttpClientTest : public ::testing::Test {
protected:
    // Runs once for the suite. The routes are registered before start(), so no request can arrive
    // ahead of its handler.
    static void SetUpTestSuite() {
        server_ = new devstack::FakeServer();
        auto& s = server_->server();
        s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Thing", "42");
            devstack::reply_json(res, 200, R"({"ok":true})");
        });
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, req.get_header_value("Content-Type"));
        });
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            // Four times the 150 ms that the timeout test allows, so the client gives up well
            // before this answer is sent.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            res.set_content("late", "text/plain");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(4096, 'x'), "application/octet-stream");
        });
        s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/hello");
        });
        s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd");
        });
        server_->start();
    }
    static void TearDownTestSuite() {
        // Open connections outlive the requests that made them, so they are dropped while the
        // server still exists.
        HttpClient::close_connections();
        delete server_;
    }
    static devstack::FakeServer* server_;
};
devstack::FakeServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, GetReturnsStatusBodyAndHeaders) {
    auto r = HttpClient::get(server_->base_url() + "/hello", 2000);
    ASSERT_TRUE(r.ok()) << r.error().describe();
    EXPECT_EQ(r.value().status, 200);
    EXPECT_EQ(r.value().body, R"({"ok":true})");
    // The server sends the name as X-Thing; a lookup in lower case has to find it.
    EXPECT_EQ(r.value().header("x-thing"), "42");
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswerNotAFailure) {
    // No handler is registered for this path, so the server answers 404. ok() tells that an answer
    // arrived, whatever its status.
    auto r = HttpClient::get(server_->base_url() + "/nowhere", 2000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().status, 404);
}

TEST_F(HttpClientTest, SendJsonSetsContentTypeAndBody) {
    auto r = HttpClient::send_json("POST", server_->base_url() + "/echo", R"({"a":1})", 2000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().body, R"({"a":1})");
    EXPECT_EQ(r.value().header("content-type"), "application/json");
}

TEST_F(HttpClientTest, EmptyPostCarriesNoContentType) {
    HttpRequest req;
    req.method = "POST";
    req.url = server_->base_url() + "/echo";
    req.timeout_ms = 2000;
    // The request log is shared with the other tests, and one of them also posts to /echo. Without
    // clearing it the size check below could count that request too.
    server_->clear_requests();
    ASSERT_TRUE(HttpClient::perform(req).ok());
    auto seen = server_->requests_to("/echo");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), "");
    // A POST without a body still has to state its length.
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
}

TEST_F(HttpClientTest, TimeoutIsReportedAsTimeout) {
    auto r = HttpClient::get(server_->base_url() + "/slow", 150);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
}

TEST_F(HttpClientTest, RequestWithoutTimeoutIsRefused) {
    // The route would answer at once, so the error can only come from the timeout of 0 being
    // rejected.
    auto r = HttpClient::get(server_->base_url() + "/hello", 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Config);
}

TEST_F(HttpClientTest, RefusedConnectionIsATransportFailure) {
    // A server of its own, started and stopped again, yields an address where nothing listens any
    // more and leaves the shared server running.
    devstack::FakeServer gone;
    gone.start();
    const std::string url = gone.base_url() + "/x";
    gone.stop();
    auto r = HttpClient::get(url, 2000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Transport);
    EXPECT_FALSE(r.error().describe().empty());
}

TEST_F(HttpClientTest, BodyCapEndsTheTransfer) {
    HttpRequest req;
    req.url = server_->base_url() + "/big";
    req.timeout_ms = 2000;
    // The body is 4096 bytes. Going over the cap has to give an error, not a response cut to 1000
    // bytes.
    req.max_body_bytes = 1000;
    auto r = HttpClient::perform(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAskedAndOnlyToHttp) {
    HttpRequest req;
    req.url = server_->base_url() + "/redirect";
    req.timeout_ms = 2000;
    // With redirects left at their default, the 302 itself is the successful result.
    auto plain = HttpClient::perform(req);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value().status, 302);

    req.follow_redirects = true;
    auto followed = HttpClient::perform(req);
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(followed.value().status, 200);
    EXPECT_EQ(followed.value().body, R"({"ok":true})");

    // The request still has follow_redirects set, so this shows that a redirect to a file: URL
    // fails even when following is on.
    req.url = server_->base_url() + "/to-file";
    auto file = HttpClient::perform(req);
    EXPECT_FALSE(file.ok());
}

TEST_F(HttpClientTest, OneThreadReusesItsConnection) {
    ASSERT_TRUE(HttpClient::get(server_->base_url() + "/hello", 2000).ok());
    ASSERT_TRUE(HttpClient::get(server_->base_url() + "/hello", 2000).ok());
    // The count covers the latest request only: the first may have had to connect, the second must
    // not.
    EXPECT_EQ(HttpClient::last_connect_count(), 0);
}

// Image downloads and follow-up requests run on threads that live for one
// request: they still find the connection an earlier thread left open.
TEST_F(HttpClientTest, ShortLivedThreadsReuseEarlierConnections) {
    ASSERT_TRUE(HttpClient::get(server_->base_url() + "/hello", 2000).ok());
    for (int i = 0; i < 3; ++i) {
        // Starts at -1 so that a value never written cannot pass for the expected 0.
        long connects = -1;
        bool ok = false;
        // Joined at once, so the threads run one after another and both captured variables are
        // final before they are checked.
        std::thread([&] {
            ok = HttpClient::get(server_->base_url() + "/hello", 2000).ok();
            connects = HttpClient::last_connect_count();
        }).join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(connects, 0) << "request " << i;
    }
    // Dropped on request, as tests do before a server goes away.
    HttpClient::close_connections();
    ASSERT_TRUE(HttpClient::get(server_->base_url() + "/hello", 2000).ok());
    EXPECT_EQ(HttpClient::last_connect_count(), 1);
}

TEST_F(HttpClientTest, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto r = HttpClient::get(server_->base_url() + "/hello", 5000);
                if (r.ok() && r.value().status == 200) ++good;
            }
        });
    for (auto& t : threads) t.join();
    // 8 threads with 20 requests each make 160, so a single failed request shows.
    EXPECT_EQ(good.load(), 160);
}

TEST(UrlEncode, EncodesEverythingOutsideTheUnreservedSet) {
    // Escaping works on bytes: é is two bytes in UTF-8 and becomes %C3%A9. A space becomes %20,
    // not a plus sign.
    EXPECT_EQ(HttpClient::url_encode("a b&c=d/e#f\"'?é"), "a%20b%26c%3Dd%2Fe%23f%22%27%3F%C3%A9");
    EXPECT_EQ(HttpClient::url_encode("AZaz09-._~"), "AZaz09-._~");
}

}  // namespace
