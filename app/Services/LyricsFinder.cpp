/*
 * Runs lyrics look-ups on one worker thread, for the newest track seen. track_seen stores the
 * track and sets pending_; run takes it, asks with the mutex released, and publishes the answer if
 * the track is still the same. The worker and the callers of wait share one condition variable,
 * hence notify_all.
 */
#include "Services/LyricsFinder.h"

#include "Core/Log.h"
#include "Services/LyricsCache.h"

// thread_ is the last member declared, so the others exist before run() uses them.
LyricsFinder::LyricsFinder(LookUp look_up) : look_up_(std::move(look_up)), thread_([this] { run(); }) {}

LyricsFinder::~LyricsFinder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

LyricsFinder::LookUp LyricsFinder::through(std::shared_ptr<LyricsClient> client, std::shared_ptr<LyricsCache> cache) {
    return [client = std::move(client), cache = std::move(cache)](const LyricsQuery& track) {
        auto found = cache->look_up(*client, track);
        if (found) return found.value();
        out::console("Lyrics look-up failed: " + found.error().describe());
        return Lyrics::none();
    };
}

void LyricsFinder::track_seen(const LyricsQuery& track) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (track_ && *track_ == track) return;
        track_ = track;
        found_.reset();
        pending_ = true;
    }
    changed_.notify_all();
}

std::optional<Lyrics> LyricsFinder::now(const LyricsQuery& track) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!track_ || !(*track_ == track)) return std::nullopt;
    return found_;
}

std::optional<Lyrics> LyricsFinder::wait(const LyricsQuery& track, std::chrono::milliseconds longest) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // A change of track also ends the wait, so a caller asking for the old one is not held to the
    // full time.
    changed_.wait_for(lock, longest, [&] { return stopping_ || !track_ || !(*track_ == track) || found_; });
    if (!track_ || !(*track_ == track)) return std::nullopt;
    return found_;
}

void LyricsFinder::set_listener(Listener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

void LyricsFinder::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || pending_; });
        if (stopping_) return;
        const LyricsQuery track = *track_;
        pending_ = false;
        // The look-up blocks, so readers and track_seen must be able to take the mutex meanwhile.
        lock.unlock();
        Lyrics lyrics = look_up_(track);
        lock.lock();
        // A newer track seen meanwhile makes this answer stale.
        if (!track_ || !(*track_ == track) || pending_) continue;
        found_ = lyrics;
        // Copied so that it can be called without the mutex and may itself call now() or
        // track_seen().
        Listener listener = listener_;
        lock.unlock();
        changed_.notify_all();
        if (listener) listener(track, lyrics);
        lock.lock();
    }
}
