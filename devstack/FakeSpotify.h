#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devstack/FailureHook.h"
#include "devstack/FakeClock.h"
#include "devstack/FakeServer.h"

namespace devstack {

struct FakeArtist {
    std::string id;
    std::string name;
    std::string url() const { return "https://open.spotify.com/artist/" + id; }
};

// One entry of the fake player's queue.
struct FakeItem {
    std::string type = "track";  // "track", "episode" or "ad"
    std::string id;
    std::string name;
    long long duration_ms = 180000;
    std::vector<FakeArtist> artists;        // the track's own performers
    std::vector<FakeArtist> album_artists;  // the album's artists, first one first
    std::string album_name = "Fake Album";

    // https://open.spotify.com/track/<id> (episode/<id> for episodes).
    std::string url() const;

    // A track whose album artist is `album_artist`; the performers default to that artist.
    static FakeItem track(std::string id, std::string name, long long duration_ms, FakeArtist album_artist,
                          std::vector<FakeArtist> performers = {});
    static FakeItem episode(std::string id, std::string name, long long duration_ms);
    static FakeItem ad(long long duration_ms = 30000);
};

// A stand-in for the Spotify Web API's player and profile endpoints, at the
// root of base_url() (set SPOTIFY_API_BASE_URL to base_url()). It simulates
// one player: a scripted queue whose progress follows the clock; play, pause,
// next, previous and seek change it. Requests must carry
// "Authorization: Bearer <valid token>", else 401 as Spotify answers.
//
// Answers as the real service does: 204 from currently-playing and
// /me/player when there is no active device or nothing queued; item null for
// advertisements, and for episodes unless additional_types names "episode";
// 404 NO_ACTIVE_DEVICE for commands without a device; errors as
// {"error":{"status":…,"message":…}}.
class FakeSpotify : public FakeServer {
public:
    static constexpr const char* kDefaultToken = "fake-spotify-access-token";

    explicit FakeSpotify(std::string valid_token = kDefaultToken, Clock clock = system_clock());
    // Stops the server before the player state goes away.
    ~FakeSpotify() override { stop(); }

    // --- scripting ---
    // Replaces the queue; the player goes to the first item at 0 ms, playing or paused.
    void set_tracks(std::vector<FakeItem> items, bool playing = true);
    // Without an active device every read answers 204 and every command 404.
    void set_active(bool active);
    // With repeat on (the default) the queue starts over after its last item;
    // off, the player stops at the end of the last item.
    void set_repeat(bool repeat);
    void set_valid_token(std::string token);
    // Accepts this token as well (the accounts fake hands out tokens this way).
    void accept_token(std::string token);
    void set_profile(nlohmann::json profile);
    // Answers currently-playing with exactly this JSON (status 200) until cleared.
    void set_currently_playing_override(std::optional<nlohmann::json> answer);
    FailureHook& failures() { return failures_; }

    // --- the player itself, as if the user acted on another device ---
    void play();
    void pause();
    void seek(long long position_ms);
    void jump_to(size_t index, long long position_ms = 0);
    // As Skip To Next and Skip To Previous do; false without an active device.
    bool next();
    bool previous();

    // --- state for assertions ---
    struct PlayerState {
        bool active = false;
        bool is_playing = false;
        size_t index = 0;
        long long progress_ms = 0;
        std::optional<FakeItem> item;  // nothing when the queue is empty
        // Counts every jump of the player (seek, skip, jump_to), not its running on.
        std::uint64_t jumps = 0;
    };
    // The player as it is now (reading it moves it along the clock).
    PlayerState state();
    bool is_playing() { return state().is_playing; }
    long long progress_ms() { return state().progress_ms; }
    size_t current_index() { return state().index; }
    std::string valid_token() const;

    // The JSON of one item as the Web API gives it.
    static nlohmann::json item_json(const FakeItem& item);
    // The error body Spotify sends with a status.
    static std::string error_body(int status, const std::string& message);

private:
    using TimePoint = std::chrono::system_clock::time_point;

    // Moves the player along to `now`; caller holds mutex_.
    void settle(TimePoint now);
    bool has_player() const { return active_ && !items_.empty(); }
    void move_to(size_t index, long long position_ms, TimePoint now);
    void advance_past_end(TimePoint now);
    void step_back(TimePoint now);
    nlohmann::json playing_json(bool full_state, bool with_episodes, TimePoint now) const;
    bool refuse(const httplib::Request& req, httplib::Response& res);

    Clock clock_;
    FailureHook failures_;
    mutable std::mutex mutex_;
    std::string valid_token_;
    std::set<std::string> issued_tokens_;
    std::vector<FakeItem> items_;
    bool active_ = true;
    bool repeat_ = true;
    bool playing_ = false;
    size_t index_ = 0;
    long long anchor_progress_ms_ = 0;  // progress at anchor_
    std::uint64_t jumps_ = 0;
    TimePoint anchor_;
    nlohmann::json profile_;
    std::optional<nlohmann::json> override_;
};

}  // namespace devstack
