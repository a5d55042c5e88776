/*
 * Serves LRCLIB-style lyrics look-ups from a list of songs held in memory, and builds a demo set
 * of songs for it. The constructor routes two paths to get() and search(); each first lets
 * failures_ take over the request, then checks the parameters, then reads records_ under mutex_,
 * which add() and clear() also take. Both walk the songs in the order added, so that order decides
 * which match an exact look-up returns and how a search is listed. demo_catalogue() only returns
 * records: they are served once the caller hands them to add().
 */
#include "devstack/FakeLrclib.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <regex>

namespace devstack {
namespace {

using json = nlohmann::json;

// Goes through unsigned char because tolower is undefined for negative values, which plain char
// can give for UTF-8 bytes. It works byte by byte, so multi-byte letters are not folded as
// letters.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// An empty wanted text is found at position 0, so it matches any field; search() relies on this
// for filters the request leaves out.
bool contains_folded(const std::string& field, const std::string& wanted) {
    return lower(field).find(lower(wanted)) != std::string::npos;
}

// The words of an LRC text as LRCLIB gives them beside it: tags out, header lines dropped.
std::string plain_of(const std::string& lrc) {
    // Takes a whole run of time tags at the start of a line, with a fraction of any width, after a
    // dot or a colon, or none. A digit must follow the bracket, so [length:03:18] and
    // [offset:+500] do not match.
    static const std::regex kTimeTags(R"(^(\s*\[\d+:\d+(?:[.:]\d+)?\])+\s*)");
    // Swallows the blanks around a tag too, so that replacing it with one space leaves single
    // spaces between words.
    static const std::regex kWordTags(R"(\s*<\d+:\d+(?:[.:]\d+)?>\s*)");
    std::string out;
    size_t start = 0;
    while (start < lrc.size()) {
        size_t end = lrc.find('\n', start);
        if (end == std::string::npos) end = lrc.size();
        const std::string line = lrc.substr(start, end - start);
        start = end + 1;
        // The match points into line, so line has to be a named string that outlives the use of
        // m.suffix().
        std::smatch m;
        // Lines without a leading time tag, such as headers, are dropped here. A line under three
        // tags still gives its words once, at its place in the text.
        if (!std::regex_search(line, m, kTimeTags)) continue;
        // "<00:14.50>Pink <00:14.90>light" becomes " Pink light"; the two erases below then trim
        // the ends.
        std::string words = std::regex_replace(m.suffix().str(), kWordTags, " ");
        words.erase(0, words.find_first_not_of(' '));
        // For a line with no words the search gives npos, and npos + 1 is 0, so the whole string
        // is erased. The bare newline added next keeps the gap between verses.
        words.erase(words.find_last_not_of(' ') + 1);
        out += words + "\n";
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Drops the blank lines that tags without words leave at the start. When out is empty the
    // search gives npos, and min() turns that into 0, a valid start for substr.
    return out.substr(std::min(out.size(), out.find_first_not_of('\n')));
}

// The first song: word tags on the verses, a chorus line under several
// times, both fraction widths and the colon form, header tags, and an offset
// (+500: every line is shown half a second before its tag).
constexpr const char* kNeonRain = R"([ar:The Paper Lanterns]
[ti:Neon Rain]
[al:Streetlight Hymns]
[au:The Paper Lanterns]
[by:orlune-devstack]
[length:03:18]
[re:written for the stand-in]
[ve:1.0]
[offset:+500]
[00:00.00]
[00:14.50]<00:14.50>Pink <00:14.90>light <00:15.30>runs <00:15.70>down <00:16.00>the <00:16.20>bus <00:16.60>stop <00:17.00>glass
[00:19.20]<00:19.20>Every <00:19.60>puddle <00:20.10>keeps <00:20.40>a <00:20.60>city <00:21.20>of <00:21.40>its <00:21.70>own
[00:24.10]<00:24.10>You <00:24.40>hold <00:24.70>your <00:25.00>jacket <00:25.60>over <00:26.00>both <00:26.30>our <00:26.60>heads
[00:28.90]<00:28.90>And <00:29.20>the <00:29.40>last <00:29.80>tram <00:30.20>sings <00:30.70>us <00:31.00>home
[00:34.00]
[00:38.40][01:31.60][02:41.20]Neon rain, neon rain, spill your colours on me
[00:43.30][01:36.50][02:46.10]Every sign in the street is a word I can read
[00:48.20][01:41.40]Neon rain, neon rain, don't you stop for the dawn
[00:53.10][01:46.30]We are bright while the city is wet and withdrawn
[00:58.00]
[01:04.70]<01:04.70>The <01:05.00>laundromat <01:05.90>hums <01:06.30>in <01:06.50>a <01:06.70>minor <01:07.20>key
[01:09.5]A taxi paints a red line down your cheek
[01:14.30]We count the windows still awake at three
[01:19.10]And trade our secrets for the steam we breathe
[01:24.00]
[01:51.20]
[02:02.00]Hold the moment like a flickering bulb
[02:07.300]It buzzes, it stutters, it never lets go
[02:12:60]Hold the moment like a flickering bulb
[02:17.90]Till the gutters run gold
[02:23.00]
[02:51.00]Neon rain
[02:56.00]Spill your colours on me
[03:01.50]
)";

// Has no time tags, so it is used as plain lyrics directly; plain_of() would drop every line of
// it.
constexpr const char* kGlassOrchard = R"(Under the glass the apples never fall
We planted summer where the frost can't call
Your hands were green with the leaves we kept
And the orchard hummed while the winter slept

Oh, glass orchard, hold the light
Keep the blossom through the night
Every branch a window pane
Every fruit a drop of rain

We walked the rows in our borrowed coats
Counting the seeds like unwritten notes
The gardener's lamp swung low and gold
Over the roots of a story told

Oh, glass orchard, hold the light
Keep the blossom through the night
Every branch a window pane
Every fruit a drop of rain

And if it cracks, let the cold come through
I'll grow another one for you)";

// Line tags only, with no headers and no word tags.
constexpr const char* kMidnightArcade = R"([00:09.80]Quarters in my pocket and a ghost on the screen
[00:15.20]High score blinking like it knows what I mean
[00:20.60]You take the joystick with a grin on your face
[00:26.00]And the whole room flickers into outer space
[00:31.40]
[00:36.90]Midnight arcade, the lights never fade
[00:42.30]Insert a coin for the promises we made
[00:47.70]Midnight arcade, we're the last ones to play
[00:53.10]Game over never felt this far away
[00:58.50]
[01:20.00]Pinball thunder and a prize on the claw
[01:25.40]We don't win anything, we don't care at all
[01:30.80]Midnight arcade, the lights never fade
[01:36.20]Insert a coin for the promises we made
[01:41.60]
)";

// Opens with the same words as the studio text but at 21.00 instead of 9.80, so the timing shows
// which take was picked.
constexpr const char* kMidnightArcadeLive = R"([00:21.00]Quarters in my pocket and a ghost on the screen
[00:26.50]High score blinking like it knows what I mean
[00:48.00]Midnight arcade, the lights never fade
[00:53.40]Everybody sing it, the lights never fade
)";

}  // namespace

