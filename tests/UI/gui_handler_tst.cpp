// The main window: its states, the refresh, the leave request on close.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QThread>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "Core/main.h"
#include "../Handlers/engine_fakes.h"
#include "EncodedImage.h"
#include "MessageBoxes.h"
#include "FakeDesktopPlayers.h"
#include "Handlers/NowPlayingSource.h"
#include "Services/AssignmentRenewer.h"
#include "Services/BackendPlace.h"
#include "Services/Gateway.h"
#include "Services/HttpClient.h"
#include "Services/SignedInSession.h"
#include "Services/SpotifyClient.h"
#include "Services/SpotifyWait.h"
#include "TestSupport.h"
#include "UI/ControlPanel.h"
#include "UI/WindowManager.h"
#include "UI/FullScreenImageManager.h"
#include "Core/BackendWorker.h"
#include <QVBoxLayout>
#include "UI/GUIHandler.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"
#include "UI/LyricsManager.h"
#include "UI/PlaybackControlsManager.h"
#include "UI/SaveCoordinator.h"
#include "UI/userPromptManger.h"
#include "Handlers/PromptHandler.h"
#include "Handlers/SessionTally.h"
#include "Core/Preferences.h"
#include "devstack/FakeClock.h"
#include "devstack/FakeImageHost.h"
#include "devstack/PngEncoder.h"
#include "devstack/FakeFirebaseAuth.h"
#include "devstack/FakeOrluneBackend.h"
#include "devstack/FakeServer.h"
#include "devstack/FakeSpotify.h"
#include "devstack/FakeSpotifyAccounts.h"
#include "Authcation/SettingsDialog.h"
#include <QFile>

using devstack::FakeItem;
using devstack::FakeSpotify;
using testing_support::EnvGuard;
using testing_support::MessageBoxCloser;
using testing_support::OutputCapture;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

// /decrementServerUser with a scripted answer, or no answer for a while.
class LeaveEndpoint : public devstack::FakeServer {
public:
    // The handler runs on a server thread while the test thread changes the script, so status and
    // stall_ms are atomics and body is read under the mutex. The stall comes before the status is
    // read, so a status set during the sleep still goes out with that answer.
    LeaveEndpoint() {
        server().Post("/decrementServerUser", [this](const httplib::Request&, httplib::Response& res) {
            if (stall_ms.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms.load()));
            res.status = status.load();
            std::lock_guard<std::mutex> l(m);
            res.set_content(body, "text/plain");
        });
    }
    // With the defaults, status 200 and no stall, the leave request succeeds at once. init() puts
    // both back before each test; body is not reset there, so a test that changed it would have to
    // restore it itself.
    std::atomic<int> status{200};
    std::atomic<int> stall_ms{0};
    std::mutex m;
    std::string body = "{\"ok\": true}";
};

// Renders as the engine's fake does, with images that a host really serves.
class HostedRenderer : public engine_fakes::FakeRenderer {
public:
    // The base is the image host's address without a trailing slash, because the part of the URL
    // kept by render_with_style begins with one.
    explicit HostedRenderer(std::string base) : base_(std::move(base)) {}
    std::optional<std::string> render_with_style(const std::string& style, const std::string& prompt) override {
        std::optional<std::string> url = FakeRenderer::render_with_style(style, prompt);
        if (url) url = base_ + url->substr(std::string("https://img.test").size());
        return url;
    }

private:
    std::string base_;
};

}  // namespace

// Each test builds its own window with make_window() and drives it on the GUI thread, with fakes
// in place of the song tracker, the writer and the renderer. The servers are shared by the whole
// run, so a test that alters one beyond what init() resets has to put it back. Qt Test runs the
// private slots in the order they are declared, and a slot ending in _data supplies the rows for
// the slot of the same name.
class GUIHandlerTest : public QObject {
    Q_OBJECT

    TempDir home;
    EnvGuard env;
    // The fake Spotify takes its time from this clock. No test advances it, so playback on that
    // server stands still between requests. It is declared before the server that uses it, so it
    // is also destroyed after it.
    devstack::ManualClock clock;
    std::unique_ptr<FakeSpotify> spotify;
    std::unique_ptr<LeaveEndpoint> leave;
    std::unique_ptr<devstack::FakeImageHost> images;

    // These four point at the parts of the window made last, since make_window() replaces them
    // each time. A test that makes two windows can reach only the second one's fakes through them.
    std::shared_ptr<engine_fakes::FakeTracker> tracker;
    std::shared_ptr<engine_fakes::FakeWriter> writer;
    std::shared_ptr<engine_fakes::FakeRenderer> renderer;
    std::shared_ptr<engine_fakes::CountingSleeper> pacing;

    // Builds a window whose runs use fakes instead of real services. The factories are set after
    // construction and are called when a run is set up, so a test can still script tracker or
    // renderer between this call and the start. Passing a renderer replaces the plain fake; null
    // keeps it.
    std::unique_ptr<GUIHandler> make_window(std::shared_ptr<engine_fakes::FakeRenderer> with = nullptr) {
        tracker = std::make_shared<engine_fakes::FakeTracker>();
        writer = std::make_shared<engine_fakes::FakeWriter>();
        renderer = with ? with : std::make_shared<engine_fakes::FakeRenderer>();
        pacing = std::make_shared<engine_fakes::CountingSleeper>();
        // A short pause keeps the loops turning quickly. Tests that check that a loop has stopped
        // wait 100 to 150 ms, several times this pause, so a loop still running would have had
        // time to render again.
        pacing->set_pause(20ms);
        auto window = std::make_unique<GUIHandler>(QStringLiteral("user-1"), QStringLiteral("STABLE_DIFF_KEY_A"));
        // The factories capture these local copies rather than the fixture's members. A later
        // make_window() then can't swap the parts under an earlier window, and a Main that
        // outlives the window still owns its fakes.
        auto t = tracker;
        auto w = writer;
        auto r = renderer;
        auto p = pacing;
        // Used for a run on Spotify: the client comes from the window and no now-playing source is
        // given in the parts.
        window->main_factory = [t, w, r, p](std::shared_ptr<SpotifyClient> client,
                                            std::shared_ptr<FeedbackSource> feedback, std::string uid,
                                            std::string key) {
            return std::make_shared<Main>(std::move(client), std::move(feedback), std::move(uid), std::move(key),
                                          Main::Parts{r, t, w, p->sleeper()});
        };
        // Used for a run that follows a desktop player. There is no Spotify client, so null is
        // passed in its place, and the player's source goes in through the parts.
        // followingADesktopPlayer checks both on the resulting Main.
        window->follow_main_factory = [t, w, r, p](std::shared_ptr<NowPlayingSource> source,
                                                   std::shared_ptr<FeedbackSource> feedback, std::string uid,
                                                   std::string key) {
            Main::Parts parts{r, t, w, p->sleeper()};
            parts.now_playing = std::move(source);
            return std::make_shared<Main>(nullptr, std::move(feedback), std::move(uid), std::move(key),
                                          std::move(parts));
        };
        // The close waits for the leave request, so this bounds how long a test can hang there. It
        // must stay well below the 2000 ms stall of the "no answer in time" row and the 1500 ms
        // which that test allows for the close.
        window->place->leave_timeout_ms = 300;
        return window;
    }

    static constexpr const char* kVlc = "org.mpris.MediaPlayer2.vlc";

    // The players are listed before the window gets the object, so the window finds them there
    // from the start. The returned pointer lets the test change the list later, as when one player
    // quits and another appears.
    std::shared_ptr<testing_support::FakeDesktopPlayers> give_players(GUIHandler& window,
                                                                      std::vector<DesktopPlayers::Seen> seen) {
        auto players = std::make_shared<testing_support::FakeDesktopPlayers>();
        players->set_players(std::move(seen));
        window.set_desktop_players(players);
        return players;
    }

