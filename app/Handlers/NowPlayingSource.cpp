#include "Handlers/NowPlayingSource.h"

#include <algorithm>
#include <utility>

#include "Core/Log.h"
#include "Core/PlayPosition.h"
#include "Core/Settings.h"
#include "Services/SpotifyClient.h"
#include "Services/SpotifyWait.h"

namespace {

using nlohmann::json;
using play_position::ms_between;

std::optional<long long> whole_number(const json& parent, const char* key) {
    if (!parent.is_object()) return std::nullopt;
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!(v >= 0 && v < 9e15)) return std::nullopt;
        return static_cast<long long>(v);
    }
    if (it->is_number_unsigned()) {
        const auto v = it->get<unsigned long long>();
        if (v > 9'000'000'000'000'000ULL) return std::nullopt;
        return static_cast<long long>(v);
    }
    const long long v = it->get<long long>();
    if (v < 0) return std::nullopt;
    return v;
}

const json* item_of(const json& j) {
    auto it = j.find("item");
    if (it == j.end() || !it->is_object()) return nullptr;
    return &*it;
}

// The length of the answer's track, when it gives one.
std::optional<long long> duration_of(const json& answer) {
    const json* item = item_of(answer);
    return item ? whole_number(*item, "duration_ms") : std::nullopt;
}

