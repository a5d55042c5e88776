/*
 * Turns a title, artist, album and duration into lyrics by asking LRCLIB over HTTP. find chooses
 * between the exact path and the search path, send makes each request, and static helpers compare
 * and read the records that come back. A 429 or 503 is noted in the shared wait, which send
 * consults before each request, so a busy answer to one client holds back the others sharing that
 * wait. "None" is a successful result; an error means that nothing was learned about the song.
 */
#include "Services/LyricsClient.h"

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cmath>

#include "Core/Settings.h"
#include "Services/AnswerParse.h"

#ifndef ORLUNE_VERSION
#define ORLUNE_VERSION "0"
#endif
#ifndef ORLUNE_HOMEPAGE
#define ORLUNE_HOMEPAGE "https://orlune.app"
#endif

namespace {

using json = nlohmann::json;

// Both sides of a comparison pass through here, so letter case and stray or doubled blanks do not
// matter.
QString folded(const std::string& text) { return QString::fromStdString(text).toCaseFolded().simplified(); }

// A missing field and one that is null or a number both read as empty text.
std::string text_field(const json& record, const char* name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An artist field names the first artist alone or ahead of the others.
bool first_artist_is(const std::string& listed, const std::string& artist) {
    // "Alpha & Beta" matches the artist "Alpha", since " & beta" is left after the prefix;
    // "Alphabet" does not, since "bet" begins with no separator.
    const QString l = folded(listed);
    const QString a = folded(artist);
    // Without this an empty artist would equal an empty listed one.
    if (a.isEmpty()) return false;
    if (l == a) return true;
    // Written in lower case because they are compared with folded text. The blanks around the
    // words keep " x " or " and " from matching inside a name.
    static const char* const kSeparators[] = {", ",  " & ",   " feat. ", " feat ", " ft. ", " featuring ",
                                              " x ", " and ", " with ",  "; ",     " / "};
    if (!l.startsWith(a)) return false;
    const QString rest = l.mid(a.size());
    for (const char* s : kSeparators)
        if (rest.startsWith(QLatin1String(s))) return true;
    return false;
}

Error service_error(long status, const std::string& what) {
    return Error{ErrorKind::Service, status, "LRCLIB " + what, {}};
}

}  // namespace

LyricsWait::LyricsWait(Clock clock)
    : RetryAfterWait("LRCLIB", "lyrics request", {kMissingWait, kShortestWait, kLongestWait},
                     std::move(clock)) {}

std::shared_ptr<LyricsWait> LyricsWait::process() {
    static const std::shared_ptr<LyricsWait> shared = std::make_shared<LyricsWait>();
    return shared;
}

LyricsClient::LyricsClient(std::string base_url, std::shared_ptr<LyricsWait> wait)
    : base_url_(std::move(base_url)), wait_(std::move(wait)) {
    // The request paths begin with a slash, so slashes at the end of the base are cut: "host//"
    // becomes "host".
    if (base_url_.empty()) base_url_ = settings::get(settings::kLrclibBaseUrl);
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
    if (!wait_) wait_ = LyricsWait::process();
}

std::string LyricsClient::user_agent() { return "Orlune/" ORLUNE_VERSION " (" ORLUNE_HOMEPAGE ")"; }

std::string LyricsClient::get_path(const LyricsQuery& t) {
    return "/api/get?track_name=" + HttpClient::url_encode(t.title) +
           "&artist_name=" + HttpClient::url_encode(t.artist) +
           "&album_name=" + HttpClient::url_encode(t.album) +
           "&duration=" + std::to_string(t.duration_seconds);
}

// Album and duration are not sent, so the results may hold other recordings; find filters them
// with same_song.
std::string LyricsClient::search_path(const LyricsQuery& t) {
    return "/api/search?track_name=" + HttpClient::url_encode(t.title) +
           "&artist_name=" + HttpClient::url_encode(t.artist);
}

std::string LyricsClient::title_key(const std::string& title) {
    QString t = QString::fromStdString(title).toCaseFolded();
    // The blanks around the dash are required, so "A-B" stays whole. "Song (Live) - 2011 Remaster"
    // becomes "song (live)" here, and the loop below takes the bracket.
    if (const int dash = t.indexOf(QLatin1String(" - ")); dash >= 0) t.truncate(dash);
    t = t.simplified();
    // "Song (Live) [2011 Remaster]": every trailing bracket goes, never the whole title.
    for (;;) {
        const QChar last = t.isEmpty() ? QChar() : t.back();
        const QChar open = last == ')' ? '(' : last == ']' ? '[' : QChar();
        if (open.isNull()) break;
        const int at = t.lastIndexOf(open);
        // Covers both no opening bracket (-1) and one at the very start (0), so "(Intro)" keeps
        // its text. Otherwise each pass drops one group: "song (live) [remaster]", "song (live)",
        // "song".
        if (at <= 0) break;
        const QString shorter = t.left(at).simplified();
        if (shorter.isEmpty()) break;
        t = shorter;
    }
    return t.toStdString();
}

bool LyricsClient::same_song(const json& record, const LyricsQuery& track) {
    if (!record.is_object()) return false;
    // When the track's duration is known, a record without a numeric one is no match. For 200
    // seconds, 202 passes and 202.5 does not.
    if (track.duration_seconds > 0) {
        const auto d = record.find("duration");
        if (d == record.end() || !d->is_number()) return false;
        const double seconds = d->get<double>();
        // Comparing NaN with > gives false, so without the finite test such a duration would pass.
        if (!std::isfinite(seconds) ||
            std::fabs(seconds - static_cast<double>(track.duration_seconds)) > kDurationToleranceSeconds)
            return false;
    }
    const std::string title = text_field(record, "trackName");
    return !title.empty() && title_key(title) == title_key(track.title) &&
           first_artist_is(text_field(record, "artistName"), track.artist);
}

Lyrics LyricsClient::lyrics_of(const json& record) {
    if (!record.is_object()) return Lyrics::none();
    const auto instrumental = record.find("instrumental");
    // The flag wins over any texts in the record. Its type is tested first because get<bool>()
    // throws on other JSON types.
    if (instrumental != record.end() && instrumental->is_boolean() && instrumental->get<bool>())
        return Lyrics::instrumental();
    return Lyrics::from_texts(text_field(record, "syncedLyrics"), text_field(record, "plainLyrics"));
}

std::optional<long> LyricsClient::retry_after_seconds(const HttpResponse& response) {
    const std::string v = response.header("retry-after");
    if (v.empty()) return std::nullopt;
    // "5" gives 5 and "7200" gives 3600. The length test comes before the conversion, so a number
    // of ten or more digits is not parsed at all.
    if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
        // Anything past the longest wait counts as the longest wait.
        if (v.size() > 9) return static_cast<long>(LyricsWait::kLongestWait.count());
        return static_cast<long>(std::min<long long>(answer::decimal_in(v, 0, 999'999'999).value_or(0),
                                                     LyricsWait::kLongestWait.count()));
    }
    const QDateTime at = QDateTime::fromString(QString::fromStdString(v), Qt::RFC2822Date);
    if (!at.isValid()) return std::nullopt;
    // A date already past gives 0. The clamp is done in 64 bits, before the value is narrowed to
    // long.
    return static_cast<long>(
        std::clamp<qint64>(QDateTime::currentDateTimeUtc().secsTo(at), 0, LyricsWait::kLongestWait.count()));
}