    // Clicks Start and answers the "Not Authenticated" box with the button
    // whose text is `press` (OK when none has it); gives the box's buttons.
    QStringList start_and_answer(GUIHandler& window, const QString& press, QString* shot = nullptr) {
        QStringList buttons;
        // The click further down does not return until the box is answered, so the answering has
        // to come from a timer that fires inside the box's own event loop. It must be running
        // before the click.
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                // The property marks a box as handled. The wait for the screenshot below runs the
                // event loop while the box is still open, so this timer fires again in the
                // meantime; without the mark the same box would be answered twice and its buttons
                // listed twice.
                if (!box || !box->isVisible() || box->property("answered").toBool()) continue;
                box->setProperty("answered", true);
                QCOMPARE(box->windowTitle(), QStringLiteral("Not Authenticated"));
                QCOMPARE(box->text(), QStringLiteral("Please connect your Spotify account before starting."));
                if (shot) {
                    QTest::qWait(200);
                    QProcess::execute("import", {"-window", "root", *shot});
                }
                // OK is the fallback, so a caller that asks for a button which isn't offered still
                // gets the box closed and can see from the returned list that the button was
                // missing.
                QAbstractButton* pick = box->button(QMessageBox::Ok);
                for (QAbstractButton* b : box->buttons()) {
                    buttons << b->text();
                    if (b->text() == press) pick = b;
                }
                pick->click();
            }
        });
        poll.start();
        QTest::mouseClick(window.control_panel->start_button, Qt::LeftButton);
        // The order in which a box lists its buttons depends on its layout, so they are sorted to
        // give callers a stable list.
        buttons.sort();
        return buttons;
    }

    // Puts the window in the state it has after a sign-in, without the dialog. The client has to
    // be in place before the run is initialised, because the Main built there shares it. The
    // playback row's own timer is then stopped, so its refreshes don't add Spotify requests or
    // change labels in the middle of a test.
    void connect_spotify(GUIHandler& window) {
        window.spotify_client = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, spotify->base_url());
        window.connected_spotify_user = QStringLiteral("Listener");
        window.initialize_main_with_spotify();
        window.playback_controls->update_timer->stop();
    }

