/*
 * Answers GET requests from in-memory maps of files and redirects, and can park chosen paths until
 * release() is called. Requests and setters share one mutex, which a parked request gives up while
 * it waits on the condition variable.
 */
#include "devstack/FakeImageHost.h"

#include <chrono>

namespace devstack {

FakeImageHost::FakeImageHost() {
    server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(files_mutex_);
        if (held_.count(req.path))
            release_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });

        // Looked up after the wait, so a file added while the request was held is still found. A
        // redirect wins over a file at the same path.
        if (auto r = redirects_.find(req.path); r != redirects_.end()) {
            res.status = 302;
            res.set_header("Location", r->second);
        } else if (auto f = files_.find(req.path); f != files_.end()) {
            res.status = 200;
            res.set_content(f->second.body, f->second.content_type.c_str());
        } else {
            res.status = 404;
            res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
        }
        ++answered_;
    });
}

FakeImageHost::~FakeImageHost() {
    // Wakes held requests first, so that none is left to wait out its 30 s.
    release();
    stop();
}

void FakeImageHost::add_file(const std::string& path, const std::string& body,
                             const std::string& content_type) {
    std::lock_guard<std::mutex> lock(files_mutex_);
    files_[path] = File{body, content_type};
}

void FakeImageHost::add_redirect(const std::string& path, const std::string& location) {
    std::lock_guard<std::mutex> lock(files_mutex_);
    redirects_[path] = location;
}

void FakeImageHost::hold(const std::string& path) {
    std::lock_guard<std::mutex> lock(files_mutex_);
    held_.insert(path);
    // Without this reset, an earlier release() would let the new hold pass at once.
    released_ = false;
}

void FakeImageHost::release() {
    {
        std::lock_guard<std::mutex> lock(files_mutex_);
        released_ = true;
        held_.clear();
    }
    release_cv_.notify_all();
}

size_t FakeImageHost::answered() const {
    std::lock_guard<std::mutex> lock(files_mutex_);
    return answered_;
}

}  // namespace devstack
