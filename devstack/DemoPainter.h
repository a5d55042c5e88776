#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace devstack {

class FakeImageService;

// Paints the demo's images: a real PNG for each text-to-image request, its
// palette and composition chosen by the style (model id, and the step count
// where two styles share a model), its shapes and their places by the prompt.
// Attached to a FakeImageService it answers with addresses of its own,
// <service base>/generated/<id>.png, served from memory (the latest kKeep).
class DemoPainter {
public:
    static constexpr size_t kKeep = 64;
    static constexpr int kMinSide = 64;
    static constexpr int kMaxSide = 1024;

    explicit DemoPainter(std::chrono::milliseconds render_delay = std::chrono::milliseconds(1500));

    // A PNG of width × height (each clamped to kMinSide..kMaxSide).
    static std::string paint(const std::string& prompt, const std::string& model_id, int width, int height,
                             int steps = 0);

    // Answers `service`'s valid requests with painted images after the render
    // delay and serves them. Call before the service starts.
    void attach(FakeImageService& service);

    // The PNG of a generation still kept.
    std::shared_ptr<const std::string> image(long long id) const;
    size_t kept() const;

private:
    std::string keep(long long id, std::string png);

    const std::chrono::milliseconds render_delay_;
    mutable std::mutex mutex_;
    std::map<long long, std::shared_ptr<const std::string>> images_;
    std::deque<long long> order_;
};

}  // namespace devstack
