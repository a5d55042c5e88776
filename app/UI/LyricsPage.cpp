/*
 * Shows either a message or a list of lyric lines, and moves a highlight through the list in time
 * with the playback. Song, lyrics and on/off changes go through show_lyrics, which rebuilds the
 * view; position and offset changes go straight to follow, which picks the line for
 * shown_position_ms and sets a one-shot timer for the next. Lyrics and song may come in either
 * order, because the last answer is kept with its title and artist. A row's number in the list
 * equals its line's index in the synced lyrics, and follow depends on that.
 */
#include "UI/LyricsPage.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QListWidget>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Each track's own shift, by a digest of its title and artist.
constexpr const char* kOffsetsGroup = "LyricsOffsets";

}  // namespace

LyricsPage::LyricsPage(QWidget* parent, Clock clock)
    : QWidget(parent), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
    setObjectName("lyrics_page");
    message_label = new QLabel(this);
    message_label->setObjectName("lyrics_message");
    message_label->setAlignment(Qt::AlignCenter);
    message_label->setWordWrap(true);
    lines_view = new QListWidget(this);
    lines_view->setObjectName("lyrics_lines");
    lines_view->setSelectionMode(QAbstractItemView::NoSelection);
    lines_view->setFocusPolicy(Qt::NoFocus);
    lines_view->setWordWrap(true);
    lines_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lines_view->setSpacing(2);  // a little air between the lines, as on a lyric sheet
    stack_ = new QStackedWidget(this);
    stack_->addWidget(message_label);
    stack_->addWidget(lines_view);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);  // framed by the pane switcher
    layout->addWidget(stack_);

    next_line_ = new QTimer(this);
    next_line_->setObjectName("next_line_timer");
    next_line_->setSingleShot(true);
    // Qt's default coarse timer may be off by about 5 percent, some 500 ms in a 10-second wait,
    // which would show in the highlight.
    next_line_->setTimerType(Qt::PreciseTimer);
    connect(next_line_, &QTimer::timeout, this, &LyricsPage::follow);

    auto* earlier = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Left), this);
    earlier->setObjectName("lyrics_earlier_shortcut");
    connect(earlier, &QShortcut::activated, this, [this] { shift(kShiftStepMs); });
    auto* later = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Right), this);
    later->setObjectName("lyrics_later_shortcut");
    connect(later, &QShortcut::activated, this, [this] { shift(-kShiftStepMs); });

    show_message(QString());
}

void LyricsPage::set_song(const QString& title, const QString& artist) {
    // Being told of the same song again must not rebuild the list, which would drop the highlight
    // and the scroll position.
    if (title == title_ && artist == artist_) return;
    title_ = title;
    artist_ = artist;
    lyrics_.reset();
    if (found_ && found_title_ == title && found_artist_ == artist) lyrics_ = found_;
    // The key is made from title_ and artist_, so both are set first; the shift is loaded before
    // show_lyrics, whose call to follow uses it.
    track_offset_ms_ = QSettings(QStringLiteral("Orlune"), QStringLiteral("Orlune")).value(offset_key(), 0).toLongLong();
    show_lyrics();
}

void LyricsPage::set_lyrics(const QString& title, const QString& artist, const Lyrics& lyrics) {
    // The answer is kept even when it is for another song, so that set_song can pick it up later;
    // a newer answer replaces it.
    found_title_ = title;
    found_artist_ = artist;
    found_ = lyrics;
    if (title != title_ || artist != artist_) return;
    lyrics_ = lyrics;
    show_lyrics();
}

void LyricsPage::set_enabled_lyrics(bool on) {
    if (on == enabled_) return;
    enabled_ = on;
    show_lyrics();
}

void LyricsPage::set_position(long long position_ms, bool playing) {
    position_ms_ = std::max(0LL, position_ms);
    position_at_ = clock_();
    playing_ = playing;
    follow();
}

void LyricsPage::set_global_offset_ms(long long ms) {
    global_offset_ms_ = ms;
    follow();
}

void LyricsPage::shift(long long delta_ms) {
    if (title_.isEmpty()) return;
    track_offset_ms_ += delta_ms;
    QSettings settings(QStringLiteral("Orlune"), QStringLiteral("Orlune"));
    // Zero is what set_song reads for a missing entry, so it needs no entry.
    if (track_offset_ms_ == 0)
        settings.remove(offset_key());
    else
        settings.setValue(offset_key(), track_offset_ms_);
    follow();
}

