// The playback controls against the fake Spotify player.
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "Core/main.h"
#include "Services/HttpClient.h"
#include "Handlers/NowPlayingSource.h"
#include "Services/SpotifyClient.h"
#include "Services/SpotifyWait.h"
#include "TestSupport.h"
#include "UI/PlaybackControlsManager.h"
#include "devstack/FakeClock.h"
#include "devstack/FakeSpotify.h"

using devstack::FakeItem;
using devstack::FakeSpotify;
using testing_support::OutputCapture;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Drives the playback controls by clicks, slider moves and ticks, then checks the buttons, labels,
// console lines and the requests that a fake Spotify server has recorded. The tests share one
// server, one hand-moved clock and one Main, and init() puts the server back to a known state
// before each of them. The fake's playing position follows that clock, so advancing it and then
// calling update_progress() gives exact times. Button and seek commands finish asynchronously, so
// settle() has to come between a command and the checks on its effect.
class PlaybackControlsTest : public QObject {
    Q_OBJECT

    devstack::ManualClock clock;
    // Declared after the clock it is built on, so the clock outlives it when the members are
    // destroyed in reverse order.
    std::unique_ptr<FakeSpotify> spotify;
    // Its SpotifyClient talks to the fake above. It is shared by the tests, so a test that changes
    // that client has to undo the change.
    std::shared_ptr<Main> runner;

    // One track of 3:05 and one of 4:00, the player at 0 ms of the first.
    void script(bool playing) {
        // An earlier test may have left the fake without an active device, so this is set again
        // together with the tracks.
        spotify->set_active(true);
        spotify->set_tracks({FakeItem::track("t1", "First Song", 185000, {"a1", "Band"}),
                             FakeItem::track("t2", "Second Song", 240000, {"a1", "Band"})},
                            playing);
        // Drops a failure that was queued but never used up. Clearing the requests as well lets
        // every count in a test start from zero.
        spotify->failures().reset();
        spotify->clear_requests();
    }

    // Construction itself sends one state query, so with the runner state_queries() is 1, not 0,
    // when this returns.
    std::unique_ptr<PlaybackControlsManager> make_controls() {
        auto controls = std::make_unique<PlaybackControlsManager>(runner);
        controls->update_timer->stop();  // ticks are driven by hand unless a test wants the timer
        return controls;
    }

    // Commands run off the GUI thread; the buttons change once they return.
    static void settle(PlaybackControlsManager& controls) { QTRY_COMPARE(controls.commands_in_flight(), 0); }

