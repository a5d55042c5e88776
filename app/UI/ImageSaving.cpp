#include "UI/ImageSaving.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>
#include <QStandardPaths>

namespace image_saving {
namespace {

#ifndef ORLUNE_VERSION
#define ORLUNE_VERSION "0"
#endif

// A name component stays well below the 255 bytes file systems allow.
constexpr int kMaxComponentBytes = 150;

QString from_std(const std::string& s) { return QString::fromStdString(s); }

QString track_line(const ImageProvenance& p) {
    return from_std(p.title) + QStringLiteral(" \u2014 ") + from_std(p.artist);
}

}  // namespace

QString software_name() { return QStringLiteral("Orlune " ORLUNE_VERSION); }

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
    out = out.trimmed();
    while (out.toUtf8().size() > kMaxComponentBytes) {
        out.chop(1);
        if (!out.isEmpty() && QChar(out.back()).isHighSurrogate()) out.chop(1);
    }
    out = out.trimmed();
    return out.isEmpty() ? fallback : out;
}

QString default_relative_path(const ImageProvenance* p, const QDateTime& when) {
    const QString artist = safe_component(p ? from_std(p->artist) : QString(), QStringLiteral("Unknown Artist"));
    const QString title = safe_component(p ? from_std(p->title) : QString(), QStringLiteral("Unknown Title"));
    QString file = when.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss"));
    const QString style = safe_component(p ? from_std(p->style) : QString(), QString());
    if (!style.isEmpty()) file += QLatin1Char(' ') + style;
    return artist + QStringLiteral(" - ") + title + QLatin1Char('/') + file + QStringLiteral(".png");
}

QString save_root(const QString& chosen_folder) {
    if (!chosen_folder.trimmed().isEmpty()) return QDir::cleanPath(chosen_folder.trimmed());
    QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (pictures.isEmpty()) pictures = QDir::homePath();
    return QDir(pictures).filePath(QStringLiteral("Orlune"));
}

QString unique_path(const QString& path) {
    if (!QFileInfo::exists(path)) return path;
    const QFileInfo info(path);
    const QString stem = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int n = 2; n < 100000; ++n) {
        const QString candidate = info.dir().filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(suffix));
        if (!QFileInfo::exists(candidate)) return candidate;
    }
    return path;
}

std::optional<std::string> as_png(const QByteArray& body, QString* error) {
    std::string bytes(body.constData(), static_cast<size_t>(body.size()));
    if (png_text::is_png(bytes)) return bytes;
    QImage image;
    if (!image.loadFromData(body)) {
        if (error) *error = QStringLiteral("the image could not be read");
        return std::nullopt;
    }
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Fast zlib level: a converted image is written once and saving must stay quick.
    writer.setQuality(80);
    if (!writer.write(image)) {
        if (error) *error = QStringLiteral("the image could not be converted to PNG: ") + writer.errorString();
        return std::nullopt;
    }
    return std::string(encoded.constData(), static_cast<size_t>(encoded.size()));
}

QString write_file(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("the folder %1 cannot be created").arg(QDir::toNativeSeparators(info.absolutePath()));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("%1 cannot be written (%2)").arg(QDir::toNativeSeparators(path), file.errorString());
    if (file.write(bytes) != bytes.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        file.commit();
        return QStringLiteral("%1 cannot be written (%2)").arg(QDir::toNativeSeparators(path), why);
    }
    if (!file.commit())
        return QStringLiteral("%1 cannot be written (%2)").arg(QDir::toNativeSeparators(path), file.errorString());
    return {};
}

QString write_stream_files(const QString& folder, const std::string& png_with_text, const ImageProvenance* p) {
    const QDir dir(folder);
    const ImageProvenance empty;
    const ImageProvenance& record = p ? *p : empty;
    struct File {
        const char* name;
        QByteArray bytes;
    };
    const File files[] = {
        {"current.png", QByteArray(png_with_text.data(), static_cast<int>(png_with_text.size()))},
        {"track.txt", track_line(record).toUtf8()},
        {"prompt.txt", QByteArray::fromStdString(record.prompt)},
        {"now.json", QByteArray::fromStdString(record.to_json(ORLUNE_VERSION))},
    };
    for (const File& f : files) {
        const QString why = write_file(dir.filePath(QString::fromLatin1(f.name)), f.bytes);
        if (!why.isEmpty()) return why;
    }
    return {};
}

SaveOutcome run(const SaveJob& job) {
    SaveOutcome outcome;
    try {
        QString why;
        const std::optional<std::string> png = as_png(job.body, &why);
        if (!png) {
            outcome.error = why;
            if (!job.stream_folder.isEmpty()) outcome.stream_error = why;
            return outcome;
        }
        const ImageProvenance* p = job.provenance.get();
        std::optional<std::string> full;
        if (job.prompt_metadata || !job.stream_folder.isEmpty())
            full = png_text::insert_text_chunks(*png, metadata_entries(p, true));
        if (!job.path.isEmpty()) {
            const std::optional<std::string> with_text =
                job.prompt_metadata ? full : png_text::insert_text_chunks(*png, metadata_entries(p, false));
            if (!with_text) {
                outcome.error = QStringLiteral("the PNG file is damaged");
            } else {
                const QString path = job.unique ? unique_path(job.path) : job.path;
                const QString failure =
                    write_file(path, QByteArray(with_text->data(), static_cast<int>(with_text->size())));
                if (failure.isEmpty()) {
                    outcome.saved = true;
                    outcome.path = path;
                } else {
                    outcome.error = failure;
                }
            }
        }
        if (!job.stream_folder.isEmpty()) {
            if (!full)
                outcome.stream_error = QStringLiteral("the PNG file is damaged");
            else
                outcome.stream_error = write_stream_files(job.stream_folder, *full, p);
        }
    } catch (const std::exception& e) {
        outcome.error = QString::fromUtf8(e.what());
    }
    return outcome;
}

}  // namespace image_saving
