#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Core/SharedTypes.h"
#include "Core/Result.h"

class SpotifyClient;
class NowPlayingSource;

// Turns Spotify's "currently playing" answer into the Song record and the Time
// context; never throws. Virtual so that the engine's tests can script it.
// Without a now-playing source each call is one request. With one, calls take
// the source's newest answer; the caller chooses whether to wait for the very
// first answer of the connection (the engine's threads) or never (the GUI thread).
class CurrentSongFinder {
public:
    explicit CurrentSongFinder(std::shared_ptr<SpotifyClient> spotify_object,
                               std::shared_ptr<NowPlayingSource> now_playing = nullptr);
    virtual ~CurrentSongFinder() = default;

    // Waits up to kFirstAnswerLimit for the connection's first answer.
    virtual std::optional<SongRecord> find_current_song();
    virtual TimeContext get_time_context();
    // Never waits: before the first answer it is "nothing playing". For the GUI thread.
    virtual std::optional<SongRecord> find_current_song_now();
    // The song of an answer asked for after this call (waits for it; not for
    // the GUI thread). Nothing when none came in time. Without a source it is
    // find_current_song().
    virtual std::optional<SongRecord> confirm_current_song();
    // Whether the answer the last call used is older than a fresh read would
    // be (a 429 wait or a back-off held it); always false without a source.
    virtual bool answer_is_old();

    static constexpr std::chrono::milliseconds kConfirmLimit{15000};
    static constexpr std::chrono::milliseconds kFirstAnswerLimit{12000};
    static constexpr std::chrono::milliseconds kOldAnswer{2500};

    // The title cut before the first " - ", then before the first " (".
    static std::string cut_title(const std::string& title);

    const std::shared_ptr<NowPlayingSource>& now_playing() const { return now_playing_; }

protected:
    std::shared_ptr<SpotifyClient> spotify_object;

private:
    using Answer = Result<std::optional<nlohmann::json>>;
    enum class Wait { Never, ForFirstAnswer };
    Answer answer(Wait wait);
    std::optional<SongRecord> song_now(Wait wait);
    std::optional<SongRecord> song_of(const Answer& answer);

    std::shared_ptr<NowPlayingSource> now_playing_;
};
