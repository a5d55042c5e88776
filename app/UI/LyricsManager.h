#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

class QTextEdit;

// The prompt pane: lists the prompts that produced the current track's images.
class LyricsManager : public QWidget {
    Q_OBJECT
public:
    explicit LyricsManager(QWidget* parent = nullptr);

    // Rewrites the text only when the title or the prompt list changed, so that a
    // periodic refresh with the same data keeps the scroll position and selection.
    void update_lyrics(const std::string& song_name, const std::string& artist_name,
                       const std::vector<std::string>& lyrics);
    void set_mode(const QString& mode);

public slots:
    void change_text_size();

public:
    QTextEdit* lyrics_display = nullptr;
    std::optional<std::string> current_song;
    std::vector<std::string> original_lyrics;
    QString current_mode;
};
