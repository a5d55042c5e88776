// What the backend's relays add, measured against the real orlune-backend
// process and a local upstream of the bench's own (HTTP/1.1, keep-alive, each
// answer held for a set delay, as a chat model thinks):
//   - overhead: an open-loop load at a fixed rate, straight to the upstream
//     (the baseline) and through POST /v1/chat/completions; p50/p99 of each
//     and what the relay adds;
//   - in flight: N relays held by the upstream at once; the backend's memory
//     and thread count with 10 in flight and with N (threads must not grow);
//   - checked relays per second: upstream without delay, a SQLite store, the
//     calls spread over many accounts (each one proven, counted and relayed).
//
//   relay_bench [rate] [seconds] [in_flight] [accounts] [relays]
//     defaults: 200 relays/s for 20 s with a 2-s upstream, 2000 in flight,
//     10000 accounts, 30000 relays
//
// ORLUNE_BENCH_BACKEND names another orlune-backend executable to measure.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchKit.h"
#include "tests/server/BackendProcess.h"
#include "tests/server/TokenKit.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using bench_kit::backend_bin;
using bench_kit::percentile;

const std::string kChatBody =
    R"({"model":"gpt-4.1-nano","messages":[{"role":"user","content":"The mood of this moment?"}]})";
const std::string kChatAnswer =
    R"({"id":"bench","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Calm, blue, slow."},"finish_reason":"stop"}]})";

// The upstream: answers every POST after `delay`, on one thread, keeping
// connections open. Counts the calls it holds at once.
class SlowUpstream {
public:
    explicit SlowUpstream(std::chrono::milliseconds delay) : delay_(delay), acceptor_(ioc_, {tcp::v4(), 0}) {
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~SlowUpstream() {
        ioc_.stop();
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    void set_delay(std::chrono::milliseconds d) { delay_ = d; }
    int most_held() const { return most_held_; }
    void reset_most_held() { most_held_ = 0; }

private:
    struct Conn : std::enable_shared_from_this<Conn> {
        Conn(SlowUpstream& up, tcp::socket s) : up(up), socket(std::move(s)), timer(socket.get_executor()) {}
        void read() {
            req = {};
            http::async_read(socket, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
                if (ec) return;
                self->up.most_held_ = std::max(self->up.most_held_.load(), ++self->up.held_);
                self->timer.expires_after(self->up.delay_.load());
                self->timer.async_wait([self](beast::error_code) { self->answer(); });
            });
        }
        void answer() {
            --up.held_;
            res = {};
            res.result(http::status::ok);
            res.version(11);
            res.set(http::field::content_type, "application/json");
            res.keep_alive(req.keep_alive());
            res.body() = kChatAnswer;
            res.prepare_payload();
            http::async_write(socket, res, [self = shared_from_this()](beast::error_code ec, size_t) {
                if (!ec && self->res.keep_alive()) self->read();
            });
        }
        SlowUpstream& up;
        tcp::socket socket;
        asio::steady_timer timer;
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::response<http::string_body> res;
    };

    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
            if (!ec) {
                s.set_option(tcp::no_delay(true));
                std::make_shared<Conn>(*this, std::move(s))->read();
            }
            accept();
        });
    }

    std::atomic<std::chrono::milliseconds> delay_;
    std::atomic<int> held_{0}, most_held_{0};
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// An asynchronous client on one thread: keep-alive connections to one port,
// a new one whenever none is idle. Each call reports its status and latency.
class Client {
public:
    explicit Client(int port) : endpoint_(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)) {}

    using Done = std::function<void(int status, double ms)>;

    void call(const std::string& target, const std::string& token, Done done) {
        auto c = std::make_shared<Call>();
        c->req.method(http::verb::post);
        c->req.target(target);
        c->req.version(11);
        c->req.set(http::field::host, "127.0.0.1");
        c->req.set(http::field::content_type, "application/json");
        if (!token.empty()) c->req.set(http::field::authorization, "Bearer " + token);
        c->req.keep_alive(true);
        c->req.body() = kChatBody;
        c->req.prepare_payload();
        c->done = std::move(done);
        c->start = Clock::now();
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            send(std::move(conn), c);
            return;
        }
        auto conn = std::make_shared<Conn>(ioc_);
        conn->socket.async_connect(endpoint_, [this, conn, c](beast::error_code ec) {
            if (ec) return c->done(0, 0);
            conn->socket.set_option(tcp::no_delay(true));
            send(conn, c);
        });
    }

    asio::io_context& ioc() { return ioc_; }

