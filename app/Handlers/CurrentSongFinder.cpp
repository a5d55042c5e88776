/*
 * Turns a Spotify playback answer into the record of the song being followed, or into its elapsed
 * time and length. Both paths get their JSON through answer(), which reads the shared now-playing
 * source when there is one and asks the Spotify client directly otherwise. The helpers check each
 * field before use and return an Error naming its JSON path, so a malformed answer ends as a
 * console line and an empty result for the caller.
 */
#include "Handlers/CurrentSongFinder.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>


#include "Core/Log.h"
#include "Handlers/NowPlayingSource.h"
#include "Services/SpotifyClient.h"

namespace {

using nlohmann::json;

// A field the answer should have had; its message becomes the {error} of the console line.
Error missing(const std::string& message) { return Error{ErrorKind::Parse, 0, message, std::nullopt}; }

// The pointer leads into parent and is valid only while that JSON lives, so callers must keep the
// answer they search. `where` only builds the message: looking for "album" under "item" reports
// 'item/album'.
Result<const json*> member(const json& parent, const char* key, const std::string& where) {
    if (!parent.is_object()) return missing("'" + where + "' is not an object");
    auto it = parent.find(key);
    if (it == parent.end()) return missing("missing field '" + where + "/" + key + "'");
    return &*it;
}

// Returns its own copy of the text, which may outlive the JSON. A field that is present but null
// fails as not text.
Result<std::string> text_member(const json& parent, const char* key, const std::string& where) {
    const Result<const json*> v = member(parent, key, where);
    if (!v) return v.error();
    if (!v.value()->is_string()) return missing("field '" + where + "/" + key + "' is not text");
    return v.value()->get<std::string>();
}

// Milliseconds to whole seconds, rounded down.
Result<long long> whole_seconds(const json& parent, const char* key, const std::string& where) {
    // Far beyond any track; also keeps every later sum of such values from overflowing.
    constexpr long long kMaxMs = 9'000'000'000'000'000LL;
    const Result<const json*> found = member(parent, key, where);
    if (!found) return found.error();
    const json& v = *found.value();
    // This test must come before the signed one: the JSON library also counts unsigned numbers as
    // integers, and a value above the signed maximum would turn negative if read as long long.
    if (v.is_number_unsigned()) {
        const auto ms = v.get<unsigned long long>();
        if (ms > static_cast<unsigned long long>(kMaxMs))
            return missing("field '" + where + "/" + key + "' is out of range");
        return static_cast<long long>(ms) / 1000;
    }
    // Only numbers stored as signed get here, so the negative check belongs to this branch and not
    // to the one above.
    if (v.is_number_integer()) {
        const long long ms = v.get<long long>();
        if (ms < 0) return missing("field '" + where + "/" + key + "' is negative");
        if (ms > kMaxMs) return missing("field '" + where + "/" + key + "' is out of range");
        return ms / 1000;
    }
    if (v.is_number_float()) {
        const double ms = v.get<double>();
        // The range is checked before the cast because converting NaN or an oversized double to
        // long long is undefined. A value of 1999.5 passes and gives 1.
        if (!std::isfinite(ms) || ms < 0 || ms > static_cast<double>(kMaxMs))
            return missing("field '" + where + "/" + key + "' is out of range");
        return static_cast<long long>(std::floor(ms / 1000.0));
    }
    return missing("field '" + where + "/" + key + "' is not a number");
}

// The Song record of a track's item: the fields every song has, or the first one missing.
Result<SongRecord> song_in(const json& item) {
    SongRecord song;
    Result<std::string> id = text_member(item, "id", "item");
    if (!id) return id.error();
    song.id = std::move(id).value();
    Result<std::string> name = text_member(item, "name", "item");
    if (!name) return name.error();
    song.name = CurrentSongFinder::cut_title(name.value());
    const Result<const json*> urls = member(item, "external_urls", "item");
    if (!urls) return urls.error();
    Result<std::string> song_url = text_member(*urls.value(), "spotify", "item/external_urls");
    if (!song_url) return song_url.error();
    song.song_url = std::move(song_url).value();
    // The album's first artist, not the track's performer, names the song's artist.
    const Result<const json*> found_album = member(item, "album", "item");
    if (!found_album) return found_album.error();
    const json& album = *found_album.value();
    // The album name is optional: without it the song is still accepted and song.album keeps its
    // default. contains() has to come first, since indexing a const object with an absent key is
    // undefined.
    if (album.is_object() && album.contains("name") && album["name"].is_string())
        song.album = album["name"].get<std::string>();
    const Result<const json*> artists = member(album, "artists", "item/album");
    if (!artists) return artists.error();
    // An empty list is refused here because at(0) below would throw on it.
    if (!artists.value()->is_array() || artists.value()->empty())
        return missing("field 'item/album/artists' has no entry");
    const json& artist = artists.value()->at(0);
    Result<std::string> artist_name = text_member(artist, "name", "item/album/artists/0");
    if (!artist_name) return artist_name.error();
    song.artist = std::move(artist_name).value();
    const Result<const json*> artist_urls = member(artist, "external_urls", "item/album/artists/0");
    if (!artist_urls) return artist_urls.error();
    Result<std::string> artist_url =
        text_member(*artist_urls.value(), "spotify", "item/album/artists/0/external_urls");
    if (!artist_url) return artist_url.error();
    song.artist_url = std::move(artist_url).value();
    return song;
}

}  // namespace

