// Hostile clients against the real orlune-backend process: an endless header
// block, endless chunk extensions and trailers, a crowd of slow clients,
// pipelining, bodies framed two ways, and callers without a good token when
// verification is on.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BackendProcess.h"
#include "BackendTestKit.h"
#include "RawSocket.h"
#include "TestSupport.h"
#include "TokenKit.h"

using namespace backend_kit;
using backend_process::BackendProcess;
using raw_socket::chunked_floods;
using raw_socket::ChunkedFlood;
using raw_socket::memory_kib;
using raw_socket::Socket;
using raw_socket::statuses;
using namespace std::chrono_literals;

namespace {

// One server with 100 places, so whichever user is placed gets STABLE_DIFF_KEY_A.
const char* kServers =
    R"({"servers": [{"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 100}]})";

// Builds a whole request with a Content-Length that matches the body. Whatever is passed as extra
// goes in among the headers, so it must consist of complete lines, each ending in CRLF.
std::string post_text(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: backend\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Gives each test its own directory, store and server process. Members are destroyed in reverse
// order, so p_ goes before dir_ and the process object never outlives the files it was started
// with.
class BackendHostile : public testing::Test {
protected:
    // Port 0 lets the system choose a free port, which tests read from p_->port() afterwards. A
    // failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    void start(std::vector<std::string> extra) {
        dir_.write("s.json", kServers);
        std::vector<std::string> args = {"--listen",          "127.0.0.1:0", "--config",
                                         dir_.file("s.json"), "--db",        dir_.file("s.db")};
        args.insert(args.end(), extra.begin(), extra.end());
        p_ = std::make_unique<BackendProcess>(ORLUNE_BACKEND_BIN, args, dir_.file("backend"));
        ASSERT_TRUE(p_->start()) << p_->errors();
    }
    testing_support::TempDir dir_;
    std::unique_ptr<BackendProcess> p_;
};

TEST_F(BackendHostile, AnEndlessHeaderBlockIsCutOffAndCostsNoMemory) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-auth", "--no-limits"}));
    const long before = memory_kib(p_->pid());
    // A reading that failed would make the later comparison meaningless, so the baseline must be
    // positive.
    ASSERT_GT(before, 0);
    // Keeps all eight sockets open until the end, so memory is measured while the connections
    // still exist instead of after their buffers were freed.
    std::vector<std::unique_ptr<Socket>> endless;
    for (int c = 0; c < 8; ++c) {
        auto s = std::make_unique<Socket>(p_->port());
        ASSERT_TRUE(s->ok());
        ASSERT_TRUE(s->send("POST /assignServer HTTP/1.1\r\nHost: backend\r\n"));
        // 64 MiB of header lines would do, but the server stops reading long before.
        size_t sent = 0;
        const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
        while (sent < (64u << 20) && s->send(line)) sent += line.size();
        // sent counts what the system took from the client, including bytes still in socket
        // buffers that the server never read. That is why the bound is a loose 16 MiB and not the
        // server's own header limit.
        EXPECT_LT(sent, 16u << 20) << "the server kept reading an endless header block";
        endless.push_back(std::move(s));
    }
    // The readings are in KiB, so 16 * 1024 allows 16 MiB of growth for the eight connections
    // together.
    EXPECT_LT(memory_kib(p_->pid()), before + 16 * 1024);
    // A header block past the limit gets its answer.
    Socket big(p_->port());
    ASSERT_TRUE(big.ok());
    ASSERT_TRUE(big.send("POST /assignServer HTTP/1.1\r\nX-Filler: " + std::string(20000, 'f') + "\r\n\r\n"));
    big.finish_sending();
    EXPECT_EQ(statuses(big.read_until_closed()), std::vector<int>({431}));
    // Still serving.
    auto cli = client(p_->port());
    EXPECT_EQ(post(*cli, "/assignServer", user_body("after")).status, 200);
}