// The title goes out under both name and trackName. Lyrics that are absent are sent as null, so
// the keys are present in every record.
json LyricsRecord::to_json() const {
    const auto text_or_null = [](const std::optional<std::string>& s) {
        return s ? json(*s) : json(nullptr);
    };
    return json{{"id", id},
                {"name", track_name},
                {"trackName", track_name},
                {"artistName", artist_name},
                {"albumName", album_name},
                {"duration", duration},
                {"instrumental", instrumental},
                {"plainLyrics", text_or_null(plain_lyrics)},
                {"syncedLyrics", text_or_null(synced_lyrics)}};
}

// A message from the caller wins; an empty one gets the default text for the status. A status not
// listed keeps the name ServerError: 500 gives "Internal server error" under that name.
std::string FakeLrclib::error_body(int status, const std::string& message) {
    std::string name = "ServerError", m = message;
    switch (status) {
        case 400:
            name = "BadRequest";
            if (m.empty()) m = "Invalid request parameters";
            break;
        case 404:
            name = "TrackNotFound";
            if (m.empty()) m = "Failed to find specified track";
            break;
        case 429:
            name = "TooManyRequests";
            if (m.empty()) m = "Too many requests, slow down";
            break;
        case 503:
            name = "ServiceUnavailable";
            if (m.empty()) m = "The service is temporarily unavailable";
            break;
        default:
            if (m.empty()) m = "Internal server error";
            break;
    }
    return json{{"code", status}, {"name", name}, {"message", m}}.dump();
}

// The handlers keep a pointer to this object, so the server must stop before the members go; the
// destructor calls stop() for that reason.
FakeLrclib::FakeLrclib() {
    server().Get("/api/get", [this](const httplib::Request& req, httplib::Response& res) { get(req, res); });
    server().Get("/api/search",
                 [this](const httplib::Request& req, httplib::Response& res) { search(req, res); });
}

// Keeps next_id_ above every id stored so far. With next_id_ at 1, a record with id 0 gets 1 and
// the next will be 2; adding one with id 50 then moves next_id_ to 51.
void FakeLrclib::add(LyricsRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (record.id == 0) record.id = next_id_;
    next_id_ = std::max(next_id_, record.id) + 1;
    records_.push_back(std::move(record));
}

// Leaves next_id_ alone, so songs added afterwards do not reuse the numbers given before.
void FakeLrclib::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

