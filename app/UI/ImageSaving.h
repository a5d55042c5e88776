#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/ImageProvenance.h"
#include "Core/PngText.h"
#include "Core/Result.h"
#include "UI/HistoryStore.h"

// Saving one image of the history as a PNG with its record, and the
// now-playing files for streams. Everything here but the naming runs on a
// worker thread: it encodes and writes files.
namespace image_saving {

// "Orlune <version>"
QString software_name();

// The text chunks of a saved image. Without prompt metadata (or without a
// record) only Software is written.
std::vector<png_text::Entry> metadata_entries(const ImageProvenance* provenance, bool prompt_metadata);

// One path component made from free text: characters no file name may hold
// (/ \ : * ? " < > | and control characters) become '_', leading dots and
// surrounding blanks go, and an empty or all-dots result becomes `fallback`.
QString safe_component(const QString& text, const QString& fallback);

// "<Artist> - <Title>/<yyyy-MM-dd HH-mm-ss> <Style>.png", `when` in local time.
QString default_relative_path(const ImageProvenance* provenance, const QDateTime& when);
// The folder saves go to: the chosen one, else <Pictures>/Orlune.
QString save_root(const QString& chosen_folder);
// `path` itself when free, else "name (2).png", "name (3).png", …
QString unique_path(const QString& path);

// The PNG to write: a PNG body as it came (its image data untouched), any
// other format converted; a Parse error when the body is no image.
Result<std::string> as_png(const QByteArray& body);

struct SaveJob {
    QByteArray body;
    // Read on the worker instead of `body` when set: the history's file.
    std::shared_ptr<const StoredBody> stored;
    std::shared_ptr<const ImageProvenance> provenance;
    QString path;            // the file to write; empty: no save, stream files only
    bool unique = true;      // add a suffix when the name is taken
    bool prompt_metadata = true;
    QString stream_folder;   // empty: no stream files
};

struct SaveOutcome {
    // Where the image went, or why it did not; for a job with a path.
    Result<QString> saved = Error{ErrorKind::Storage, 0, "nothing to save", std::nullopt};
    // For a job with a stream folder.
    Status stream = Done{};
};

// Does the whole job; never throws.
SaveOutcome run(const SaveJob& job);

// The stream files, each replaced atomically: current-<sequence>.png, the
// fixed-name current.png, track.txt and prompt.txt, then now.json (the record
// with its sequence number, its image's name and the track and prompt texts).
// A reader that needs a consistent set reads now.json and then the image it
// names; the two newest numbered images are kept.
Status write_stream_files(const QString& folder, const std::string& png_with_text,
                           const ImageProvenance* provenance);
// The sequence number the next stream image gets in `folder`: one more than
// the newest of now.json and the numbered images there, 1 in a fresh folder.
quint64 next_stream_sequence(const QString& folder);
// "current-12.png" gives 12; any other name nothing.
std::optional<quint64> numbered_image(const QString& name);

// Writes `bytes` atomically to `path`, creating its folder.
Status write_file(const QString& path, const QByteArray& bytes);

}  // namespace image_saving