private:
    struct Conn {
        explicit Conn(asio::io_context& ioc) : socket(ioc) {}
        tcp::socket socket;
        beast::flat_buffer buf;
    };
    struct Call {
        http::request<http::string_body> req;
        http::response<http::string_body> res;
        Done done;
        Clock::time_point start;
    };

    void send(std::shared_ptr<Conn> conn, std::shared_ptr<Call> c) {
        http::async_write(conn->socket, c->req, [this, conn, c](beast::error_code ec, size_t) {
            if (ec) return c->done(0, 0);
            http::async_read(conn->socket, conn->buf, c->res, [this, conn, c](beast::error_code ec, size_t) {
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - c->start).count();
                c->done(ec ? 0 : c->res.result_int(), ms);
                if (!ec && c->res.keep_alive()) idle_.push_back(conn);
            });
        });
    }

    asio::io_context ioc_;
    tcp::endpoint endpoint_;
    std::vector<std::shared_ptr<Conn>> idle_;
};

struct Latencies {
    std::vector<double> ms;
    long failures = 0;
};

// `rate` calls a second for `seconds`, each sent on its schedule whatever the
// earlier ones are doing (open loop), so a slow answer cannot hide a queue.
Latencies open_loop(int port, const std::string& target, const std::string& token, int rate, int seconds) {
    Client client(port);
    Latencies out;
    const int total = rate * seconds;
    int answered = 0;
    asio::steady_timer tick(client.ioc());
    const auto start = Clock::now();
    std::function<void(int)> schedule = [&](int i) {
        if (i == total) return;
        tick.expires_at(start + std::chrono::microseconds(1'000'000LL * i / rate));
        tick.async_wait([&, i](beast::error_code) {
            client.call(target, token, [&](int status, double ms) {
                if (status == 200)
                    out.ms.push_back(ms);
                else
                    ++out.failures;
                if (++answered == total) client.ioc().stop();
            });
            schedule(i + 1);
        });
    };
    schedule(0);
    client.ioc().run();
    return out;
}

struct ProcStatus {
    long rss_kb = 0, hwm_kb = 0, threads = 0;
};

ProcStatus proc_status(pid_t pid) {
    ProcStatus s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    }
    return s;
}

// `n` relays sent at once and held by the upstream; the backend's status
// while they wait, and how many came back 200.
struct Held {
    ProcStatus during;
    long ok = 0, failed = 0;
    int upstream_held = 0;
};

Held hold(int port, const std::string& token, int n, SlowUpstream& upstream, pid_t backend) {
    Client client(port);
    Held out;
    int answered = 0;
    upstream.reset_most_held();
    for (int i = 0; i < n; ++i)
        client.call("/v1/chat/completions", token, [&](int status, double) {
            ++(status == 200 ? out.ok : out.failed);
            if (++answered == n) client.ioc().stop();
        });
    // Sample once every call is at the upstream (it holds them for seconds).
    asio::steady_timer sample(client.ioc());
    std::function<void()> look = [&] {
        sample.expires_after(std::chrono::milliseconds(50));
        sample.async_wait([&](beast::error_code ec) {
            if (ec) return;
            const ProcStatus s = proc_status(backend);
            if (s.rss_kb > out.during.rss_kb) out.during.rss_kb = s.rss_kb;
            out.during.threads = std::max(out.during.threads, s.threads);
            out.during.hwm_kb = s.hwm_kb;
            out.upstream_held = std::max(out.upstream_held, upstream.most_held());
            look();
        });
    };
    look();
    client.ioc().run();
    return out;
}

// Closed loop: `clients` connections, each sending its next call when the
// last one answers, over `tokens` accounts; calls per second.
double checked_per_second(int port, const std::vector<std::string>& tokens, int relays, int clients, long& failures) {
    Client client(port);
    int sent = 0, answered = 0;
    std::function<void()> next = [&] {
        if (sent == relays) return;
        const std::string& token = tokens[static_cast<size_t>(sent) % tokens.size()];
        ++sent;
        client.call("/v1/chat/completions", token, [&](int status, double) {
            if (status != 200) ++failures;
            if (++answered == relays) return client.ioc().stop();
            next();
        });
    };
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) next();
    client.ioc().run();
    return relays / std::chrono::duration<double>(Clock::now() - start).count();
}