std::optional<std::string> item_id(const NowPlayingSource::Answer& a) {
    if (!a.ok() || !a.value() || !a.value()->is_object()) return std::nullopt;
    const json* item = item_of(*a.value());
    if (!item) return std::nullopt;
    auto it = item->find("id");
    if (it == item->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool is_wait(const NowPlayingSource::Answer& a) {
    return !a.ok() && a.error().kind == ErrorKind::Service && a.error().status == 429;
}

// The Spotify id of the track a followed player names; only such tracks are followed for now.
const std::string& spotify_id_of(const LocalPlayer::State& local) { return *local.track->spotify_id; }

}  // namespace

// ---------------------------------------------------------------------------
// The pace of reading

std::chrono::milliseconds NowPlayingSource::backoff(int failures_in_row) {
    if (failures_in_row <= 1) return kFirstBackoff;
    const int doublings = std::min(failures_in_row - 1, 15);
    return std::min(kMaxBackoff, std::chrono::milliseconds(kFirstBackoff.count() << doublings));
}

NowPlayingSource::TimePoint NowPlayingSource::next_read(const PlanInput& in) {
    TimePoint due;
    switch (in.outcome) {
        case Outcome::None:
            due = in.arrived;
            break;
        case Outcome::Playing:
            if (in.local_follows) {
                due = in.arrived + kLocalConfirm;
                break;
            }
            due = in.arrived + kWhilePlaying;
            // The track's expected end, when it comes before the next second.
            if (in.left_ms) {
                const auto end = std::chrono::milliseconds(std::max<long long>(*in.left_ms, kEarliestEndRead.count()));
                due = std::min(due, in.arrived + end);
            }
            break;
        case Outcome::Idle:
            due = in.arrived + (in.local_follows ? kLocalConfirm : kWhileIdle);
            break;
        case Outcome::Failed:
            due = in.arrived + backoff(in.failures_in_row);
            break;
        case Outcome::Waiting:
            due = in.arrived + kWhilePlaying;
            break;
    }
    if (in.wait_until) due = std::max(due, *in.wait_until);
    return due;
}

bool NowPlayingSource::is_playing(const json& answer) {
    if (!answer.is_object()) return false;
    auto it = answer.find("is_playing");
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

NowPlayingSource::Outcome NowPlayingSource::outcome_of(const Answer& a) {
    if (is_wait(a)) return Outcome::Waiting;
    if (!a.ok()) return Outcome::Failed;
    if (!a.value() || !a.value()->is_object()) return Outcome::Idle;
    return is_playing(*a.value()) ? Outcome::Playing : Outcome::Idle;
}

std::optional<long long> NowPlayingSource::left_ms_of(const Answer& a) {
    if (!a.ok() || !a.value() || !a.value()->is_object()) return std::nullopt;
    const json& j = *a.value();
    const json* item = item_of(j);
    if (!item) return std::nullopt;
    const auto progress = whole_number(j, "progress_ms");
    const auto duration = whole_number(*item, "duration_ms");
    if (!progress || !duration) return std::nullopt;
    return std::max(0LL, *duration - *progress);
}

NowPlayingSource::Answer NowPlayingSource::moved_on(const Answer& a, TimePoint arrived, TimePoint now) {
    if (!a.ok() || !a.value() || !a.value()->is_object() || !is_playing(*a.value())) return a;
    const json& j = *a.value();
    const auto progress = whole_number(j, "progress_ms");
    if (!progress || now <= arrived) return a;
    json copy = j;
    copy["progress_ms"] = play_position::advanced(*progress, arrived, true, now, duration_of(j));
    return std::optional<json>(std::move(copy));
}

bool NowPlayingSource::shared_mode() {
    const auto mode = settings::env("ORLUNE_SPOTIFY_POLL");
    return !(mode && *mode == "direct");
}

// ---------------------------------------------------------------------------

NowPlayingSource::NowPlayingSource(std::shared_ptr<SpotifyClient> client, Clock clock)
    : client_(std::move(client)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<NowPlayingSource> NowPlayingSource::create(std::shared_ptr<SpotifyClient> client, Clock clock,
                                                           std::chrono::milliseconds reader_wake) {
    auto source = std::make_shared<NowPlayingSource>(std::move(client), std::move(clock));
    source->reader_wake_ = reader_wake;
    std::weak_ptr<NowPlayingSource> weak = source;
    source->thread_ = std::thread([weak] { reader(weak); });
    return source;
}

std::shared_ptr<NowPlayingSource> NowPlayingSource::create_desktop(std::shared_ptr<LocalPlayer> player,
                                                                   Clock clock) {
    auto source = std::make_shared<NowPlayingSource>(nullptr, std::move(clock));
    source->desktop_ = true;
    source->latest_.have = true;
    source->set_local_player(std::move(player));
    return source;
}

json NowPlayingSource::desktop_answer(const LocalPlayer::State& state, long long progress_ms) {
    if (!state.track) return json::object({{"is_playing", state.playing}, {"item", nullptr}});
    const LocalPlayer::Track& t = *state.track;
    // Artists have no links on a desktop player; the window shows them as plain text.
    const json artist = {{"name", t.artist}, {"external_urls", {{"spotify", ""}}}};
    json item = {{"id", t.source_id},
                 {"name", t.title},
                 {"type", "track"},
                 {"duration_ms", std::max(0LL, t.length_ms)},
                 {"artists", json::array({artist})},
                 {"album", {{"name", t.album}, {"artists", json::array({artist})}}},
                 {"external_urls", {{"spotify", t.url}}}};
    return {{"is_playing", state.playing},
            {"progress_ms", std::max(0LL, progress_ms)},
            {"currently_playing_type", "track"},
            {"item", std::move(item)}};
}

long long NowPlayingSource::desktop_progress_locked(const LocalPlayer::State& st, TimePoint now) const {
    const LocalPlayer::Track& t = *st.track;
    if (t.length_ms > 0) {
        const long long from = st.position_ms ? *st.position_ms : st.estimate_ms;
        const TimePoint at = st.position_ms ? st.position_at : st.estimate_at;
        return std::max(0LL, play_position::advanced(from, at, st.playing, now, t.length_ms));
    }
    // A stream: the time it has played since this title began, whatever
    // position the player gives (often the stream's own, from its start).
    const TimePoint began = st.track_since == TimePoint{} ? now : st.track_since;
    LocalAnchor a;
    if (local_anchor_ && local_anchor_->track == t.source_id) {
        a = *local_anchor_;
    } else {
        const bool changed_since = st.status_since > began;
        a = LocalAnchor{0, t.source_id, 0, began, changed_since ? !st.playing : st.playing};
    }
    if (st.status_since > a.at && st.playing != a.playing) {
        const TimePoint change = std::min(st.status_since, now);
        a = LocalAnchor{0, t.source_id, play_position::advanced(a.progress_ms, a.at, a.playing, change), change,
                        st.playing};
    }
    local_anchor_ = a;
    return std::max(0LL, play_position::advanced(a.progress_ms, a.at, a.playing, now));
}

NowPlayingSource::Reading NowPlayingSource::desktop_view_locked(TimePoint now) const {
    Reading r;
    r.have = true;
    r.serial = latest_.serial;
    // Made now from what the player says now: never old.
    r.requested = r.arrived = now;
    const std::optional<LocalPlayer::State> st = local_ ? local_->state() : std::nullopt;
    if (!st || !st->track) {
        r.answer = std::optional<json>{};  // as Spotify's "nothing playing"
        return r;
    }
    r.answer = std::optional<json>(desktop_answer(*st, desktop_progress_locked(*st, now)));
    return r;
}

NowPlayingSource::~NowPlayingSource() { stop(); }

void NowPlayingSource::stop() {
    std::shared_ptr<LocalPlayer> local;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        local = local_;
    }
    if (local) local->set_on_change({});
    changed_.notify_all();
    if (!thread_.joinable()) return;
    // The reader itself let go of the last reference: it ends right after this.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void NowPlayingSource::demand_locked(TimePoint now) {
    const bool was_idle = !last_demand_ || now - *last_demand_ > kIdleAfter;
    last_demand_ = now;
    if (was_idle) changed_.notify_all();
}

std::optional<LocalPlayer::State> NowPlayingSource::local_state_locked() const {
    if (!local_ || local_given_up_) return std::nullopt;
    auto s = local_->state();
    if (!s || !s->track || !s->track->spotify_id || s->track->spotify_id->empty()) return std::nullopt;
    return s;
}

bool NowPlayingSource::local_follows_locked(const std::optional<LocalPlayer::State>& local) const {
    if (!local) return false;
    const auto web_id = item_id(latest_.answer);
    return web_id && *web_id == spotify_id_of(*local);
}

std::optional<NowPlayingSource::TimePoint> NowPlayingSource::due_locked(TimePoint now) const {
    if (stopping_ || !last_demand_ || now - *last_demand_ > kIdleAfter) return std::nullopt;
    PlanInput in;
    in.outcome = latest_.have ? outcome_of(latest_.answer) : Outcome::None;
    in.arrived = latest_.have ? latest_.arrived : now;
    in.left_ms = left_ms_of(latest_.answer);
    in.failures_in_row = failures_in_row_;
    if (client_) {
        if (auto until = client_->wait()->until()) in.wait_until = until;
    }
    bool new_local_track = false;
    if (auto local = local_state_locked()) {
        if (local_follows_locked(local))
            in.local_follows = true;
        else if (local_unconfirmed_ != spotify_id_of(*local))
            new_local_track = true;  // asked once per new track; a mismatch is confirmed at the usual pace
    }
    TimePoint due = next_read(in);
    // With a followed local player, a command or Start asks nothing: a new track does.
    if (poke_at_ && !in.local_follows) due = std::min(due, std::max(*poke_at_, in.wait_until.value_or(*poke_at_)));
    if (new_local_track) due = std::min(due, std::max(now, in.wait_until.value_or(now)));
    return due;
}

NowPlayingSource::Reading NowPlayingSource::view_locked(TimePoint now) const {
    if (desktop_) return desktop_view_locked(now);
    Reading seen = latest_;
    std::optional<TimePoint> wait_began;
    if (client_) wait_began = client_->wait()->began();
    // A 429 (this source's, or another connection's wait): the last good
    // answer holds for a while, then consumers see the refusal.
    std::optional<TimePoint> hold_from = wait_began;
    if (is_wait(latest_.answer) && (!hold_from || latest_.arrived < *hold_from)) hold_from = latest_.arrived;
    if (hold_from) {
        if (now - *hold_from < kHoldDuringWait) {
            if (last_good_) seen = *last_good_;
        } else if (wait_began) {
            if (auto refused = client_->wait()->refusal()) seen.answer = *refused;
        }
    }
    const Answer raw = seen.answer;
    seen.answer = moved_on(raw, seen.arrived, now);

    // What the local player knows better: play/pause, and the position when it moves.
    if (auto local = local_state_locked()) {
        const auto web_id = item_id(raw);
        if (web_id && *web_id == spotify_id_of(*local) && raw.ok() && raw.value()) {
            json j = *seen.answer.value();
            j["is_playing"] = local->playing;
            const std::optional<long long> duration = duration_of(j);
            if (local->position_ms) {
                j["progress_ms"] =
                    play_position::advanced(*local->position_ms, local->position_at, local->playing, now, duration);
            } else if (const auto progress = whole_number(*raw.value(), "progress_ms")) {
                // The answer's progress, moved on only while the local player played.
                const auto at_time = [&](const LocalAnchor& a, TimePoint t) {
                    return play_position::advanced(a.progress_ms, a.at, a.playing, t, duration);
                };
                LocalAnchor a;
                if (local_anchor_ && local_anchor_->serial == seen.serial && local_anchor_->track == *web_id) {
                    a = *local_anchor_;
                } else {
                    const bool changed_since = local->status_since > seen.arrived;
                    a = LocalAnchor{seen.serial, *web_id, *progress, seen.arrived,
                                    changed_since ? is_playing(*raw.value()) : local->playing};
                }
                if (local->status_since > a.at && local->playing != a.playing) {
                    const TimePoint change = std::min(local->status_since, now);
                    a = LocalAnchor{seen.serial, *web_id, at_time(a, change), change, local->playing};
                }
                local_anchor_ = a;
                j["progress_ms"] = at_time(a, now);
            }
            seen.answer = std::optional<json>(std::move(j));
        }
    }
    return seen;
}

NowPlayingSource::Reading NowPlayingSource::current() {
    const TimePoint now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    demand_locked(now);
    return view_locked(now);
}

NowPlayingSource::Reading NowPlayingSource::first_answer(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    demand_locked(clock_());
    changed_.wait_for(lock, limit, [this] { return latest_.have || stopping_; });
    return view_locked(clock_());
}

std::optional<NowPlayingSource::Reading> NowPlayingSource::fresh(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    const TimePoint asked = clock_();
    const TimePoint deadline = asked + limit;
    // Counted, not timed: a read begun at the very moment of the ask is not after it.
    const std::uint64_t sent_before = requests_;
    demand_locked(asked);
    if (desktop_) return view_locked(asked);  // what the player says now is as fresh as it gets
    // A followed desktop player tells of every change as it happens, so what
    // it says now is as fresh as a read. The reader asks nothing while it is
    // followed, so waiting for a read here would wait out the whole limit.
    if (local_follows_locked(local_state_locked())) return view_locked(asked);
    if (in_flight_)
        poke_after_flight_ = true;
    else if (!poke_at_ || *poke_at_ > asked)
        poke_at_ = asked;
    changed_.notify_all();
    // The deadline is on the source's clock; a clock that is not the real one
    // is looked at again every kFreshRecheck.
    constexpr std::chrono::milliseconds kFreshRecheck{100};
    for (;;) {
        if (stopping_) return std::nullopt;
        const TimePoint now = clock_();
        if (latest_.have && latest_request_ > sent_before) return view_locked(now);
        // The answer of a read begun before the ask may show the player followed again.
        if (local_follows_locked(local_state_locked())) return view_locked(now);
        if (now >= deadline) return std::nullopt;
        changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kFreshRecheck));
    }
}

