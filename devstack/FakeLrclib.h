#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devstack/FailureHook.h"
#include "devstack/FakeServer.h"
#include "devstack/FakeSpotify.h"

namespace devstack {

// One song as LRCLIB keeps it.
struct LyricsRecord {
    long long id = 0;  // 0: the stand-in numbers it
    std::string track_name;
    std::string artist_name;
    std::string album_name;
    double duration = 0;  // seconds
    bool instrumental = false;
    std::optional<std::string> plain_lyrics;   // null when absent
    std::optional<std::string> synced_lyrics;  // LRC; null when absent
    // false: the exact look-up never finds it, only a search does.
    bool found_by_get = true;

    nlohmann::json to_json() const;
};

// A stand-in for LRCLIB's public API (set LRCLIB_BASE_URL to base_url()):
//   GET /api/get?track_name&artist_name&album_name&duration — the song with
//     those names (any case) and a duration within 2 s; 404 TrackNotFound
//     otherwise, 400 when a parameter is missing;
//   GET /api/search?q= or ?track_name=[&artist_name=][&album_name=] — up to 20
//     songs whose fields contain the words given (any case), in the order
//     added; [] when none, 400 without q or track_name.
// Errors as {"code","name","message"}; failures() scripts trouble.
class FakeLrclib : public FakeServer {
public:
    static constexpr size_t kMaxSearchResults = 20;
    static constexpr double kDurationTolerance = 2;

    FakeLrclib();
    ~FakeLrclib() override { stop(); }

    void add(LyricsRecord record);
    void clear();
    FailureHook& failures() { return failures_; }

    // Lyrics written for the stand-in's playlist (DemoPlaylist): its first
    // song synced (word tags, an offset, header tags, a line under several
    // times), its second plain only, its third instrumental, its fourth known
    // under a longer title and album so that only a search finds it, behind a
    // live take of another length; its fifth has none.
    static std::vector<LyricsRecord> demo_catalogue(const std::vector<FakeItem>& playlist);

    // LRCLIB's error body.
    static std::string error_body(int status, const std::string& message = {});

private:
    void get(const httplib::Request& req, httplib::Response& res);
    void search(const httplib::Request& req, httplib::Response& res);

    mutable std::mutex mutex_;
    std::vector<LyricsRecord> records_;
    long long next_id_ = 1;
    FailureHook failures_;
};

}  // namespace devstack