void raise_open_files() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rate = argc > 1 ? std::atoi(argv[1]) : 200;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const int in_flight = argc > 3 ? std::atoi(argv[3]) : 2000;
    const int accounts = argc > 4 ? std::atoi(argv[4]) : 10000;
    const int relays = argc > 5 ? std::atoi(argv[5]) : 30000;
    raise_open_files();
    token_kit::CertsServer certs;

    char tmpl[] = "/tmp/orlune-relay-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    std::ofstream(dir + "/servers.json")
        << R"({"servers": [{"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 100000}]})";
    std::ofstream(dir + "/keys.env") << "Chat_Gpt_Key=sk-bench-chat\nSTABLE_DIFF_KEY_A=sd-bench-a\n";
    ::chmod((dir + "/keys.env").c_str(), 0600);

    SlowUpstream upstream(std::chrono::milliseconds(2000));
    const std::string up = "http://127.0.0.1:" + std::to_string(upstream.port());
    // The upstream speaks HTTP/1.1: each relay in flight needs its own connection.
    const std::string connections = std::to_string(in_flight + 100);
    const std::string cap = "1000000";
    backend_process::BackendProcess backend(
        backend_bin(),
        {"--listen", "127.0.0.1:0", "--config", dir + "/servers.json", "--db", dir + "/store.db",
         "--firebase-project", token_kit::kProject, "--certs-url", certs.url(), "--no-limits", "--keys",
         dir + "/keys.env", "--relay-chat", up + "/v1", "--relay-images", up, "--relay-connections", connections,
         "--chats-per-hour", cap, "--images-per-hour", cap, "--images-per-day", cap},
        dir + "/backend");
    if (!backend.start()) {
        std::fprintf(stderr, "the backend did not start:\n%s", backend.errors().c_str());
        return 1;
    }
    const std::string token = certs.token("bench-listener");
    bool ok = true;

    // 1. Overhead at a fixed rate against a 2-s upstream.
    std::printf("overhead: %d calls/s for %d s, upstream answers after 2 s\n", rate, seconds);
    const Latencies direct = open_loop(upstream.port(), "/v1/chat/completions", "", rate, seconds);
    const Latencies relayed = open_loop(backend.port(), "/v1/chat/completions", token, rate, seconds);
    const double added_p50 = percentile(relayed.ms, 50) - percentile(direct.ms, 50);
    const double added_p99 = percentile(relayed.ms, 99) - percentile(direct.ms, 99);
    std::printf("  straight to the upstream: p50 %.1f ms, p99 %.1f ms (%zu ok, %ld failed)\n",
                percentile(direct.ms, 50), percentile(direct.ms, 99), direct.ms.size(), direct.failures);
    std::printf("  through the relay:        p50 %.1f ms, p99 %.1f ms (%zu ok, %ld failed)\n",
                percentile(relayed.ms, 50), percentile(relayed.ms, 99), relayed.ms.size(), relayed.failures);
    std::printf("  added by the relay: p50 %.2f ms, p99 %.2f ms (goal: p99 <= 5 ms)\n", added_p50, added_p99);
    ok = ok && relayed.failures == 0 && direct.failures == 0;
    std::fflush(stdout);

    // 2. Relays in flight: memory and threads.
    upstream.set_delay(std::chrono::milliseconds(4000));
    const Held few = hold(backend.port(), token, 10, upstream, backend.pid());
    const Held many = hold(backend.port(), token, in_flight, upstream, backend.pid());
    std::printf("in flight (upstream holds each call 4 s):\n");
    std::printf("  %5d: upstream held %d at once, backend RSS %.1f MB, %ld threads (%ld ok, %ld failed)\n", 10,
                few.upstream_held, few.during.rss_kb / 1024.0, few.during.threads, few.ok, few.failed);
    std::printf("  %5d: upstream held %d at once, backend RSS %.1f MB (peak %.1f MB), %ld threads (%ld ok, %ld failed)\n",
                in_flight, many.upstream_held, many.during.rss_kb / 1024.0, many.during.hwm_kb / 1024.0,
                many.during.threads, many.ok, many.failed);
    std::printf("  (goals: RSS <= 256 MB; the same thread count at 10 and at %d)\n", in_flight);
    ok = ok && many.failed == 0 && few.failed == 0;
    std::fflush(stdout);

    // 3. Checked relays per second over many accounts, the upstream answering at once.
    upstream.set_delay(std::chrono::milliseconds(0));
    std::vector<std::string> tokens;
    tokens.reserve(static_cast<size_t>(accounts));
    for (int i = 0; i < accounts; ++i) tokens.push_back(certs.token("account-" + std::to_string(i)));
    long failures = 0;
    checked_per_second(backend.port(), tokens, accounts, 64, failures);  // every account counted once
    const double per_second = checked_per_second(backend.port(), tokens, relays, 64, failures);
    std::printf("checked relays: %.0f/s over %d accounts on SQLite, 64 keep-alive clients, %d relays, %ld failed "
                "(goal: >= 3000/s)\n",
                per_second, accounts, relays, failures);
    ok = ok && failures == 0;

    backend.signal(SIGTERM);
    backend.wait_exit(std::chrono::seconds(15));
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