QString LyricsPage::offset_key() const {
    // The line break keeps title and artist apart, so "ab" with "c" and "a" with "bc" get
    // different keys. Hashing also keeps any slash in a title out of the key, where QSettings
    // would read it as a group.
    const QByteArray id = QCryptographicHash::hash((title_ + QLatin1Char('\n') + artist_).toUtf8(),
                                                   QCryptographicHash::Sha1)
                              .toHex()
                              .left(20);
    return QString::fromLatin1(kOffsetsGroup) + QLatin1Char('/') + QString::fromLatin1(id);
}

long long LyricsPage::shown_position_ms() const {
    // A reading of 10,000 ms taken 1,500 ms ago, with offsets of 200 and 250, gives 11,950 while
    // playing and 10,450 when paused.
    long long at = position_ms_;
    if (playing_) {
        const auto now = clock_();
        if (now > position_at_)
            at += std::chrono::duration_cast<std::chrono::milliseconds>(now - position_at_).count();
    }
    return at + global_offset_ms_ + track_offset_ms_;
}

QString LyricsPage::current_line_text() const {
    if (current_ < 0 || !lyrics_ || current_ >= static_cast<int>(lyrics_->lines.size())) return QString();
    return QString::fromStdString(lyrics_->lines[static_cast<size_t>(current_)].text);
}

QString LyricsPage::message() const { return stack_->currentWidget() == message_label ? message_label->text() : QString(); }

void LyricsPage::show_message(const QString& text) {
    message_label->setText(text);
    stack_->setCurrentWidget(message_label);
}

void LyricsPage::show_lyrics() {
    lines_view->clear();
    // The rows are gone after clear(), so the old index is dropped before follow could use it; it
    // is kept only to know whether listeners must be told.
    const int was = current_;
    current_ = -1;
    if (!enabled_) {
        show_message(QStringLiteral("Lyrics are turned off in Preferences."));
    } else if (title_.isEmpty()) {
        show_message(QStringLiteral("Lyrics appear here when a song plays."));
    } else if (!lyrics_) {
        show_message(QStringLiteral("Looking for the lyrics of %1…").arg(title_));
    } else if (lyrics_->state == Lyrics::State::None) {
        show_message(QStringLiteral("No lyrics found for %1").arg(title_));
    } else if (lyrics_->state == Lyrics::State::Instrumental) {
        show_message(QStringLiteral("Instrumental"));
    } else {
        if (lyrics_->state == Lyrics::State::Synced) {
            // A line without words still gets a row, so that rows and line indexes stay equal.
            for (const auto& line : lyrics_->lines)
                lines_view->addItem(line.text.empty() ? QStringLiteral("♪") : QString::fromStdString(line.text));
        } else {
            for (const QString& line : QString::fromStdString(lyrics_->text).split(QLatin1Char('\n')))
                lines_view->addItem(line);
        }
        stack_->setCurrentWidget(lines_view);
        lines_view->scrollToTop();
    }
    if (was != -1) emit current_line_changed(QString());
    follow();
}

void LyricsPage::follow() {
    // Stopping first means that the early return below also leaves no old wake-up running.
    next_line_->stop();
    if (!enabled_ || !lyrics_ || lyrics_->state != Lyrics::State::Synced || lyrics_->lines.empty()) return;
    const auto& lines = lyrics_->lines;
    const long long at = shown_position_ms();
    const size_t index = lrc::current_index(lines, at);
    const int now = index == lrc::npos ? -1 : static_cast<int>(index);
    if (now != current_) {
        if (QListWidgetItem* old = current_ >= 0 ? lines_view->item(current_) : nullptr) {
            old->setData(Qt::FontRole, QVariant());
            old->setData(Qt::ForegroundRole, QVariant());
            old->setData(Qt::BackgroundRole, QVariant());
        }
        current_ = now;
        if (QListWidgetItem* item = current_ >= 0 ? lines_view->item(current_) : nullptr) {
            QFont bold = lines_view->font();
            bold.setBold(true);
            item->setData(Qt::FontRole, bold);
            item->setData(Qt::ForegroundRole, lines_view->palette().highlightedText());
            item->setData(Qt::BackgroundRole, lines_view->palette().highlight());
            lines_view->scrollToItem(item, QAbstractItemView::PositionAtCenter);
        }
        emit current_line_changed(current_line_text());
    }
    // The next move comes when the next line begins.
    const size_t next = index == lrc::npos ? 0 : index + 1;
    // At 12,300 ms with the next line at 15,000, the timer waits 2,701 ms; the extra millisecond
    // puts the wake-up just past the start of the line. A gap over a minute is waited out in
    // steps, since follow then finds the same line and sets the timer again.
    if (playing_ && next < lines.size())
        next_line_->start(static_cast<int>(std::min<long long>(std::max(0LL, lines[next].time_ms - at) + 1, 60'000)));
}