Result<HttpResponse> LyricsClient::send(const std::string& path_and_query) const {
    // While a wait is running the caller gets its error at once and no request goes out.
    if (auto refused = wait_->refusal()) return *refused;
    HttpRequest req;
    req.url = base_url_ + path_and_query;
    req.timeout_ms = timeout_ms_.load();
    req.max_body_bytes = settings::max_body_bytes::kLyrics;
    req.headers = {{"User-Agent", user_agent()}, {"Accept", "application/json"}};
    auto r = HttpClient::perform(req);
    if (!r.ok()) return r.error();
    const HttpResponse& resp = r.value();
    // Only these two statuses become errors here; others, 404 among them, go back to find as
    // responses, since their meaning depends on the path asked.
    if (resp.status == 429 || resp.status == 503) {
        Error e = service_error(resp.status, "is busy");
        e.retry_after = retry_after_seconds(resp);
        // Told even when the header could not be read, so that the wait can apply its own default
        // length.
        wait_->asked_to_wait(e.retry_after);
        return e;
    }
    return r;
}

Result<Lyrics> LyricsClient::find(const LyricsQuery& track) const {
    if (track.title.empty() || track.artist.empty())
        return Error{ErrorKind::Config, 0, "a lyrics look-up needs a title and an artist", {}};
    // The exact look-up needs every field; without them only a search can find the song.
    if (!track.album.empty() && track.duration_seconds > 0) {
        auto got = send(get_path(track));
        if (!got.ok()) return got.error();
        const HttpResponse& resp = got.value();
        if (resp.status == 200) {
            const json record = answer::parse(resp.body);
            if (!record.is_object())
                return Error{ErrorKind::Parse, 0, "LRCLIB's answer is not a JSON object", {}};
            // A 200 settles the look-up: a record without words gives "none" and no search
            // follows.
            return lyrics_of(record);
        }
        // Only 404 goes on to the search. Another refusal ends here, as it does not say whether
        // the song exists.
        if (resp.status != 404) return service_error(resp.status, "refused the look-up");
    }
    auto searched = send(search_path(track));
    if (!searched.ok()) return searched.error();
    const HttpResponse& resp = searched.value();
    if (resp.status == 404) return Lyrics::none();
    if (resp.status != 200) return service_error(resp.status, "refused the search");
    const json results = answer::parse(resp.body);
    if (!results.is_array())
        return Error{ErrorKind::Parse, 0, "LRCLIB's search answer is not a JSON array", {}};
    // A matching entry without any words may stand before one that has them.
    for (const json& record : results) {
        if (!same_song(record, track)) continue;
        Lyrics found = lyrics_of(record);
        if (found.state != Lyrics::State::None) return found;
    }
    return Lyrics::none();
}
