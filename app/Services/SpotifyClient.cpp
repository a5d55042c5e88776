/*
 * Sends the player and profile requests of one access token to Spotify's Web API and sorts the
 * answers into values and errors. Every request goes through send, which first asks the shared
 * wait whether it may go out and reports each 429 back to it. Reads pass the response on to
 * object_answer, while commands keep only success or failure. Without a wait of its own, a client
 * uses the process-wide one, so a refusal met by one client holds back the others that share it.
 */
#include "Services/SpotifyClient.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "Core/Settings.h"
#include "Services/AnswerParse.h"
#include "Services/HttpClient.h"

namespace {

// Spotify refuses with {"error":{"status":…,"message":…}}; its accounts
// service and proxies in front of it sometimes answer {"error":"…",
// "error_description":"…"} or plain text instead.
std::string refusal_message(const HttpResponse& resp) {
    // A body that isn't JSON is no error here: it falls through both shapes to the last line,
    // which logs the body itself.
    const auto j = answer::parse(resp.body);
    if (j.is_object() && j.contains("error")) {
        const auto& e = j.at("error");
        if (e.is_object() && e.contains("message") && e.at("message").is_string())
            return answer::for_log(e.at("message").get<std::string>());
        if (e.is_string()) {
            std::string m = e.get<std::string>();
            if (j.contains("error_description") && j.at("error_description").is_string())
                m += ": " + j.at("error_description").get<std::string>();
            return answer::for_log(m);
        }
    }
    return answer::for_log(resp.body, {}, 200);
}

// Seconds as digits only (an HTTP date is not used by Spotify); waits of
// hours have been seen, and anything above an hour counts as an hour.
std::optional<long> retry_after_seconds(const HttpResponse& resp) {
    const std::string v = resp.header("retry-after");
    if (v.empty()) return std::nullopt;
    // One character that is not a digit makes the value unreadable: "-5", "1.5" and a date all
    // give nothing.
    for (char c : v)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Leading zeros are skipped before the digits are counted, so "0000000000005" is 5 and not a
    // huge number. A value of zeros alone has no first digit and is 0.
    const size_t first = v.find_first_not_of('0');
    if (first == std::string::npos) return 0L;
    // More than nine significant digits are above the cap whatever they are, so they need no
    // conversion. Up to nine fit a long, and the minimum below applies the cap: "7200" gives
    // kMaxRetryAfterSeconds.
    if (v.size() - first > 9) return SpotifyClient::kMaxRetryAfterSeconds;
    if (auto n = answer::decimal_in(v.substr(first), 0, 999'999'999))
        return std::min<long>(static_cast<long>(*n), SpotifyClient::kMaxRetryAfterSeconds);
    return std::nullopt;
}

}  // namespace

// Only a 429 carries a retry_after; for other statuses it stays empty even if the header is there.
Error SpotifyClient::refusal(const HttpResponse& resp) {
    Error e{ErrorKind::Service, resp.status, refusal_message(resp), {}};
    if (resp.status == 429) e.retry_after = retry_after_seconds(resp);
    return e;
}

// Three outcomes: an error for a body that isn't a JSON object, an empty optional for "nothing
// there", or the object. Callers must check the result first and then the optional.
Result<std::optional<nlohmann::json>> SpotifyClient::object_answer(const HttpResponse& resp,
                                                                   const std::string& path) {
    // 204, or a 200 with nothing in it, is how Spotify says "nothing there".
    if (resp.status == 204 || resp.body.find_first_not_of(" \t\r\n") == std::string::npos)
        return std::optional<nlohmann::json>{};
    auto j = answer::parse(resp.body);
    if (j.is_discarded())
        return Error{ErrorKind::Parse, 0, "answer of " + path + " is not valid JSON", {}};
    if (!j.is_object()) return Error{ErrorKind::Parse, 0, "answer of " + path + " is not a JSON object", {}};
    return std::optional<nlohmann::json>(std::move(j));
}

