#include "devstack/FakeServer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace devstack {
namespace {

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The request that the calling server thread is handling.
unsigned long long& current_serial() {
    thread_local unsigned long long serial = 0;
    return serial;
}

}  // namespace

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
    server_.set_keep_alive_timeout(1);
    server_.set_keep_alive_max_count(100000);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        auto q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.params) r.params.emplace(k, v);
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        r.body = req.body;
        std::lock_guard<std::mutex> lock(mutex_);
        r.serial = ++serial_;
        current_serial() = r.serial;
        requests_.push_back(std::move(r));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The body is read only after the pre-routing step: fill it in once the
    // route has run (on the same server thread), before the answer goes out.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> lock(mutex_);
        const unsigned long long serial = current_serial();
        for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
            if (it->serial == serial) {
                it->body = req.body;
                break;
            }
    });
}

FakeServer::~FakeServer() { stop(); }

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
    for (int i = 0; i < 5000 && !server_.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server_.is_running()) throw std::runtime_error("fake server did not start");
}

void FakeServer::stop() {
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

bool FakeServer::running() const { return const_cast<httplib::Server&>(server_).is_running(); }

std::string FakeServer::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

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
