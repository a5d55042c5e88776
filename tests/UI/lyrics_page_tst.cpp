/*
 * Exercises LyricsPage through Qt Test: which message or lines it shows, which line is highlighted
 * as playback moves, and how offsets shift that choice. Most tests hand the page a fake clock, so
 * time moves only when a test advances it; one test uses the real clock and the event loop. Each
 * test feeds a page the song first, then lyrics for that same song, then a position where one
 * matters, and reads back the current line. The entry point redirects settings to a temporary
 * directory before the application or any page exists.
 */
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <chrono>

#include "UI/LyricsPage.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lines begin at 1000, 3000, 5000 and 6000 ms. The third has a time but no text, so it stands for
// a pause and still counts as index 2.
const char* kSynced = "[00:01.00]first line\n[00:03.00]second line\n[00:05.00]\n[00:06.00]last line\n";

}  // namespace

class LyricsPageTest : public QObject {
    Q_OBJECT

    Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
    // The lambda captures this and reads now_ at each call, so a later advance() is seen by a page
    // already built. now_ is not reset between tests, which therefore rely on elapsed time and not
    // on absolute values.
    LyricsPage::Clock clock() {
        return [this] { return now_; };
    }
    void advance(long long ms) { now_ += std::chrono::milliseconds(ms); }
    // The lookup goes by object name, so renaming the timer in the page makes this return null,
    // and the callers use the result unchecked.
    QTimer* next_line(LyricsPage& page) { return page.findChild<QTimer*>("next_line_timer"); }

private slots:
    // Qt Test pairs this with the test of the same name by the _data suffix and runs that test
    // once per row.
    void says_why_there_are_no_lines_and_shows_the_words_otherwise_data() {
        QTest::addColumn<int>("state");  // -1: not yet found
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("looking") << -1 << true << "Looking for the lyrics of Song…" << QStringList{};
        QTest::newRow("none") << int(Lyrics::State::None) << true << "No lyrics found for Song" << QStringList{};
        QTest::newRow("instrumental") << int(Lyrics::State::Instrumental) << true << "Instrumental" << QStringList{};
        QTest::newRow("plain") << int(Lyrics::State::Plain) << true << ""
                               << QStringList{"one", "two"};
        QTest::newRow("synced, a pause as a note") << int(Lyrics::State::Synced) << true << ""
                                                   << QStringList{"first line", "second line", "♪", "last line"};
        // Synced lyrics are still delivered in this row, which shows that the switch wins over
        // lyrics that were found.
        QTest::newRow("turned off") << int(Lyrics::State::Synced) << false
                                    << "Lyrics are turned off in Preferences." << QStringList{};
    }
    void says_why_there_are_no_lines_and_shows_the_words_otherwise() {
        QFETCH(int, state);
        QFETCH(bool, enabled);
        QFETCH(QString, message);
        QFETCH(QStringList, lines);
        LyricsPage page(nullptr, clock());
        page.set_enabled_lyrics(enabled);
        page.set_song("Song", "Band");
        // The "none" row passes this default object on as it is, so a default Lyrics has to mean
        // that nothing was found.
        Lyrics lyrics;
        if (state == int(Lyrics::State::Instrumental)) lyrics = Lyrics::instrumental();
        if (state == int(Lyrics::State::Plain)) lyrics = Lyrics::from_texts("", "one\ntwo");
        if (state == int(Lyrics::State::Synced)) lyrics = Lyrics::from_texts(kSynced, "");
        if (state != -1) {
            page.set_lyrics("Other", "Band", Lyrics::instrumental());  // another song's answer changes nothing
            page.set_lyrics("Song", "Band", lyrics);
        }
        QCOMPARE(page.message(), message);
        QStringList shown;
        for (int i = 0; i < page.lines_view->count(); ++i) shown << page.lines_view->item(i)->text();
        QCOMPARE(shown, message.isEmpty() ? lines : QStringList{});
    }

