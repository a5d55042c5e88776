#include "Handlers/CurrentSongFinder.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>


#include "Core/Log.h"
#include "Handlers/NowPlayingSource.h"
#include "Services/SpotifyClient.h"

namespace {

using nlohmann::json;

// A field the answer should have had; becomes the {error} of the console line.
struct AnswerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const json& member(const json& parent, const char* key, const std::string& where) {
    if (!parent.is_object()) throw AnswerError("'" + where + "' is not an object");
    auto it = parent.find(key);
    if (it == parent.end()) throw AnswerError("missing field '" + where + "/" + key + "'");
    return *it;
}

std::string text_member(const json& parent, const char* key, const std::string& where) {
    const json& v = member(parent, key, where);
    if (!v.is_string()) throw AnswerError("field '" + where + "/" + key + "' is not text");
    return v.get<std::string>();
}

// Milliseconds to whole seconds, rounded down.
long long whole_seconds(const json& parent, const char* key, const std::string& where) {
    // Far beyond any track; also keeps every later sum of such values from overflowing.
    constexpr long long kMaxMs = 9'000'000'000'000'000LL;
    const json& v = member(parent, key, where);
    if (v.is_number_unsigned()) {
        const auto ms = v.get<unsigned long long>();
        if (ms > static_cast<unsigned long long>(kMaxMs))
            throw AnswerError("field '" + where + "/" + key + "' is out of range");
        return static_cast<long long>(ms) / 1000;
    }
    if (v.is_number_integer()) {
        const long long ms = v.get<long long>();
        if (ms < 0) throw AnswerError("field '" + where + "/" + key + "' is negative");
        if (ms > kMaxMs) throw AnswerError("field '" + where + "/" + key + "' is out of range");
        return ms / 1000;
    }
    if (v.is_number_float()) {
        const double ms = v.get<double>();
        if (!std::isfinite(ms) || ms < 0 || ms > static_cast<double>(kMaxMs))
            throw AnswerError("field '" + where + "/" + key + "' is out of range");
        return static_cast<long long>(std::floor(ms / 1000.0));
    }
    throw AnswerError("field '" + where + "/" + key + "' is not a number");
}

}  // namespace

CurrentSongFinder::CurrentSongFinder(std::shared_ptr<SpotifyClient> spotify_object,
                                     std::shared_ptr<NowPlayingSource> now_playing)
    : spotify_object(std::move(spotify_object)), now_playing_(std::move(now_playing)) {}

CurrentSongFinder::Answer CurrentSongFinder::answer(Wait wait) {
    if (!now_playing_) {
        if (!spotify_object) throw AnswerError("no Spotify client");
        return spotify_object->currently_playing();
    }
    const NowPlayingSource::Reading r =
        wait == Wait::Never ? now_playing_->current() : now_playing_->first_answer(kFirstAnswerLimit);
    return r.answer;
}

bool CurrentSongFinder::answer_is_old() {
    if (!now_playing_) return false;
    const NowPlayingSource::Reading r = now_playing_->current();
    return r.have && now_playing_->now() - r.arrived > kOldAnswer;
}

std::optional<SongRecord> CurrentSongFinder::confirm_current_song() {
    if (!now_playing_) return find_current_song();
    const auto r = now_playing_->fresh(kConfirmLimit);
    if (!r) return std::nullopt;  // as a failed request would
    return song_of(r->answer);
}

std::string CurrentSongFinder::cut_title(const std::string& title) {
    std::string name = title.substr(0, title.find(" - "));
    return name.substr(0, name.find(" ("));
}

std::optional<SongRecord> CurrentSongFinder::find_current_song() { return song_now(Wait::ForFirstAnswer); }

std::optional<SongRecord> CurrentSongFinder::find_current_song_now() { return song_now(Wait::Never); }

std::optional<SongRecord> CurrentSongFinder::song_now(Wait wait) {
    try {
        return song_of(answer(wait));
    } catch (const std::exception& e) {
        out::console(std::string("An unexpected error occurred: ") + e.what());
    } catch (...) {
        out::console("An unexpected error occurred: unknown failure");
    }
    return std::nullopt;
}

std::optional<SongRecord> CurrentSongFinder::song_of(const Answer& answer) {
    try {
        if (!answer.ok()) {
            if (answer.error().kind == ErrorKind::Service)
                out::console("Error retrieving data from Spotify API: " + answer.error().describe());
            else
                out::console("An unexpected error occurred: " + answer.error().describe());
            return std::nullopt;
        }
        if (!answer.value()) return std::nullopt;
        const json& playing = *answer.value();
        if (!playing.contains("item")) return std::nullopt;
        // Episodes, advertisements and any other kind of item are not songs.
        const json& type = member(playing, "currently_playing_type", "answer");
        if (!type.is_string() || type.get<std::string>() != "track") return std::nullopt;

        const json& item = playing.at("item");
        if (item.is_null()) throw AnswerError("'item' is null");
        SongRecord song;
        song.id = text_member(item, "id", "item");
        song.name = cut_title(text_member(item, "name", "item"));
        song.song_url = text_member(member(item, "external_urls", "item"), "spotify", "item/external_urls");
        // The album's first artist, not the track's performer, names the song's artist.
        const json& album = member(item, "album", "item");
        if (album.is_object() && album.contains("name") && album["name"].is_string())
            song.album = album["name"].get<std::string>();
        const json& artists = member(album, "artists", "item/album");
        if (!artists.is_array() || artists.empty())
            throw AnswerError("field 'item/album/artists' has no entry");
        const json& artist = artists.at(0);
        song.artist = text_member(artist, "name", "item/album/artists/0");
        song.artist_url = text_member(member(artist, "external_urls", "item/album/artists/0"), "spotify",
                                      "item/album/artists/0/external_urls");
        return song;
    } catch (const std::exception& e) {
        out::console(std::string("An unexpected error occurred: ") + e.what());
    } catch (...) {
        out::console("An unexpected error occurred: unknown failure");
    }
    return std::nullopt;
}

TimeContext CurrentSongFinder::get_time_context() {
    try {
        const Answer answer = this->answer(Wait::ForFirstAnswer);
        if (!answer.ok()) throw AnswerError(answer.error().describe());
        if (!answer.value()) return {};
        const json& playing = *answer.value();
        const json& item = member(playing, "item", "answer");
        if (item.is_null()) return {};
        TimeContext t;
        t.elapsed_time = whole_seconds(playing, "progress_ms", "answer");
        t.song_length = whole_seconds(item, "duration_ms", "item");
        return t;
    } catch (const std::exception& e) {
        out::console(std::string("Error retrieving time context: ") + e.what());
    } catch (...) {
        out::console("Error retrieving time context: unknown failure");
    }
    return {};
}
