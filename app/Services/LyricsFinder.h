#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Core/Lyrics.h"
#include "Services/LyricsClient.h"

class LyricsCache;

// The lyrics of the track being followed, found off the caller's thread: a
// look-up starts when a new track is seen, and only the newest track is looked
// up (a track skipped before its turn is never asked for). The themes request
// may wait a little for it; every other reader takes what is there.
class LyricsFinder {
public:
    // Blocking; a failure gives "none" (the track is asked again when played again).
    using LookUp = std::function<Lyrics(const LyricsQuery&)>;
    using Listener = std::function<void(const LyricsQuery&, const Lyrics&)>;

    explicit LyricsFinder(LookUp look_up);
    // Waits for a look-up in progress (bounded by the client's time-out).
    ~LyricsFinder();
    LyricsFinder(const LyricsFinder&) = delete;
    LyricsFinder& operator=(const LyricsFinder&) = delete;

    // The cache in front of the client.
    static LookUp through(std::shared_ptr<LyricsClient> client, std::shared_ptr<LyricsCache> cache);

    // Starts the look-up of `track` unless it is the track already seen.
    void track_seen(const LyricsQuery& track);
    // What was found for `track`; nothing while its look-up runs, or when
    // `track` is not the track last seen.
    std::optional<Lyrics> now(const LyricsQuery& track) const;
    // As now(), waiting at most `longest` for the look-up to end.
    std::optional<Lyrics> wait(const LyricsQuery& track, std::chrono::milliseconds longest) const;
    // Called on the finder's thread with each result, for the track last seen.
    void set_listener(Listener listener);

private:
    void run();

    LookUp look_up_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<LyricsQuery> track_;  // the track last seen
    std::optional<Lyrics> found_;       // for track_
    bool pending_ = false;              // track_ waits for its look-up
    bool stopping_ = false;
    Listener listener_;
    std::thread thread_;
};
