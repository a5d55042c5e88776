/*
 * Turns a SaveJob into files: a PNG with its record in text chunks at the job's path, a set of
 * now-playing files in a stream folder, or both. run drives this: as_png supplies PNG bytes,
 * metadata_entries lists the chunks to insert, and write_file and write_stream_files put the
 * results on disk. Failures travel as Result and Status values, one for the save and one for the
 * stream files. The functions that build names and folders only compute text and create nothing on
 * disk.
 */
#include "UI/ImageSaving.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

namespace image_saving {
namespace {

#ifndef ORLUNE_VERSION
// Used when the build defines no version. It must be a string literal, since software_name joins
// it to another literal at compile time.
#define ORLUNE_VERSION "0"
#endif

// A name component stays well below the 255 bytes file systems allow.
constexpr int kMaxComponentBytes = 150;
// Stream files: numbered images kept, and bounds on what is read back.
constexpr size_t kKeptStreamImages = 2;
constexpr quint64 kMaxStreamSequence = 999'999'999'999'999ULL;  // 15 digits, exact in a double too
// 4 << 20 is 4,194,304 bytes, so a huge now.json is never loaded into memory.
constexpr qint64 kMaxNowJsonBytes = 4 << 20;

QString from_std(const std::string& s) { return QString::fromStdString(s); }

Error file_error(const QString& message) {
    return Error{ErrorKind::Storage, 0, message.toStdString(), std::nullopt};
}

QString track_line(const ImageProvenance& p) {
    return from_std(p.title) + QStringLiteral(" \u2014 ") + from_std(p.artist);
}

}  // namespace

QString software_name() { return QStringLiteral("Orlune " ORLUNE_VERSION); }

// A null record is treated like prompt metadata switched off, so callers need not check it first.
std::vector<png_text::Entry> metadata_entries(const ImageProvenance* p, bool prompt_metadata) {
    std::vector<png_text::Entry> entries;
    if (prompt_metadata && p) {
        entries.emplace_back("parameters", p->parameters_text());
        entries.emplace_back("orlune", p->to_json(ORLUNE_VERSION));
        entries.emplace_back("Title", track_line(*p).toStdString());
        entries.emplace_back("Description", p->prompt);
        entries.emplace_back("Creation Time", p->created_iso());
    }
    entries.emplace_back("Software", software_name().toStdString());
    return entries;
}

// Works in order: replace characters, strip the ends, cut to length, fall back. "..AC/DC. "
// becomes "..AC_DC. ", is trimmed to "..AC_DC.", loses its leading dots and then its last one, and
// ends as "AC_DC".
QString safe_component(const QString& text, const QString& fallback) {
    static const QString kForbidden = QStringLiteral("/\\:*?\"<>|");
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || kForbidden.contains(c) ||
            c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            out += QLatin1Char('_');
        else
            out += c;
    }
    out = out.trimmed();
    while (out.startsWith(QLatin1Char('.'))) out.remove(0, 1);
    // Names ending in a dot or a blank are refused by some file systems.
    while (out.endsWith(QLatin1Char('.')) || out.endsWith(QLatin1Char(' '))) out.chop(1);
    // Removing leading dots can uncover a blank: ". a" is " a" by now and needs this second trim.
    out = out.trimmed();
    // The limit counts UTF-8 bytes while chop removes UTF-16 units, so the size is measured again
    // after each cut. Sixty characters of three bytes each, 180 bytes, shrink to fifty. When a cut
    // removes the low half of a surrogate pair, the high half left behind goes too, as it is no
    // valid character alone.
    while (out.toUtf8().size() > kMaxComponentBytes) {
        out.chop(1);
        if (!out.isEmpty() && QChar(out.back()).isHighSurrogate()) out.chop(1);
    }
    out = out.trimmed();
    return out.isEmpty() ? fallback : out;
}

// Artist and title form the folder, time and style the file, and each free text is cleaned on its
// own, so the only slash is the one added here. The time uses hyphens because safe_component's
// rules bar colons from names. A style of "Oil" gives a file such as "2024-05-01 13-07-09
// Oil.png".
QString default_relative_path(const ImageProvenance* p, const QDateTime& when) {
    const QString artist = safe_component(p ? from_std(p->artist) : QString(), QStringLiteral("Unknown Artist"));
    const QString title = safe_component(p ? from_std(p->title) : QString(), QStringLiteral("Unknown Title"));
    QString file = when.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss"));
    // The empty fallback marks a missing style, so no stray blank is added before the suffix.
    const QString style = safe_component(p ? from_std(p->style) : QString(), QString());
    if (!style.isEmpty()) file += QLatin1Char(' ') + style;
    return artist + QStringLiteral(" - ") + title + QLatin1Char('/') + file + QStringLiteral(".png");
}

