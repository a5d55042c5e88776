// Load run of the real orlune-backend process: keep-alive clients assign a user
// and release them again, over and over, each request carrying a signed ID
// token that the backend verifies (a key of the bench's own, its certificate
// served locally; --no-limits). Reports requests per second and the
// 50th/99th percentile latency for:
//   - SQLite, empty, and with 200,000 users held (the cost must not grow with them);
//   - PostgreSQL, one process;
//   - PostgreSQL, two processes on one database with the servers nearly full:
//     no store errors (deadlocks, a starved pool), counters equal to the rows;
//   - the front under abuse: thousands of idle connections and an endless
//     header block, with the backend's memory and a normal client's latency;
//   - chunked floods: four connections sending endless chunk extensions and
//     trailers, reconnecting whenever cut off, with the backend's peak memory
//     and a normal client's slowest answer (goals: 64 MB, 1 s).
//
//   backend_bench [requests] [clients] [held] [runs] [idle]
//     defaults: 20000 requests, 64 clients, 200000 users held, runs "all" (or a
//     comma list of sqlite,sqlite-held,pg,pg-held,pg-two,abuse,floods), 3000 idle
//
// The PostgreSQL runs need ORLUNE_TEST_PG_URL (scripts/pg start sets it up).
// ORLUNE_BENCH_BACKEND names another orlune-backend executable to measure.

#include <arpa/inet.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sqlite3.h>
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
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchKit.h"
#include "tests/server/BackendProcess.h"
#include "tests/server/PgTestDb.h"
#include "tests/server/RawSocket.h"
#include "tests/server/TokenKit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Signs the bench's tokens and serves their certificate to every backend.
token_kit::CertsServer* g_certs = nullptr;

struct Run {
    std::vector<double> assign_ms, release_ms;
    long failures = 0;  // no answer, or an answer other than 200 and "full"
    long full = 0;      // 503: every server is full
    double seconds = 0;
};

using bench_kit::backend_bin;
using bench_kit::percentile;

// `clients` keep-alive clients spread over `ports`, each assigning and
// releasing its own users.
Run load(const std::vector<int>& ports, int requests, int clients) {
    Run run;
    const int per_client = std::max(1, requests / 2 / clients);
    std::vector<std::vector<double>> a(clients), r(clients);
    std::atomic<long> failures{0}, full{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client cli("127.0.0.1", ports[c % ports.size()]);
            // One account per client, its token signed once before the clock starts.
            const std::string user = "bench-" + std::to_string(c);
            cli.set_default_headers({{"Authorization", "Bearer " + g_certs->token(user)}});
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
                if (res && res->status == 503 && res->body.find("no image server has room") != std::string::npos)
                    ++full;
                else if (!res || res->status != 200)
                    ++failures;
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
    run.full = full;
    return run;
}

void report(const std::string& name, const Run& run) {
    std::vector<double> all = run.assign_ms;
    all.insert(all.end(), run.release_ms.begin(), run.release_ms.end());
    std::printf(
        "%-26s %6zu requests in %6.2f s: %7.0f req/s, %6.0f assignments/s | all p50 %6.2f ms p99 %6.2f ms"
        " | assign p50 %6.2f ms p99 %6.2f ms | full %ld | failures %ld\n",
        name.c_str(), all.size(), run.seconds, all.size() / run.seconds, run.assign_ms.size() / run.seconds,
        percentile(all, 50), percentile(all, 99), percentile(run.assign_ms, 50),
        percentile(run.assign_ms, 99), run.full, run.failures);
    std::fflush(stdout);
}

std::unique_ptr<backend_process::BackendProcess> start_backend(const std::string& store, const std::string& dir,
                                                               const std::string& config,
                                                               const std::string& name, int clients) {
    auto backend = std::make_unique<backend_process::BackendProcess>(
        backend_bin(),
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--config", dir + "/" + config, "--db", store,
                                 "--threads", std::to_string(clients + 8), "--firebase-project",
                                 token_kit::kProject, "--certs-url", g_certs->url(), "--no-limits"},
        dir + "/" + name);
    if (!backend->start()) {
        std::fprintf(stderr, "%s: the backend did not start:\n%s", name.c_str(), backend->errors().c_str());
        return nullptr;
    }
    return backend;
}

