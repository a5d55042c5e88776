// Spotify's answers and the tracker reading them: refusals give a short
// one-line message, Retry-After only within range, positions never negative
// or absurd, titles cut as the tracker cuts them.
#include <memory>
#include <string>

#include "../FuzzCheck.h"
#include "Handlers/CurrentSongFinder.h"
#include "Services/AnswerParse.h"
#include "Services/SpotifyClient.h"

namespace {

// Answers currently_playing with one fixed JSON value, so the finder can be run on fuzzed data
// without a request being sent.
class AnsweringSpotify : public SpotifyClient {
public:
    explicit AnsweringSpotify(nlohmann::json answer)
        : SpotifyClient("token", "http://127.0.0.1:9"), answer_(std::move(answer)) {}
    Result<std::optional<nlohmann::json>> currently_playing() override {
        return std::optional<nlohmann::json>(answer_);
    }

private:
    nlohmann::json answer_;
};

}  // namespace

// Statuses from 400 up go to the refusal reader and end there. Lower ones go through
// object_answer, and an object taken from it is then read by a CurrentSongFinder.
FUZZ_TARGET(spotify_answer) {
    const auto answer = fuzz::response_of(data, size);
    if (!answer) return;
    const HttpResponse& resp = *answer;
    if (resp.status >= 400) {
        const Error e = SpotifyClient::refusal(resp);
        FUZZ_CHECK(e.kind == ErrorKind::Service && e.status == resp.status, "a refusal is not a service error");
        FUZZ_CHECK(!fuzz::holds_control(e.message), "a refusal message holds a control character");
        FUZZ_CHECK(e.message.size() <= answer::kLogBytes + 3, "a refusal message is not cut short");
        // A wait may be given only for status 429; on another refusal its mere presence fails the
        // check.
        if (e.retry_after)
            FUZZ_CHECK(resp.status == 429 && *e.retry_after >= 0 &&
                           *e.retry_after <= SpotifyClient::kMaxRetryAfterSeconds,
                       "Retry-After out of range");
        return;
    }
    auto r = SpotifyClient::object_answer(resp, "/me/player/currently-playing");
    // Two ways to end early: the answer was refused, or it was accepted but holds no value.
    if (!r.ok() || !r.value()) return;
    FUZZ_CHECK(r.value()->is_object(), "an answer taken is not an object");
    CurrentSongFinder finder(std::make_shared<AnsweringSpotify>(*r.value()));
    if (auto song = finder.find_current_song()) {
        // Neither separator may survive anywhere in the name, so "Song - Live" or "Song (Live)"
        // coming out unchanged would fail.
        FUZZ_CHECK(song->name.find(" - ") == std::string::npos && song->name.find(" (") == std::string::npos,
                   "a title is not cut");
    }
    // Read from the same finder after the lookup, and checked even when no song was found. Zero is
    // allowed for both times.
    const TimeContext t = finder.get_time_context();
    const long long kMaxSeconds = 9'000'000'000'000LL;
    FUZZ_CHECK(t.elapsed_time >= 0 && t.elapsed_time <= kMaxSeconds, "elapsed time out of range");
    FUZZ_CHECK(t.song_length >= 0 && t.song_length <= kMaxSeconds, "song length out of range");
}