// A folder of blanks only counts as not chosen. The home folder stands in when the platform
// reports no pictures folder.
QString save_root(const QString& chosen_folder) {
    if (!chosen_folder.trimmed().isEmpty()) return QDir::cleanPath(chosen_folder.trimmed());
    QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (pictures.isEmpty()) pictures = QDir::homePath();
    return QDir(pictures).filePath(QStringLiteral("Orlune"));
}

QString unique_path(const QString& path) {
    if (!QFileInfo::exists(path)) return path;
    const QFileInfo info(path);
    // The complete base name keeps inner dots, so "a.b.png" splits into "a.b" and ".png" and its
    // first candidate is "a.b (2).png".
    const QString stem = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int n = 2; n < 100000; ++n) {
        const QString candidate = info.dir().filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(suffix));
        if (!QFileInfo::exists(candidate)) return candidate;
    }
    return path;
}

// Only the PNG test is made on a PNG body, without decoding it, so damage further in can still
// surface later, when run inserts the text chunks.
Result<std::string> as_png(const QByteArray& body) {
    std::string bytes(body.constData(), static_cast<size_t>(body.size()));
    if (png_text::is_png(bytes)) return bytes;
    QImage image;
    if (!image.loadFromData(body)) return Error{ErrorKind::Parse, 0, "the image could not be read", std::nullopt};
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Fast zlib level: a converted image is written once and saving must stay quick.
    writer.setQuality(80);
    if (!writer.write(image))
        return Error{ErrorKind::Parse, 0,
                     "the image could not be converted to PNG: " + writer.errorString().toStdString(), std::nullopt};
    return std::string(encoded.constData(), static_cast<size_t>(encoded.size()));
}

// QSaveFile writes to a temporary file and puts it in place at commit, so a failure before that
// leaves an existing file at `path` as it was.
Status write_file(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return file_error(
            QStringLiteral("the folder %1 cannot be created").arg(QDir::toNativeSeparators(info.absolutePath())));
    const auto not_written = [&path](const QString& why) {
        return file_error(QStringLiteral("%1 cannot be written (%2)").arg(QDir::toNativeSeparators(path), why));
    };
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return not_written(file.errorString());
    // A short write counts as a failure. The reason is taken first, before the calls that follow
    // can change it, and after cancelWriting the commit discards the temporary file instead of
    // replacing the target.
    if (file.write(bytes) != bytes.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        file.commit();
        return not_written(why);
    }
    if (!file.commit()) return not_written(file.errorString());
    return Done{};
}

// Fifteen digits at most keep the conversion from overflowing. Leading zeros are refused, so
// "current-007.png" gives nothing and a number always leads back to the exact file name, which the
// clean-up in write_stream_files relies on.
std::optional<quint64> numbered_image(const QString& name) {
    static const QRegularExpression kName(QStringLiteral("^current-([1-9][0-9]{0,14})\\.png$"));
    const QRegularExpressionMatch m = kName.match(name);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1).toULongLong();
}

// Both sources count, so a lost now.json or deleted images do not restart the numbering: a record
// at 12 beside current-14.png gives 15.
quint64 next_stream_sequence(const QString& folder) {
    const QDir dir(folder);
    quint64 last = 0;
    QFile now(dir.filePath(QStringLiteral("now.json")));
    // A record of another size is no record of ours; a damaged one counts for nothing.
    if (now.size() <= kMaxNowJsonBytes && now.open(QIODevice::ReadOnly)) {
        // With exceptions off, bad JSON parses to a discarded value, which is no object and fails
        // the next test. Negative or fractional sequences are not unsigned numbers and are passed
        // over as well.
        const auto j = nlohmann::json::parse(now.readAll().toStdString(), nullptr, false);
        if (j.is_object() && j.contains("sequence") && j["sequence"].is_number_unsigned()) {
            const auto value = j["sequence"].get<std::uint64_t>();
            // A value above the limit is ignored, which also keeps last + 1 from overflowing.
            if (value <= kMaxStreamSequence) last = value;
        }
    }
    for (const QString& name : dir.entryList({QStringLiteral("current-*.png")}, QDir::Files))
        if (const auto n = numbered_image(name); n && *n <= kMaxStreamSequence) last = std::max<quint64>(last, *n);
    return last >= kMaxStreamSequence ? 1 : last + 1;
}

