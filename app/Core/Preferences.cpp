/*
 * Copies the user's choices between a Preferences value and QSettings. load and store each open
 * the same organisation and application and must use the same key strings, or a choice would be
 * written under one name and looked up under another. The three numeric settings are bounded on
 * the way in, so a hand-edited store cannot push them outside the limits of the struct.
 */
#include "Core/Preferences.h"

#include <QSettings>
#include <QStringList>
#include <algorithm>


Preferences Preferences::load() {
    QSettings s(QStringLiteral("Orlune"), QStringLiteral("Orlune"));
    // The defaults passed below repeat the member initialisers of the struct. Change both
    // together, or a first run and a fresh Preferences would disagree.
    Preferences p;
    p.save_folder = s.value(QStringLiteral("saving/folder")).toString();
    p.auto_save = s.value(QStringLiteral("saving/auto_save"), false).toBool();
    p.prompt_metadata = s.value(QStringLiteral("saving/prompt_metadata"), true).toBool();
    p.stream_folder = s.value(QStringLiteral("stream/folder")).toString();
    p.use_lyrics = s.value(QStringLiteral("lyrics/use"), true).toBool();
    // A stored 15000 loads as 10000 and -15000 as -10000; text that is not a number gives 0
    // through toInt.
    p.lyrics_offset_ms = std::clamp(s.value(QStringLiteral("lyrics/offset_ms"), 0).toInt(), -kMaxLyricsOffsetMs,
                                    kMaxLyricsOffsetMs);
    p.full_screen_lyric_line = s.value(QStringLiteral("lyrics/full_screen_line"), false).toBool();
    p.follow_without_asking = s.value(QStringLiteral("players/follow_without_asking"), false).toBool();
    p.players.pinned = s.value(QStringLiteral("players/pinned")).toString().toStdString();
    // A stored plain string converts to a list of one, so an empty string would otherwise become
    // an exclusion without a name.
    for (const QString& service : s.value(QStringLiteral("players/excluded")).toStringList())
        if (!service.isEmpty()) p.players.excluded.push_back(service.toStdString());
    p.paint_while_paused = s.value(QStringLiteral("generation/paint_while_paused"), false).toBool();
    p.min_image_gap_s = std::clamp(s.value(QStringLiteral("generation/min_image_gap_s"), 0).toInt(), 0, kMaxImageGapS);
    p.session_image_limit =
        std::clamp(s.value(QStringLiteral("generation/session_image_limit"), 0).toInt(), 0, kMaxSessionImages);
    return p;
}

// Values are written as they stand; a number out of range is bounded at the next load.
void Preferences::store() const {
    QSettings s(QStringLiteral("Orlune"), QStringLiteral("Orlune"));
    s.setValue(QStringLiteral("saving/folder"), save_folder);
    s.setValue(QStringLiteral("saving/auto_save"), auto_save);
    s.setValue(QStringLiteral("saving/prompt_metadata"), prompt_metadata);
    s.setValue(QStringLiteral("stream/folder"), stream_folder);
    s.setValue(QStringLiteral("lyrics/use"), use_lyrics);
    s.setValue(QStringLiteral("lyrics/offset_ms"), lyrics_offset_ms);
    s.setValue(QStringLiteral("lyrics/full_screen_line"), full_screen_lyric_line);
    s.setValue(QStringLiteral("players/follow_without_asking"), follow_without_asking);
    s.setValue(QStringLiteral("players/pinned"), QString::fromStdString(players.pinned));
    QStringList excluded;
    for (const std::string& service : players.excluded) excluded << QString::fromStdString(service);
    s.setValue(QStringLiteral("players/excluded"), excluded);
    s.setValue(QStringLiteral("generation/paint_while_paused"), paint_while_paused);
    s.setValue(QStringLiteral("generation/min_image_gap_s"), min_image_gap_s);
    s.setValue(QStringLiteral("generation/session_image_limit"), session_image_limit);
    // Writes the pending values out now instead of leaving that to a later moment.
    s.sync();
}