CurrentSongFinder::CurrentSongFinder(std::shared_ptr<SpotifyClient> spotify_object,
                                     std::shared_ptr<NowPlayingSource> now_playing)
    : spotify_object(std::move(spotify_object)), now_playing_(std::move(now_playing)) {}

// With a source, Wait::Never takes the reading it holds now, while the other mode lets it wait for
// a first answer up to kFirstAnswerLimit. Without a source, `wait` has no effect and each call
// goes to the client.
CurrentSongFinder::Answer CurrentSongFinder::answer(Wait wait) {
    if (!now_playing_) {
        if (!spotify_object) return Error{ErrorKind::Config, 0, "no Spotify client", std::nullopt};
        return spotify_object->currently_playing();
    }
    const NowPlayingSource::Reading r =
        wait == Wait::Never ? now_playing_->current() : now_playing_->first_answer(kFirstAnswerLimit);
    return r.answer;
}

// Age is measured on the source's own clock, the one to compare with `arrived`. Without a source,
// or before it has an answer, nothing counts as old.
bool CurrentSongFinder::answer_is_old() {
    if (!now_playing_) return false;
    const NowPlayingSource::Reading r = now_playing_->current();
    return r.have && now_playing_->now() - r.arrived > kOldAnswer;
}

// Main::snapshot_pass calls this before an old answer may clear the loop's data. An empty result
// there means that nothing is cleared in that pass.
std::optional<SongRecord> CurrentSongFinder::confirm_current_song() {
    if (!now_playing_) return find_current_song();
    const auto r = now_playing_->fresh(kConfirmLimit);
    if (!r) return std::nullopt;  // as a failed request would
    return song_of(r->answer);
}

// Cuts at the first " - ", then at the first " (" of what is left: "One (Two) - Three" becomes
// "One (Two)", then "One". A title with neither stays whole, as substr accepts npos as a length.
// "(One) Two" also stays whole, because the bracket has no space before it.
std::string CurrentSongFinder::cut_title(const std::string& title) {
    std::string name = title.substr(0, title.find(" - "));
    return name.substr(0, name.find(" ("));
}

std::optional<SongRecord> CurrentSongFinder::find_current_song() { return song_now(Wait::ForFirstAnswer); }

std::optional<SongRecord> CurrentSongFinder::find_current_song_now() { return song_now(Wait::Never); }

std::optional<SongRecord> CurrentSongFinder::song_now(Wait wait) { return song_of(answer(wait)); }

// An empty result covers both a failure and nothing to follow; only failures write to the console.
std::optional<SongRecord> CurrentSongFinder::song_of(const Answer& answer) {
    const auto unexpected = [](const Error& error) {
        out::console("An unexpected error occurred: " + error.describe());
        return std::nullopt;
    };
    if (!answer.ok()) {
        if (answer.error().kind != ErrorKind::Service) return unexpected(answer.error());
        out::console("Error retrieving data from Spotify API: " + answer.error().describe());
        return std::nullopt;
    }
    if (!answer.value()) return std::nullopt;
    const json& playing = *answer.value();
    // contains() is also false when the answer is not an object, so such an answer ends here
    // without a console line.
    if (!playing.contains("item")) return std::nullopt;
    // Episodes, advertisements and any other kind of item are not songs.
    const Result<const json*> type = member(playing, "currently_playing_type", "answer");
    if (!type) return unexpected(type.error());
    if (!type.value()->is_string() || type.value()->get<std::string>() != "track") return std::nullopt;

    const json& item = playing.at("item");
    // A null item counts as an error only here, after the type has said "track"; for other types
    // the return above comes first.
    Result<SongRecord> song = item.is_null() ? missing("'item' is null") : song_in(item);
    if (!song) return unexpected(song.error());
    // A paused track is still the track followed; only the loop's pause rule looks at this.
    const auto playing_flag = playing.find("is_playing");
    // The flag is optional: when it is absent or not a boolean, the record keeps its default for
    // `playing`.
    if (playing_flag != playing.end() && playing_flag->is_boolean()) song.value().playing = playing_flag->get<bool>();
    return std::move(song).value();
}

// Failures and an idle player both give a default TimeContext. Unlike song_of, this does not look
// at the item's type, so an episode with both times is measured too.
TimeContext CurrentSongFinder::get_time_context() {
    // This local must outlive the `item` pointer taken from it below. It also hides the method of
    // the same name, hence `this->`.
    const Answer answer = this->answer(Wait::ForFirstAnswer);
    const auto fail = [](const Error& error) {
        out::console("Error retrieving time context: " + error.describe());
        return TimeContext{};
    };
    if (!answer.ok()) return fail(answer.error());
    if (!answer.value()) return {};
    const json& playing = *answer.value();
    const Result<const json*> item = member(playing, "item", "answer");
    if (!item) return fail(item.error());
    if (item.value()->is_null()) return {};
    // Progress lies at the top of the answer and the duration inside the item. Both are rounded
    // down: 61999 ms elapsed of 180500 ms gives 61 and 180.
    const Result<long long> elapsed = whole_seconds(playing, "progress_ms", "answer");
    if (!elapsed) return fail(elapsed.error());
    const Result<long long> length = whole_seconds(*item.value(), "duration_ms", "item");
    if (!length) return fail(length.error());
    TimeContext t;
    t.elapsed_time = elapsed.value();
    t.song_length = length.value();
    return t;
}
