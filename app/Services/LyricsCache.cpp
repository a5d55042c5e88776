/*
 * Keeps lyrics answers as JSON files named by a digest of the query, and puts them in front of the
 * client. look_up tries load first, asks the client on a miss and hands a good answer to store.
 * load checks the contents against the query and deletes a file that does not hold up; store
 * writes, then trims the folder by modification time, which a hit in load refreshes. Both take the
 * same mutex, but the request between them runs without it.
 */
#include "Services/LyricsCache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "Core/Settings.h"
#include "Services/AnswerParse.h"

namespace {

using json = nlohmann::json;

// Written into each file and compared by load, so raising it makes older files miss and be removed
// as their tracks are asked for.
constexpr int kFormat = 1;

QString q(const std::string& s) { return QString::fromStdString(s); }

long long seconds_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Reverses Lyrics::state_name by trying each listed state. A state left out of this list could be
// stored but not loaded again.
std::optional<Lyrics::State> state_named(const std::string& name) {
    for (auto s :
         {Lyrics::State::None, Lyrics::State::Instrumental, Lyrics::State::Plain, Lyrics::State::Synced})
        if (name == Lyrics::state_name(s)) return s;
    return std::nullopt;
}

// The words are parsed again through from_texts; synced text goes in as its first argument, plain
// text as its second.
std::optional<Lyrics> lyrics_in(Lyrics::State state, const std::string& text) {
    Lyrics l;
    switch (state) {
        case Lyrics::State::None:
            return Lyrics::none();
        case Lyrics::State::Instrumental:
            return Lyrics::instrumental();
        case Lyrics::State::Plain:
            l = Lyrics::from_texts({}, text);
            break;
        case Lyrics::State::Synced:
            l = Lyrics::from_texts(text, {});
            break;
    }
    // A file whose words no longer read as its state says is not trusted.
    if (l.state != state) return std::nullopt;
    return l;
}

}  // namespace

LyricsCache::LyricsCache(std::string folder, Clock clock, std::uint64_t max_folder_bytes)
    : folder_(std::move(folder)), clock_(std::move(clock)), max_folder_bytes_(max_folder_bytes) {
    if (folder_.empty()) folder_ = default_folder();
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::string LyricsCache::default_folder() {
    std::string base = settings::env("XDG_CACHE_HOME").value_or("");
    // The empty test comes first because front() on an empty string is undefined.
    if (base.empty() || base.front() != '/') base = settings::env("HOME").value_or("") + "/.cache";
    return base + "/orlune/lyrics";
}

std::string LyricsCache::file_name(const LyricsQuery& t) {
    QCryptographicHash h(QCryptographicHash::Sha256);
    // The order and text form of these fields decide every file name; a change here orphans the
    // files already kept.
    for (const std::string& field : {t.title, t.artist, t.album, std::to_string(t.duration_seconds)}) {
        h.addData(field.data(), static_cast<int>(field.size()));
        h.addData("\0", 1);  // keeps ("ab", "c") apart from ("a", "bc")
    }
    return h.result().toHex().toStdString() + ".json";
}

std::string LyricsCache::path_of(const LyricsQuery& track) const { return folder_ + "/" + file_name(track); }

// The modification time is the last-used mark that cut_to_size sorts by. It comes from clock_, so
// ages follow an injected clock. A file that cannot be opened keeps its old time.
void LyricsCache::touch(const std::string& path) const {
    QFile f(q(path));
    if (!f.open(QIODevice::ReadOnly)) return;
    f.setFileTime(
        QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count()),
        QFileDevice::FileModificationTime);
}

