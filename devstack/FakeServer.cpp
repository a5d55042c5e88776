/*
 * Runs an httplib server on a background thread and keeps a log and counters of what arrives. Each
 * request is logged by a hook before routing and completed with its body by a second hook after
 * routing; a serial number held per thread links the two. One mutex guards the log and the
 * counters, and readers get copies, so they can be called while requests are being served.
 */
#include "devstack/FakeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <stdexcept>

namespace devstack {
namespace {

// The size check comes first because std::equal reads as many characters from b as a has. The
// unsigned char parameters matter: tolower is undefined for negative values.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The request that the calling server thread is handling.
unsigned long long& current_serial() {
    // Serials start at 1, so the initial 0 matches no recorded request.
    thread_local unsigned long long serial = 0;
    return serial;
}

}  // namespace

// The map compares names case-sensitively, so a lookup by key would miss "content-type" for
// "Content-Type"; hence the scan.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

std::string RecordedRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

FakeServer::FakeServer() {
    server_.set_tcp_nodelay(true);
    // A short keep-alive so that stopping never waits long on an idle client.
    server_.set_keep_alive_timeout(keep_alive_seconds_);
    server_.set_keep_alive_max_count(100000);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        // The target still holds the raw query: "/a?x=1&y=2" gives "x=1&y=2".
        auto q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.params) r.params.emplace(k, v);
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        r.body = req.body;
        const std::string peer = req.remote_addr + ":" + std::to_string(req.remote_port);
        // The steady clock measures idle time, which must not jump when the system time is
        // changed; the system clock below serves the Unix-time statistics.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbered and appended under the same lock, so the log stays in serial order.
        r.serial = ++serial_;
        current_serial() = r.serial;
        ++total_;
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        ++per_second_[std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()];
        if (first_unix_ms_ == 0)
            first_unix_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
        note_peer_locked(peer, now);
        requests_.push_back(std::move(r));
        while (requests_.size() > kMaxRecorded) requests_.pop_front();
        // Unhandled lets the request go on to its route; this hook only observes.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The body is read only after the pre-routing step: fill it in once the
    // route has run (on the same server thread), before the answer goes out.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> lock(mutex_);
        const unsigned long long serial = current_serial();
        // Searched from the newest end, where the request most likely is. If the log was cleared
        // or trimmed meanwhile, nothing matches and the body is dropped.
        for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
            if (it->serial == serial) {
                it->body = req.body;
                break;
            }
    });
}

FakeServer::~FakeServer() { stop(); }

// The caller holds mutex_. With a keep-alive of 1 s the limit is 1500 ms: a request from the same
// port 1200 ms after the last one is the same connection, one after 1600 ms counts as new.
void FakeServer::note_peer_locked(const std::string& peer, std::chrono::steady_clock::time_point now) {
    // The server closes a connection idle for longer than the keep-alive
    // time, so the same port seen after that is a new connection.
    const auto idle_limit = std::chrono::seconds(keep_alive_seconds_) + std::chrono::milliseconds(500);
    auto it = peers_.find(peer);
    if (it == peers_.end() || now - it->second > idle_limit) ++connections_;
    peers_[peer] = now;
    // Keeps the map from growing without end. A peer idle beyond the limit would count as new on
    // its return anyway, so forgetting it leaves the count right while the timeout stays the same.
    if (peers_.size() > 4096)
        for (auto p = peers_.begin(); p != peers_.end();)
            p = now - p->second > idle_limit ? peers_.erase(p) : std::next(p);
}

std::map<long long, unsigned long long> FakeServer::requests_per_second() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return per_second_;
}

long long FakeServer::first_request_unix_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_unix_ms_;
}

unsigned long long FakeServer::total_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

unsigned long long FakeServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// The server uses its own copy to close idle connections, while note_peer_locked() judges by
// keep_alive_seconds_; the two must change together.
void FakeServer::set_keep_alive_timeout(int seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_alive_seconds_ = seconds;
    server_.set_keep_alive_timeout(seconds);
}

// Binding happens before the thread starts, so port() is known and a bind failure is thrown to the
// caller instead of being lost on the thread. Port 0 lets the system choose.
void FakeServer::start(const std::string& host, int port) {
    if (running()) return;
    host_ = host;
    if (port == 0) {
        port_ = server_.bind_to_any_port(host);
    } else {
        port_ = server_.bind_to_port(host, port) ? port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Polls for at least 5 seconds (5000 sleeps of 1 ms) before giving up.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server_.is_running()) throw std::runtime_error("fake server did not start");
}

// After the join the thread is no longer joinable, so a second call, such as the destructor's
// after an explicit stop(), does nothing.
void FakeServer::stop() {
    if (thread_.joinable()) {
        server_.stop();
        // The server's threads wait out the keep-alive time of idle clients
        // before they end: end those connections now so stopping is prompt.
        shut_down_client_connections();
        thread_.join();
    }
}

// Finds the connections through Linux's list of this process's open descriptors. They are shut
// down but not closed: that ends a blocked read, while the descriptor stays valid for the server
// thread that owns it.
void FakeServer::shut_down_client_connections() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        // Fails for descriptors that are not sockets, such as files and pipes, which are skipped.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        // Stays -1 for other address families, which matches no bound port.
        int local_port = -1;
        if (local.ss_family == AF_INET)
            local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        else if (local.ss_family == AF_INET6)
            local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        sockaddr_storage remote{};
        // getsockname has overwritten len with the size of the local address, so it must be reset.
        len = sizeof remote;
        // Only accepted connections of this server: its port on our side, a peer on the other.
        if (local_port == port_ && ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) == 0)
            ::shutdown(fd, SHUT_RDWR);
    }
}

bool FakeServer::running() const { return const_cast<httplib::Server&>(server_).is_running(); }

std::string FakeServer::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

// The server calls this factory when it begins to listen and then owns the pool, so a running
// server keeps the pool it has.
void FakeServer::set_worker_threads(size_t count) {
    server_.new_task_queue = [count] { return new httplib::ThreadPool(count); };
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

// Filters a copy of the log, so mutex_ is not held during the comparison. The path must match
// exactly, without the query.
std::vector<RecordedRequest> FakeServer::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> r;
    for (auto& q : requests())
        if (q.path == path) r.push_back(q);
    return r;
}

size_t FakeServer::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void FakeServer::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void reply_json(httplib::Response& res, int status, const std::string& json_text) {
    res.status = status;
    res.set_content(json_text, "application/json");
}

}  // namespace devstack