// An extension or trailer past the read buffer is answered 400; four
// connections flooding both while a normal client goes on cost the server
// little memory, and the normal client is served throughout.
TEST_F(BackendHostile, EndlessChunkExtensionsAndTrailersAreCutOffBesideANormalClient) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-auth", "--no-limits"}));
    const long before = memory_kib(p_->pid());
    ASSERT_GT(before, 0);
    for (const auto& flood : chunked_floods()) {
        Socket s(p_->port());
        ASSERT_TRUE(s.ok());
        // Repeats the flood's line after its opening until at least 20000 bytes are ready, then
        // sends them in one go, so the answer can be read instead of being lost to a failed write.
        std::string request = flood.opening;
        while (request.size() < 20000) request += flood.line;
        ASSERT_TRUE(s.send(request));
        s.finish_sending();
        const std::string answer = s.read_until_closed();
        EXPECT_EQ(statuses(answer), std::vector<int>({400})) << flood.name << "\n" << answer;
        EXPECT_NE(answer.find("\"error\""), std::string::npos) << flood.name;
    }

    std::atomic<int> started{0}, ended{0};
    // Needs no lock: each thread writes only its own element, and the main thread reads them after
    // join().
    std::vector<size_t> sent(4, 0);
    std::vector<std::thread> floods;
    for (int c = 0; c < 4; ++c)
        floods.emplace_back([&, c] {
            // Connections 0 and 2 take the first kind of flood, 1 and 3 the second.
            const ChunkedFlood flood = chunked_floods()[c % 2];
            Socket s(p_->port());
            ++started;
            // 64 MiB would do, but the server stops reading long before.
            if (s.ok() && s.send(flood.opening))
                while (sent[c] < (64u << 20) && s.send(flood.line)) sent[c] += flood.line.size();
            ++ended;
        });
    while (started < 4) std::this_thread::yield();
    auto cli = client(p_->port());
    int served = 0;
    // Goes on until all four floods have ended and at least ten rounds are done. The second
    // condition matters if the floods are cut off at once; it also guarantees the 20 answers
    // expected below, two for each round.
    for (int i = 0; ended < 4 || i < 10; ++i) {
        const std::string user = "beside-" + std::to_string(i);
        EXPECT_EQ(post(*cli, "/assignServer", user_body(user)).status, 200) << i;
        // Releasing each user straight away keeps the 100 places from running out, however many
        // rounds the floods last.
        EXPECT_EQ(post(*cli, "/decrementServerUser", user_body(user)).status, 200) << i;
        served += 2;
    }
    for (auto& t : floods) t.join();
    for (int c = 0; c < 4; ++c)
        EXPECT_LT(sent[c], 16u << 20) << chunked_floods()[c % 2].name << ": the server kept reading";
    // VmHWM is the peak resident size, so a rise that was already over by now still counts.
    EXPECT_LT(memory_kib(p_->pid(), "VmHWM"), before + 16 * 1024);
    EXPECT_GE(served, 20);
}

TEST_F(BackendHostile, SlowClientsDoNotHoldUpOthersAndMeetTheirDeadline) {
    // The time-out of 2 seconds sets the scale for the 6 s and 3 s bounds further down.
    ASSERT_NO_FATAL_FAILURE(start({"--no-auth", "--no-limits", "--request-timeout", "2"}));
    constexpr int kSlow = 200;
    std::vector<std::unique_ptr<Socket>> slow;
    const std::string request = post_text("/assignServer", user_body("slow"));
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<Socket>(p_->port()));
        ASSERT_TRUE(slow.back()->ok()) << i;
        // Ten bytes, "POST /assi", end in the middle of the request line, so the server has to
        // keep waiting for the rest.
        ASSERT_TRUE(slow.back()->send(request.substr(0, 10)));
    }
    // A normal client is served while all of them dawdle.
    auto cli = client(p_->port());
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(post(*cli, "/assignServer", user_body("normal" + std::to_string(i))).status, 200);
        EXPECT_EQ(post(*cli, "/decrementServerUser", user_body("normal" + std::to_string(i))).status, 200);
    }
    // Sending a byte now and then does not keep a request alive: the deadline
    // is for the whole request.
    Socket trickle(p_->port());
    ASSERT_TRUE(trickle.ok());
    const auto begun = std::chrono::steady_clock::now();
    bool cut = false;
    // The last byte is never sent, so the request cannot complete and be answered normally. It is
    // over 100 bytes long, so at 200 ms a byte a server that restarted its clock on each byte
    // would hold on for some 20 seconds.
    for (size_t i = 0; i < request.size() - 1 && !cut; ++i) {
        if (!trickle.send(request.substr(i, 1))) cut = true;
        if (!cut && trickle.closed_within(200ms)) cut = true;
    }
    EXPECT_TRUE(cut) << "a request trickling in was never cut off";
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 6s);
    // These connections were opened before the trickling one, so their own deadlines have come by
    // now as well.
    for (auto& s : slow) EXPECT_TRUE(s->closed_within(3s));
}