void NowPlayingSource::poke() {
    const TimePoint now = clock_();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        demand_locked(now);
        if (in_flight_)
            poke_after_flight_ = true;
        else
            poke_at_ = now;
    }
    changed_.notify_all();
}

std::optional<NowPlayingSource::TimePoint> NowPlayingSource::next_due() {
    std::lock_guard<std::mutex> lock(mutex_);
    return due_locked(clock_());
}

std::uint64_t NowPlayingSource::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool NowPlayingSource::pump() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (in_flight_) return false;
    const TimePoint now = clock_();
    const auto due = due_locked(now);
    if (!due || *due > now) return false;
    return read_once(lock);
}

bool NowPlayingSource::read_once(std::unique_lock<std::mutex>& lock) {
    if (!client_) return false;
    // Inside a 429 wait nothing goes out; the view already says what it must.
    if (client_->wait()->remaining()) return false;
    in_flight_ = true;
    const TimePoint requested = clock_();
    if (poke_at_ && *poke_at_ <= requested) poke_at_.reset();
    const std::optional<LocalPlayer::State> local_before = local_state_locked();
    const std::uint64_t request = ++requests_;
    lock.unlock();
    Answer answer = std::optional<json>{};
    try {
        answer = client_->currently_playing();
    } catch (const std::exception& e) {
        answer = Error{ErrorKind::Transport, 0, e.what(), {}};
    }
    const TimePoint arrived = clock_();
    lock.lock();
    in_flight_ = false;
    latest_ = Reading{true, std::move(answer), latest_.serial + 1, requested, arrived};
    latest_request_ = request;
    const Outcome outcome = outcome_of(latest_.answer);
    if (latest_.answer.ok()) {
        last_good_ = latest_;
        failures_in_row_ = 0;
    } else if (outcome == Outcome::Failed) {
        ++failures_in_row_;
    }
    if (local_before && latest_.answer.ok()) {
        // The desktop client may be signed in to another account than this connection.
        const std::string& local_id = spotify_id_of(*local_before);
        const auto web_id = item_id(latest_.answer);
        if (web_id && *web_id != local_id) {
            local_unconfirmed_ = local_id;
            const bool settled = local_before->track_since == TimePoint{} ||
                                 requested - local_before->track_since >= kLocalSettle;
            if (settled && ++local_mismatches_ >= 2) {
                local_given_up_ = true;
                out::info("The local Spotify player plays another track than this account; reading the Web API only.");
            }
        } else {
            local_mismatches_ = 0;
            local_unconfirmed_.reset();
        }
    }
    if (poke_after_flight_) {
        poke_after_flight_ = false;
        poke_at_ = arrived;
    }
    changed_.notify_all();
    return true;
}