SpotifyClient::SpotifyClient(std::string access_token, std::string base_url)
    : access_token_(std::move(access_token)), base_url_(std::move(base_url)) {
    // The fallback comes before the trimming, so a configured address loses its trailing slashes
    // too. Paths start with one: "v1/" and "/me" would otherwise join as "v1//me".
    if (base_url_.empty()) base_url_ = settings::get(settings::kSpotifyApiBaseUrl);
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

void SpotifyClient::set_wait(std::shared_ptr<SpotifyWait> wait) {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    wait_ = std::move(wait);
}

// Returns a shared_ptr of its own, so a gate in use by a request stays alive when set_wait swaps
// it.
std::shared_ptr<SpotifyWait> SpotifyClient::wait() const {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    return wait_ ? wait_ : SpotifyWait::process();
}

Result<HttpResponse> SpotifyClient::send(const char* method, const std::string& path_and_query) {
    // Taken once, so the gate that let the request out is also the one told of its 429, even if
    // set_wait is called meanwhile.
    const std::shared_ptr<SpotifyWait> gate = wait();
    // During a wait the caller gets a 429 error with the seconds left, and nothing goes over the
    // network.
    if (auto refused = gate->refusal()) return *refused;
    HttpRequest req;
    req.method = method;
    req.url = base_url_ + path_and_query;
    req.timeout_ms = timeout_ms_.load();
    req.max_body_bytes = settings::max_body_bytes::kSpotify;
    req.headers = {{"Authorization", "Bearer " + access_token_}, {"Accept", "application/json"}};
    auto r = HttpClient::perform(req);
    // A failed transfer has no status, so the wait is left as it is.
    if (!r.ok()) return r.error();
    const HttpResponse& resp = r.value();
    if (resp.status >= 400) {
        Error e = refusal(resp);
        // An unreadable Retry-After is passed on as nothing, and the gate picks the length of the
        // wait.
        if (resp.status == 429) gate->asked_to_wait(e.retry_after);
        return e;
    }
    // Statuses below 200 and redirects that reach this point are neither a refusal nor a usable
    // answer, so they count as Parse errors with their status kept.
    if (resp.status < 200 || resp.status >= 300)
        return Error{ErrorKind::Parse,
                     resp.status,
                     "unexpected HTTP status " + std::to_string(resp.status) + " from Spotify",
                     {}};
    return r;
}

Result<std::optional<nlohmann::json>> SpotifyClient::read_optional_object(const char* path) {
    auto r = send("GET", path);
    if (!r.ok()) return r.error();
    return object_answer(r.value(), path);
}

// The body of a successful answer is ignored: any 2xx means done. To learn what the player does
// afterwards, read playback_state.
Status SpotifyClient::command(const char* method, const std::string& path_and_query) {
    auto r = send(method, path_and_query);
    if (!r.ok()) return r.error();
    return Done{};
}

Result<std::optional<nlohmann::json>> SpotifyClient::currently_playing() {
    return read_optional_object("/me/player/currently-playing");
}

Result<std::optional<nlohmann::json>> SpotifyClient::playback_state() {
    return read_optional_object("/me/player");
}

Status SpotifyClient::start_playback() { return command("PUT", "/me/player/play"); }

Status SpotifyClient::pause_playback() { return command("PUT", "/me/player/pause"); }

Status SpotifyClient::next_track() { return command("POST", "/me/player/next"); }

Status SpotifyClient::previous_track() { return command("POST", "/me/player/previous"); }

Status SpotifyClient::seek_to_position(long long position_ms) {
    // A position before the start, such as -250, seeks to 0. There is no upper bound here, as the
    // track's length isn't known.
    if (position_ms < 0) position_ms = 0;
    return command("PUT", "/me/player/seek?position_ms=" + std::to_string(position_ms));
}

Result<nlohmann::json> SpotifyClient::current_user() {
    auto r = read_optional_object("/me");
    if (!r.ok()) return r.error();
    // An empty answer is normal for the player, but a profile must have content, so here it
    // becomes an error and callers get a plain object.
    if (!r.value()) return Error{ErrorKind::Parse, 0, "answer of /me is empty", {}};
    return std::move(*r.value());
}
