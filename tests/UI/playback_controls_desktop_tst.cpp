// The playback controls without a Spotify connection: each control enabled by
// what the followed desktop player accepts, commands and seeks sent to it.
#include <QPushButton>
#include <QSlider>
#include <QtTest>
#include <atomic>
#include <memory>
#include <mutex>

#include "Handlers/NowPlayingSource.h"
#include "UI/PlaybackControlsManager.h"

namespace {

// A player that does what the test says: state() returns whatever was last put into `said`, and
// each command is counted and reported as accepted. The counters are atomic so that they can be
// read safely even if commands run on another thread.
struct ScriptedPlayer : LocalPlayer {
    std::mutex mutex;
    // Guarded by `mutex`. Empty means that no player is followed, which is how each test begins.
    std::optional<State> said;
    std::atomic<int> nexts{0}, previouses{0}, plays{0}, pauses{0};
    // -1 stands for no seek yet, as a real position is not negative.
    std::atomic<long long> sought{-1};
    // The answer seek() gives. The position is recorded in either case.
    bool seek_works = true;
    std::optional<State> state() override {
        std::lock_guard<std::mutex> lock(mutex);
        return said;
    }
    // Drops the callback, so this player announces no changes; the tests call update_progress()
    // after changing the state.
    void set_on_change(std::function<void()>) override {}
    // The comma operator counts the call first and then returns true.
    bool play() override { return ++plays, true; }
    bool pause() override { return ++pauses, true; }
    bool next() override { return ++nexts, true; }
    bool previous() override { return ++previouses, true; }
    bool seek(long long position_ms) override {
        sought = position_ms;
        return seek_works;
    }
};

}  // namespace

class PlaybackControlsDesktopTest : public QObject {
    Q_OBJECT

    std::shared_ptr<ScriptedPlayer> player;
    std::unique_ptr<PlaybackControlsManager> controls;

    // Replaces the whole state under the lock: a 200 s track at 60 s. The estimate is stamped with
    // the current time, so a playing track may already be shown slightly past 60000.
    void say(bool playing, LocalPlayer::Abilities can) {
        std::lock_guard<std::mutex> lock(player->mutex);
        LocalPlayer::State s;
        LocalPlayer::Track t;
        t.source_id = "/t/1";
        t.title = "Song";
        t.length_ms = 200000;
        s.track = t;
        s.playing = playing;
        s.estimate_ms = 60000;
        s.estimate_at = std::chrono::steady_clock::now();
        s.can = can;
        player->said = s;
    }

private slots:
    void init() {
        player = std::make_shared<ScriptedPlayer>();
        controls = std::make_unique<PlaybackControlsManager>(nullptr);
        controls->update_timer->stop();
        // Puts the scripted player behind the controls. This comes before activate_updates(), so
        // updates begin with the desktop source in place.
        controls->now_playing = NowPlayingSource::create_desktop(player);
        controls->activate_updates();
    }
    void cleanup() {
        // Lets commands still under way finish before the controls they belong to are destroyed.
        QTRY_COMPARE(controls->commands_in_flight(), 0);
        controls.reset();
    }

    void controls_follow_the_players_abilities_data() {
        QTest::addColumn<bool>("playing");
        QTest::addColumn<bool>("prev");
        QTest::addColumn<bool>("play");
        QTest::addColumn<bool>("pause");
        QTest::addColumn<bool>("next");
        QTest::addColumn<bool>("seek");
        QTest::newRow("all, playing") << true << true << true << true << true << true;
        QTest::newRow("all, paused") << false << true << true << true << true << true;
        QTest::newRow("no seek") << true << true << true << true << true << false;
        QTest::newRow("no previous or next") << true << false << true << true << false << true;
        // While playing, play is disabled in any case, so without the pause ability neither of the
        // two buttons can be used.
        QTest::newRow("cannot pause") << true << true << true << false << true << false;
        QTest::newRow("cannot play") << false << true << false << true << true << false;
        QTest::newRow("nothing") << false << false << false << false << false << false;
    }
    void controls_follow_the_players_abilities() {
        QFETCH(bool, playing);
        QFETCH(bool, prev);
        QFETCH(bool, play);
        QFETCH(bool, pause);
        QFETCH(bool, next);
        QFETCH(bool, seek);
        say(playing, LocalPlayer::Abilities{prev, play, pause, next, seek});
        controls->update_progress();
        QCOMPARE(controls->prev_button->isEnabled(), prev);
        QCOMPARE(controls->next_button->isEnabled(), next);
        // Play and pause depend on the state as well as the ability, so at most one is enabled. In
        // "all, paused" both abilities are true, yet only play can be pressed.
        QCOMPARE(controls->play_button->isEnabled(), !playing && play);
        QCOMPARE(controls->pause_button->isEnabled(), playing && pause);
        QCOMPARE(controls->progress_bar->isEnabled(), seek);
        QVERIFY(!controls->progress_bar->isHidden());  // shown, even where it cannot be used
    }

    void nothing_followed_disables_every_control() {
        // say() has not been called, so state() is still empty.
        controls->update_progress();
        for (QWidget* w : std::initializer_list<QWidget*>{controls->prev_button, controls->play_button,
                                                          controls->pause_button, controls->next_button,
                                                          controls->progress_bar})
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    }

    void commands_and_seeks_go_to_the_player() {
        say(true, LocalPlayer::Abilities{true, true, true, true, true});
        controls->update_progress();
        QCOMPARE(controls->progress_bar->maximum(), 200000);
        QVERIFY(controls->progress_bar->value() >= 60000);
        // click() has no effect on a disabled button, so the update above has to enable these
        // three first.
        controls->next_button->click();
        controls->prev_button->click();
        controls->pause_button->click();
        // Commands finish later than the click, so the counters are read once none is in flight.
        QTRY_COMPARE(controls->commands_in_flight(), 0);
        QCOMPARE(player->nexts.load(), 1);
        QCOMPARE(player->previouses.load(), 1);
        QCOMPARE(player->pauses.load(), 1);

        // The three steps of a drag: hold the display, move the slider, then send its value.
        // 150000 lies below the maximum of 200000, so the slider does not clamp it.
        controls->start_seeking();
        controls->progress_bar->setValue(150000);
        controls->seek_to_position();
        QTRY_COMPARE(player->sought.load(), 150000LL);
        QTRY_VERIFY(!controls->is_seeking);

        // A seek the player did not take leaves the display held until a later one succeeds.
        player->seek_works = false;
        controls->start_seeking();
        controls->seek_to_position();
        // Waits for the command to end, because is_seeking is expected to stay true and cannot
        // signal completion here.
        QTRY_COMPARE(controls->commands_in_flight(), 0);
        QVERIFY(controls->is_seeking);
        // After all commands and both seeks, the desktop source still counts no requests.
        QCOMPARE(controls->now_playing->requests(), 0u);
    }
};

QTEST_MAIN(PlaybackControlsDesktopTest)
#include "playback_controls_desktop_tst.moc"
