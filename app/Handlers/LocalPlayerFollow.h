#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Services/LocalPlayer.h"

// How the now-playing source leans on a desktop player on this machine: when
// it still has to ask the Web API, and how the Web API's last answer reads
// with the player's own play/pause state and position laid over it. The
// desktop client is trusted for what it gets right (track changes,
// play/pause); the Web API is asked once per new track for what the player
// lacks (album artist, links, progress) and then only to confirm, every 30 s.
// Pure and single-threaded: the caller passes the times and guards it.
class LocalPlayerFollow {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::chrono::seconds kConfirmEvery{30};
    // The service may go on naming the previous track this long after the
    // desktop client changed; reads started sooner are not held against it.
    static constexpr std::chrono::seconds kTrackChangeGrace{5};
    // Wait between reads while the Web API does not yet name the local track.
    static constexpr std::chrono::seconds kRetryEvery{1};
    // Confirming reads in a row that name another track: the desktop client
    // plays for someone else, and the Web API alone is followed.
    static constexpr int kMismatchesToGiveUp = 2;

    // What the follow needs of one Web API answer.
    struct WebAnswer {
        std::optional<std::string> track_id;  // nothing: no track (no answer, episode, null item)
        std::optional<long long> progress_ms;
        bool is_playing = false;
        TimePoint started{};  // when its request started
        TimePoint arrived{};
    };
    // Reads a Get Currently Playing Track or Get Playback State answer.
    static WebAnswer web_answer(const std::optional<nlohmann::json>& answer, TimePoint started, TimePoint arrived);

    // Whether the local player stands in for the Web API now: it is on the
    // bus, its track id is a Spotify track's, and it has not been found to
    // play for another account.
    bool following(const LocalPlayback& local) const;
    bool gave_up() const { return gave_up_; }
    int mismatches() const { return mismatches_; }

    // When the next Web API read should start; nothing when the local player is
    // not followed (the source's own schedule applies then). A time in the
    // past means at once.
    std::optional<TimePoint> next_read(const LocalPlayback& local) const;

    // Every Web API answer of the connection, failures excepted.
    void on_answer(const LocalPlayback& local, const WebAnswer& answer);
    // Every change the local player reported (and any look at it: unchanged
    // state changes nothing).
    void on_local(const LocalPlayback& local, TimePoint now);

    // The answer as the consumers should see it at `now`: when it is about the
    // local player's track, its is_playing is the player's and its progress_ms
    // is the player's position where that is trusted, else the Web API's
    // progress moved along with the player's play/pause. Otherwise unchanged.
    std::optional<nlohmann::json> present(const std::optional<nlohmann::json>& answer, const LocalPlayback& local,
                                          TimePoint now) const;
    // The progress the consumers are given for the local track at `now`.
    long long progress_ms(const LocalPlayback& local, TimePoint now) const;

private:
    bool has_answer_ = false;
    std::optional<std::string> answer_track_;
    TimePoint answer_started_{};
    TimePoint answer_arrived_{};

    int mismatches_ = 0;
    bool gave_up_ = false;

    // Progress of anchored_track_: anchor_ms_ at anchor_at_, running on while running_.
    std::optional<std::string> anchored_track_;
    long long anchor_ms_ = 0;
    TimePoint anchor_at_{};
    bool running_ = false;

    std::uint64_t seen_track_changes_ = 0;
    std::string seen_status_;
    bool seen_any_ = false;
};
