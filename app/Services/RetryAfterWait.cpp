/*
 * Holds back requests to one service while a wait that it asked for is running. asked_to_wait sets
 * the end of the wait; the readers compare that end with the clock at each call, so a wait lapses
 * by time alone and nothing has to clear it. mutex_ guards the end and the beginning, which are
 * written under one lock.
 */
#include "Services/RetryAfterWait.h"

#include <algorithm>

#include "Core/Log.h"

RetryAfterWait::RetryAfterWait(std::string service, std::string request, Limits limits, Clock clock)
    : service_(std::move(service)), request_(std::move(request)), limits_(limits), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void RetryAfterWait::asked_to_wait(std::optional<long> retry_after) {
    std::chrono::seconds wait = limits_.unreadable;
    // A missing or negative value keeps limits_.unreadable, which is not clamped. std::clamp needs
    // shortest to be no greater than longest: with 5 and 60, a value of 2 gives 5 and 300 gives
    // 60.
    if (retry_after && *retry_after >= 0)
        wait = std::clamp(std::chrono::seconds(*retry_after), limits_.shortest, limits_.longest);
    const auto now = clock_();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A wait that has run out counts as none, so began_ restarts; during a running wait it
        // keeps the time of the first refusal.
        const bool waiting = until_ && *until_ > now;
        if (!waiting) began_ = now;
        // Answers to requests sent before the first refusal may bring shorter waits; the longest holds.
        until_ = waiting ? std::max(*until_, now + wait) : now + wait;
    }
    out::info(service_ + " asked Orlune to wait " + std::to_string(wait.count()) + " s before its next " +
              request_ + ".");
}

std::optional<std::chrono::milliseconds> RetryAfterWait::remaining() const {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!until_ || *until_ <= now) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*until_ - now);
}

std::optional<std::chrono::steady_clock::time_point> RetryAfterWait::began() const {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!until_ || *until_ <= now) return std::nullopt;
    return began_;
}

std::optional<std::chrono::steady_clock::time_point> RetryAfterWait::until() const {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!until_ || *until_ <= now) return std::nullopt;
    return until_;
}

std::optional<Error> RetryAfterWait::refusal() const {
    const auto left = remaining();
    if (!left) return std::nullopt;
    // Rounds up, so 1500 ms left reads as 2 s.
    const long seconds = static_cast<long>((left->count() + 999) / 1000);
    return Error{ErrorKind::Service, 429,
                 service_ + " asked Orlune to wait; not sent (" + std::to_string(seconds) + " s left)",
                 seconds};
}

std::string RetryAfterWait::resuming_text(const std::string& lead,
                                          std::optional<std::chrono::milliseconds> remaining) {
    if (!remaining) return {};
    const long long seconds = (remaining->count() + 999) / 1000;
    std::string ss = std::to_string(seconds % 60);
    // 65 s leaves "5" here, padded to give 1:05.
    if (ss.size() < 2) ss = "0" + ss;
    return lead + ": resuming in " + std::to_string(seconds / 60) + ":" + ss;
}