    // Between readings the highlight runs on with the clock, and the next move
    // is timed for when its line begins.
    void the_highlight_follows_the_interpolated_position() {
        LyricsPage page(nullptr, clock());
        QSignalSpy changed(&page, &LyricsPage::current_line_changed);
        page.set_song("Song", "Band");
        page.set_lyrics("Song", "Band", Lyrics::from_texts(kSynced, ""));
        page.set_position(500, true);
        QCOMPARE(page.current_line(), -1);
        QVERIFY(next_line(page)->isActive());
        // The extra millisecond makes the timer fire just past the start: 1000 - 500 + 1 = 501.
        QCOMPARE(next_line(page)->interval(), 501);  // the first line begins in 500 ms

        struct Step {
            long long advance_ms;
            int line;
        } steps[] = {{501, 0}, {1000, 0}, {1500, 1}, {2000, 2}, {1000, 3}};
        for (const Step& s : steps) {
            advance(s.advance_ms);
            // Called by hand because no event loop runs here to fire the timer.
            page.follow();
            QCOMPARE(page.current_line(), s.line);
        }
        QVERIFY2(!next_line(page)->isActive(), "nothing after the last line");
        QCOMPARE(changed.count(), 4);
        QCOMPARE(changed.at(0).at(0).toString(), QString("first line"));
        // The list shows a note for this line, but the signal carries the empty text.
        QCOMPARE(changed.at(2).at(0).toString(), QString());  // the pause
        QCOMPARE(page.current_line_text(), QString("last line"));
        QVERIFY(page.lines_view->item(3)->font().bold());
        QVERIFY(!page.lines_view->item(1)->font().bold());

        // Paused, the position holds still and nothing is timed.
        page.set_position(3200, false);
        QCOMPARE(page.current_line(), 1);
        advance(10'000);
        page.follow();
        QCOMPARE(page.current_line(), 1);
        QVERIFY(!next_line(page)->isActive());
    }

    void the_real_timer_moves_the_highlight_on_time() {
        LyricsPage page;  // the steady clock
        page.set_song("Song", "Band");
        page.set_lyrics("Song", "Band", Lyrics::from_texts("[00:00.00]a\n[00:00.30]b\n", ""));
        page.set_position(0, true);
        QCOMPARE(page.current_line(), 0);
        // Keeps the event loop running while it waits, so the page's own timer can fire for the
        // line at 300 ms; no call to follow() helps it.
        QTRY_COMPARE(page.current_line(), 1);
    }

    // Alt+Left shows the lines 250 ms earlier, Alt+Right later, per track and
    // remembered; the global offset adds to it.
    void offsets_shift_the_lines_per_track_and_globally() {
        QWidget window;
        auto* page = new LyricsPage(&window, clock());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        page->set_song("Song", "Band");
        page->set_lyrics("Song", "Band", Lyrics::from_texts(kSynced, ""));
        page->set_position(2800, false);
        QCOMPARE(page->current_line(), 0);
        // The key goes to the parent window, not to the page, so the page must react to it from
        // there.
        QTest::keyClick(&window, Qt::Key_Left, Qt::AltModifier);
        QCOMPARE(page->track_offset_ms(), 250);
        // The second line, at 3 s, now shows from 2.75 s.
        QCOMPARE(page->current_line(), 1);
        QTest::keyClick(&window, Qt::Key_Right, Qt::AltModifier);
        QTest::keyClick(&window, Qt::Key_Right, Qt::AltModifier);
        QCOMPARE(page->track_offset_ms(), -250);
        QCOMPARE(page->current_line(), 0);

        page->set_song("Another", "Band");
        QCOMPARE(page->track_offset_ms(), 0);
        page->set_song("Song", "Band");
        QCOMPARE(page->track_offset_ms(), -250);  // remembered for the track

        // The lyrics are given again after the song changes, but the position is not: the 2800 ms
        // reading has to survive set_song().
        page->set_lyrics("Song", "Band", Lyrics::from_texts(kSynced, ""));
        page->set_global_offset_ms(500);
        // 2800 - 250 + 500 = 3050 ms, just past the second line's start at 3000 ms.
        QCOMPARE(page->shown_position_ms(), 2800 - 250 + 500);
        QCOMPARE(page->current_line(), 1);
    }
};

int main(int argc, char** argv) {
    // Never the user's own settings.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    qputenv("HOME", config.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    LyricsPageTest test;
    // The result is the number of failed tests, so the process exits with zero only when none
    // failed.
    return QTest::qExec(&test, argc, argv);
}

#include "lyrics_page_tst.moc"