private slots:
    // The environment has to be complete before the first window exists. HOME moves the Spotify
    // cache file into a temporary directory, so that the removal at start-up can't touch the
    // user's own, and the leave URL sends the request made on close to the local server.
    void initTestCase() {
        HttpClient::global_init();
        env.set("HOME", home.path());
        spotify = std::make_unique<FakeSpotify>(FakeSpotify::kDefaultToken, clock.clock());
        spotify->start();
        spotify->set_active(true);
        spotify->set_tracks({FakeItem::track("t1", "First Song", 185000, {"a1", "Band"})}, true);
        leave = std::make_unique<LeaveEndpoint>();
        leave->start();
        env.set("ORLUNE_LEAVE_URL", leave->base_url());
        // What the hosted renderer's images 1, 2, ... are: grey squares of widths 11, 12, ...
        images = std::make_unique<devstack::FakeImageHost>();
        // Eight images are enough for the renderings a test makes here. Each is 10 high and 10 + n
        // wide, with three bytes a pixel: for n = 1 that is 11 * 10 * 3 = 330 bytes. The differing
        // widths let a test tell from the pixels which file it got.
        for (int n = 1; n <= 8; ++n)
            images->add_file("/" + std::to_string(n) + ".png",
                             devstack::PngEncoder::encode_rgb(10 + n, 10, std::vector<std::uint8_t>((10 + n) * 10 * 3, 128)),
                             "image/png");
        images->start();
    }

    // The client's kept connections are closed first, while the servers at their other end still
    // exist, and the servers go after that. This happens here rather than in the fixture's
    // destructor so that it comes before the application object is gone.
    void cleanupTestCase() {
        HttpClient::close_connections();
        images.reset();
        leave.reset();
        spotify.reset();
    }

    // Qt Test calls this before each test and before each row of a data-driven one. Clearing the
    // recorded requests matters because tests count leave requests exactly, and an earlier
    // window's close would otherwise be included.
    void init() {
        leave->status = 200;
        leave->stall_ms = 0;
        leave->clear_requests();
    }

    // One cache file serves both cases: the first window finds and removes it, and the second,
    // made straight after, must report that there was none.
    void layoutAndStartUpCacheRemoval() {
        const QString cache = home.file(".spotify_cache").c_str();
        {
            QFile f(cache);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{\"access_token\": \"x\"}");
        }
        // The capture has to exist before the window, because the messages are logged while the
        // window is being constructed.
        OutputCapture output;
        auto window = make_window();
        QVERIFY(!QFile::exists(cache));
        QVERIFY(output.log_has("INFO:root:Spotify cache cleared at startup."));
        auto second = make_window();
        QVERIFY(output.log_has("INFO:root:No Spotify cache found at startup."));

        QCOMPARE(window->windowTitle(), QStringLiteral("Orlune"));
        QCOMPARE(window->geometry(), QRect(150, 100, 1024, 700));
        QStringList styles;
        for (int i = 0; i < window->control_panel->prompt_list->count(); ++i)
            styles << window->control_panel->prompt_list->item(i)->text();
        // The order is compared as well as the names, so adding or moving a style means changing
        // this list too.
        QCOMPARE(styles, QStringList({"AI", "Cartoon", "Psychedelic", "Anime", "Realistic", "Sad", "Happy", "Dreamy",
                                      "Fantasy", "Surreal", "Minimalist", "Vintage", "Comic", "Outdoors", "Love",
                                      "Nightmare"}));
        auto* splitter = window->findChild<QSplitter*>("splitter");
        QVERIFY(splitter);
        QCOMPARE(splitter->orientation(), Qt::Horizontal);
        // The splitter's first pane holds the control panel and its second the image and prompt
        // panes, each inside its own scroll area. The layout tests further down depend on this
        // nesting.
        auto* scroll = qobject_cast<QScrollArea*>(splitter->widget(0));
        QVERIFY(scroll && scroll->widgetResizable());
        QCOMPARE(scroll->widget(), static_cast<QWidget*>(window->control_panel));
        auto* panes = qobject_cast<QScrollArea*>(splitter->widget(1));
        QVERIFY(panes && panes->widgetResizable());
        QCOMPARE(panes->widget(), static_cast<QWidget*>(window->window_manager));
        // A fresh window is idle: nothing refreshes, Start is offered and Stop is not. Later tests
        // check for this same state after a run has ended.
        QVERIFY(!window->update_timer->isActive());
        QVERIFY(window->control_panel->start_button->isEnabled());
        QVERIFY(!window->control_panel->stop_button->isEnabled());
    }

    // At 1024x700 and larger, before and after the connection (which adds the
    // playback row), every control of the panel lies inside the visible part of
    // its scroll area. The "extras" rows also show the Song Info box's wait line.
    void everyControlIsInView_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("extras");
        QTest::addColumn<QString>("title");
        for (const QSize& size : {QSize(1024, 700), QSize(1366, 768), QSize(1920, 1080)}) {
            const QString name = QString("%1x%2").arg(size.width()).arg(size.height());
            QTest::newRow(qPrintable(name + " disconnected")) << size << false << false << QString();
            QTest::newRow(qPrintable(name + " connected")) << size << true << false << QString("First Song");
        }
        QTest::newRow("1024x700 connected with the wait line")
            << QSize(1024, 700) << true << true << QString("First Song");
        QTest::newRow("1024x700 long title")
            << QSize(1024, 700) << true << false
            << QString("A Very Long Song Title That Goes On (Extended Live Version Recorded In Some City)");
    }

    void everyControlIsInView() {
        QFETCH(QSize, size);
        QFETCH(bool, connected);
        QFETCH(bool, extras);
        QFETCH(QString, title);
        auto window = make_window();
        ControlPanel* panel = window->control_panel;
        QList<QWidget*> controls{panel->song_info_box,   panel->song_info_label, panel->artist_bio_label,
                                 panel->settings_button, panel->start_button,    panel->stop_button,
                                 panel->preferences_button, panel->prompt_list,  panel->change_font_button};
        if (extras) {
            // The wait line at its longest: the timer is stopped so that it stays.
            window->wait_timer->stop();
            panel->wait_label->setText(QStringLiteral("Spotify asked Orlune to wait: resuming in 59:59"));
            panel->wait_label->show();
            controls << panel->wait_label;
        }
        if (connected) {
            connect_spotify(*window);
            // The fake tracker supplies the title and the explicit refresh puts it in the panel,
            // so the long title row tests the layout with the text actually shown. No run is
            // started for this.
            tracker->play(engine_fakes::song("s1", title.toStdString(), "Band"), 5);
            window->update_song_info();
            auto* c = window->playback_controls.data();
            controls << c->prev_button << c->play_button << c->pause_button << c->next_button << c->progress_bar
                     << c->current_time_label << c->duration_label;
        }
        // Screenshots of the real screen need an X display and a target directory. Without both,
        // the window keeps its default position, which is then checked below.
        const bool on_screen = QGuiApplication::platformName() == "xcb" && std::getenv("ORLUNE_SHOT_DIR");
        if (on_screen) window->move(0, 0);  // the screenshot takes the screen's corner
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The smallest size is the window's own default, so it isn't requested here. Those rows
        // therefore also prove that the contents don't push the window beyond 1024x700 when it is
        // shown.
        if (size != QSize(1024, 700)) window->resize(size);
        QTRY_COMPARE(window->size(), size);
        if (!on_screen && size == QSize(1024, 700)) QCOMPARE(window->geometry(), QRect(150, 100, 1024, 700));
        // Layout work left over from the resize is still in the event queue; positions read before
        // it is done could be stale.
        QCoreApplication::processEvents();
        QCOMPARE(window->image_panel->image_label->height(), 400);

        auto* scroll = window->findChild<QScrollArea*>("scroll_area");
        QVERIFY(scroll);
        // Control positions are translated into the viewport's coordinates below, so its rectangle
        // starting at 0,0 is the visible area to compare them with.
        const QRect visible = scroll->viewport()->rect();
        if (std::getenv("ORLUNE_LAYOUT_DUMP")) {
            qInfo() << "window" << window->size() << "scroll" << scroll->geometry() << "viewport" << visible
                    << "panel" << panel->geometry() << "panel min" << panel->minimumSizeHint() << "hint"
                    << panel->sizeHint() << "panes" << window->window_manager->geometry() << "panes min"
                    << window->window_manager->minimumSizeHint() << "image panel" << window->image_panel->geometry();
            for (QWidget* w : controls) qInfo() << w->objectName() << w->mapTo(scroll->viewport(), QPoint(0, 0)) << w->size();
        }
        QVERIFY(!scroll->verticalScrollBar()->isVisible());
        QVERIFY(!scroll->horizontalScrollBar()->isVisible());
        // From 700 px up the panes have their whole height: nothing of theirs scrolls.
        auto* panes_area = window->findChild<QScrollArea*>("panes_scroll_area");
        QVERIFY(panes_area);
        QVERIFY(!panes_area->verticalScrollBar()->isVisible());
        QVERIFY(!panes_area->horizontalScrollBar()->isVisible());
        // The whole rectangle has to lie inside the viewport, so a control cut off by a single
        // pixel fails, and the message gives its name and both sizes.
        for (QWidget* w : controls) {
            QVERIFY2(w->isVisible(), qPrintable(w->objectName()));
            const QRect at(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
            QVERIFY2(visible.contains(at), qPrintable(QString("%1 at %2,%3 %4x%5, visible %6x%7")
                                                          .arg(w->objectName())
                                                          .arg(at.x())
                                                          .arg(at.y())
                                                          .arg(at.width())
                                                          .arg(at.height())
                                                          .arg(visible.width())
                                                          .arg(visible.height())));
            // Nothing squeezed below what it needs to show its text (the playback
            // symbols are sized to their one character).
            if (w->parentWidget() == window->playback_controls.data() && qobject_cast<QPushButton*>(w)) {
                auto* b = qobject_cast<QPushButton*>(w);
                QVERIFY2(b->width() >= b->fontMetrics().horizontalAdvance(b->text()), qPrintable(w->objectName()));
            } else if (qobject_cast<QPushButton*>(w) || qobject_cast<QLabel*>(w)) {
                QVERIFY2(w->width() >= w->minimumSizeHint().width(), qPrintable(w->objectName()));
                // A word-wrapped label needs more height the narrower it is, so its need is asked
                // for at its present width. Widgets whose height doesn't depend on their width are
                // held to their minimum hint.
                const int needed = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->minimumSizeHint().height();
                QVERIFY2(w->height() >= needed, qPrintable(w->objectName()));
            }
        }
        // At least four whole rows of the style list.
        QListWidget* list = panel->prompt_list;
        // Containment of the row's full rectangle is required, so a fourth row that shows only in
        // part doesn't count.
        for (int row = 0; row < 4; ++row)
            QVERIFY2(list->viewport()->rect().contains(list->visualItemRect(list->item(row))),
                     qPrintable(list->item(row)->text()));
        // The panel has the width it asks for (about half at 1024 px); the panes
        // keep a usable share and get any width beyond.
        QVERIFY(panel->width() >= panel->sizeHint().width());
        // The half-width rule is meant for the 1024 px window without the wait line, where it asks
        // for at least 512 px. Other sizes and the extras row pass here whatever the width is.
        QVERIFY(scroll->width() >= window->width() / 2 || size != QSize(1024, 700) || extras);
        // A third of the window is the least the panes may shrink to, which at 1024 px is 341 px.
        QVERIFY(window->window_manager->width() >= window->width() / 3);

        // The file name tells the row apart: the long title row gives
        // main_1024x700_connected_long_title.png. A title counts as long above 20 characters, so
        // "First Song" adds nothing to the name.
        if (const char* dir = std::getenv("ORLUNE_SHOT_DIR")) {
            const QString name = QString("%1/main_%2x%3_%4%5%6.png")
                                     .arg(dir)
                                     .arg(size.width())
                                     .arg(size.height())
                                     .arg(connected ? "connected" : "before_connecting")
                                     .arg(extras ? "_with_status_line_and_fourth_button" : "")
                                     .arg(title.size() > 20 ? "_long_title" : "");
            QTest::qWait(200);
            // On a real screen the pixels are taken from the screen itself, which is why the
            // window was moved to the corner; elsewhere the window is rendered into a pixmap.
            const QPixmap shot = on_screen ? window->screen()->grabWindow(0, 0, 0, size.width(), size.height())
                                           : window->grab();
            QVERIFY(shot.save(name));
        }
    }

    // The warning has to come before anything is started: the buttons keep their idle state and no
    // backend thread has been created when the box is gone.
    void startBeforeConnectingWarns() {
        auto window = make_window();
        MessageBoxCloser boxes;
        QTest::mouseClick(window->control_panel->start_button, Qt::LeftButton);
        QTRY_COMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes.seen()[0].title, QStringLiteral("Not Authenticated"));
        QCOMPARE(boxes.seen()[0].text, QStringLiteral("Please connect your Spotify account before starting."));
        QVERIFY(window->control_panel->start_button->isEnabled());
        QVERIFY(!window->control_panel->stop_button->isEnabled());
        QVERIFY(!window->backend_thread);
    }

    // Without a Spotify connection the box offers the desktop player that would
    // be followed, and only then.
    void notAuthenticatedBoxOffersTheFollowedPlayer_data() {
        QTest::addColumn<bool>("watcher");
        QTest::addColumn<bool>("excluded");
        QTest::addColumn<QStringList>("extra_buttons");
        QTest::newRow("no watcher") << false << false << QStringList();
        QTest::newRow("a player") << true << false << QStringList{"Follow VLC media player"};
        QTest::newRow("its only player excluded") << true << true << QStringList();
    }
    // The button count is compared along with the names, so an unexpected extra offer fails too:
    // one OK button plus the expected extras, which makes 2 for the row with a player. Answering
    // OK must leave no Main behind and the window idle.
    void notAuthenticatedBoxOffersTheFollowedPlayer() {
        QFETCH(bool, watcher);
        QFETCH(bool, excluded);
        QFETCH(QStringList, extra_buttons);
        auto window = make_window();
        if (watcher) {
            auto players = give_players(*window, {testing_support::player(kVlc, "VLC media player")});
            if (excluded) players->set_choice({"", {kVlc}});
        }
        const QStringList buttons = start_and_answer(*window, "OK");
        QCOMPARE(buttons.size(), 1 + extra_buttons.size());
        for (const QString& b : extra_buttons) QVERIFY2(buttons.contains(b), qPrintable(buttons.join("|")));
        QVERIFY(!window->main);
        QVERIFY(window->control_panel->start_button->isEnabled());
        QVERIFY(!window->control_panel->stop_button->isEnabled());
        QCOMPARE(window->control_panel->song_info_box->title(), QStringLiteral("Song Info"));
    }

    // "Follow {Identity}" starts a run on the player's source: no Spotify
    // client, no Spotify request, the box titled after the player while it
    // runs (renamed when another is followed), the usual title after Stop.
    void followingADesktopPlayer() {
        auto window = make_window();
        // A screenshot run fills its screen (1280x800, 900 px wide ...).
        if (std::getenv("ORLUNE_SHOT_DIR"))
            window->setGeometry(QGuiApplication::primaryScreen()->geometry());
        else
            window->resize(900, 700);
        window->show();
        auto players = give_players(*window, {testing_support::player(kVlc, "VLC media player")});
        tracker->play(engine_fakes::song("s1", "Song", "Artist"), 10);
        // Taken after the window is made and before the run starts, so the comparison after Stop
        // covers the start, the refresh and the change of player.
        const auto spotify_before = spotify->total_requests();
        QString shot;
        if (const char* dir = std::getenv("ORLUNE_SHOT_DIR")) shot = QString(dir) + "/not_authenticated_follow.png";
        start_and_answer(*window, "Follow VLC media player", shot.isEmpty() ? nullptr : &shot);

        QVERIFY(window->following_desktop_player());
        QVERIFY(window->main);
        QVERIFY(!window->main->spotify_client);
        QVERIFY(!window->spotify_client);
        // Starting the run opens one source, and it is that very object the runner reads from, not
        // a second one opened beside it.
        QCOMPARE(players->sources().size(), size_t(1));
        QCOMPARE(window->main->now_playing, players->sources()[0]);
        QVERIFY(window->playback_controls);
        QVERIFY(!window->control_panel->start_button->isEnabled());
        QVERIFY(window->control_panel->stop_button->isEnabled());
        QCOMPARE(window->control_panel->song_info_box->title(), QStringLiteral("Following VLC media player"));
        QTRY_VERIFY(!renderer->calls().empty());
        // The refresh is called directly rather than waiting for the window's timer, so that it
        // too is covered by the check that following makes no Spotify request.
        window->update_song_info();
        if (const char* dir = std::getenv("ORLUNE_SHOT_DIR")) {
            QTest::qWait(300);
            QProcess::execute("import", {"-window", "root", QString(dir) + "/following.png"});
        }

        // The player being followed disappears and another takes its place while the run goes on.
        // The title is polled for because the window may hear of the change only once the event
        // loop turns.
        players->set_players({testing_support::player("org.mpris.MediaPlayer2.mpv", "mpv Media Player")});
        QTRY_COMPARE(window->control_panel->song_info_box->title(), QStringLiteral("Following mpv Media Player"));

        // The row of controls is deleted through the event loop after Stop, and this pointer turns
        // null when that happens. That is why it is polled with QTRY_VERIFY while the window's own
        // state is checked at once.
        QPointer<PlaybackControlsManager> controls = window->playback_controls;
        window->stop_backend();
        QVERIFY(!window->following_desktop_player());
        QVERIFY(!window->main);
        QTRY_VERIFY(controls.isNull());
        QCOMPARE(window->control_panel->song_info_box->title(), QStringLiteral("Song Info"));
        QVERIFY(window->control_panel->start_button->isEnabled());
        QVERIFY(!window->control_panel->stop_button->isEnabled());
        QCOMPARE(players->sources()[0]->requests(), 0u);
        QCOMPARE(spotify->total_requests(), spotify_before);
        // Another change of player after Stop leaves the usual title.
        players->set_players({testing_support::player(kVlc, "VLC media player")});
        // This gives a late notice of the new player time to arrive. The check needs the wait,
        // since without it the title would be right simply because nothing had been delivered yet.
        QTest::qWait(20);
        QCOMPARE(window->control_panel->song_info_box->title(), QStringLiteral("Song Info"));
    }

    // With "Follow ... without asking" set, Start follows the player at once;
    // without a player the box comes as before.
    void followWithoutAskingSkipsTheBox() {
        auto window = make_window();
        window->saving->preferences.follow_without_asking = true;
        auto players = give_players(*window, {});
        QCOMPARE(start_and_answer(*window, "OK").size(), 1);
        QVERIFY(!window->main);

        players->set_players({testing_support::player(kVlc, "VLC media player")});
        // Created only after the first box has been answered, so that it records just the boxes of
        // the second click. The short wait further down gives a delayed box the chance to show
        // itself.
        MessageBoxCloser boxes;
        QTest::mouseClick(window->control_panel->start_button, Qt::LeftButton);
        QVERIFY(window->following_desktop_player());
        QVERIFY(window->control_panel->stop_button->isEnabled());
        QTest::qWait(30);
        QVERIFY(boxes.seen().empty());
        window->stop_backend();
    }

    void startRunsTheBackendOnceAndStopEndsIt() {
        auto window = make_window();
        connect_spotify(*window);
        QVERIFY(window->playback_controls->active);
        tracker->play(engine_fakes::song("s1", "Song", "Artist"), 10);

        window->start_backend();
        QVERIFY(!window->control_panel->start_button->isEnabled());
        QVERIFY(window->control_panel->stop_button->isEnabled());
        QVERIFY(window->update_timer->isActive());
        QCOMPARE(window->update_timer->interval(), 5000);
        // The loop renders; exactly two backend threads pace themselves (one
        // run). The second may first sleep after the first rendering.
        QTRY_VERIFY(!renderer->calls().empty());
        // Counts the distinct threads that have slept through the pacing fake, not the sleeps. Two
        // means one run; a run started twice would bring the number above that, which the second
        // comparison looks for after another 50 ms.
        auto paced = [&] {
            std::set<std::thread::id> threads;
            for (auto id : pacing->threads()) threads.insert(id);
            return threads.size();
        };
        QTRY_COMPARE(paced(), size_t(2));
        QTest::qWait(50);
        QCOMPARE(paced(), size_t(2));

        // A weak pointer watches the runner without keeping it alive. It can be locked after Stop
        // because a Spotify run leaves the window's Main in place, unlike a run that follows a
        // player, where Stop drops it.
        std::weak_ptr<Main> runner = window->main;
        window->stop_backend();
        QVERIFY(window->control_panel->start_button->isEnabled());
        QVERIFY(!window->control_panel->stop_button->isEnabled());
        QVERIFY(!window->update_timer->isActive());
        QVERIFY(!window->playback_controls->active);
        QVERIFY(!window->backend_thread);
        QVERIFY(!window->backend_worker);
        QVERIFY(!runner.lock()->running.load());
        // The loops see the lowered flags and stop rendering.
        QTest::qWait(100);
        // The count is taken after a first wait, so a rendering already under way at Stop is still
        // allowed to finish. After that the number must not change during 150 ms.
        const size_t rendered = renderer->calls().size();
        QTest::qWait(150);
        QCOMPARE(renderer->calls().size(), rendered);
    }

    // The backend thread object deletes itself when its work is done, which clears the window's
    // guarded pointer while the window still counts as running. Stop then has no thread to end and
    // must get through without logging anything.
    void stopAfterTheWorkerThreadDeletedItself() {
        auto window = make_window();
        connect_spotify(*window);
        window->start_backend();
        QTRY_VERIFY(window->backend_thread.isNull());
        OutputCapture output;
        window->stop_backend();
        QVERIFY(output.log().empty());
        QVERIFY(!window->backend_thread);
        QVERIFY(!window->backend_worker);
    }

    // Disconnecting during a run has to do what Stop does and also drop the client, the Main and
    // the playback row. The row leaves the layout at once, while the object itself goes later
    // through the event loop.
    void disconnectWhileRunning() {
        auto window = make_window();
        connect_spotify(*window);
        window->start_backend();
        QPointer<PlaybackControlsManager> controls = window->playback_controls;
        OutputCapture output;
        window->handle_spotify_disconnected();
        QVERIFY(output.log_has("INFO:root:Playback controls removed after Spotify disconnect."));
        QVERIFY(!window->playback_controls);
        QCOMPARE(window->control_panel->controls_layout->count(), 0);
        QTRY_VERIFY(controls.isNull());  // deleted later
        QVERIFY(!window->main);
        QVERIFY(!window->spotify_client);
        // The name of the last connected user survives the disconnect, so a set name doesn't mean
        // that the window is connected; the client pointer tells that.
        QCOMPARE(window->connected_spotify_user.value_or(QString()), QStringLiteral("Listener"));
        QVERIFY(window->control_panel->start_button->isEnabled());
        QVERIFY(!window->control_panel->stop_button->isEnabled());
        QVERIFY(!window->update_timer->isActive());

        // After the disconnect, Start must behave as in a window that was never connected and show
        // the same warning.
        MessageBoxCloser boxes;
        window->start_backend();
        QTRY_COMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].title, QStringLiteral("Not Authenticated"));
    }

    // The title, the artist and both links contain characters that have a meaning in HTML. In the
    // labels they must come out escaped, for example & as &amp; and < as &lt;, in the link's
    // address as well as in its text. The apostrophe stays as it is.
    void refreshShowsEscapedLinksAndKeepsThemWhileNothingPlays() {
        auto window = make_window();
        connect_spotify(*window);
        SongRecord s{"s9", "Rock & <Roll> \"Live\"", "A'rtist & Co", "https://open.spotify.com/track/s9?a=1&b=\"2\"",
                     "https://open.spotify.com/artist/x<y>"};
        tracker->play(s, 5);
        window->user_prompt_manager->feedback_list->append("more blue");
        OutputCapture output;
        window->update_song_info();
        QVERIFY(output.log_has("INFO:root:User Feedback: ['more blue']"));
        const QString song_html = window->control_panel->song_info_label->text();
        QCOMPARE(song_html, QStringLiteral("<a href=\"https://open.spotify.com/track/s9?a=1&amp;b=&quot;2&quot;\">"
                                           "Rock &amp; &lt;Roll&gt; &quot;Live&quot;</a>"));
        QCOMPARE(window->control_panel->artist_bio_label->text(),
                 QStringLiteral("<a href=\"https://open.spotify.com/artist/x&lt;y&gt;\">A'rtist &amp; Co</a>"));
        // Links go through our launcher (the control panel test follows one), never Qt's opener.
        QVERIFY(!window->control_panel->song_info_label->openExternalLinks());
        QVERIFY(!window->control_panel->artist_bio_label->openExternalLinks());
        // The prompt pane is compared through its plain text, so the title has to appear there
        // unescaped, as the user would read it.
        QVERIFY(window->lyrics_manager->lyrics_display->toPlainText().contains("Rock & <Roll> \"Live\""));

        // With no song to show, the refresh logs an error and leaves the labels alone. The
        // feedback is logged before the song is looked up, which is why it comes first of the two
        // records. Only the error's prefix is compared, not its detail.
        tracker->play_nothing();
        output.clear();
        window->update_song_info();
        QCOMPARE(output.log().size(), size_t(2));  // the feedback record, then the failure
        QVERIFY(output.log()[1].rfind("ERROR:root:Error updating song info: ", 0) == 0);
        QCOMPARE(window->control_panel->song_info_label->text(), song_html);
    }

    // The three rows are an accepted request, a refusal whose body is repeated in the message, and
    // a server that sleeps 2000 ms, far longer than the window's 300 ms limit.
    void leaveRequestOnClose_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("stall_ms");
        QTest::addColumn<QString>("line");
        QTest::newRow("200") << 200 << 0 << "✅ Server user count decremented";
        QTest::newRow("500 with a body") << 500 << 0 << "❌ Failed to decrement: {\"ok\": true}";
        QTest::newRow("no answer in time") << 200 << 2000 << "❌ Error calling decrementServerUser: ";
    }

    void leaveRequestOnClose() {
        QFETCH(int, status);
        QFETCH(int, stall_ms);
        QFETCH(QString, line);
        leave->status = status;
        leave->stall_ms = stall_ms;
        auto window = make_window();
        window->show();
        OutputCapture output;
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(window->close());
        // The close waits for the request, but only up to its time limit. Staying under 1500 ms
        // while the server sleeps for 2000 shows that the window gave up rather than waited for
        // the answer.
        QVERIFY(elapsed.elapsed() < 1500);
        QVERIFY(!window->isVisible());
        QCOMPARE(output.console().size(), size_t(1));
        QVERIFY2(QString::fromStdString(output.console()[0]).startsWith(line), output.console()[0].c_str());
        // In the stalled row the close is over before the server has answered, so the recorded
        // request is polled for. QTRY's default of five seconds covers the two-second stall.
        QTRY_COMPARE(leave->requests_to("/decrementServerUser").size(), size_t(1));
        QTRY_VERIFY(!leave->requests_to("/decrementServerUser")[0].body.empty());  // filled in once answered
        const auto req = leave->requests_to("/decrementServerUser")[0];
        QCOMPARE(QString::fromStdString(req.body), QStringLiteral("{\"userId\":\"user-1\"}"));
        QVERIFY(QString::fromStdString(req.header("Content-Type")).startsWith("application/json"));
    }

    // The leave request carries the ID token the session holds at that moment;
    // the close never asks the Secure Token service for a fresh one, and the
    // session ends with the window.
    void leaveRequestCarriesTheCurrentTokenWithoutRenewingIt() {
        devstack::FakeFirebaseAuth secure_token;
        secure_token.start();
        EnvGuard local;
        // Token renewals are pointed at this fake, so its request count is the proof that the
        // close asked for none.
        local.set("FIREBASE_AUTH_EMULATOR_HOST", secure_token.emulator_host());
        local.set("FIREBASE_API_KEY", "AIzaTestKey-0123456789");
        SignedInSession& session = SignedInSession::instance();
        const auto now = std::chrono::system_clock::now();
        // Half an hour old: not due for renewal while the test runs.
        session.begin({"user-1", "id-token-1", "refresh-1", now - 30min, now + 30min});
        session.begin({"user-1", "id-token-2", "refresh-2", now - 30min, now + 30min});

        auto window = make_window();
        window->show();
        OutputCapture output;
        QVERIFY(window->close());
        QTRY_COMPARE(leave->requests_to("/decrementServerUser").size(), size_t(1));
        QCOMPARE(QString::fromStdString(leave->requests_to("/decrementServerUser")[0].header("Authorization")),
                 QStringLiteral("Bearer id-token-2"));
        QCOMPARE(output.console(), std::vector<std::string>{"✅ Server user count decremented"});
        QCOMPARE(secure_token.request_count(), size_t(0));
        // Closing the window also ends the session, so its tokens are gone. The loop after this
        // makes sure that no log line contains an ID token either.
        QVERIFY(!session.tokens());
        for (const auto& line : output.log()) QVERIFY2(line.find("id-token") == std::string::npos, line.c_str());
        HttpClient::close_connections();
    }

    // While the window is open its place is renewed every 30 minutes, off the
    // GUI thread, with the session's token; what the backend answers does not
    // change the key the window renders with. Closing ends the renewals.
    void placeRenewedWhileOpenWithoutChangingTheKey() {
        devstack::FakeOrluneBackend backend;
        backend.start();
        backend.set_require_token(true);
        EnvGuard local;
        local.set("ORLUNE_ASSIGN_URL", backend.base_url());
        const auto now = std::chrono::system_clock::now();
        SignedInSession::instance().begin({"user-1", "id-token-3", "refresh-3", now, now + 60min});

        auto window = make_window();
        QVERIFY(window->place->renewer());
        // The reference time was taken just before the window was made, so the plan lies slightly
        // more than 30 minutes after it. The extra minute allows for a slow construction.
        const auto planned = *window->place->renewer()->next_request() - now;
        QVERIFY(planned >= 30min && planned < 31min);

        devstack::ManualClock manual;
        AssignmentRenewer::Options options;
        options.clock = manual.clock();
        // Renewing with new options replaces the schedule made at start-up by one that runs on the
        // manual clock. It has to come before the clock is advanced, as the old schedule doesn't
        // see that clock.
        window->place->renew(options);
        // The backend now hands out a different server and key. The test needs a different answer
        // here, since with the old key it couldn't show that the window ignores it.
        backend.set_assignment("server-2", "STABLE_DIFF_KEY_B");
        OutputCapture output;
        manual.advance(30min);
        // The renewal runs on its own thread, so the test waits in real time, up to five seconds,
        // for the attempt that the advanced clock made due.
        QVERIFY(window->place->renewer()->wait_for_attempts(1, 5s));
        QCOMPARE(window->place->renewer()->successes(), 1ul);
        const auto sent = backend.requests_to("/assignServer");
        QCOMPARE(sent.size(), size_t(1));
        QCOMPARE(QString::fromStdString(sent[0].body), QStringLiteral("{\"userId\":\"user-1\"}"));
        QCOMPARE(QString::fromStdString(sent[0].header("Authorization")), QStringLiteral("Bearer id-token-3"));
        QVERIFY(output.console().empty());  // nothing shown

        // Both the window and the Main created after the renewal still hold the key the window was
        // opened with.
        QCOMPARE(window->api_key, QStringLiteral("STABLE_DIFF_KEY_A"));
        connect_spotify(*window);
        QCOMPARE(QString::fromStdString(window->main->key_value), QStringLiteral("STABLE_DIFF_KEY_A"));

        window->show();
        QVERIFY(window->close());
        // After the close nothing is planned any more. The clock is moved another hour, which
        // would be enough for further renewals, and a second attempt must still not come within
        // 100 ms.
        QVERIFY(!window->place->renewer()->next_request());
        manual.advance(60min);
        QVERIFY(!window->place->renewer()->wait_for_attempts(2, 100ms));
        QCOMPARE(backend.requests_to("/assignServer").size(), size_t(1));
        HttpClient::close_connections();
    }

    // Settings -> Connect with the user's browser (a shim on BROWSER that follows
    // the consent page) -> the dialog accepts -> the window is connected.
    void connectingThroughTheSettingsDialog() {
        devstack::FakeSpotifyAccounts accounts(spotify.get());
        accounts.start();
        // The same address has to be known to the accounts server and to the application, which
        // gets it through the environment. A free port is picked on each run so that it doesn't
        // clash with a port already in use.
        const std::string redirect =
            "http://127.0.0.1:" + std::to_string(testing_support::free_loopback_port()) + "/callback";
        accounts.register_redirect_uri(redirect);
        // A name is outside text: markup in it is shown as typed.
        spotify->set_profile({{"display_name", "<b>Test</b> Listener"}, {"id", "listener"}});
        TempDir bin;
        // The shim stands in for a browser: curl follows the redirects from the consent page to
        // the callback address, where the application is listening. The file must be made
        // executable, or it couldn't be launched.
        bin.write("browser", "#!/bin/sh\nexec curl -s -L -o /dev/null --max-time 10 \"$1\"\n");
        QFile::setPermissions(QString::fromStdString(bin.file("browser")), QFile::ReadOwner | QFile::ExeOwner);
        EnvGuard sign_in;
        sign_in.set("SPOTIFY_CLIENT_ID", devstack::FakeSpotifyAccounts::kClientId);
        sign_in.set("SPOTIFY_CLIENT_SECRET", devstack::FakeSpotifyAccounts::kClientSecret);
        sign_in.set("SPOTIFY_REDIRECT_URL", redirect);
        sign_in.set("SPOTIFY_ACCOUNTS_BASE_URL", accounts.base_url());
        sign_in.set("SPOTIFY_API_BASE_URL", spotify->base_url());
        sign_in.set("BROWSER", bin.file("browser"));

        auto window = make_window();
        window->show();
        // A run that follows a desktop player ends when Spotify connects.
        window->saving->preferences.follow_without_asking = true;
        auto players = give_players(*window, {testing_support::player(kVlc, "VLC media player")});
        window->start_backend();
        QVERIFY(window->following_desktop_player());
        std::weak_ptr<Main> follow_runner = window->main;
        MessageBoxCloser boxes;
        // Press Connect in the dialog once it is up, as the user would.
        QTimer press;
        press.setInterval(10);
        QObject::connect(&press, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<SettingsDialog*>(w); d && d->isVisible() && d->login_button->isEnabled() &&
                                                                !d->property("pressed").toBool()) {
                    d->setProperty("pressed", true);
                    d->login_button->click();
                }
        });
        press.start();
        window->open_settings_dialog();
        press.stop();

        QStringList titles;
        for (const auto& b : boxes.seen()) titles << b.title;
        // The dialog's own box comes first and the window's follows once the window has taken over
        // the connection; both have been closed by the time the call returns.
        QCOMPARE(titles, QStringList({"Authentication Successful", "Spotify Connected"}));
        QCOMPARE(boxes.seen()[1].text,
                 QStringLiteral("Spotify connection established successfully as <b>Test</b> Listener."));
        // The name holds markup on purpose. With the plain text format the box shows the tags as
        // characters instead of turning the name bold.
        QCOMPARE(boxes.seen()[0].format, Qt::PlainText);
        QCOMPARE(boxes.seen()[1].format, Qt::PlainText);
        QVERIFY(window->spotify_client);
        QVERIFY(window->main);
        QVERIFY(window->playback_controls);
        QCOMPARE(window->connected_spotify_user.value_or(QString()), QStringLiteral("<b>Test</b> Listener"));
        QVERIFY(!window->following_desktop_player());
        QVERIFY(window->main->spotify_client == window->spotify_client);
        // The old runner may be gone, or still be held by a thread that is finishing. Either is
        // right as long as it is no longer marked as running.
        QVERIFY(follow_runner.expired() || !follow_runner.lock()->running.load());
        QCOMPARE(window->control_panel->song_info_box->title(), QStringLiteral("Song Info"));
        QVERIFY(window->control_panel->start_button->isEnabled());
        QVERIFY(!window->control_panel->stop_button->isEnabled());
        // The row of the player run has been taken out before the new one was added; otherwise the
        // layout would hold two.
        QCOMPARE(window->control_panel->controls_layout->count(), 1);  // the Spotify run's controls alone
        // The dialog went with its sign-in.
        QTRY_VERIFY(window->findChildren<SettingsDialog*>().isEmpty());
        window->playback_controls->update_timer->stop();
        // The fake Spotify is shared by the whole fixture, so the plain name is put back for the
        // tests that follow.
        spotify->set_profile({{"display_name", "Test Listener"}, {"id", "listener"}});
        HttpClient::close_connections();
    }

    // A window that goes without a close (the process ending, another session
    // taking over) stops its runner and still tells the backend; one that was
    // closed does not tell it twice.
    void destroyingTheWindowStopsItsRunnerAndLeavesOnce() {
        {
            // This window is never closed, so the leave request has to come from its destruction.
            // It is counted right after the reset without polling, which means the destructor
            // waits for the request to be sent.
            auto window = make_window();
            connect_spotify(*window);
            tracker->play(engine_fakes::song("s1", "Song", "Artist"), 10);
            window->start_backend();
            QTRY_VERIFY(!renderer->calls().empty());
            std::weak_ptr<Main> runner = window->main;
            window.reset();
            QCOMPARE(leave->requests_to("/decrementServerUser").size(), size_t(1));
            // The loops may hold the runner a little longer than the window does, so it may or may
            // not still exist. If it does, it must be flagged as stopped.
            auto alive = runner.lock();
            if (alive) QVERIFY(!alive->running.load());
            // The loops see the lowered flags and stop rendering.
            QTest::qWait(100);
            const size_t rendered = renderer->calls().size();
            QTest::qWait(150);
            QCOMPARE(renderer->calls().size(), rendered);
        }
        // The first block's request is removed, so the count of 1 below stands for the close and
        // the destruction of the second window together.
        leave->clear_requests();
        {
            auto window = make_window();
            window->show();
            QVERIFY(window->close());
            window.reset();
            QCOMPARE(leave->requests_to("/decrementServerUser").size(), size_t(1));
        }
    }

    // The wait reads its time from a local variable, so the test moves time by changing now and
    // calling update_wait_line() itself.
    void spotifyWaitLineCountsDownAndClears() {
        auto window = make_window();
        connect_spotify(*window);
        std::chrono::steady_clock::time_point now{};
        auto wait = std::make_shared<SpotifyWait>([&now] { return now; });
        window->spotify_client->set_wait(wait);
        QLabel* line = window->control_panel->wait_label;
        window->update_wait_line();
        QVERIFY(line->text().isEmpty());
        QVERIFY(line->isHidden());

        wait->asked_to_wait(42);
        window->update_wait_line();
        QCOMPARE(line->text(), QString("Spotify asked Orlune to wait: resuming in 0:42"));
        QVERIFY(!line->isHidden());
        QCOMPARE(line->parentWidget()->property("title").toString(), QString("Song Info"));
        QVERIFY(!window->findChild<QMessageBox*>());  // said in the window, not in a box
        // After 41.5 of the 42 seconds, half a second is left and the line says 0:01: the rest is
        // rounded up, so 0:00 never shows while a wait is still on. Another half second ends the
        // wait and hides the line.
        now += 41500ms;
        window->update_wait_line();
        QCOMPARE(line->text(), QString("Spotify asked Orlune to wait: resuming in 0:01"));
        now += 500ms;
        window->update_wait_line();
        QVERIFY(line->text().isEmpty());
        QVERIFY(line->isHidden());
        // The timer goes on although the line is hidden, because it is what would notice the next
        // wait.
        QVERIFY(window->wait_timer->isActive());
    }

    // The gateway's limits share the status line: after Spotify's wait, the image limit before the prompt limit.
    void gatewayLimitLineComesAfterSpotifysWait() {
        auto window = make_window();
        connect_spotify(*window);
        std::chrono::steady_clock::time_point now{};
        auto spotify_wait = std::make_shared<SpotifyWait>([&now] { return now; });
        window->spotify_client->set_wait(spotify_wait);
        auto gateway = std::make_shared<Gateway>(
            Gateway::Options{"http://127.0.0.1:1", std::make_shared<SignedInSession>(), [&now] { return now; }});
        window->main->prompt_handler->gateway = gateway;
        QLabel* line = window->control_panel->wait_label;

        gateway->wait(Gateway::Kind::Prompts).asked_to_wait(90);
        window->update_wait_line();
        QCOMPARE(line->text(), QString("Prompt limit reached: resuming in 1:30"));
        QVERIFY(!line->isHidden());
        // An hour is written as 60:00, since the line counts in minutes and seconds and has no
        // hours.
        gateway->wait(Gateway::Kind::Images).asked_to_wait(3600);
        window->update_wait_line();
        QCOMPARE(line->text(), QString("Image limit reached: resuming in 60:00"));
        spotify_wait->asked_to_wait(10);
        window->update_wait_line();
        QCOMPARE(line->text(), QString("Spotify asked Orlune to wait: resuming in 0:10"));
        // Ten seconds end Spotify's wait, and the image limit comes back with 3600 - 10 = 3590
        // seconds, shown as 59:50. It kept counting while it was hidden. One more hour ends both
        // remaining limits.
        now += 10s;
        window->update_wait_line();
        QCOMPARE(line->text(), QString("Image limit reached: resuming in 59:50"));
        now += 1h;
        window->update_wait_line();
        QVERIFY(line->text().isEmpty());
        QVERIFY(line->isHidden());
    }

    // After the waits and the limits, the status line tells why the session
    // limit ended the run, else what the session has spent; nothing before it spent anything.
    void sessionCounterLineComesLast() {
        auto window = make_window();
        connect_spotify(*window);
        std::chrono::steady_clock::time_point now{};
        auto spotify_wait = std::make_shared<SpotifyWait>([&now] { return now; });
        window->spotify_client->set_wait(spotify_wait);
        QLabel* line = window->control_panel->wait_label;
        window->update_wait_line();
        QVERIFY(line->isHidden());

        // The tally is set directly instead of through a run. One kind of request is enough to
        // bring up the line, which then names the other with 0.
        window->session_tally->chats = 3;
        window->update_wait_line();
        QCOMPARE(line->text(), QString("This session: 0 images · 3 prompt requests"));
        QVERIFY(!line->isHidden());
        window->session_tally->images = 12;
        window->update_wait_line();
        QCOMPARE(line->text(), QString("This session: 12 images · 3 prompt requests"));
        // The reason for the stop hides the counts, and a Spotify wait in turn hides the reason.
        // Once the wait is over and the reason is cleared, the counts return unchanged.
        window->session_stop_line = QStringLiteral("Stopped after 12 images this session (Preferences).");
        window->update_wait_line();
        QCOMPARE(line->text(), window->session_stop_line);
        spotify_wait->asked_to_wait(10);
        window->update_wait_line();
        QCOMPARE(line->text(), QString("Spotify asked Orlune to wait: resuming in 0:10"));
        now += 10s;
        window->session_stop_line.clear();
        window->update_wait_line();
        QCOMPARE(line->text(), QString("This session: 12 images · 3 prompt requests"));
    }

    // Reaching the session's image limit stops the run as Stop does and the
    // line says why; the count survives Stop and Start, and Start after
    // raising the limit renders on until the new limit.
    void sessionLimitStopsTheRunAndSaysWhy() {
        auto window = make_window();
        connect_spotify(*window);
        tracker->play(engine_fakes::song("id-1", "Song", "Artist"), 10, 200);
        Preferences prefs;
        prefs.session_image_limit = 2;
        window->apply_generation_preferences(prefs);
        QLabel* line = window->control_panel->wait_label;

        QTest::mouseClick(window->control_panel->start_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(line->text(), QString("Stopped after 2 images this session (Preferences)."), 10000);
        QVERIFY(window->control_panel->start_button->isEnabled());
        QVERIFY(!window->control_panel->stop_button->isEnabled());
        QVERIFY(!window->update_timer->isActive());
        QVERIFY(!window->main->prompt_handler->running.load());
        // The tally and the renderer's own calls are both compared, so the run neither renders
        // beyond the limit nor counts an image that wasn't made.
        QCOMPARE(window->session_tally->images.load(), 2LL);
        QCOMPARE(renderer->calls().size(), size_t(2));

        // The limit applies to the session's total, not to one run: two images are already
        // counted, so raising it to 4 leaves room for two more.
        prefs.session_image_limit = 4;
        window->apply_generation_preferences(prefs);
        QTest::mouseClick(window->control_panel->start_button, Qt::LeftButton);
        // Start has to remove the old reason right away, or the line would claim that the new run
        // had stopped.
        QVERIFY(line->text() != QString("Stopped after 2 images this session (Preferences)."));
        QTRY_COMPARE_WITH_TIMEOUT(line->text(), QString("Stopped after 4 images this session (Preferences)."), 10000);
        QCOMPARE(window->session_tally->images.load(), 4LL);
        QVERIFY(window->control_panel->start_button->isEnabled());
    }

    // An account the gateway refuses also after renewing its token ends the
    // run with the Backend Error box; Start is offered again.
    void gatewayRefusalEndsTheRunWithTheBackendErrorBox() {
        auto window = make_window();
        connect_spotify(*window);
        tracker->play(engine_fakes::song("id-1", "Song", "Artist"), 10, 200);
        // Nobody is signed in to this session: the gateway refuses at the first request.
        auto gateway = std::make_shared<Gateway>(Gateway::Options{"http://127.0.0.1:1", std::make_shared<SignedInSession>(), {}});
        window->main->prompt_handler->gateway = gateway;
        MessageBoxCloser boxes;
        QTest::mouseClick(window->control_panel->start_button, Qt::LeftButton);
        QTRY_VERIFY(tracker->find_calls() > 0);  // the run has begun (a new run forgets an earlier refusal)
        QVERIFY(!gateway->post(Gateway::Kind::Images, "/x", "{}", 1000, 1024).ok());
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen().size(), size_t(1), 10000);
        QCOMPARE(boxes.seen()[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes.seen()[0].title, QStringLiteral("Backend Error"));
        QCOMPARE(boxes.seen()[0].text, QString(Gateway::kRefusedText));
        QVERIFY(window->control_panel->start_button->isEnabled());
        QVERIFY(!window->control_panel->stop_button->isEnabled());
        QVERIFY(!window->update_timer->isActive());
        QVERIFY(!window->main->prompt_handler->running.load());
    }

    // End follows the newest image again wherever the focus is in the window,
    // the prompt pane included; text being typed keeps its own End.
    void endFollowsFromEveryPartOfTheWindow_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<bool>("follows");
        QTest::newRow("the window") << "window" << true;
        QTest::newRow("the prompt pane") << "prompt pane" << true;
        QTest::newRow("the style list") << "style list" << true;
        QTest::newRow("the feedback box being typed in") << "feedback box" << false;
    }
    void endFollowsFromEveryPartOfTheWindow() {
        QFETCH(QString, focus);
        QFETCH(bool, follows);
        devstack::FakeImageHost host;
        for (int i = 1; i <= 3; ++i) {
            QImage image(20 + i, 20, QImage::Format_RGB32);
            image.fill(Qt::gray);
            host.add_file("/" + std::to_string(i) + ".png", testing_support::encode(image, "PNG").toStdString(),
                          "image/png");
        }
        host.start();
        auto window = make_window();
        window->show();
        QApplication::setActiveWindow(window.get());
        // Keyboard focus only works in an active window, so the test waits for that before it sets
        // the focus and sends the key.
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        ImageManager* images = window->image_manager;
        images->fetch_and_display_image({host.base_url() + "/1.png", host.base_url() + "/2.png", host.base_url() + "/3.png"});
        QTRY_COMPARE_WITH_TIMEOUT(images->image_fifo.size(), size_t(3), 20000);
        // One step back from the newest of three images leads from index 2 to 1 and ends the
        // following. This is the starting point from which End either returns to 2 or changes
        // nothing.
        images->show_prev_image();
        QCOMPARE(images->current_index, 1);

        QWidget* target = window.get();
        if (focus == "prompt pane") {
            // The pane is given some lines first, so that it holds text in which End would have a
            // meaning of its own; the key must still reach the images.
            window->lyrics_manager->update_lyrics("Song", "Band", {"one\n", "two\n", "three\n"});
            target = window->lyrics_manager->lyrics_display;
        } else if (focus == "style list") {
            target = window->control_panel->prompt_list;
        } else if (focus == "feedback box") {
            // The feedback box belongs to the other prompt mode, so that mode is switched on
            // first; a widget that isn't shown can't take the focus.
            window->window_manager->activate_aid_prompts_mode();
            target = window->user_prompt_manager->lyrics_display;
        }
        target->setFocus();
        // The window itself need not hold the focus, as a child may have it, so that row is let
        // through without it.
        QTRY_VERIFY(target->hasFocus() || target == window.get());
        QTest::keyClick(target, Qt::Key_End);
        QCOMPARE(images->current_index, follows ? 2 : 1);
        QCOMPARE(images->following(), follows);
        HttpClient::close_connections();
    }

    // The window fits a 1280x720 screen with a panel, and one of 1024x600 or so:
    // its minimum height is at most 560 px; below about 700 px the control panel
    // and the panes scroll, the image keeps its 400 px, and every control can
    // still be scrolled to.
    void lowWindowsScrollInsteadOfCuttingOff_data() {
        QTest::addColumn<QSize>("size");
        for (const QSize& size : {QSize(1280, 720), QSize(1280, 640), QSize(1024, 600), QSize(1024, 560)})
            QTest::newRow(qPrintable(QString("%1x%2").arg(size.width()).arg(size.height()))) << size;
    }
    void lowWindowsScrollInsteadOfCuttingOff() {
        QFETCH(QSize, size);
        auto window = make_window();
        connect_spotify(*window);
        // The hint is what the layout needs and minimumHeight() is what has been set explicitly.
        // Either could keep the window from shrinking, so both are checked.
        QVERIFY2(window->minimumSizeHint().height() <= 560, qPrintable(QString::number(window->minimumSizeHint().height())));
        QVERIFY(window->minimumHeight() <= 560);
        const bool on_screen = QGuiApplication::platformName() == "xcb" && std::getenv("ORLUNE_SHOT_DIR");
        if (on_screen) window->move(0, 0);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->resize(size);
        QTRY_COMPARE(window->size(), size);
        QCoreApplication::processEvents();
        QCOMPARE(window->image_panel->image_label->height(), 400);
        QVERIFY(window->image_panel->prev_image_button->isVisible());

        ControlPanel* panel = window->control_panel;
        auto* panel_area = window->findChild<QScrollArea*>("scroll_area");
        auto* panes_area = window->findChild<QScrollArea*>("panes_scroll_area");
        QVERIFY(panel_area && panes_area);
        QCOMPARE(panes_area->widget(), static_cast<QWidget*>(window->window_manager));
        // Nothing of either side lies outside the window.
        for (QScrollArea* area : {panel_area, panes_area}) {
            // Each scroll area's rectangle is translated into window coordinates. Vertical
            // scrolling is allowed at these sizes, but a horizontal bar is not.
            const QRect in_window(area->mapTo(window.get(), QPoint(0, 0)), area->size());
            QVERIFY2(window->rect().contains(in_window), qPrintable(area->objectName()));
            QVERIFY(!area->horizontalScrollBar()->isVisible());
        }
        auto* c = window->playback_controls.data();
        const QList<QWidget*> panel_controls{panel->settings_button, panel->preferences_button, panel->start_button,
                                             panel->stop_button,     panel->prompt_list,        panel->change_font_button,
                                             c->play_button,         c->progress_bar};
        const QList<QWidget*> pane_controls{window->window_manager->show_prompts_button,
                                            window->window_manager->aid_prompts_button};
        // Scrolls to one control after another and gives the name of the first that doesn't fit
        // fully into the viewport, or an empty string if each could be reached. Comparing with an
        // empty string puts the offending control's name into the failure message. A control
        // larger than the viewport would fail as well.
        auto reachable = [](QScrollArea* area, const QList<QWidget*>& controls) {
            for (QWidget* w : controls) {
                area->ensureWidgetVisible(w, 0, 0);
                QCoreApplication::processEvents();
                const QRect at(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
                if (!area->viewport()->rect().contains(at)) return w->objectName();
            }
            return QString();
        };
        QCOMPARE(reachable(panel_area, panel_controls), QString());
        QCOMPARE(reachable(panes_area, pane_controls), QString());
        // The search above leaves both areas scrolled to wherever the last control was; they go
        // back to the top so that the screenshot shows the window as a user first sees it.
        panel_area->verticalScrollBar()->setValue(0);
        panes_area->verticalScrollBar()->setValue(0);
        // The prompt text keeps a few lines' height.
        QVERIFY(window->lyrics_manager->lyrics_display->height() >= 3 * window->lyrics_manager->fontMetrics().height());
        if (std::getenv("ORLUNE_LAYOUT_DUMP"))
            qInfo() << "window" << window->size() << "min" << window->minimumSizeHint() << "panel area"
                    << panel_area->geometry() << "panes area" << panes_area->geometry() << "panes"
                    << window->window_manager->geometry() << "prompt text" << window->lyrics_manager->lyrics_display->size();

        if (const char* dir = std::getenv("ORLUNE_SHOT_DIR")) {
            QTest::qWait(200);
            const QString name = QString("%1/main_low_%2x%3.png").arg(dir).arg(size.width()).arg(size.height());
            const QPixmap shot = on_screen ? window->screen()->grabWindow(0, 0, 0, size.width(), size.height())
                                           : window->grab();
            QVERIFY(shot.save(name));
        }
    }

    // Every image the loop renders joins the history, under its own track: one
    // that a change of track cleared from the runner's snapshot before a
    // refresh looked, one still rendering at that change, the last one before
    // Stop, and one still rendering at Stop. While the refresh runs, images
    // join at its pace.
    void everyRenderingReachesTheHistory() {
        // The backend isn't started here. The test calls the loop's tick itself, so that it
        // decides exactly when a rendering begins, when the track changes and when Stop comes.
        auto window = make_window(std::make_shared<HostedRenderer>(images->base_url()));
        connect_spotify(*window);
        PromptHandler& loop = *window->main->prompt_handler;
        // Runs meanwhile on this thread while a rendering is stuck at the closed gate on another.
        // The entry count is read before the thread starts, so that waiting for one more can't be
        // satisfied by an earlier rendering.
        const auto render_held = [&](const std::function<void()>& meanwhile) {
            renderer->gate.close();
            const int entered = renderer->gate.entered();
            std::thread tick([&loop] { loop.tick(); });
            const bool held = renderer->gate.wait_entered(entered + 1);
            // If the rendering never reached the gate, the gate is still opened and the thread
            // joined, and only then does the check fail. Returning earlier would destroy a thread
            // that can still be joined, which ends the program.
            if (held) meanwhile();
            renderer->gate.open();
            tick.join();
            QVERIFY(loop.wait_for_follow_up(std::chrono::seconds(5)));
            QVERIFY(held);
        };
        // Waits until no download is under way and then delivers the events already posted, so
        // that a finished image which only needs handing over to the GUI thread is counted too.
        const auto settle = [] {
            QTRY_COMPARE_WITH_TIMEOUT(ImageManager::downloads_in_flight(), 0, 20000);
            QCoreApplication::sendPostedEvents();
        };
        // As while running, but the refreshes are the test's own.
        window->update_timer->start(static_cast<int>(std::chrono::milliseconds(std::chrono::hours(1)).count()));

        tracker->play(engine_fakes::song("id-a", "Song A", "Band A"), 10);
        loop.tick();  // image 1
        render_held([&] {  // image 2, rendering while the track changes
            tracker->play(engine_fakes::song("id-b", "Song B", "Band B"), 3);
            window->main->snapshot_pass();  // clears image 1 from the histories
        });
        QVERIFY(window->main->url_list_snapshot().empty());
        settle();
        QCOMPARE(window->image_manager->image_fifo.size(), size_t(0));  // nothing before the refresh
        // Both images of the first track join at this refresh, although the runner's snapshot no
        // longer lists them. They must have been kept for the window apart from that snapshot.
        window->update_song_info();
        QTRY_COMPARE(window->image_manager->image_fifo.size(), size_t(2));

        loop.tick();  // image 3, the last before Stop
        // Stop comes while image 4 is still at the gate. From here on no refresh is called, so
        // images 3 and 4 have to reach the history without one.
        render_held([&] { window->stop_backend(); });  // image 4, rendering at Stop
        QVERIFY(!window->update_timer->isActive());
        QTRY_COMPARE(window->image_manager->image_fifo.size(), size_t(4));
        settle();
        // Counted again once the downloads have settled, so an image that was added twice would
        // show up as a fifth entry.
        QCOMPARE(window->image_manager->image_fifo.size(), size_t(4));

        // The expected order is the order of rendering, and the scene numbering starts again with
        // the second track. Image 2 belongs to id-a although the track had changed before it was
        // finished: it keeps the song it was begun for.
        const std::vector<std::pair<std::string, std::string>> want = {
            {"id-a", "Scene one"}, {"id-a", "Scene two"}, {"id-b", "Scene one"}, {"id-b", "Scene two"}};
        for (size_t i = 0; i < want.size(); ++i) {
            const HistoryImage& image = window->image_manager->image_fifo[i];
            QCOMPARE(image.url(), images->base_url() + "/" + std::to_string(i + 1) + ".png");
            // The width ties the pixels to the address: entry 0 must be the 11 px wide file and
            // entry 3 the 14 px one, so an image stored under another's URL would fail.
            QCOMPARE(image.size(), QSize(11 + static_cast<int>(i), 10));
            QVERIFY(image.provenance());
            QCOMPARE(std::make_pair(image.provenance()->track_id, image.provenance()->prompt), want[i]);
            QCOMPARE(image.provenance()->title, std::string(i < 2 ? "Song A" : "Song B"));
        }
    }

    // With an empty history there is nothing to enlarge, so the key must not create a viewer.
    void fullScreenKeyWithoutAnImageDoesNothing() {
        auto window = make_window();
        QTest::keyClick(window.get(), Qt::Key_F);
        QVERIFY(!window->image_manager->fullscreen_viewer);
    }
};

// Supplies main() with the application object the widgets need. The class is declared in a source
// file rather than a header, so its generated meta-object code has to be included after it.
QTEST_MAIN(GUIHandlerTest)
#include "gui_handler_tst.moc"
