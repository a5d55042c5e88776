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
    // Drawing: flat shapes that shrink to a few tens of kilobytes. Photo: the
    // same scene under sensor-like noise, so that each PNG weighs what a real
    // rendering does (1–2 MB at 1024×720) and the app's memory and decoding
    // are measured as they would be against the service.
    enum class Kind { Drawing, Photo };

    static constexpr size_t kKeep = 64;
    static constexpr int kMinSide = 64;
    static constexpr int kMaxSide = 1024;

    explicit DemoPainter(std::chrono::milliseconds render_delay = std::chrono::milliseconds(1500),
                         Kind kind = Kind::Drawing);

    // A PNG of width × height (each clamped to kMinSide..kMaxSide).
    static std::string paint(const std::string& prompt, const std::string& model_id, int width, int height,
                             int steps = 0, Kind kind = Kind::Drawing);

    // Answers `service`'s valid requests with painted images after the render
    // delay and serves them. Call before the service starts.
    void attach(FakeImageService& service);

    // The PNG of a generation still kept.
    std::shared_ptr<const std::string> image(long long id) const;
    size_t kept() const;

private:
    std::string keep(long long id, std::string png);

    const std::chrono::milliseconds render_delay_;
    const Kind kind_;
    mutable std::mutex mutex_;
    std::map<long long, std::shared_ptr<const std::string>> images_;
    std::deque<long long> order_;
};

}  // namespace devstack
