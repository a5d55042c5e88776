/*
 * Imitates a Spotify player without any timer: the position is stored as an item index, a progress
 * and the time at which that progress was true. The player routes and the test controls read the
 * clock, lock mutex_, and let settle() carry the position forward to that time before they report
 * or change it. Routes first pass refuse(), which handles forced failures and the token. Explicit
 * moves, whether from HTTP commands or test calls, end in move_to(), which also counts them.
 */
#include "devstack/FakeSpotify.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace devstack {
namespace {

using nlohmann::json;

// A braced list whose elements are all pairs beginning with a string becomes a JSON object, so the
// doubled braces give {"spotify": url} and not an array.
json artist_json(const FakeArtist& a) {
    return {{"external_urls", {{"spotify", a.url()}}},
            {"href", "https://api.spotify.com/v1/artists/" + a.id},
            {"id", a.id},
            {"name", a.name},
            {"type", "artist"},
            {"uri", "spotify:artist:" + a.id}};
}

long long millis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The limit of 15 digits keeps the value far below the range of long long, so std::stoll cannot
// overflow on it. An empty text, "-5" and "1.5" are all rejected.
bool all_digits(const std::string& s) {
    return !s.empty() && s.size() <= 15 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// Only episodes get their own path; any other type is linked as a track.
std::string FakeItem::url() const {
    return "https://open.spotify.com/" + std::string(type == "episode" ? "episode/" : "track/") + id;
}

FakeItem FakeItem::track(std::string id, std::string name, long long duration_ms, FakeArtist album_artist,
                         std::vector<FakeArtist> performers) {
    FakeItem t;
    t.type = "track";
    t.id = std::move(id);
    t.name = std::move(name);
    t.duration_ms = duration_ms;
    // Without performers the album artist counts as the performer. This line must come before the
    // next one, which moves album_artist away.
    t.artists = performers.empty() ? std::vector<FakeArtist>{album_artist} : std::move(performers);
    t.album_artists = {std::move(album_artist)};
    return t;
}

FakeItem FakeItem::episode(std::string id, std::string name, long long duration_ms) {
    FakeItem e;
    e.type = "episode";
    e.id = std::move(id);
    e.name = std::move(name);
    e.duration_ms = duration_ms;
    return e;
}

// Ads all share one id. playing_json() gives their type but a null item.
FakeItem FakeItem::ad(long long duration_ms) {
    FakeItem a;
    a.type = "ad";
    a.id = "ad";
    a.name = "Advertisement";
    a.duration_ms = duration_ms;
    return a;
}

// Any type other than "episode" takes the track shape. Fields that FakeItem does not carry get
// fixed values.
json FakeSpotify::item_json(const FakeItem& item) {
    if (item.type == "episode") {
        return {{"type", "episode"},
                {"id", item.id},
                {"name", item.name},
                {"duration_ms", item.duration_ms},
                {"description", ""},
                {"explicit", false},
                {"external_urls", {{"spotify", item.url()}}},
                {"href", "https://api.spotify.com/v1/episodes/" + item.id},
                {"release_date", "2024-01-01"},
                {"show", {{"name", "Fake Show"}, {"publisher", "Fake Publisher"}}},
                {"uri", "spotify:episode:" + item.id}};
    }
    // Started as arrays so that an item without artists yields []; a default json would be written
    // as null.
    json artists = json::array(), album_artists = json::array();
    for (const auto& a : item.artists) artists.push_back(artist_json(a));
    for (const auto& a : item.album_artists) album_artists.push_back(artist_json(a));
    // Derived from the track's id, so "abc" lies on "album-abc" and tracks with different ids
    // never share an album id.
    const std::string album_id = "album-" + item.id;
    return {{"album",
             {{"album_type", "album"},
              {"artists", album_artists},
              {"external_urls", {{"spotify", "https://open.spotify.com/album/" + album_id}}},
              {"href", "https://api.spotify.com/v1/albums/" + album_id},
              {"id", album_id},
              {"images", json::array()},
              {"name", item.album_name},
              {"release_date", "2020-01-01"},
              {"release_date_precision", "day"},
              {"total_tracks", 10},
              {"type", "album"},
              {"uri", "spotify:album:" + album_id}}},
            {"artists", artists},
            {"disc_number", 1},
            {"duration_ms", item.duration_ms},
            {"explicit", false},
            {"external_ids", json::object()},
            {"external_urls", {{"spotify", item.url()}}},
            {"href", "https://api.spotify.com/v1/tracks/" + item.id},
            {"id", item.id},
            {"is_local", false},
            {"name", item.name},
            {"popularity", 50},
            {"preview_url", nullptr},
            {"track_number", 1},
            {"type", "track"},
            {"uri", "spotify:track:" + item.id}};
}

std::string FakeSpotify::error_body(int status, const std::string& message) {
    return json{{"error", {{"status", status}, {"message", message}}}}.dump();
}

// A caller's clock lets a test move playback time by itself; without one the system clock is used.
FakeSpotify::FakeSpotify(std::string valid_token, Clock clock)
    : clock_(clock ? std::move(clock) : system_clock()), valid_token_(std::move(valid_token)) {
    anchor_ = clock_();
    profile_ = {{"country", "SE"},
                {"display_name", "Test Listener"},
                {"email", "listener@example.com"},
                {"explicit_content", {{"filter_enabled", false}, {"filter_locked", false}}},
                {"external_urls", {{"spotify", "https://open.spotify.com/user/testlistener"}}},
                {"followers", {{"href", nullptr}, {"total", 0}}},
                {"href", "https://api.spotify.com/v1/users/testlistener"},
                {"id", "testlistener"},
                {"images", json::array()},
                {"product", "premium"},
                {"type", "user"},
                {"uri", "spotify:user:testlistener"}};

    auto& s = server();
    s.Get("/me/player/currently-playing", [this](const httplib::Request& req, httplib::Response& res) {
        // Must run before the lock below: refuse() locks mutex_ itself, and the mutex is not
        // recursive.
        if (refuse(req, res)) return;
        const auto now = clock_();
        std::lock_guard<std::mutex> lock(mutex_);
        // Placed before the player check, so an override replaces even the 204 of an absent
        // player. It touches this endpoint only; /me/player goes on reporting the simulated state.
        if (override_) return reply_json(res, 200, override_->dump());
        settle(now);
        if (!has_player()) {
            res.status = 204;
            return;
        }
        // A substring test: "track,episode" asks for episodes, while "track" or a missing
        // parameter does not.
        const std::string types = req.get_param_value("additional_types");
        reply_json(res, 200, playing_json(false, types.find("episode") != std::string::npos, now).dump());
    });
    s.Get("/me/player", [this](const httplib::Request& req, httplib::Response& res) {
        if (refuse(req, res)) return;
        const auto now = clock_();
        std::lock_guard<std::mutex> lock(mutex_);
        settle(now);
        if (!has_player()) {
            res.status = 204;
            return;
        }
        const std::string types = req.get_param_value("additional_types");
        reply_json(res, 200, playing_json(true, types.find("episode") != std::string::npos, now).dump());
    });

    // Commands share the checks: a device must be active; the answer is 204.
    auto command = [this](auto action) {
        // The action is captured by value because the returned handler outlives this call. It runs
        // with mutex_ held and the position settled, so it must use the unlocked helpers: calling
        // a public method such as next() would deadlock. An empty result means success, any other
        // text becomes the message of a 400.
        return [this, action](const httplib::Request& req, httplib::Response& res) {
            if (refuse(req, res)) return;
            const auto now = clock_();
            std::lock_guard<std::mutex> lock(mutex_);
            settle(now);
            // The actions index items_ without a check of their own and rely on this test.
            if (!has_player())
                return reply_json(res, 404,
                                  json{{"error",
                                        {{"status", 404},
                                         {"message", "Player command failed: No active device found"},
                                         {"reason", "NO_ACTIVE_DEVICE"}}}}
                                      .dump());
            std::string problem = action(req, now);
            if (!problem.empty()) return reply_json(res, 400, error_body(400, problem));
            res.status = 204;
        };
    };
    // A body is optional and only checked for being a JSON object; its contents do not affect
    // playback.
    s.Put("/me/player/play", command([this](const httplib::Request& req, TimePoint now) -> std::string {
              if (!req.body.empty()) {
                  auto body = json::parse(req.body, nullptr, false);
                  if (body.is_discarded() || !body.is_object()) return "Malformed json";
              }
              // A list that has run out stands at the full duration of its last item. Without this
              // reset the next settle() would find it finished and stop it again at once.
              if (anchor_progress_ms_ >= items_[index_].duration_ms) anchor_progress_ms_ = 0;
              anchor_ = now;
              playing_ = true;
              return {};
          }));
    s.Put("/me/player/pause", command([this](const httplib::Request&, TimePoint now) -> std::string {
              anchor_ = now;
              playing_ = false;
              return {};
          }));
    s.Post("/me/player/next", command([this](const httplib::Request&, TimePoint now) -> std::string {
               advance_past_end(now);
               return {};
           }));
    s.Post("/me/player/previous", command([this](const httplib::Request&, TimePoint now) -> std::string {
               step_back(now);
               return {};
           }));
    s.Put("/me/player/seek", command([this](const httplib::Request& req, TimePoint now) -> std::string {
              // Position checks come before any change, so a refused seek leaves the player where
              // it was. On an item of 200000 ms, position 199999 stays in the item and 200000
              // moves on.
              if (!req.has_param("position_ms")) return "Required parameter position_ms missing";
              const std::string v = req.get_param_value("position_ms");
              if (!all_digits(v)) return "Invalid position_ms";
              const long long pos = std::stoll(v);
              // Past the end the player goes on to the next item.
              if (pos >= items_[index_].duration_ms)
                  advance_past_end(now);
              else
                  move_to(index_, pos, now);
              return {};
          }));
    s.Get("/me", [this](const httplib::Request& req, httplib::Response& res) {
        if (refuse(req, res)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        reply_json(res, 200, profile_.dump());
    });
}

// Returns true when it has already written the response, and the caller must then return. Forced
// failures come first, so they also hit requests without a valid token.
bool FakeSpotify::refuse(const httplib::Request& req, httplib::Response& res) {
    if (failures_.intercept(res, [](int status) {
            return error_body(status, status == 429   ? "API rate limit exceeded"
                                      : status >= 500 ? "Server error"
                                      : status == 401 ? "The access token expired"
                                                      : "Request refused");
        }))
        return true;
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    bool ok = false;
    // The length must exceed the prefix, so "Bearer " with nothing after it is refused; this also
    // keeps std::equal inside auth. The scheme is compared without regard to case, the token
    // exactly.
    if (auth.size() > prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), auth.begin(),
                   [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string token = auth.substr(prefix.size());
        ok = token == valid_token_ || issued_tokens_.count(token) > 0;
    }
    if (ok) return false;
    res.set_header("WWW-Authenticate", "Bearer realm=\"spotify\", error=\"invalid_token\"");
    reply_json(res, 401, error_body(401, "Invalid access token"));
    return true;
}

// Plays forward from anchor_ to now; the caller holds mutex_. Take items of 1000 and 2000 ms, the
// first at 500 ms. After 1800 ms the progress is 2300, less 1000 leaves 1300 in the second item.
// After 3000 ms it runs past the second too, and without repeat the player stops there at 2000.
// Items passed this way do not raise jumps_.
void FakeSpotify::settle(TimePoint now) {
    if (!has_player()) return;
    if (index_ >= items_.size()) index_ = 0;
    if (playing_) {
        // Callers read the clock before they lock, and the system clock can be set back, so now
        // may lie before anchor_. Such a negative span counts as no time.
        const long long elapsed = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(now - anchor_).count());
        long long progress = anchor_progress_ms_ + elapsed;
        if (repeat_) {
            long long total = 0;
            // An empty item counts as 1 ms. Otherwise a repeating list of only such items would
            // give a total of 0, hence a division by zero here and an endless loop below.
            for (const auto& it : items_) total += std::max<long long>(1, it.duration_ms);
            // A whole round brings the player back to the same place.
            if (progress >= total) progress %= total;
        }
        while (progress >= std::max<long long>(1, items_[index_].duration_ms)) {
            progress -= std::max<long long>(1, items_[index_].duration_ms);
            if (index_ + 1 < items_.size()) {
                ++index_;
            } else if (repeat_) {
                index_ = 0;
            } else {
                // The end without repeat: the player stays on the last item at its full duration,
                // where play() recognises it.
                progress = items_[index_].duration_ms;
                playing_ = false;
                break;
            }
        }
        anchor_progress_ms_ = progress;
    }
    // Moved while paused as well, so that a pause is not counted as played time after resuming.
    anchor_ = now;
}

// Clamps the index to the last item and a negative position to 0, but not a position past the end:
// if playing, the next settle() carries the excess into the following items. The playing flag is
// left as it is.
void FakeSpotify::move_to(size_t index, long long position_ms, TimePoint now) {
    // The empty case is separate because size() - 1 would wrap around to a huge index.
    index_ = std::min(index, items_.empty() ? 0 : items_.size() - 1);
    anchor_progress_ms_ = std::max<long long>(0, position_ms);
    anchor_ = now;
    ++jumps_;
}

// The limit is strict: at 3000 ms "previous" goes to the item before, at 3001 it restarts this
// one. On the first item it wraps to the last only with repeat.
void FakeSpotify::step_back(TimePoint now) {
    // Like Spotify: a few seconds in, "previous" restarts the item.
    if (anchor_progress_ms_ > 3000 || (index_ == 0 && !repeat_))
        move_to(index_, 0, now);
    else
        move_to(index_ == 0 ? items_.size() - 1 : index_ - 1, 0, now);
}

// Serves both "next" and a seek past the end; the caller has made sure there is an item. On the
// last item without repeat it ends in the same state as settle() does when the list runs out.
void FakeSpotify::advance_past_end(TimePoint now) {
    if (index_ + 1 < items_.size()) {
        move_to(index_ + 1, 0, now);
    } else if (repeat_) {
        move_to(0, 0, now);
    } else {
        move_to(index_, items_[index_].duration_ms, now);
        playing_ = false;
    }
}

// Reports the stored progress as it is, so the caller must have settled to the same now, must hold
// mutex_ and must know that items_ is not empty. The full state adds the device and the repeat and
// shuffle fields.
json FakeSpotify::playing_json(bool full_state, bool with_episodes, TimePoint now) const {
    const FakeItem& item = items_[index_];
    json j;
    j["timestamp"] = millis(now);
    j["context"] = nullptr;
    j["progress_ms"] = anchor_progress_ms_;
    j["is_playing"] = playing_;
    j["currently_playing_type"] = item.type;
    // An ad is never shown, and an episode only on request; the item is then null while
    // currently_playing_type still names the type.
    const bool shown = item.type == "track" || (item.type == "episode" && with_episodes);
    j["item"] = shown ? item_json(item) : json(nullptr);
    // Lists the command that would change nothing as disallowed: while playing that is {"pausing":
    // false, "resuming": true}.
    j["actions"] = {
        {"disallows",
         {{playing_ ? "pausing" : "resuming", false}, {playing_ ? "resuming" : "pausing", true}}}};
    if (full_state) {
        j["device"] = {{"id", "fake-device-1"},  {"is_active", true},      {"is_private_session", false},
                       {"is_restricted", false}, {"name", "Fake Player"},  {"type", "Computer"},
                       {"volume_percent", 80},   {"supports_volume", true}};
        j["repeat_state"] = repeat_ ? "context" : "off";
        j["shuffle_state"] = false;
        j["smart_shuffle"] = false;
    }
    return j;
}

// Needs no settle(), since the old position is thrown away. An empty list cannot play, whatever
// the argument says.
void FakeSpotify::set_tracks(std::vector<FakeItem> items, bool playing) {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    items_ = std::move(items);
    index_ = 0;
    anchor_progress_ms_ = 0;
    anchor_ = now;
    playing_ = playing && !items_.empty();
}

void FakeSpotify::set_active(bool active) {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    settle(now);
    active_ = active;
    // settle() returns before its own anchor update when there is no player, so the anchor is set
    // here as well. Otherwise the time without a player would count as played once it is back.
    anchor_ = now;
}

void FakeSpotify::set_repeat(bool repeat) {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    // Time already passed is judged by the old setting: a list that ran out before repeat was
    // turned on stays stopped at its end.
    settle(now);
    repeat_ = repeat;
}

// Tokens added through accept_token() stay valid after this change.
void FakeSpotify::set_valid_token(std::string token) {
    std::lock_guard<std::mutex> lock(mutex_);
    valid_token_ = std::move(token);
}

void FakeSpotify::accept_token(std::string token) {
    std::lock_guard<std::mutex> lock(mutex_);
    issued_tokens_.insert(std::move(token));
}

std::string FakeSpotify::valid_token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return valid_token_;
}

void FakeSpotify::set_profile(json profile) {
    std::lock_guard<std::mutex> lock(mutex_);
    profile_ = std::move(profile);
}

// An empty optional brings back the simulated answers.
void FakeSpotify::set_currently_playing_override(std::optional<json> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    override_ = std::move(answer);
}

// Resumes from the anchor that settle() has just set, and starts a finished item over, as the HTTP
// command does.
void FakeSpotify::play() {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    settle(now);
    if (items_.empty()) return;
    if (anchor_progress_ms_ >= items_[index_].duration_ms) anchor_progress_ms_ = 0;
    playing_ = true;
}

void FakeSpotify::pause() {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before the flag is cleared: settle() adds elapsed time only while playing, so the
    // stretch since the last anchor would be lost.
    settle(now);
    playing_ = false;
}

// Unlike the HTTP command, this does not turn a position past the end into a step to the next
// item; move_to() stores it as given.
void FakeSpotify::seek(long long position_ms) {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    settle(now);
    if (!items_.empty()) move_to(index_, position_ms, now);
}

void FakeSpotify::jump_to(size_t index, long long position_ms) {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    settle(now);
    if (!items_.empty()) move_to(index, position_ms, now);
}

// False means there was no player and nothing moved. Reaching the end of the list still returns
// true, although playback stops.
bool FakeSpotify::next() {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    settle(now);
    if (!has_player()) return false;
    advance_past_end(now);
    return true;
}

bool FakeSpotify::previous() {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    settle(now);
    if (!has_player()) return false;
    step_back(now);
    return true;
}

// Settling first makes this a view of the present moment, and may itself change the item or stop
// playback. Without items the item field keeps its default.
FakeSpotify::PlayerState FakeSpotify::state() {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    settle(now);
    PlayerState s;
    s.active = active_;
    s.is_playing = playing_ && has_player();
    s.index = index_;
    s.progress_ms = anchor_progress_ms_;
    s.jumps = jumps_;
    if (!items_.empty()) s.item = items_[index_];
    return s;
}

}  // namespace devstack
