#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// Waiting on a clock that tests can replace. With the system clock a wait ends
// at its deadline (time spent suspended counts, as it does for token
// lifetimes); with any other clock it reads that clock every few milliseconds,
// so a test that moves its clock forward sees the waiter wake at once.
namespace timed_wait {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline constexpr std::chrono::milliseconds kManualClockPoll{2};

inline TimePoint now(const Clock& clock) { return clock ? clock() : std::chrono::system_clock::now(); }

// Waits with `lock` held on entry and on return, until `deadline` by `clock`
// or until `wake()` is true (checked whenever `cv` is notified). True when
// woken, false when the deadline came.
template <class Wake>
bool until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Clock& clock,
           TimePoint deadline, Wake wake) {
    if (!clock) return cv.wait_until(lock, deadline, wake);
    while (!wake()) {
        if (clock() >= deadline) return false;
        cv.wait_for(lock, kManualClockPoll);
    }
    return true;
}

}  // namespace timed_wait
