/*
 * Reconciles what a desktop player reports with the Web API's last answer: it works out when the
 * next read is due and lays the player's play state and a reckoned position over that answer.
 * on_answer and on_local both move one anchor, a progress at a moment plus whether it is running;
 * progress_ms extends that anchor to the time asked for, and present writes the result into a copy
 * of the answer. Giving up is final for an object, since nothing here clears the flag.
 */
#include "Handlers/LocalPlayerFollow.h"

#include <algorithm>

namespace {

using nlohmann::json;

// Fractions are cut off, so 1234.9 gives 1234. The test is written as !(v >= 0) so that NaN is
// refused along with negatives, and the upper bound keeps the cast within long long.
std::optional<long long> whole_ms(const json& parent, const char* key) {
    if (!parent.is_object()) return std::nullopt;
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!(v >= 0) || v > 9e15) return std::nullopt;
    return static_cast<long long>(v);
}

long long ms(LocalPlayerFollow::TimePoint from, LocalPlayerFollow::TimePoint to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

LocalPlayerFollow::WebAnswer LocalPlayerFollow::web_answer(const std::optional<json>& answer, TimePoint started,
                                                           TimePoint arrived) {
    WebAnswer a;
    a.started = started;
    a.arrived = arrived;
    // The times are already set, so an answer without a track still counts for the pace of the
    // next read.
    if (!answer || !answer->is_object()) return a;
    const json& j = *answer;
    if (auto it = j.find("is_playing"); it != j.end() && it->is_boolean()) a.is_playing = it->get<bool>();
    a.progress_ms = whole_ms(j, "progress_ms");
    auto item = j.find("item");
    if (item == j.end() || !item->is_object()) return a;
    // Only a track can match what the desktop client names.
    if (auto type = item->find("type"); type != item->end() && type->is_string() && type->get<std::string>() != "track")
        return a;
    if (auto id = item->find("id"); id != item->end() && id->is_string()) a.track_id = id->get<std::string>();
    return a;
}

bool LocalPlayerFollow::following(const LocalPlayback& local) const { return !gave_up_ && local.matchable(); }

std::optional<LocalPlayerFollow::TimePoint> LocalPlayerFollow::next_read(const LocalPlayback& local) const {
    if (!following(local)) return std::nullopt;
    if (!has_answer_) return TimePoint{};
    if (answer_track_ != local.track_id) {
        // Asked before the track changed: ask again at once. Asked after and the
        // service still names another: it may lag, so ask again shortly.
        if (answer_started_ < local.track_since) return TimePoint{};
        // An answer that arrived at 12.0 s and still names another track puts the next read at
        // 13.0 s.
        return answer_arrived_ + kRetryEvery;
    }
    return answer_arrived_ + kConfirmEvery;
}

void LocalPlayerFollow::on_answer(const LocalPlayback& local, const WebAnswer& answer) {
    has_answer_ = true;
    answer_track_ = answer.track_id;
    answer_started_ = answer.started;
    answer_arrived_ = answer.arrived;
    if (!following(local)) return;
    if (answer.track_id == local.track_id) {
        mismatches_ = 0;
        // Without a progress in the answer the old anchor stays and runs on.
        if (answer.progress_ms) {
            anchored_track_ = answer.track_id;
            anchor_ms_ = *answer.progress_ms;
            anchor_at_ = answer.arrived;
            // Play and pause are the desktop client's word; the service's may lag.
            running_ = local.playing();
        }
        return;
    }
    // With a track change at 100 s, a mismatching read started at 104 s is not counted, while
    // those started at 105 s and 106 s make it give up. An answer naming no track counts as a
    // mismatch too.
    if (answer.started >= local.track_since + kTrackChangeGrace && ++mismatches_ >= kMismatchesToGiveUp)
        gave_up_ = true;
}

void LocalPlayerFollow::on_local(const LocalPlayback& local, TimePoint now) {
    if (!local.present) {
        // The anchor is kept; the player's return is then a first look, not a track change.
        seen_any_ = false;
        return;
    }
    if (seen_any_ && local.track_changes != seen_track_changes_) {
        // A new track starts at its beginning until the Web API says where it is.
        anchored_track_ = local.track_id;
        anchor_ms_ = 0;
        anchor_at_ = local.track_since;
        running_ = local.playing();
    } else if (seen_any_ && local.status != seen_status_) {
        // Progress up to the change is added under the old running state before the new one
        // applies. Playing from 10000 ms at 5 s and paused at 8 s, the anchor becomes 13000 ms at
        // 8 s and stands still.
        const TimePoint at = std::min(local.status_since, now);
        if (running_ && at > anchor_at_) anchor_ms_ += ms(anchor_at_, at);
        anchor_at_ = at;
        running_ = local.playing();
    } else if (!seen_any_) {
        running_ = local.playing();
    }
    seen_any_ = true;
    seen_track_changes_ = local.track_changes;
    seen_status_ = local.status;
}

long long LocalPlayerFollow::progress_ms(const LocalPlayback& local, TimePoint now) const {
    if (auto p = local.position_at_time(now)) return *p;
    long long p = anchor_ms_;
    if (running_ && now > anchor_at_) p += ms(anchor_at_, now);
    if (local.length_ms > 0) p = std::min(p, local.length_ms);
    return std::max(0LL, p);
}

std::optional<json> LocalPlayerFollow::present(const std::optional<json>& answer, const LocalPlayback& local,
                                               TimePoint now) const {
    if (!answer || !following(local) || anchored_track_ != local.track_id) return answer;
    // A match also proves that the answer holds an item object, which out.at("item") below relies
    // on.
    if (web_answer(answer, {}, {}).track_id != local.track_id) return answer;
    json out = *answer;
    long long progress = progress_ms(local, now);
    if (auto duration = whole_ms(out.at("item"), "duration_ms")) progress = std::min(progress, *duration);
    out["is_playing"] = local.playing();
    out["progress_ms"] = progress;
    return out;
}