    // Counts that exact path only: a pause and a seek leave the number unchanged, as
    // buttons_and_seeking_work_while_updates_are_off() relies on.
    size_t state_queries() const { return spotify->requests_to("/me/player").size(); }

private slots:
    void initTestCase() {
        // These count one request per tick and per construction, as without the shared source.
        qputenv("ORLUNE_SPOTIFY_POLL", "direct");
        // Comes before the first client is made; cleanupTestCase() closes the connections again.
        HttpClient::global_init();
        spotify = std::make_unique<FakeSpotify>(FakeSpotify::kDefaultToken, clock.clock());
        spotify->start();
        auto client = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, spotify->base_url());
        runner = std::make_shared<Main>(client, std::make_shared<FeedbackList>(), "user-1", "KEY_NAME");
    }

    // Takes things down from the user to the used: first the Main with its client, then the open
    // connections, and the server last.
    void cleanupTestCase() {
        runner.reset();
        HttpClient::close_connections();
        spotify.reset();
    }

    // Runs before every test and every data row. A test that wants a paused player calls
    // script(false) itself, which also clears the requests once more.
    void init() { script(true); }

    // Milliseconds are cut down to whole seconds, not rounded, so 59999 stays 0:59. There is no
    // hour field: 3725000 ms is 3725 s, which is 62 minutes and 5 seconds.
    void format_time_data() {
        QTest::addColumn<qlonglong>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0LL << "0:00";
        QTest::newRow("below a second") << 999LL << "0:00";
        QTest::newRow("59 999 ms") << 59999LL << "0:59";
        QTest::newRow("one minute") << 60000LL << "1:00";
        QTest::newRow("61 000 ms") << 61000LL << "1:01";
        QTest::newRow("ten minutes") << 600000LL << "10:00";
        QTest::newRow("3 725 000 ms, not capped at 59") << 3725000LL << "62:05";
        QTest::newRow("negative") << -5000LL << "0:00";
    }
    void format_time() {
        QFETCH(qlonglong, ms);
        QFETCH(QString, text);
        QCOMPARE(PlaybackControlsManager::format_time(ms), text);
    }

    void starts_as_described_while_playing() {
        // Built directly because make_controls() stops the timer, and this test checks that it
        // runs after construction.
        auto controls = std::make_unique<PlaybackControlsManager>(runner);
        QCOMPARE(controls->spotify_client, runner->spotify_client);
        QCOMPARE(state_queries(), size_t(1));
        // The token given to the client has to arrive as a bearer header on the very first query.
        QCOMPARE(spotify->requests_to("/me/player").front().header("Authorization"),
                 std::string("Bearer ") + FakeSpotify::kDefaultToken);
        QVERIFY(!controls->play_button->isEnabled());
        QVERIFY(controls->pause_button->isEnabled());
        QVERIFY(controls->prev_button->isEnabled());
        QVERIFY(controls->next_button->isEnabled());
        // The buttons are looked up by object name, so the names are checked along with the
        // symbols.
        const std::pair<const char*, char16_t> symbols[] = {{"prev_button", 0x23EE},
                                                            {"play_button", 0x25B6},
                                                            {"pause_button", 0x23F8},
                                                            {"next_button", 0x23ED}};
        for (const auto& [name, code] : symbols) {
            auto* button = controls->findChild<QPushButton*>(name);
            // Ends the test with the missing name before the null pointer would be used on the
            // next line.
            QVERIFY2(button, name);
            QCOMPARE(button->text(), QString(QChar(code)));  // one character, no variation selector
        }
        auto* slider = controls->findChild<QSlider*>("progress_bar");
        QVERIFY(slider);
        QCOMPARE(slider->orientation(), Qt::Horizontal);
        QCOMPARE(slider->minimum(), 0);
        // The range is 0 to 100 until a playing tick replaces it with the track's length in
        // milliseconds. Seeks made before that tick depend on it.
        QCOMPARE(slider->maximum(), 100);
        QCOMPARE(slider->value(), 0);
        QCOMPARE(controls->findChild<QLabel*>("current_time_label")->text(), QString("0:00"));
        QCOMPARE(controls->findChild<QLabel*>("duration_label")->text(), QString("0:00"));
        QVERIFY(controls->update_timer->isActive());
        QCOMPARE(controls->update_timer->interval(), 1000);
        // The timer already runs, but ticks send no request until activate_updates() is called.
        QVERIFY(!controls->active);
        QVERIFY(!controls->is_seeking);
    }

    // Four different reasons for not playing, which must all give the same buttons: play enabled,
    // pause disabled.
    void without_playback_pause_starts_disabled_data() {
        QTest::addColumn<QString>("situation");
        QTest::newRow("paused") << "paused";
        QTest::newRow("no active device") << "inactive";
        QTest::newRow("service error") << "error";
        QTest::newRow("bad token") << "unauthorised";
    }
    void without_playback_pause_starts_disabled() {
        QFETCH(QString, situation);
        if (situation == "paused") script(false);
        if (situation == "inactive") spotify->set_active(false);
        // The constructor's single query uses up this failure, so it has to be queued before
        // make_controls().
        if (situation == "error") spotify->failures().fail_next(503);
        if (situation == "unauthorised") spotify->set_valid_token("another-token");
        OutputCapture capture;
        auto controls = make_controls();
        // script() does not restore the token. It is put back before the first check, because a
        // failing QVERIFY returns at once and would leave the wrong token to the following tests.
        spotify->set_valid_token(FakeSpotify::kDefaultToken);
        QVERIFY(controls->play_button->isEnabled());
        QVERIFY(!controls->pause_button->isEnabled());
        QVERIFY(capture.console().empty());  // a failed query here says nothing
        // The count is 1 in every row, so a failed first query is not repeated.
        QCOMPARE(state_queries(), size_t(1));
    }

    void unreachable_service_counts_as_not_playing() {
        FakeSpotify gone;
        // Starting a server and stopping it again yields an address at which nothing answers any
        // more.
        gone.start();
        const std::string address = gone.base_url();
        gone.stop();
        auto client = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, address);
        auto other = std::make_shared<Main>(client, std::make_shared<FeedbackList>(), "user-1", "KEY_NAME");
        OutputCapture capture;
        PlaybackControlsManager controls(other);
        QVERIFY(controls.play_button->isEnabled());
        QVERIFY(!controls.pause_button->isEnabled());
        QVERIFY(capture.console().empty());
        // Without this the tick would return without asking. Once active, the same failure that
        // construction kept to itself is printed, as one line.
        controls.activate_updates();
        controls.update_progress();
        QCOMPARE(capture.console().size(), size_t(1));
        QVERIFY(capture.console().front().rfind("Error updating progress: ", 0) == 0);
    }

    void play_and_pause_switch_the_buttons() {
        // The player has to be paused at construction, as a disabled play button would ignore the
        // click.
        script(false);
        auto controls = make_controls();
        QTest::mouseClick(controls->play_button, Qt::LeftButton);
        settle(*controls);
        QVERIFY(spotify->is_playing());
        QCOMPARE(spotify->requests_to("/me/player/play").size(), size_t(1));
        QVERIFY(!controls->play_button->isEnabled());
        QVERIFY(controls->pause_button->isEnabled());

        // This click only works because the play command before it has enabled the pause button.
        QTest::mouseClick(controls->pause_button, Qt::LeftButton);
        settle(*controls);
        QVERIFY(!spotify->is_playing());
        QCOMPARE(spotify->requests_to("/me/player/pause").size(), size_t(1));
        QVERIFY(controls->play_button->isEnabled());
        QVERIFY(!controls->pause_button->isEnabled());
    }

    // Each button is paired with a player state in which it is enabled: play needs a paused
    // player, the other three use a playing one.
    void failed_commands_print_and_keep_the_buttons_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("playing");
        QTest::newRow("play") << "play_button"
                              << "/me/player/play"
                              << "Error playing track: " << false;
        QTest::newRow("pause") << "pause_button"
                               << "/me/player/pause"
                               << "Error pausing track: " << true;
        QTest::newRow("next") << "next_button"
                              << "/me/player/next"
                              << "Error skipping to next track: " << true;
        QTest::newRow("previous") << "prev_button"
                                  << "/me/player/previous"
                                  << "Error skipping to previous track: " << true;
    }
    void failed_commands_print_and_keep_the_buttons() {
        QFETCH(QString, button);
        QFETCH(QString, path);
        QFETCH(QString, prefix);
        QFETCH(bool, playing);
        script(playing);
        auto controls = make_controls();
        // Taken before the click, so the comparison at the end holds for both starting states.
        const bool play_enabled = controls->play_button->isEnabled();
        const bool pause_enabled = controls->pause_button->isEnabled();
        const size_t index = spotify->current_index();
        // Queued after make_controls(), otherwise the constructor's state query would use it up
        // and the command would succeed.
        spotify->failures().fail_next(502);
        OutputCapture capture;
        QTest::mouseClick(controls->findChild<QPushButton*>(button), Qt::LeftButton);
        settle(*controls);
        QCOMPARE(spotify->requests_to(path.toStdString()).size(), size_t(1));
        const auto lines = capture.console();
        QCOMPARE(lines.size(), size_t(1));
        QVERIFY2(QString::fromStdString(lines.front()).startsWith(prefix), lines.front().c_str());
        // Some error text must follow the prefix, not just the prefix alone.
        QVERIFY(lines.front().size() > size_t(prefix.size()));
        QCOMPARE(controls->play_button->isEnabled(), play_enabled);
        QCOMPARE(controls->pause_button->isEnabled(), pause_enabled);
        QCOMPARE(spotify->is_playing(), playing);
        // For next and previous this shows that the failed command left the player on the same
        // track.
        QCOMPARE(spotify->current_index(), index);
    }

    void command_without_a_device_fails_too() {
        auto controls = make_controls();
        // The device goes away only after construction, so the pause button was enabled and has to
        // stay so when the command is refused.
        spotify->set_active(false);
        OutputCapture capture;
        controls->pause();
        settle(*controls);
        QCOMPARE(capture.console().size(), size_t(1));
        QVERIFY(capture.console().front().rfind("Error pausing track: ", 0) == 0);
        QVERIFY(controls->pause_button->isEnabled());
    }

    void next_and_previous_change_the_track_not_the_buttons() {
        auto controls = make_controls();
        OutputCapture capture;
        // Moves the fake from index 0 to index 1, the track of 240000 ms that the label below
        // shows as 4:00.
        QTest::mouseClick(controls->next_button, Qt::LeftButton);
        settle(*controls);
        QCOMPARE(spotify->current_index(), size_t(1));
        QVERIFY(!controls->play_button->isEnabled());
        QVERIFY(controls->pause_button->isEnabled());
        // The new track's length appears at the next playing tick.
        controls->activate_updates();
        controls->update_progress();
        QCOMPARE(controls->duration_label->text(), QString("4:00"));
        QTest::mouseClick(controls->prev_button, Qt::LeftButton);
        settle(*controls);
        QCOMPARE(spotify->current_index(), size_t(0));
        // Covers both commands and the tick: success prints nothing.
        QVERIFY(capture.console().empty());
    }

    void progress_tick_moves_the_slider_while_playing() {
        auto controls = make_controls();
        controls->activate_updates();
        // The position becomes 61000 ms, shown as 1:01. The slider works in milliseconds, so its
        // maximum becomes the track's 185000, shown as 3:05.
        clock.advance(61s);
        controls->update_progress();
        QCOMPARE(state_queries(), size_t(2));  // construction, then this tick
        QCOMPARE(controls->progress_bar->maximum(), 185000);
        QCOMPARE(controls->progress_bar->value(), 61000);
        QCOMPARE(controls->current_time_label->text(), QString("1:01"));
        QCOMPARE(controls->duration_label->text(), QString("3:05"));

        // Paused: the display stays where the last playing tick left it.
        spotify->pause();
        // The fake's position stands still while paused, so these 30 s do not count: after
        // resuming, 61 s plus 2 s gives 1:03.
        clock.advance(30s);
        controls->update_progress();
        // A paused player is still asked on each tick; only the display is left alone.
        QCOMPARE(state_queries(), size_t(3));
        QCOMPARE(controls->progress_bar->value(), 61000);
        QCOMPARE(controls->current_time_label->text(), QString("1:01"));
        // Resumed elsewhere: the buttons keep their state, the display moves again.
        spotify->play();
        clock.advance(2s);
        controls->update_progress();
        QCOMPARE(controls->current_time_label->text(), QString("1:03"));
        QVERIFY(!controls->play_button->isEnabled());
    }

    // An error answer and an item that is null each print one line. Having no active device is an
    // ordinary state and prints nothing.
    void progress_tick_failures_change_nothing_data() {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("prints");
        QTest::newRow("service error") << "error" << true;
        QTest::newRow("advertisement, item null") << "ad" << true;
        QTest::newRow("no active device") << "inactive" << false;
    }
    void progress_tick_failures_change_nothing() {
        QFETCH(QString, situation);
        QFETCH(bool, prints);
        auto controls = make_controls();
        controls->activate_updates();
        clock.advance(10s);
        // A good tick first gives the display known values, 0:10 of 3:05, that the bad tick must
        // leave untouched. The failure is queued after it so that the second tick meets it.
        controls->update_progress();
        QCOMPARE(controls->current_time_label->text(), QString("0:10"));

        if (situation == "error") spotify->failures().fail_next(500);
        // The advertisement has a length of its own, 30000 ms, which must not reach the slider's
        // maximum.
        if (situation == "ad") spotify->set_tracks({FakeItem::ad(30000)}, true);
        if (situation == "inactive") spotify->set_active(false);
        clock.advance(5s);
        OutputCapture capture;
        controls->update_progress();
        QCOMPARE(capture.console().size(), size_t(prints ? 1 : 0));
        if (prints) QVERIFY(capture.console().front().rfind("Error updating progress: ", 0) == 0);
        QCOMPARE(controls->progress_bar->maximum(), 185000);
        QCOMPARE(controls->progress_bar->value(), 10000);
        QCOMPARE(controls->current_time_label->text(), QString("0:10"));
        QCOMPARE(controls->duration_label->text(), QString("3:05"));
    }

    void ticks_ask_spotify_only_while_active() {
        // Needs the real timer running, so it does not use make_controls().
        auto controls = std::make_unique<PlaybackControlsManager>(runner);
        // Shortened from 1000 ms so that five ticks take about a tenth of a second.
        controls->update_timer->setInterval(20);
        QSignalSpy ticks(controls->update_timer, &QTimer::timeout);
        const size_t at_start = state_queries();

        QTRY_VERIFY(ticks.count() >= 5);  // inactive at first: ticks, but no requests
        QCOMPARE(state_queries(), at_start);

        controls->activate_updates();
        ticks.clear();
        QTRY_VERIFY(ticks.count() >= 5);
        const size_t while_active = state_queries() - at_start;
        // No more than one request per counted tick. The lower bound lets one of the five or more
        // ticks pass without a request.
        QVERIFY(while_active >= 4 && while_active <= size_t(ticks.count()));

        controls->deactivate_updates();
        const size_t at_stop = state_queries();
        ticks.clear();
        QTRY_VERIFY(ticks.count() >= 5);
        // deactivate_updates() leaves the timer running and only keeps its ticks from asking.
        QVERIFY(controls->update_timer->isActive());
        QCOMPARE(state_queries(), at_stop);

        // Requests start again with the next tick, as the timer was never stopped.
        controls->activate_updates();
        ticks.clear();
        QTRY_VERIFY(ticks.count() >= 1);
        QVERIFY(state_queries() > at_stop);
    }

    void seeking_sends_the_slider_position() {
        auto controls = make_controls();
        controls->activate_updates();
        clock.advance(20s);
        // This tick widens the slider's range to 185000. Without it setValue(90000) below would be
        // clamped to 100.
        controls->update_progress();

        controls->progress_bar->setSliderDown(true);  // the user grabs the handle
        QVERIFY(controls->is_seeking);
        const size_t before = state_queries();
        controls->update_progress();  // ticks leave the slider alone while it is held
        QCOMPARE(state_queries(), before);
        controls->progress_bar->setValue(90000);
        // Qt emits sliderReleased() here, and the value at this moment is what goes out as
        // position_ms.
        controls->progress_bar->setSliderDown(false);  // released
        settle(*controls);
        const auto seeks = spotify->requests_to("/me/player/seek");
        QCOMPARE(seeks.size(), size_t(1));
        QCOMPARE(seeks.front().param("position_ms"), std::string("90000"));
        // The flag is cleared only when the seek has succeeded; a failed one keeps it set.
        QVERIFY(!controls->is_seeking);
        QCOMPARE(spotify->progress_ms(), 90000LL);
        controls->update_progress();
        // The clock has not moved since the seek, so 90000 ms reads exactly 1:30.
        QCOMPARE(controls->current_time_label->text(), QString("1:30"));
    }

    // Before the first playing tick the slider still runs from 0 to 100, and its value is sent as
    // milliseconds. Even a release at the far right therefore seeks to 100 ms at most.
    void release_before_the_first_update_seeks_within_100_ms() {
        auto controls = make_controls();
        controls->progress_bar->setSliderDown(true);
        controls->progress_bar->setValue(controls->progress_bar->maximum());
        controls->progress_bar->setSliderDown(false);
        settle(*controls);
        const auto seeks = spotify->requests_to("/me/player/seek");
        QCOMPARE(seeks.size(), size_t(1));
        QVERIFY(std::stoll(seeks.front().param("position_ms")) <= 100);
        QVERIFY(!controls->is_seeking);
    }

    void failed_seek_keeps_the_display_still_until_a_later_release_succeeds() {
        auto controls = make_controls();
        controls->activate_updates();
        clock.advance(20s);
        controls->update_progress();

        controls->progress_bar->setSliderDown(true);
        controls->progress_bar->setValue(150000);
        // Queued after the tick, so the seek is the request that fails.
        spotify->failures().fail_next(500);
        OutputCapture capture;
        controls->progress_bar->setSliderDown(false);
        settle(*controls);
        QCOMPARE(capture.console().size(), size_t(1));
        QVERIFY(capture.console().front().rfind("Error seeking track: ", 0) == 0);
        // The flag stays set after a failure, which is what keeps the following ticks from asking
        // Spotify or moving the slider.
        QVERIFY(controls->is_seeking);
        QCOMPARE(spotify->progress_ms(), 20000LL);

        const size_t before = state_queries();
        clock.advance(5s);
        controls->update_progress();
        QCOMPARE(state_queries(), before);
        QCOMPARE(controls->progress_bar->value(), 150000);
        // The slider stays where the user left it, while the label still shows the last tick's 20
        // s: moving the handle does not change the label.
        QCOMPARE(controls->current_time_label->text(), QString("0:20"));

        // Pressing and releasing without a move sends the value still on the slider, 150000, once
        // more. That seek succeeds, and the display follows again at 2:30.
        controls->progress_bar->setSliderDown(true);
        controls->progress_bar->setSliderDown(false);
        settle(*controls);
        QVERIFY(!controls->is_seeking);
        QCOMPARE(spotify->progress_ms(), 150000LL);
        controls->update_progress();
        QCOMPARE(controls->current_time_label->text(), QString("2:30"));
    }

    void buttons_and_seeking_work_while_updates_are_off() {
        auto controls = make_controls();
        QVERIFY(!controls->active);
        controls->pause();
        settle(*controls);
        QVERIFY(!spotify->is_playing());
        controls->progress_bar->setSliderDown(true);
        // Must lie within the starting range of 0 to 100, as no tick has set a track length. The
        // player is paused, so the position then stays at 50 ms.
        controls->progress_bar->setValue(50);
        controls->progress_bar->setSliderDown(false);
        settle(*controls);
        QCOMPARE(spotify->progress_ms(), 50LL);
        controls->update_progress();
        QCOMPARE(state_queries(), size_t(1));  // only the construction's query
    }
    // With the shared source: the controls read it and never ask Spotify themselves.
    void shared_source_gives_the_first_state_and_the_progress() {
        auto client = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, spotify->base_url());
        // The source wants a steady_clock time. The lambda below gives the manual clock's distance
        // from t0, so advancing that clock moves the source's time by the same amount.
        const auto t0 = clock.now();
        auto source = std::make_shared<NowPlayingSource>(
            client, [this, t0] { return std::chrono::steady_clock::time_point{} + (clock.now() - t0); });
        Main::Parts parts;
        // A Main given a source makes the controls read from it instead of sending their own state
        // queries.
        parts.now_playing = source;
        auto shared = std::make_shared<Main>(client, std::make_shared<FeedbackList>(), "user-1", "KEY_NAME",
                                             std::move(parts));
        QCOMPARE(shared->now_playing, source);

        auto controls = std::make_unique<PlaybackControlsManager>(shared);
        controls->update_timer->stop();
        // Nothing heard yet: not playing, until the first answer says otherwise.
        QVERIFY(controls->play_button->isEnabled());
        QVERIFY(!controls->pause_button->isEnabled());
        controls->activate_updates();
        // An active tick without an answer to show leaves the labels at 0:00.
        controls->update_progress();
        QCOMPARE(controls->duration_label->text(), QString("0:00"));

        // The read happens only when the test calls pump(), which returns true when one was due.
        QVERIFY(source->pump());
        clock.advance(2500ms);  // the display moves with the clock between reads
        controls->update_progress();
        // Here the buttons do follow what was read, unlike in the tests without the source.
        QVERIFY(!controls->play_button->isEnabled());
        QVERIFY(controls->pause_button->isEnabled());
        // 2500 ms is cut down to 0:02 in the label, while the slider keeps the full 2500.
        QCOMPARE(controls->current_time_label->text(), QString("0:02"));
        QCOMPARE(controls->duration_label->text(), QString("3:05"));
        QCOMPARE(controls->progress_bar->value(), 2500);
        QCOMPARE(state_queries(), size_t(0));
        QCOMPARE(spotify->requests_to("/me/player/currently-playing").size(), size_t(1));

        // A command returns on the GUI thread, and asks the source to read at once.
        clock.advance(100ms);
        QTest::mouseClick(controls->pause_button, Qt::LeftButton);
        // The command's return is handled in the GUI thread's event loop, which has not run since
        // the click, so it still counts as in flight.
        QCOMPARE(controls->commands_in_flight(), 1);
        QVERIFY(controls->pause_button->isEnabled());  // not before the command has returned
        settle(*controls);
        QVERIFY(controls->play_button->isEnabled());
        QVERIFY(!controls->pause_button->isEnabled());
        QVERIFY(source->pump());  // due at once, not 1 s after the last answer
        QVERIFY(!source->current().answer.value()->at("is_playing").get<bool>());
        source->stop();
    }

    void a_wait_holds_back_the_buttons_too() {
        // Read by the wait through a reference, so the test decides when the three seconds are
        // over.
        std::chrono::steady_clock::time_point now{};
        auto wait = std::make_shared<SpotifyWait>([&now] { return now; });
        runner->spotify_client->set_wait(wait);
        // Made before the wait is asked for, so the constructor's query is not held back.
        auto controls = make_controls();
        wait->asked_to_wait(3);
        OutputCapture capture;
        QTest::mouseClick(controls->next_button, Qt::LeftButton);
        settle(*controls);
        // The command is turned down before it leaves the client: the server sees nothing, yet the
        // console reports it as HTTP 429.
        QCOMPARE(spotify->requests_to("/me/player/next").size(), size_t(0));
        QCOMPARE(capture.console().size(), size_t(1));
        QVERIFY(capture.console().front().rfind("Error skipping to next track: HTTP 429", 0) == 0);
        // Exactly three seconds are enough: the limit itself already lets the command through.
        now += std::chrono::seconds(3);
        QTest::mouseClick(controls->next_button, Qt::LeftButton);
        settle(*controls);
        QCOMPARE(spotify->requests_to("/me/player/next").size(), size_t(1));
        // The client is shared with the other tests and the wait refers to a local variable, so it
        // is taken off before the function returns.
        runner->spotify_client->set_wait(nullptr);
    }
};

// Supplies main(), which runs the private slots in the order they are declared. The include below
// is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(PlaybackControlsTest)
#include "playback_controls_tst.moc"