TEST_F(BackendHostile, PipelinedRequestsAreAnsweredInOrder) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-auth", "--no-limits"}));
    Socket s(p_->port());
    ASSERT_TRUE(s.ok());
    // Five requests go out in one write, before any answer is read. Only the last one asks to
    // close, which is what lets read_until_closed() return.
    ASSERT_TRUE(s.send(post_text("/assignServer", user_body("p1")) + "GET /nowhere HTTP/1.1\r\nHost: b\r\n\r\n" +
                       post_text("/decrementServerUser", user_body("p1")) +
                       "GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n" +
                       post_text("/decrementServerUser", user_body("p1"), "Connection: close\r\n")));
    const std::string answers = s.read_until_closed();
    // The 404 in second place must not end the connection or shift the later answers. The last
    // request releases a user who is already gone, and that still gets 200, with released set to
    // false.
    EXPECT_EQ(statuses(answers), std::vector<int>({200, 404, 200, 200, 200}));
    const auto first = answers.find("\"released\":true");
    const auto second = answers.find("\"released\":false");
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(answers.find("STABLE_DIFF_KEY_A"), first);
}

TEST_F(BackendHostile, BodiesFramedTwoWaysAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-auth", "--no-limits"}));
    const std::string body = user_body("framed");
    const std::string n = std::to_string(body.size());
    const std::string head = "POST /assignServer HTTP/1.1\r\nHost: b\r\n";
    // With two lengths, or a length beside chunked framing, two readers could disagree on where
    // the body ends and the next request begins, so the server must refuse instead of choosing
    // one. The order of the two headers must make no difference. The Range case is the control: it
    // has a single framing and gets a full 200, not a partial answer.
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"two Content-Length headers", head + "Content-Length: " + n + "\r\nContent-Length: 3\r\n\r\n" + body,
         400},
        {"a Content-Length list", head + "Content-Length: " + n + ", 3\r\n\r\n" + body, 400},
        {"Content-Length then chunked",
         head + "Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 400},
        {"chunked then Content-Length",
         head + "Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n\r\n" + body, 400},
        {"an unknown transfer coding", head + "Transfer-Encoding: gzip\r\n\r\n" + body, 400},
        {"Range on POST is ignored",
         head + "Range: bytes=0-3\r\nConnection: close\r\nContent-Length: " + n + "\r\n\r\n" + body, 200},
    };
    for (const auto& c : cases) {
        Socket s(p_->port());
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.send(c.request));
        s.finish_sending();
        const std::string answer = s.read_until_closed();
        EXPECT_EQ(statuses(answer), std::vector<int>({c.status})) << c.name << "\n" << answer;
        if (c.status == 200) EXPECT_NE(answer.find("\"api_key\":\"STABLE_DIFF_KEY_A\""), std::string::npos);
    }
    auto store = orlune_server::open_store(dir_.file("s.db"));
    // Only the last request placed the user.
    EXPECT_EQ(store->counts(), (std::map<std::string, long long>{{"srv-1", 1}}));
}

// Verification has two steps: a request without a token gets 401, and a valid token used for
// someone else's userId gets 403. Alice's token therefore cannot release bob, but it can release
// alice.
TEST_F(BackendHostile, WithVerificationOnOnlyTheTokensOwnerIsServed) {
    token_kit::CertsServer certs;
    ASSERT_NO_FATAL_FAILURE(start({"--firebase-project", token_kit::kProject, "--certs-url", certs.url()}));
    // The warning that callers are not verified must not appear when they are.
    EXPECT_EQ(p_->errors().find("warning"), std::string::npos);
    auto cli = client(p_->port());
    EXPECT_EQ(post(*cli, "/assignServer", user_body("alice")).status, 401);
    httplib::Headers as_alice = {{"Authorization", "Bearer " + certs.token("alice")}};
    auto res = cli->Post("/assignServer", as_alice, user_body("alice"), "application/json");
    // A result without a response must stop the test here, before the next line reads its status.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    res = cli->Post("/decrementServerUser", as_alice, user_body("bob"), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    res = cli->Post("/decrementServerUser", as_alice, user_body("alice"), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(nlohmann::json::parse(res->body)["released"], true);
}

}  // namespace