// The first stored song that fits wins. Names must be equal as a whole apart from case, unlike in
// search().
void FakeLrclib::get(const httplib::Request& req, httplib::Response& res) {
    if (failures_.intercept(res, [](int status) { return error_body(status); })) return;
    // Only presence is checked: an empty album_name passes and then matches songs stored without
    // an album.
    for (const char* name : {"track_name", "artist_name", "album_name", "duration"})
        if (!req.has_param(name)) {
            reply_json(res, 400, error_body(400, std::string("Missing parameter: ") + name));
            return;
        }
    char* end = nullptr;
    const std::string d = req.get_param_value("duration");
    const double duration = std::strtod(d.c_str(), &end);
    // The whole text must be a finite number. "210abc" leaves end at the "a", and "nan" and "inf"
    // parse but are refused here. Empty text needs its own test, because end then already stands
    // on the terminating zero.
    if (d.empty() || *end != '\0' || !std::isfinite(duration)) {
        reply_json(res, 400, error_body(400, "Invalid parameter: duration"));
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LyricsRecord& r : records_)
        if (r.found_by_get && lower(r.track_name) == lower(req.get_param_value("track_name")) &&
            lower(r.artist_name) == lower(req.get_param_value("artist_name")) &&
            lower(r.album_name) == lower(req.get_param_value("album_name")) &&
            std::fabs(r.duration - duration) <= kDurationTolerance) {
            reply_json(res, 200, r.to_json().dump());
            return;
        }
    reply_json(res, 404, error_body(404));
}

// When q is given it decides alone and the separate fields are ignored.
void FakeLrclib::search(const httplib::Request& req, httplib::Response& res) {
    if (failures_.intercept(res, [](int status) { return error_body(status); })) return;
    const std::string q = req.get_param_value("q");
    const std::string track = req.get_param_value("track_name");
    if (q.empty() && track.empty()) {
        reply_json(res, 400, error_body(400, "Either q or track_name is required"));
        return;
    }
    // A parameter that was not sent reads as empty text, which contains_folded() accepts for every
    // song.
    const std::string artist = req.get_param_value("artist_name");
    const std::string album = req.get_param_value("album_name");
    json results = json::array();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LyricsRecord& r : records_) {
        if (results.size() >= kMaxSearchResults) break;
        // q is sought as one piece of text in title, artist and album joined by spaces. It may run
        // from the end of the title into the artist, but words in another order do not match.
        const bool hit =
            !q.empty() ? contains_folded(r.track_name + " " + r.artist_name + " " + r.album_name, q)
                       : contains_folded(r.track_name, track) && contains_folded(r.artist_name, artist) &&
                             contains_folded(r.album_name, album);
        if (hit) results.push_back(r.to_json());
    }
    reply_json(res, 200, results.dump());
}

// Each song is guarded by the playlist's size, so a short playlist gives fewer records. Ids stay 0
// for add() to fill in, and the order of the result matters because searches keep it.
std::vector<LyricsRecord> FakeLrclib::demo_catalogue(const std::vector<FakeItem>& playlist) {
    // Takes the artist from the album's first artist, not the track's own list, and turns
    // milliseconds into seconds: 198500 becomes 198.5.
    const auto record_of = [](const FakeItem& item) {
        LyricsRecord r;
        r.track_name = item.name;
        r.artist_name = item.album_artists.empty() ? std::string() : item.album_artists.front().name;
        r.album_name = item.album_name;
        r.duration = static_cast<double>(item.duration_ms) / 1000.0;
        return r;
    };
    std::vector<LyricsRecord> out;
    if (playlist.size() > 0) {
        LyricsRecord r = record_of(playlist[0]);
        r.synced_lyrics = kNeonRain;
        r.plain_lyrics = plain_of(kNeonRain);
        out.push_back(r);
    }
    if (playlist.size() > 1) {
        LyricsRecord r = record_of(playlist[1]);
        r.plain_lyrics = kGlassOrchard;
        out.push_back(r);
    }
    if (playlist.size() > 2) {
        LyricsRecord r = record_of(playlist[2]);
        // Both lyrics stay unset, so to_json() sends null for them beside instrumental: true.
        r.instrumental = true;
        out.push_back(r);
    }
    if (playlist.size() > 3) {
        const LyricsRecord base = record_of(playlist[3]);
        // A search lists the live take first: the same song by its title, but 20 s longer.
        LyricsRecord live = base;
        live.track_name = base.track_name + " - Live";
        live.album_name = "Live at the Pier";
        // Far outside kDurationTolerance, so the length alone tells the live take from the
        // playlist's song.
        live.duration = base.duration + 21;
        live.synced_lyrics = kMidnightArcadeLive;
        live.plain_lyrics = plain_of(kMidnightArcadeLive);
        out.push_back(live);
        LyricsRecord remaster = base;
        remaster.track_name = base.track_name + " (2024 Remaster)";
        remaster.album_name = base.album_name + " (Deluxe Edition)";
        // Starts at 1 because artist_name already holds a first name from record_of(). A track by
        // A and B on an album by A ends up as "A, B".
        for (size_t i = 1; i < playlist[3].artists.size(); ++i)
            remaster.artist_name += ", " + playlist[3].artists[i].name;
        // Within the 2 s tolerance, so the length still agrees with the playlist's song although
        // title, album and perhaps artist differ.
        remaster.duration = base.duration + 0.6;
        remaster.synced_lyrics = kMidnightArcade;
        remaster.plain_lyrics = plain_of(kMidnightArcade);
        // Even a request with this exact title and album gets 404 from get().
        remaster.found_by_get = false;
        out.push_back(remaster);
    }
    return out;
}

}  // namespace devstack
