/*
 * Fills a read-only text view with the prompts for a song, with a placeholder while some of the
 * data is missing, or with a short mode notice. update_lyrics compares its arguments with the
 * remembered song and list to decide what to rewrite. set_mode writes to the same view without
 * looking at either.
 */
#include "UI/LyricsManager.h"

#include <QFontDialog>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

QString loading_text(const std::string& song_name, const std::string& artist_name) {
    // The two-string arg() fills both places in one pass, so a title that itself contains %2 is
    // kept as written.
    return QStringLiteral("Loading Prompts for: %1 by %2")
        .arg(QString::fromStdString(song_name), QString::fromStdString(artist_name));
}

}  // namespace

LyricsManager::LyricsManager(QWidget* parent) : QWidget(parent), current_mode("show_prompts") {
    setObjectName("lyrics_manager");
    lyrics_display = new QTextEdit(this);
    lyrics_display->setObjectName("lyrics_display");
    lyrics_display->setReadOnly(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);  // framed by the pane switcher
    layout->setSpacing(4);
    layout->addWidget(lyrics_display);
}

void LyricsManager::update_lyrics(const std::string& song_name, const std::string& artist_name,
                                  const std::vector<std::string>& lyrics) {
    if (lyrics.empty() || song_name.empty() || artist_name.empty()) {
        lyrics_display->setPlainText(loading_text(song_name, artist_name));
        return;
    }

    QScrollBar* bar = lyrics_display->verticalScrollBar();
    // setPlainText() moves the view back to the top, so the position is read before the rewrites
    // and put back after them.
    const int scroll = bar->value();

    if (current_song != song_name) {
        lyrics_display->setPlainText(loading_text(song_name, artist_name));
        current_song = song_name;
    }

    // original_lyrics starts empty and an empty list has returned above, so the first list to get
    // here is written.
    if (lyrics != original_lyrics) {
        QString text = QStringLiteral("Prompts for %1 by %2:\n\n")
                           .arg(QString::fromStdString(song_name), QString::fromStdString(artist_name));
        for (size_t i = 0; i < lyrics.size(); ++i) {
            if (i > 0) text += QLatin1Char('\n');
            text += QString::fromStdString(lyrics[i]);
        }
        lyrics_display->setPlainText(text);
        original_lyrics = lyrics;
    }

    bar->setValue(scroll);
    lyrics_display->update();
    update();
}

void LyricsManager::set_mode(const QString& mode) {
    if (mode == QLatin1String("show_prompts")) {
        current_mode = mode;
        lyrics_display->setPlainText(QStringLiteral("Show Prompts mode activated."));
    } else if (mode == QLatin1String("aid_prompts")) {
        current_mode = mode;
        lyrics_display->setPlainText(QStringLiteral("Aid Prompts mode activated.\nType your input below:"));
    } else {
        // An unknown mode changes only the text; current_mode keeps its last valid value.
        lyrics_display->setPlainText(QStringLiteral("Error: Invalid mode selected."));
    }
}

void LyricsManager::change_text_size() {
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, QFont(), this);
    // A cancelled dialog leaves ok false, and the present font stays.
    if (ok) lyrics_display->setFont(font);
}
