#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "Core/Lyrics.h"

class QLabel;
class QListWidget;
class QStackedWidget;
class QTimer;

// The words of the song being followed: synced lyrics with the line being sung
// highlighted and kept in view, plain lyrics whole, or why there are none.
// Between two readings of the player the position runs on with the clock, so
// the highlight moves on time; Alt+Left and Alt+Right move the lines 250 ms
// earlier or later for this track (remembered), on top of the global offset.
class LyricsPage : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr long long kShiftStepMs = 250;

    explicit LyricsPage(QWidget* parent = nullptr, Clock clock = {});

    // The song now followed (title and first artist). A new song shows "looking"
    // until its lyrics arrive.
    void set_song(const QString& title, const QString& artist);
    // What was found for a song; shown when it is the song shown (now or next).
    void set_lyrics(const QString& title, const QString& artist, const Lyrics& lyrics);
    // Lyrics are turned off: the page says so.
    void set_enabled_lyrics(bool on);
    // The player's position as just read.
    void set_position(long long position_ms, bool playing);
    // Positive: every line comes this much earlier.
    void set_global_offset_ms(long long ms);

    // Moves this track's lines earlier (positive) or later, and remembers it.
    void shift(long long delta_ms);
    long long track_offset_ms() const { return track_offset_ms_; }

    // The line highlighted now (-1: none) and its text.
    int current_line() const { return current_; }
    QString current_line_text() const;
    // What the page says instead of lines ("Instrumental", "No lyrics found for …").
    QString message() const;
    // The position the highlight follows: the last reading run on with the clock, plus the offsets.
    long long shown_position_ms() const;

    QListWidget* lines_view = nullptr;
    QLabel* message_label = nullptr;

signals:
    // The highlighted line changed (empty: none), for the full screen.
    void current_line_changed(const QString& text);

public slots:
    // Moves the highlight to where the song is now and times the next move.
    void follow();

private:
    void show_lyrics();
    void show_message(const QString& text);
    QString offset_key() const;

    Clock clock_;
    QStackedWidget* stack_ = nullptr;
    QTimer* next_line_ = nullptr;
    QString title_, artist_;
    std::optional<Lyrics> lyrics_;
    // The last answer, kept for its song: it may come before the song is shown.
    QString found_title_, found_artist_;
    std::optional<Lyrics> found_;
    bool enabled_ = true;
    long long position_ms_ = 0;
    std::chrono::steady_clock::time_point position_at_{};
    bool playing_ = false;
    long long global_offset_ms_ = 0;
    long long track_offset_ms_ = 0;
    int current_ = -1;
};