std::optional<Lyrics> LyricsCache::load(const LyricsQuery& track) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = path_of(track);
    QFile f(q(path));
    if (!f.exists()) return std::nullopt;
    // The size is tested before anything is read into memory. A file refused here is a plain miss
    // and stays where it is.
    if (f.size() > kMaxFileBytes || !f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.read(kMaxFileBytes);
    f.close();
    const json j = answer::parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    const auto text = [&j](const char* name) {
        return j.is_object() && j.contains(name) && j[name].is_string() ? j[name].get<std::string>()
                                                                        : std::string();
    };
    // The bound of 2^40 seconds either way keeps the age subtraction below well inside 64 bits.
    const auto number = [&j](const char* name) {
        return j.is_object() && j.contains(name) ? answer::integer_in(j[name], -(1LL << 40), 1LL << 40)
                                                 : std::nullopt;
    };
    const auto state = state_named(text("state"));
    const auto saved_at = number("saved_at");
    const auto duration = number("duration");
    // An empty optional does not equal kFormat, so a missing format fails too. The later uses of
    // *duration, *state and *saved_at rely on this test having passed.
    const bool ours = number("format") == kFormat && state && saved_at && duration;
    // Another track's file under the same name would take a digest collision; checked all the same.
    const bool same_track = ours && text("title") == track.title && text("artist") == track.artist &&
                            text("album") == track.album && *duration == track.duration_seconds;
    std::optional<Lyrics> lyrics = same_track ? lyrics_in(*state, text("text")) : std::nullopt;
    // Only "none" ages. The lifetime is 604800 seconds: saved at 1000, it is still served at
    // 605799 and dropped at 605800.
    if (lyrics && *state == Lyrics::State::None &&
        seconds_of(clock_()) - *saved_at >=
            std::chrono::duration_cast<std::chrono::seconds>(kNoneLifetime).count())
        lyrics.reset();
    if (!lyrics) {
        QFile::remove(q(path));  // unreadable or out of date: the next answer replaces it
        return std::nullopt;
    }
    touch(path);
    return lyrics;
}

Status LyricsCache::store(const LyricsQuery& track, const Lyrics& lyrics) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!QDir().mkpath(q(folder_)))
        return Error{ErrorKind::Config, 0, "cannot create the lyrics folder " + folder_, {}};
    const json j = {{"format", kFormat},
                    {"title", track.title},
                    {"artist", track.artist},
                    {"album", track.album},
                    {"duration", track.duration_seconds},
                    {"state", Lyrics::state_name(lyrics.state)},
                    {"text", lyrics.text},
                    {"saved_at", seconds_of(clock_())}};
    // Texts that are not UTF-8 are written with replacement characters rather than refused.
    const std::string bytes = j.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string path = path_of(track);
    QSaveFile f(q(path));
    // commit() is the step that puts the new file in place. If the open or the write fails, it is
    // not reached and the file kept before stays as it was.
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !f.commit())
        return Error{ErrorKind::Config, 0, "cannot write " + path + ": " + f.errorString().toStdString(), {}};
    touch(path);
    cut_to_size(path);
    return Done{};
}

// Expects mutex_ to be held, as store does. With a limit of 10 and sizes 4 (oldest), 5 and 6
// (keep), the total goes 15, 11, 6 and the loop stops. The file just written is skipped even when
// it alone is over the limit.
void LyricsCache::cut_to_size(const std::string& keep) {
    const QFileInfoList files =
        QDir(q(folder_)).entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::NoDotAndDotDot);
    std::uint64_t total = 0;
    for (const QFileInfo& fi : files) total += static_cast<std::uint64_t>(fi.size());
    if (total <= max_folder_bytes_) return;
    std::vector<QFileInfo> oldest_first(files.begin(), files.end());
    std::sort(oldest_first.begin(), oldest_first.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const auto ta = a.lastModified(), tb = b.lastModified();
        // The name settles equal times, so the order does not depend on how the folder was listed.
        return ta != tb ? ta < tb : a.fileName() < b.fileName();
    });
    for (const QFileInfo& fi : oldest_first) {
        if (total <= max_folder_bytes_) break;
        if (fi.absoluteFilePath() == QFileInfo(q(keep)).absoluteFilePath()) continue;
        // The total falls only when the removal worked; otherwise the loop goes on to the next
        // oldest file.
        if (QFile::remove(fi.absoluteFilePath())) total -= static_cast<std::uint64_t>(fi.size());
    }
}

Result<Lyrics> LyricsCache::look_up(const LyricsClient& client, const LyricsQuery& track) {
    // load has released the mutex before the request starts, so a slow service does not block
    // other tracks. Two threads may therefore ask for the same track, and the later store wins.
    if (auto kept = load(track)) return *kept;
    auto found = client.find(track);
    // The outcome of store is not passed on: lyrics that were found are returned even when they
    // could not be kept.
    if (found.ok()) store(track, found.value());
    return found;
}
