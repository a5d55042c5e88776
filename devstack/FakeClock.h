#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace devstack {

// What the fakes read the time from; tests pass a ManualClock so nothing sleeps.
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

// A clock that moves only when told to. Starts at the real time of its
// construction (whole seconds) so that time stamps built from it look real.
// Safe to read from server threads while the test advances it.
class ManualClock {
public:
    ManualClock()
        : ms_(std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count() *
              1000) {}

    std::chrono::system_clock::time_point now() const {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
    }
    void advance(std::chrono::milliseconds by) { ms_.fetch_add(by.count()); }
    void set(std::chrono::system_clock::time_point t) {
        ms_.store(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    }
    // A Clock reading this object; the object must outlive its users.
    Clock clock() const {
        return [this] { return now(); };
    }

private:
    std::atomic<int64_t> ms_;
};

}  // namespace devstack