// Extends the record's own JSON with three members. Invalid UTF-8 in a text is replaced on output,
// where the default handler would throw.
QString now_json(const ImageProvenance& record, quint64 sequence, const QString& image) {
    auto j = nlohmann::ordered_json::parse(record.to_json(ORLUNE_VERSION));
    j["sequence"] = sequence;
    j["image"] = image.toStdString();
    j["track_text"] = track_line(record).toStdString();
    return QString::fromStdString(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The first file that fails ends the work, so now.json is not reached and still names the earlier
// image. The clean-up runs only after all the files are written.
Status write_stream_files(const QString& folder, const std::string& png_with_text, const ImageProvenance* p) {
    const QDir dir(folder);
    // Without a record, an empty one is written, so the texts of the previous image do not stay
    // beside the new picture.
    const ImageProvenance empty;
    const ImageProvenance& record = p ? *p : empty;
    const quint64 sequence = next_stream_sequence(folder);
    const QString image = QStringLiteral("current-%1.png").arg(sequence);
    // Borrowed, not copied: the files are written before the bytes go.
    const QByteArray png = QByteArray::fromRawData(png_with_text.data(), static_cast<int>(png_with_text.size()));
    struct File {
        QString name;
        QByteArray bytes;
    };
    // Each file is replaced whole, but not all at once: now.json goes last, so
    // that everything it names is in place when a reader finds it.
    const File files[] = {
        {image, png},
        {QStringLiteral("current.png"), png},
        {QStringLiteral("track.txt"), track_line(record).toUtf8()},
        {QStringLiteral("prompt.txt"), QByteArray::fromStdString(record.prompt)},
        {QStringLiteral("now.json"), now_json(record, sequence, image).toUtf8()},
    };
    for (const File& f : files) {
        Status written = write_file(dir.filePath(f.name), f.bytes);
        if (!written) return written;
    }
    // The two newest numbered images stay: a reader that has just read the
    // previous now.json still finds its image.
    std::vector<quint64> numbers;
    for (const QString& name : dir.entryList({QStringLiteral("current-*.png")}, QDir::Files))
        if (const auto n = numbered_image(name)) numbers.push_back(*n);
    // Highest first, so the entries from index 2 on are the old ones: with 11, 12 and 13 present,
    // 11 is removed. A file that cannot be removed now is listed again on the next call.
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    for (size_t i = kKeptStreamImages; i < numbers.size(); ++i)
        QFile::remove(dir.filePath(QStringLiteral("current-%1.png").arg(numbers[i])));
    return Done{};
}

// The save comes first and the stream files second, each with its own result, so a save that
// cannot be written does not keep the stream files from being tried.
SaveOutcome run(const SaveJob& job) {
    SaveOutcome outcome;
    try {
        // The history's file wins over `body` when both are set.
        const Result<std::string> png = as_png(job.stored ? job.stored->read() : job.body);
        if (!png) {
            outcome.saved = png.error();
            if (!job.stream_folder.isEmpty()) outcome.stream = png.error();
            return outcome;
        }
        const Error damaged{ErrorKind::Parse, 0, "the PNG file is damaged", std::nullopt};
        const ImageProvenance* p = job.provenance.get();
        std::optional<std::string> full;
        // Stream files carry the full record whatever prompt_metadata says, so this version is
        // built for them even when the saved file must go without the prompt.
        if (job.prompt_metadata || !job.stream_folder.isEmpty())
            full = png_text::insert_text_chunks(png.value(), metadata_entries(p, true));
        if (!job.path.isEmpty()) {
            std::optional<std::string> without_prompt;
            // Built from the untouched PNG, not from `full`, so the prompt does not get into this
            // copy.
            if (!job.prompt_metadata)
                without_prompt = png_text::insert_text_chunks(png.value(), metadata_entries(p, false));
            const std::optional<std::string>& with_text = job.prompt_metadata ? full : without_prompt;
            if (!with_text) {
                outcome.saved = damaged;
            } else {
                // The free name is looked up here, on the worker, after the jobs queued earlier
                // have written theirs. The outcome reports this path, which may differ from the
                // one in the job.
                const QString path = job.unique ? unique_path(job.path) : job.path;
                const Status written = write_file(
                    path, QByteArray::fromRawData(with_text->data(), static_cast<int>(with_text->size())));
                if (written)
                    outcome.saved = path;
                else
                    outcome.saved = written.error();
            }
        }
        if (!job.stream_folder.isEmpty())
            outcome.stream = full ? write_stream_files(job.stream_folder, *full, p) : Status(damaged);
    } catch (const std::exception& e) {
        outcome.saved = Error{ErrorKind::Storage, 0, e.what(), std::nullopt};
    }
    return outcome;
}

}  // namespace image_saving
