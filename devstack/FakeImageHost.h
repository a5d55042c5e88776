#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "devstack/FakeServer.h"

namespace devstack {

// A static file host for images, like the CDN the text-to-image service links
// to: GET of a known path answers 200 with its bytes and content type, a
// redirect path answers 302 with a Location, anything else 404.
class FakeImageHost : public FakeServer {
public:
    FakeImageHost();
    ~FakeImageHost() override;

    void add_file(const std::string& path, const std::string& body, const std::string& content_type);
    void add_redirect(const std::string& path, const std::string& location);

    // Requests to a held path wait (at most 30 s) until release() before they are answered.
    void hold(const std::string& path);
    void release();

    // Answers completed so far (any status).
    size_t answered() const;

private:
    struct File {
        std::string body;
        std::string content_type;
    };

    mutable std::mutex files_mutex_;
    std::map<std::string, File> files_;
    std::map<std::string, std::string> redirects_;
    std::set<std::string> held_;
    bool released_ = false;
    std::condition_variable release_cv_;
    size_t answered_ = 0;
};

}  // namespace devstack
