// Load run of the real orlune-backend process: keep-alive clients assign a user
// and release them again, over and over, against each store, each request
// carrying a signed ID token that the backend verifies (a key of the bench's
// own, its certificate served locally; --no-limits). Reports requests per
// second and the 50th/99th percentile latency. Then the front under abuse:
// thousands of idle connections and an endless header block, with the
// backend's memory and the latency of a normal client meanwhile.
//
//   backend_bench [requests] [clients] [idle]  (default 20000 requests, 64 clients, 3000 idle)
//
// The PostgreSQL run needs ORLUNE_TEST_PG_URL (scripts/pg start sets it up).

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/BackendProcess.h"
#include "tests/server/PgTestDb.h"
#include "tests/server/TokenKit.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    std::vector<double> assign_ms, release_ms;
    long failures = 0;
    double seconds = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()));
    return v[i];
}

Run load(int port, int requests, int clients, const token_kit::CertsServer& certs) {
    Run run;
    const int per_client = std::max(1, requests / 2 / clients);
    std::vector<std::vector<double>> a(clients), r(clients);
    std::atomic<long> failures{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client cli("127.0.0.1", port);
            // One account per client, its token signed once before the clock starts.
            const std::string user = "bench-" + std::to_string(c);
            cli.set_default_headers({{"Authorization", "Bearer " + certs.token(user)}});
            cli.set_keep_alive(true);
            cli.set_tcp_nodelay(true);
            cli.set_read_timeout(10, 0);
            cli.Get("/healthz");  // open the connection before the clock starts
            ++ready;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < per_client; ++i) {
                const std::string body = "{\"userId\":\"" + user + "\"}";
                auto t0 = Clock::now();
                auto res = cli.Post("/assignServer", body, "application/json");
                auto t1 = Clock::now();
                if (!res || res->status != 200) ++failures;
                a[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                res = cli.Post("/decrementServerUser", body, "application/json");
                auto t2 = Clock::now();
                if (!res || res->status != 200) ++failures;
                r[c].push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            }
        });
    }
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int c = 0; c < clients; ++c) {
        run.assign_ms.insert(run.assign_ms.end(), a[c].begin(), a[c].end());
        run.release_ms.insert(run.release_ms.end(), r[c].begin(), r[c].end());
    }
    run.failures = failures;
    return run;
}

void report(const char* store, const Run& run) {
    std::vector<double> all = run.assign_ms;
    all.insert(all.end(), run.release_ms.begin(), run.release_ms.end());
    std::printf(
        "%-10s %6zu requests in %6.2f s: %7.0f req/s, %6.0f assignments/s | all p50 %6.2f ms p99 %6.2f ms"
        " | assign p50 %6.2f ms p99 %6.2f ms | failures %ld\n",
        store, all.size(), run.seconds, all.size() / run.seconds, run.assign_ms.size() / run.seconds,
        percentile(all, 50), percentile(all, 99), percentile(run.assign_ms, 50),
        percentile(run.assign_ms, 99), run.failures);
    std::fflush(stdout);
}

bool bench_store(const char* name, const std::string& store, const std::string& dir, int requests,
                 int clients, const token_kit::CertsServer& certs) {
    backend_process::BackendProcess backend(
        ORLUNE_BACKEND_BIN,
        {"--listen", "127.0.0.1:0", "--config", dir + "/servers.json", "--db", store, "--threads",
         std::to_string(clients + 8), "--firebase-project", token_kit::kProject, "--certs-url", certs.url(),
         "--no-limits"},
        dir + "/" + name);
    if (!backend.start()) {
        std::fprintf(stderr, "%s: the backend did not start:\n%s", name, backend.errors().c_str());
        return false;
    }
    report(name, load(backend.port(), requests, clients, certs));
    backend.signal(SIGTERM);
    backend.wait_exit(std::chrono::seconds(15));
    return true;
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Idle connections and an endless header block against one backend, while a
// normal client keeps asking.
bool bench_abuse(const std::string& dir, int idle, const token_kit::CertsServer& certs) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    backend_process::BackendProcess backend(
        ORLUNE_BACKEND_BIN,
        {"--listen", "127.0.0.1:0", "--config", dir + "/servers.json", "--db", dir + "/abuse.db",
         "--firebase-project", token_kit::kProject, "--certs-url", certs.url(), "--no-limits",
         "--idle-timeout", "120"},
        dir + "/abuse");
    if (!backend.start()) {
        std::fprintf(stderr, "abuse: the backend did not start:\n%s", backend.errors().c_str());
        return false;
    }
    const long start_rss = rss_kib(backend.pid());
    std::atomic<bool> stop{false};
    std::vector<double> latencies;
    long failures = 0;
    std::thread normal([&] {
        httplib::Client cli("127.0.0.1", backend.port());
        cli.set_keep_alive(true);
        cli.set_tcp_nodelay(true);
        cli.set_read_timeout(10, 0);
        cli.set_default_headers({{"Authorization", "Bearer " + certs.token("normal")}});
        while (!stop) {
            const auto t0 = Clock::now();
            auto res = cli.Post("/assignServer", "{\"userId\":\"normal\"}", "application/json");
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (!res || res->status != 200) ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<int> fds;
    for (int i = 0; i < idle; ++i) {
        const int fd = connect_to(backend.port());
        if (fd < 0) break;
        fds.push_back(fd);
    }
    // The endless header block: header lines until the server hangs up (or 64 MiB).
    size_t sent = 0;
    if (const int fd = connect_to(backend.port()); fd >= 0) {
        const std::string first = "POST /assignServer HTTP/1.1\r\nHost: backend\r\n";
        const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
        ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        while (sent < (64u << 20) && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0)
            sent += line.size();
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rss = rss_kib(backend.pid());
    stop = true;
    normal.join();
    std::printf(
        "abuse      %zu idle connections + endless header block (cut after %.1f MiB sent): backend RSS %.1f "
        "MB "
        "(%.1f MB at start) | normal client %zu requests, p50 %.2f ms p99 %.2f ms max %.2f ms, failures "
        "%ld\n",
        fds.size(), sent / 1048576.0, rss / 1024.0, start_rss / 1024.0, latencies.size(),
        percentile(latencies, 50), percentile(latencies, 99), percentile(latencies, 100), failures);
    std::fflush(stdout);
    for (int fd : fds) ::close(fd);
    backend.signal(SIGTERM);
    backend.wait_exit(std::chrono::seconds(15));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
    const int idle = argc > 3 ? std::atoi(argv[3]) : 3000;
    token_kit::CertsServer certs;
    char tmpl[] = "/tmp/orlune-backend-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    std::ofstream(dir + "/servers.json") << R"({"servers": [
        {"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 100000},
        {"server_id": "srv-2", "api_key": "STABLE_DIFF_KEY_B", "capacity": 100000},
        {"server_id": "srv-3", "api_key": "STABLE_DIFF_KEY_C", "capacity": 100000},
        {"server_id": "srv-4", "api_key": "STABLE_DIFF_KEY_D", "capacity": 100000}]})";
    std::printf("orlune-backend: %d assign/release requests from %d keep-alive clients\n", requests, clients);
    bool ok = bench_store("sqlite", dir + "/bench.db", dir, requests, clients, certs);
    if (const char* pg = std::getenv("ORLUNE_TEST_PG_URL"); pg && *pg) {
        pg_test::Database db(pg);
        ok = bench_store("postgresql", db.url(), dir, requests, clients, certs) && ok;
    } else {
        std::printf("postgresql skipped: ORLUNE_TEST_PG_URL is not set\n");
    }
    ok = bench_abuse(dir, idle, certs) && ok;
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