void NowPlayingSource::reader(const std::weak_ptr<NowPlayingSource>& weak) {
    for (;;) {
        std::shared_ptr<NowPlayingSource> self = weak.lock();
        if (!self || !self->reader_step()) return;
    }
}

bool NowPlayingSource::reader_step() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return false;
    const TimePoint now = clock_();
    const auto due = due_locked(now);
    if (due && *due <= now && !in_flight_ && client_ && !client_->wait()->remaining()) {
        read_once(lock);
        return !stopping_;
    }
    // Woken early by a poke, a new ask after idling, a local change or stop;
    // at the latest after reader_wake_, so that a dropped source is let go of.
    auto wait = reader_wake_;
    if (due && *due > now) wait = std::min(wait, ms_between(now, *due) + std::chrono::milliseconds(1));
    if (due && *due <= now && client_) wait = kWaitEndCheck;
    changed_.wait_for(lock, wait);
    return !stopping_;
}

void NowPlayingSource::set_local_player(std::shared_ptr<LocalPlayer> player) {
    std::shared_ptr<LocalPlayer> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(local_, player);
        local_given_up_ = false;
        local_mismatches_ = 0;
        local_unconfirmed_.reset();
        local_anchor_.reset();
    }
    // Without the mutex: the player may call this while holding a lock of
    // its own that its state() takes too.
    if (previous && previous != player) previous->set_on_change({});
    if (player)
        player->set_on_change([this] {
            // The reader decides on the next read and begins its wait in one
            // holding of the mutex; taking it here puts this change either
            // before that decision or after the wait began, never between.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (desktop_) ++latest_.serial;
            }
            changed_.notify_all();
        });
}

std::shared_ptr<LocalPlayer> NowPlayingSource::local_player() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
}

bool NowPlayingSource::following_local_player() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (desktop_) {
        if (!local_) return false;
        const auto st = local_->state();
        return st && st->track;
    }
    return local_state_locked().has_value();
}
