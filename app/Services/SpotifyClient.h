#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/Settings.h"
#include "Services/HttpClient.h"
#include "Core/Result.h"
#include "Services/SpotifyWait.h"

// One authorised connection to the Spotify Web API. Every request carries the
// access token as a bearer token. Safe to call from several threads at once
// (each thread keeps its own keep-alive connection). A refusal by the service
// fails with ErrorKind::Service carrying Spotify's message (and Retry-After on
// 429); anything else fails with another kind. Nothing is retried here.
// A 429 silences every client that shares its SpotifyWait (by default all of
// the process) until Retry-After has passed: their requests fail at once
// with a 429 of their own, without going out.
class SpotifyClient {
public:
    // base_url: the Web API's base address; empty takes the SPOTIFY_API_BASE_URL setting.
    explicit SpotifyClient(std::string access_token, std::string base_url = {});
    virtual ~SpotifyClient() = default;

    // Get Currently Playing Track. An ok result holding nothing means no answer (204).
    virtual Result<std::optional<nlohmann::json>> currently_playing();
    // Get Playback State. An ok result holding nothing means no player (204).
    virtual Result<std::optional<nlohmann::json>> playback_state();
    virtual Status start_playback();
    virtual Status pause_playback();
    virtual Status next_track();
    virtual Status previous_track();
    virtual Status seek_to_position(long long position_ms);
    // Get Current User's Profile.
    virtual Result<nlohmann::json> current_user();

    const std::string& base_url() const { return base_url_; }

    // A longer Retry-After is cut to this (an hour).
    static constexpr long kMaxRetryAfterSeconds = 3600;
    // The failure an error status (>= 400) stands for.
    static Error refusal(const HttpResponse& response);
    // A 2xx answer that should hold an object: nothing for 204 or an empty body.
    static Result<std::optional<nlohmann::json>> object_answer(const HttpResponse& response,
                                                               const std::string& path);

    // Time-out of each request; the default is the Spotify setting. Tests shorten it.
    void set_timeout_ms(long timeout_ms) { timeout_ms_.store(timeout_ms); }

    // The wait this client honours and reports to; the process's by default.
    void set_wait(std::shared_ptr<SpotifyWait> wait);
    std::shared_ptr<SpotifyWait> wait() const;

private:
    // Sends one request; an error status becomes an ErrorKind::Service failure.
    Result<HttpResponse> send(const char* method, const std::string& path_and_query);
    Result<std::optional<nlohmann::json>> read_optional_object(const char* path);
    Status command(const char* method, const std::string& path_and_query);

    const std::string access_token_;
    std::string base_url_;
    std::atomic<long> timeout_ms_{settings::timeout_ms::kSpotify};
    mutable std::mutex wait_mutex_;
    std::shared_ptr<SpotifyWait> wait_;  // guarded by wait_mutex_
};