void stop_backend(backend_process::BackendProcess& backend) {
    backend.signal(SIGTERM);
    backend.wait_exit(std::chrono::seconds(15));
}

// `held` users placed round-robin on srv-1..srv-4, straight into the store
// (older stores without counters or leases just get the rows).
bool prefill_sqlite(const std::string& path, long held) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db, 5000);
    const std::string sql =
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(held - 1) +
        ") INSERT INTO assignments (user_id, server_id) SELECT 'held-' || i, 'srv-' || (i % 4 + 1) FROM n;";
    bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok && sqlite3_exec(db, "SELECT used FROM servers LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK)
        ok = sqlite3_exec(db,
                          "UPDATE servers SET used = (SELECT count(*) FROM assignments a WHERE "
                          "a.server_id = servers.server_id), capacity = max(configured, (SELECT count(*) FROM "
                          "assignments a WHERE a.server_id = servers.server_id));"
                          "UPDATE assignments SET last_seen = CAST(strftime('%s', 'now') AS INTEGER);",
                          nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "prefill: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return ok;
}

// Runs `sql`; the first column of each row.
std::vector<std::string> pg_query(const std::string& url, const std::string& sql, bool* ok = nullptr) {
    std::vector<std::string> out;
    PGconn* c = PQconnectdb(url.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    const bool good = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!good && !ok) std::fprintf(stderr, "%s: %s", sql.substr(0, 60).c_str(), PQerrorMessage(c));
    if (ok) *ok = good;
    for (int i = 0; good && i < PQntuples(r); ++i) out.push_back(PQgetvalue(r, i, 0));
    PQclear(r);
    PQfinish(c);
    return out;
}

bool prefill_postgres(const std::string& url, long held) {
    bool ok = false;
    pg_query(url,
             "INSERT INTO assignments (user_id, server_id) SELECT 'held-' || i, 'srv-' || (i % 4 + 1) "
             "FROM generate_series(0, " + std::to_string(held - 1) + ") AS i",
             &ok);
    if (!ok) return false;
    bool has_counters = false;
    pg_query(url, "SELECT used FROM servers LIMIT 1", &has_counters);
    if (has_counters)
        pg_query(url,
                 "UPDATE servers s SET used = c.n, capacity = greatest(s.configured, c.n) FROM (SELECT server_id, "
                 "count(*) AS n FROM assignments GROUP BY server_id) c WHERE c.server_id = s.server_id",
                 &ok);
    return ok;
}

bool bench_sqlite(const std::string& dir, long held, int requests, int clients) {
    const std::string store = dir + "/bench-" + std::to_string(held) + ".db";
    if (held > 0) {
        // The first start writes the schema and the servers.
        auto first = start_backend(store, dir, "servers.json", "sqlite-setup", clients);
        if (!first) return false;
        stop_backend(*first);
        if (!prefill_sqlite(store, held)) return false;
    }
    auto backend = start_backend(store, dir, "servers.json", "sqlite-" + std::to_string(held), clients);
    if (!backend) return false;
    report("sqlite, " + std::to_string(held) + " held", load({backend->port()}, requests, clients));
    stop_backend(*backend);
    return true;
}

bool bench_postgres(const std::string& base, const std::string& dir, long held, int requests, int clients) {
    pg_test::Database db(base);
    if (held > 0) {
        auto first = start_backend(db.url(), dir, "servers.json", "pg-setup", clients);
        if (!first) return false;
        stop_backend(*first);
        if (!prefill_postgres(db.url(), held)) return false;
    }
    auto backend = start_backend(db.url(), dir, "servers.json", "pg-" + std::to_string(held), clients);
    if (!backend) return false;
    report("postgresql, " + std::to_string(held) + " held", load({backend->port()}, requests, clients));
    stop_backend(*backend);
    return true;
}

// Two processes, `clients` clients each, while only a few places are free.
bool bench_postgres_two(const std::string& base, const std::string& dir, int requests, int clients) {
    pg_test::Database db(base);
    constexpr long kCapacity = 4 * 1000;
    const long held = kCapacity - clients;  // room for half of the clients at once
    auto first = start_backend(db.url(), dir, "near.json", "pg2-setup", clients);
    if (!first) return false;
    stop_backend(*first);
    if (!prefill_postgres(db.url(), held)) return false;
    auto one = start_backend(db.url(), dir, "near.json", "pg2-one", clients);
    auto two = start_backend(db.url(), dir, "near.json", "pg2-two", clients);
    if (!one || !two) return false;
    const Run run = load({one->port(), two->port()}, requests, 2 * clients);
    report("postgresql, 2 processes, near capacity", run);
    stop_backend(*one);
    stop_backend(*two);
    size_t deadlocks = 0;
    for (auto* p : {one.get(), two.get()})
        for (size_t at = p->errors().find("deadlock"); at != std::string::npos;
             at = p->errors().find("deadlock", at + 1))
            ++deadlocks;
    // Every bench user left again: only the held ones remain.
    const auto rows = pg_query(db.url(), "SELECT count(*) FROM assignments");
    const auto over = pg_query(
        db.url(), "SELECT count(*) FROM servers s WHERE (SELECT count(*) FROM assignments a WHERE a.server_id = "
                  "s.server_id) > s.capacity");
    bool has_counters = false;
    auto drift = pg_query(db.url(),
                          "SELECT count(*) FROM servers s WHERE s.used <> (SELECT count(*) FROM assignments a "
                          "WHERE a.server_id = s.server_id)",
                          &has_counters);
    std::printf("%-26s deadlock lines %zu | store errors %ld | rows %s (expected %ld) | over capacity %s"
                " | counters off %s\n",
                "", deadlocks, run.failures, rows.empty() ? "?" : rows[0].c_str(), held,
                over.empty() ? "?" : over[0].c_str(), has_counters ? drift[0].c_str() : "(no counters)");
    std::fflush(stdout);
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

using raw_socket::memory_kib;

// A keep-alive client with a signed token that assigns itself every 5 ms until
// stopped, timing each answer.
class NormalClient {
public:
    explicit NormalClient(int port) {
        thread_ = std::thread([this, port] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_keep_alive(true);
            cli.set_tcp_nodelay(true);
            cli.set_read_timeout(10, 0);
            cli.set_default_headers({{"Authorization", "Bearer " + g_certs->token("normal")}});
            while (!stop_) {
                const auto t0 = Clock::now();
                auto res = cli.Post("/assignServer", "{\"userId\":\"normal\"}", "application/json");
                latencies_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!res || res->status != 200) ++failures_;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Stops and joins; the latencies in ms.
    const std::vector<double>& finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return latencies_;
    }
    long failures() const { return failures_; }

private:
    std::atomic<bool> stop_{false};
    std::vector<double> latencies_;
    long failures_ = 0;
    std::thread thread_;
};

// Idle connections and an endless header block against one backend, while a
// normal client keeps asking.
bool bench_abuse(const std::string& dir, int idle) {
    const token_kit::CertsServer& certs = *g_certs;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    backend_process::BackendProcess backend(
        backend_bin(),
        {"--listen", "127.0.0.1:0", "--config", dir + "/servers.json", "--db", dir + "/abuse.db",
         "--firebase-project", token_kit::kProject, "--certs-url", certs.url(), "--no-limits",
         "--idle-timeout", "120"},
        dir + "/abuse");
    if (!backend.start()) {
        std::fprintf(stderr, "abuse: the backend did not start:\n%s", backend.errors().c_str());
        return false;
    }
    const long start_rss = memory_kib(backend.pid());
    NormalClient normal(backend.port());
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
    const long rss = memory_kib(backend.pid());
    const std::vector<double>& latencies = normal.finish();
    const long failures = normal.failures();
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

// Four connections flood the two parts of a chunked body that the parser keeps
// whole (chunk extensions, the trailer), each connecting again as soon as it
// is cut off, for `seconds`, while a normal client keeps asking.
bool bench_floods(const std::string& dir, double seconds) {
    auto started = start_backend(dir + "/floods.db", dir, "servers.json", "floods", 8);
    if (!started) return false;
    backend_process::BackendProcess& backend = *started;
    const long start_rss = memory_kib(backend.pid());
    NormalClient normal(backend.port());
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::atomic<long> sent{0}, connections{0};
    std::vector<std::thread> floods;
    for (int c = 0; c < 4; ++c)
        floods.emplace_back([&, c] {
            const raw_socket::ChunkedFlood flood = raw_socket::chunked_floods()[c % 2];
            while (Clock::now() < until) {
                raw_socket::Socket s(backend.port());
                ++connections;
                if (!s.ok() || !s.send(flood.opening)) continue;
                while (Clock::now() < until && s.send(flood.line)) sent += flood.line.size();
            }
        });
    for (auto& t : floods) t.join();
    const long peak = memory_kib(backend.pid(), "VmHWM");
    const std::vector<double>& latencies = normal.finish();
    std::printf(
        "floods     4 connections (chunk extensions, trailers) for %.1f s: %.1f MiB sent over %ld"
        " connections | backend peak RSS %.1f MB (%.1f MB at start; goal 64) | normal client %zu requests,"
        " p50 %.2f ms p99 %.2f ms max %.2f ms (goal 1000), failures %ld\n",
        seconds, sent / 1048576.0, connections.load(), peak / 1024.0, start_rss / 1024.0, latencies.size(),
        percentile(latencies, 50), percentile(latencies, 99), percentile(latencies, 100), normal.failures());
    std::fflush(stdout);
    stop_backend(backend);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
    const long held = argc > 3 ? std::atol(argv[3]) : 200000;
    const std::string runs = "," + std::string(argc > 4 ? argv[4] : "all") + ",";
    const int idle = argc > 5 ? std::atoi(argv[5]) : 3000;
    token_kit::CertsServer certs;
    g_certs = &certs;
    auto wanted = [&](const char* name) {
        return runs == ",all," || runs.find("," + std::string(name) + ",") != std::string::npos;
    };
    char tmpl[] = "/tmp/orlune-backend-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    std::ofstream(dir + "/servers.json") << R"({"servers": [
        {"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 100000},
        {"server_id": "srv-2", "api_key": "STABLE_DIFF_KEY_B", "capacity": 100000},
        {"server_id": "srv-3", "api_key": "STABLE_DIFF_KEY_C", "capacity": 100000},
        {"server_id": "srv-4", "api_key": "STABLE_DIFF_KEY_D", "capacity": 100000}]})";
    std::ofstream(dir + "/near.json") << R"({"servers": [
        {"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 1000},
        {"server_id": "srv-2", "api_key": "STABLE_DIFF_KEY_B", "capacity": 1000},
        {"server_id": "srv-3", "api_key": "STABLE_DIFF_KEY_C", "capacity": 1000},
        {"server_id": "srv-4", "api_key": "STABLE_DIFF_KEY_D", "capacity": 1000}]})";
    std::printf("orlune-backend (%s): %d assign/release requests from %d keep-alive clients\n", backend_bin(),
                requests, clients);
    bool ok = true;
    if (wanted("sqlite")) ok = bench_sqlite(dir, 0, requests, clients) && ok;
    if (wanted("sqlite-held")) ok = bench_sqlite(dir, held, requests, clients) && ok;
    if (const char* pg = std::getenv("ORLUNE_TEST_PG_URL"); pg && *pg) {
        if (wanted("pg")) ok = bench_postgres(pg, dir, 0, requests, clients) && ok;
        if (wanted("pg-held")) ok = bench_postgres(pg, dir, held, requests, clients) && ok;
        if (wanted("pg-two")) ok = bench_postgres_two(pg, dir, requests, clients) && ok;
    } else {
        std::printf("postgresql skipped: ORLUNE_TEST_PG_URL is not set\n");
    }
    if (wanted("abuse")) ok = bench_abuse(dir, idle) && ok;
    if (wanted("floods")) ok = bench_floods(dir, 8.5) && ok;
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
