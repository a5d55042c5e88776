// Hostile clients against the real orlune-backend process: an endless header
// block, a crowd of slow clients, pipelining, bodies framed two ways, and
// callers without a good token when verification is on.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BackendProcess.h"
#include "BackendTestKit.h"
#include "TestSupport.h"
#include "TokenKit.h"

using namespace backend_kit;
using backend_process::BackendProcess;
using namespace std::chrono_literals;

namespace {

const char* kServers =
    R"({"servers": [{"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 100}]})";

class Socket {
public:
    explicit Socket(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    // False once the peer has closed or reset.
    bool send(const std::string& data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Everything until the peer closes or `wait` passes without a byte.
    std::string read_until_closed(std::chrono::milliseconds wait = 5s) {
        std::string out;
        char buf[8192];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // True when the peer closed the connection within `wait`.
    bool closed_within(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
};

std::vector<int> statuses(const std::string& answers) {
    std::vector<int> out;
    static const std::regex status_line("HTTP/1\\.1 (\\d{3}) ");
    for (std::sregex_iterator it(answers.begin(), answers.end(), status_line), end; it != end; ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string post_text(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: backend\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class BackendHostile : public testing::Test {
protected:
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
    const long before = rss_kib(p_->pid());
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<Socket>> endless;
    for (int c = 0; c < 8; ++c) {
        auto s = std::make_unique<Socket>(p_->port());
        ASSERT_TRUE(s->ok());
        ASSERT_TRUE(s->send("POST /assignServer HTTP/1.1\r\nHost: backend\r\n"));
        // 64 MiB of header lines would do, but the server stops reading long before.
        size_t sent = 0;
        const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
        while (sent < (64u << 20) && s->send(line)) sent += line.size();
        EXPECT_LT(sent, 16u << 20) << "the server kept reading an endless header block";
        endless.push_back(std::move(s));
    }
    EXPECT_LT(rss_kib(p_->pid()), before + 16 * 1024);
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

TEST_F(BackendHostile, SlowClientsDoNotHoldUpOthersAndMeetTheirDeadline) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-auth", "--no-limits", "--request-timeout", "2"}));
    constexpr int kSlow = 200;
    std::vector<std::unique_ptr<Socket>> slow;
    const std::string request = post_text("/assignServer", user_body("slow"));
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<Socket>(p_->port()));
        ASSERT_TRUE(slow.back()->ok()) << i;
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
    for (size_t i = 0; i < request.size() - 1 && !cut; ++i) {
        if (!trickle.send(request.substr(i, 1))) cut = true;
        if (!cut && trickle.closed_within(200ms)) cut = true;
    }
    EXPECT_TRUE(cut) << "a request trickling in was never cut off";
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 6s);
    for (auto& s : slow) EXPECT_TRUE(s->closed_within(3s));
}

TEST_F(BackendHostile, PipelinedRequestsAreAnsweredInOrder) {
    ASSERT_NO_FATAL_FAILURE(start({"--no-auth", "--no-limits"}));
    Socket s(p_->port());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send(post_text("/assignServer", user_body("p1")) + "GET /nowhere HTTP/1.1\r\nHost: b\r\n\r\n" +
                       post_text("/decrementServerUser", user_body("p1")) +
                       "GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n" +
                       post_text("/decrementServerUser", user_body("p1"), "Connection: close\r\n")));
    const std::string answers = s.read_until_closed();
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

TEST_F(BackendHostile, WithVerificationOnOnlyTheTokensOwnerIsServed) {
    token_kit::CertsServer certs;
    ASSERT_NO_FATAL_FAILURE(start({"--firebase-project", token_kit::kProject, "--certs-url", certs.url()}));
    EXPECT_EQ(p_->errors().find("warning"), std::string::npos);
    auto cli = client(p_->port());
    EXPECT_EQ(post(*cli, "/assignServer", user_body("alice")).status, 401);
    httplib::Headers as_alice = {{"Authorization", "Bearer " + certs.token("alice")}};
    auto res = cli->Post("/assignServer", as_alice, user_body("alice"), "application/json");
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
