// Load run of the real orlune-backend process: keep-alive clients assign a user
// and release them again, over and over, against each store. Reports requests
// per second and the 50th/99th percentile latency.
//
//   backend_bench [requests] [clients]     (default 20000 requests, 64 clients)
//
// The PostgreSQL run needs ORLUNE_TEST_PG_URL (scripts/pg start sets it up).

#include <httplib.h>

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

Run load(int port, int requests, int clients) {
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
            cli.set_keep_alive(true);
            cli.set_tcp_nodelay(true);
            cli.set_read_timeout(10, 0);
            cli.Get("/healthz");  // open the connection before the clock starts
            ++ready;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < per_client; ++i) {
                const std::string body =
                    "{\"userId\":\"bench-" + std::to_string(c) + "-" + std::to_string(i) + "\"}";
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
                 int clients) {
    backend_process::BackendProcess backend(ORLUNE_BACKEND_BIN,
                                            {"--listen", "127.0.0.1:0", "--config", dir + "/servers.json",
                                             "--db", store, "--threads", std::to_string(clients + 8)},
                                            dir + "/" + name);
    if (!backend.start()) {
        std::fprintf(stderr, "%s: the backend did not start:\n%s", name, backend.errors().c_str());
        return false;
    }
    report(name, load(backend.port(), requests, clients));
    backend.signal(SIGTERM);
    backend.wait_exit(std::chrono::seconds(15));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
    char tmpl[] = "/tmp/orlune-backend-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    std::ofstream(dir + "/servers.json") << R"({"servers": [
        {"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 100000},
        {"server_id": "srv-2", "api_key": "STABLE_DIFF_KEY_B", "capacity": 100000},
        {"server_id": "srv-3", "api_key": "STABLE_DIFF_KEY_C", "capacity": 100000},
        {"server_id": "srv-4", "api_key": "STABLE_DIFF_KEY_D", "capacity": 100000}]})";
    std::printf("orlune-backend: %d assign/release requests from %d keep-alive clients\n", requests, clients);
    bool ok = bench_store("sqlite", dir + "/bench.db", dir, requests, clients);
    if (const char* pg = std::getenv("ORLUNE_TEST_PG_URL"); pg && *pg) {
        pg_test::Database db(pg);
        ok = bench_store("postgresql", db.url(), dir, requests, clients) && ok;
    } else {
        std::printf("postgresql skipped: ORLUNE_TEST_PG_URL is not set\n");
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
