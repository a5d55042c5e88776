#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Core/Lyrics.h"
#include "Core/Settings.h"
#include "Services/HttpClient.h"
#include "Core/Result.h"
#include "Services/RetryAfterWait.h"

// What a lyrics look-up knows of a track.
struct LyricsQuery {
    std::string title;               // as the player gives it, uncut ("Song - Live")
    std::string artist;              // the first artist
    std::string album;               // empty when unknown
    long long duration_seconds = 0;  // whole seconds; 0 when unknown

    bool operator==(const LyricsQuery& o) const {
        return title == o.title && artist == o.artist && album == o.album &&
               duration_seconds == o.duration_seconds;
    }
};

// LRCLIB asks busy clients to slow down with 429 or 503: no lyrics request of
// the process goes out again until its Retry-After has passed. Thread-safe.
class LyricsWait : public RetryAfterWait {
public:
    static constexpr std::chrono::seconds kMissingWait{30};  // Retry-After missing or unreadable
    static constexpr std::chrono::seconds kLongestWait{3600};
    static constexpr std::chrono::seconds kShortestWait{1};

    explicit LyricsWait(Clock clock = {});

    // The one every client uses unless given another (tests give their own).
    static std::shared_ptr<LyricsWait> process();
};

// Finds a track's lyrics at LRCLIB (`LRCLIB_BASE_URL`): first the exact
// look-up /api/get, then, when that has none, /api/search, taking the first
// result that is the same song. Blocking; any thread may call, at the same
// time too (connections are kept alive and reused between calls).
class LyricsClient {
public:
    static constexpr double kDurationToleranceSeconds = 2;

    // Empty base_url: `LRCLIB_BASE_URL`. Null wait: LyricsWait::process().
    explicit LyricsClient(std::string base_url = {}, std::shared_ptr<LyricsWait> wait = {});

    // Synced, plain, instrumental, or none when the service has no such song.
    // An error when it could not be asked or refused to answer (nothing
    // learned about the song: worth asking again another time).
    Result<Lyrics> find(const LyricsQuery& track) const;

    // Each request's time-out (8 s unless changed).
    void set_timeout_ms(long timeout_ms) { timeout_ms_.store(timeout_ms); }
    long timeout_ms() const { return timeout_ms_.load(); }

    // "Orlune/<version> (<homepage>)", as LRCLIB asks of its clients.
    static std::string user_agent();

    // The request paths, every value encoded.
    static std::string get_path(const LyricsQuery& track);
    static std::string search_path(const LyricsQuery& track);

    // A title as compared: case-folded, cut before " - ", without trailing
    // "(…)" or "[…]", blanks collapsed ("Song (Remastered 2011)" → "song").
    static std::string title_key(const std::string& title);
    // Whether a record of the service is the track: same title and first
    // artist (case-folded), duration within 2 s when the track's is known.
    static bool same_song(const nlohmann::json& record, const LyricsQuery& track);
    // The lyrics a record holds.
    static Lyrics lyrics_of(const nlohmann::json& record);
    // Seconds of a Retry-After header (digits or an HTTP date), if readable.
    static std::optional<long> retry_after_seconds(const HttpResponse& response);

private:
    Result<HttpResponse> send(const std::string& path_and_query) const;

    std::string base_url_;
    std::shared_ptr<LyricsWait> wait_;
    std::atomic<long> timeout_ms_{settings::timeout_ms::kLyrics};
};
