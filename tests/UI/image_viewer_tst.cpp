// The image panel, the image history with its downloads, and the full-screen window.
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <memory>

#include "Services/HttpClient.h"
#include "TestSupport.h"
#include "UI/CrossFadeView.h"
#include "UI/FullScreenImageManager.h"
#include "UI/HistoryStore.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"
#include "devstack/FakeImageHost.h"

using testing_support::OutputCapture;

namespace {

// Encodes through a QBuffer, so no file is touched; format is Qt's writer name, such as "PNG". PNG
// and BMP keep each pixel exact, while JPEG is lossy, which is why checks on the blue image
// compare against thresholds instead of exact colours.
std::string encode(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

// A new QImage has undefined pixels, so the fill is what makes the encoded bytes the same on each
// run. RGB32 carries no alpha, and the colour read back is the colour given.
QImage filled(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Reads one pixel, for example (32, 16) of a 64x32 picture, which is enough because the sample
// images are a single colour. A null pixmap gives an invalid colour whose components are 0, so the
// "> 200" checks fail on it.
QColor centre_colour(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// Collects Qt's own warnings while it lives (they would reach standard error in the application).
class QtMessageCapture {
public:
    // The list is static and outlives each capture, so it is emptied before the handler goes in.
    // The handler has to be a plain function pointer, so the lambda captures nothing and reaches
    // the list through messages().
    QtMessageCapture() {
        messages().clear();
        previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            // The headless test platform's own remark about size hints is no output of ours.
            if (!text.contains(QLatin1String("propagateSizeHints"))) messages() << text;
        });
    }
    // Puts back whatever handler was installed before. Nested captures would have to end in
    // reverse order, and they would share one list.
    ~QtMessageCapture() { qInstallMessageHandler(previous_); }
    // A function-local static, created at first use, lets both the captureless handler and the
    // test reach the same list without an instance.
    static QStringList& messages() {
        static QStringList list;
        return list;
    }

private:
    QtMessageHandler previous_;
};

}  // namespace

// Fixture for the image viewer tests. One fake host and one temporary folder serve the whole run,
// while each test, and each data row, gets a fresh panel and manager from init(). A test hands
// URLs to the manager, calls settle() so that downloads, queued results and decodes are all done,
// and then reads the history, the label or the full-screen window. Members are destroyed in
// reverse order, so the manager goes before the panel it is bound to and before the folder its
// store uses.
class ImageViewerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<devstack::FakeImageHost> host;
    // QTemporaryDir deletes the folder when it is destroyed. Tests that need a store of their own
    // use another name below it, such as "capped" or "filling", to keep clear of the usual
    // "history".
    std::unique_ptr<QTemporaryDir> cache;  // the history's root
    std::unique_ptr<ImagePanel> panel;
    // Built on the panel's label and buttons, so it must be reset before the panel. It is null for
    // part of result_is_dropped_when_the_manager_is_gone, which is why settle() checks it.
    std::unique_ptr<ImageManager> manager;

    // The path starts with a slash and may carry a query. "/red.png?again" serves the same file as
    // "/red.png" but is a different URL, so the history takes it as a new image.
    std::string url(const std::string& path) const { return host->base_url() + path; }

    // One refresh per path, each handing over that one URL, then waits until every
    // download thread has finished and its queued result has been handled.
    void fetch_all(const std::vector<std::string>& paths) {
        // Nothing waits between the calls, so several paths download at the same time; the one
        // settle() afterwards covers them all. Tests that need a pause between images call
        // fetch_all once per image.
        for (const auto& p : paths) manager->fetch_and_display_image({url(p)});
        settle();
    }
    // Also waits for the decodes the view asked for, so what it shows can be read.
    // `count` images of 32x16 that differ in their bytes, served as <prefix><i>.bmp.
    std::vector<std::string> distinct_images(const std::string& prefix, int count) {
        std::vector<std::string> bodies;
        for (int i = 0; i < count; ++i) {
            QImage image = filled(32, 16, Qt::gray);
            // The first pixel carries the index: i = 5 gives (5, 0, 0) and i = 300 gives (44, 1,
            // 0), so no two bodies are equal. Equal bodies would share one picture and spoil the
            // counts of files and bytes.
            image.setPixelColor(0, 0, QColor(i % 256, i / 256, 0));
            // BMP is stored uncompressed here, so each body has the same length whatever the pixel
            // holds. The byte cap test multiplies that one length by a number of files.
            bodies.push_back(encode(image, "BMP"));
            host->add_file(prefix + std::to_string(i) + ".bmp", bodies.back(), "image/bmp");
        }
        // Body i belongs to <prefix><i>.bmp, so a test can tell from the bytes alone which image
        // an entry of the history holds.
        return bodies;
    }
    // In small batches: many simultaneous connects overflow the local
    // server's listen backlog and stall on SYN retransmits.
    void fetch_each(const std::string& prefix, int count) {
        for (int i = 0; i < count; ++i) {
            manager->fetch_and_display_image({url(prefix + std::to_string(i) + ".bmp")});
            // Settles after i = 4, 9, 14 and so on, so at most five downloads run together.
            if (i % 5 == 4) settle();
        }
        // Covers the rest when count is not a multiple of five.
        settle();
    }
    // Swaps in a manager on the given store, with neither the buttons' clicks nor the hint
    // connected, so tests that use it call show_prev_image() directly. The new manager is built
    // before the old one is destroyed; the old one's click connections end with it.
    void use_store(std::shared_ptr<HistoryStore> store) {
        manager = std::make_unique<ImageManager>(panel->image_label, panel->prev_image_button,
                                                 panel->next_image_button, std::move(store));
    }

    // With ORLUNE_SHOT_DIR set, keeps a picture of the widget for a look.
    static void shot(QWidget* widget, const QString& name) {
        const QString dir = qEnvironmentVariable("ORLUNE_SHOT_DIR");
        // QVERIFY returns from this helper only: a failed save marks the test as failed, but the
        // caller carries on.
        if (!dir.isEmpty()) QVERIFY(widget->grab().save(dir + "/" + name));
    }

    // The waits follow the path of an image: the download thread ends, its queued result is
    // handled on this thread, and that may start a decode. In another order a later stage could
    // begin after its own wait had passed. On a timeout the macro leaves only settle(), with the
    // test marked as failed.
    void settle() {
        // The count is static, not tied to one manager, so this also waits for downloads whose
        // manager has been destroyed. The macro keeps the event loop running while it waits, for
        // up to 20 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(ImageManager::downloads_in_flight(), 0, 20000);
        // A count of 0 says the threads are done, not that their results have been handled; this
        // delivers what is still queued.
        QCoreApplication::sendPostedEvents();
        if (manager) QTRY_COMPARE_WITH_TIMEOUT(manager->decodes_pending(), 0, 20000);
    }

private slots:
    // Runs once, before the first test. The pictures differ in size as well as colour, so a test
    // can recognise an entry by its size alone, for example 30x60 for the green one.
    void initTestCase() {
        HttpClient::global_init();
        cache = std::make_unique<QTemporaryDir>();
        QVERIFY(cache->isValid());
        host = std::make_unique<devstack::FakeImageHost>();
        host->add_file("/red.png", encode(filled(64, 32, Qt::red), "PNG"), "image/png");
        host->add_file("/blue.jpg", encode(filled(40, 40, Qt::blue), "JPEG"), "image/jpeg");
        host->add_file("/green.png", encode(filled(30, 60, Qt::green), "PNG"), "image/png");
        host->add_file("/square.png", encode(filled(120, 120, Qt::yellow), "PNG"), "image/png");
        host->add_file("/other.png", encode(filled(8, 8, Qt::black), "PNG"), "image/png");
        host->add_file("/notes.txt", "this is not an image", "text/plain");
        // Asking for /latest leads to a second request, for /green.png; redirect_is_followed
        // counts both.
        host->add_redirect("/latest", "/green.png");
        // Widths 21, 22, ...: each entry of the follow table is told apart by its width.
        for (int i = 1; i <= 12; ++i)
            host->add_file("/n" + std::to_string(i) + ".png", encode(filled(20 + i, 20, Qt::gray), "PNG"),
                           "image/png");
        host->start();
    }

    // The client closes its connections while the host still exists; only then does the host go.
    void cleanupTestCase() {
        HttpClient::close_connections();
        host.reset();
    }

    // The host outlives the single tests, so its request log is cleared here; otherwise the exact
    // request counts would include those of earlier tests. The panel is really shown, because
    // isVisible() on the hint is false as long as the window is not, and its fixed size fixes the
    // label's size too.
    void init() {
        host->clear_requests();
        panel = std::make_unique<ImagePanel>();
        panel->resize(600, 460);
        panel->show();
        make_manager();
    }

    // Bound to the panel and wired as the main window does.
    void make_manager() {
        // Also called at the end of tests that replaced or destroyed the manager, to put the usual
        // one back.
        manager = std::make_unique<ImageManager>(panel->image_label, panel->prev_image_button,
                                                 panel->next_image_button,
                                                 std::make_shared<HistoryStore>(cache->filePath("history")));
        // The manager is the receiver, so Qt drops these connections when it is destroyed. That
        // allows a new manager on the same buttons without one click being handled twice.
        connect(panel->prev_image_button, &QPushButton::clicked, manager.get(),
                &ImageManager::show_prev_image);
        connect(panel->next_image_button, &QPushButton::clicked, manager.get(),
                &ImageManager::show_next_image);
        connect(panel->new_image_hint, &QPushButton::clicked, manager.get(), &ImageManager::show_newest_image);
        // The hint is not a constructor argument, so it has to be set separately; without this
        // line the manager would not have the panel's hint to show or hide.
        manager->new_image_hint = panel->new_image_hint;
    }

    // QtTest runs this after a failed test too. Settling first keeps a late download from being
    // counted in the next test, and the manager goes before the widgets it was built on.
    void cleanup() {
        settle();
        manager.reset();
        panel.reset();
    }

    void panel_starts_empty() {
        QCOMPARE(panel->findChild<QLabel*>("image_label"), panel->image_label);
        QCOMPARE(panel->image_label->text(), QString("No Image"));
        QCOMPARE(panel->image_label->alignment(), Qt::AlignCenter);
        // The full-screen test relies on this height: there a square image must come out at
        // exactly 400x400 on the label.
        QCOMPARE(panel->image_label->height(), 400);
        QCOMPARE(panel->findChild<QPushButton*>("prev_image_button")->text(), QString("Previous"));
        QCOMPARE(panel->findChild<QPushButton*>("next_image_button")->text(), QString("Next"));
        QVERIFY(!panel->prev_image_button->isEnabled());
        QVERIFY(!panel->next_image_button->isEnabled());
        // An index of -1 stands for an empty history; the first image makes it 0.
        QCOMPARE(manager->current_index, -1);
        QVERIFY(manager->image_fifo.empty());
    }

    // The counter is checked right after the call, without a wait, so a thread started for nothing
    // would be noticed.
    void empty_list_starts_no_download() {
        manager->fetch_and_display_image({});
        QCOMPARE(ImageManager::downloads_in_flight(), 0);
        QCOMPARE(host->request_count(), size_t(0));
        QCOMPARE(panel->image_label->text(), QString("No Image"));
        QVERIFY(manager->image_fifo.empty());
    }

    void every_new_url_is_downloaded_oldest_first() {
        // The spy records only what is emitted after it is made, so it has to exist before the
        // first fetch.
        QSignalSpy appended(manager.get(), &ImageManager::image_appended);
        manager->fetch_and_display_image({url("/red.png")});
        QTRY_COMPARE(appended.count(), 1);
        // The signal tells that the entry joined the history; the scaled picture on the label may
        // still be on its way, so its decode is waited for as well.
        settle();
        QCOMPARE(manager->current_index, 0);
        QCOMPARE(manager->image_fifo.front().size(), QSize(64, 32));  // kept at full size
        QVERIFY(!panel->prev_image_button->isEnabled());
        QVERIFY(!panel->next_image_button->isEnabled());
        const QPixmap* shown = panel->image_label->pixmap();
        QVERIFY(shown && !shown->isNull());
        // Scaled to the label, keeping the 2:1 aspect ratio.
        QCOMPARE(shown->width(), panel->image_label->width());
        QCOMPARE(shown->height(), panel->image_label->width() / 2);
        // A QLabel holds either text or a picture, so setting the pixmap has removed "No Image".
        QCOMPARE(panel->image_label->text(), QString());

        // Two images rendered between refreshes both arrive, in the list's order.
        manager->fetch_and_display_image({url("/red.png"), url("/blue.jpg"), url("/green.png")});
        settle();
        // One from the first call and two from the second; the red URL, listed again, adds none.
        QCOMPARE(appended.count(), 3);
        QCOMPARE(host->requests_to("/red.png").size(), size_t(1));
        QCOMPARE(manager->image_fifo[1].size(), QSize(40, 40));
        QCOMPARE(manager->image_fifo[2].size(), QSize(30, 60));
        QCOMPARE(manager->current_index, 2);
        QVERIFY(panel->prev_image_button->isEnabled());
        QVERIFY(!panel->next_image_button->isEnabled());
        QVERIFY(centre_colour(*panel->image_label->pixmap()).green() > 200);
    }

    // Walks the index along the history and checks both ends: from 2 back to 0, one step past each
    // end, and then a new image while the view stands at 1. The index moves at once but the
    // picture follows after a decode, so colours are read only after settle().
    void browsing_follows_the_index_rules() {
        fetch_all({"/red.png"});
        fetch_all({"/blue.jpg"});
        fetch_all({"/green.png"});
        QCOMPARE(manager->image_fifo.size(), size_t(3));
        QCOMPARE(manager->current_index, 2);

        manager->show_next_image();  // at the last entry: nothing
        QCOMPARE(manager->current_index, 2);
        QTest::mouseClick(panel->prev_image_button, Qt::LeftButton);
        QCOMPARE(manager->current_index, 1);
        QVERIFY(panel->prev_image_button->isEnabled());
        QVERIFY(panel->next_image_button->isEnabled());
        manager->show_prev_image();
        settle();
        QCOMPARE(manager->current_index, 0);
        QVERIFY(!panel->prev_image_button->isEnabled());
        QVERIFY(panel->next_image_button->isEnabled());
        QVERIFY(centre_colour(*panel->image_label->pixmap()).red() > 200);
        manager->show_prev_image();  // at the first entry: nothing
        QCOMPARE(manager->current_index, 0);
        manager->show_next_image();
        QCOMPARE(manager->current_index, 1);

        // A new image while the user is back does not pull the view away.
        fetch_all({"/red.png?again"});
        // The history grows to four entries while the index stays at 1, so the blue image remains
        // on the label and Next leads on.
        QCOMPARE(manager->image_fifo.size(), size_t(4));
        QCOMPARE(manager->current_index, 1);
        QVERIFY(panel->next_image_button->isEnabled());
        QVERIFY(centre_colour(*panel->image_label->pixmap()).blue() > 200);
    }

    void each_url_joins_the_history_once() {
        // The runner's list grows between refreshes and repeats what was fetched.
        manager->fetch_and_display_image({url("/red.png")});
        // Sent without waiting for the first call, so a URL whose download may still be running
        // must not be requested a second time either.
        manager->fetch_and_display_image({url("/red.png")});
        settle();
        manager->fetch_and_display_image({url("/red.png"), url("/blue.jpg")});
        settle();
        manager->fetch_and_display_image({url("/red.png"), url("/blue.jpg")});
        settle();
        QCOMPARE(host->requests_to("/red.png").size(), size_t(1));
        QCOMPARE(host->requests_to("/blue.jpg").size(), size_t(1));
        QCOMPARE(manager->image_fifo.size(), size_t(2));
        QCOMPARE(manager->current_index, 1);
    }

    // The query makes two URLs, hence two entries, but the host sends the same bytes for both.
    // Equal cache keys mean that both entries refer to the same picture data, not to two copies.
    void equal_bodies_under_two_urls_share_memory() {
        fetch_all({"/red.png?a", "/red.png?b"});
        QCOMPARE(manager->image_fifo.size(), size_t(2));
        QCOMPARE(manager->image_fifo[1].cacheKey(), manager->image_fifo[0].cacheKey());
    }

    // Steps: n = a new image reaches the runner's list, p = Previous, x = Next,
    // e = End (the hint's click in the window).
    void follow_rule_data() {
        // Each row gives the steps, the index they must end at and whether the hint shows.
        // "nnnpnxx" runs so: three images put the index at 2, p makes it 1, the fourth image
        // leaves it at 1 with the hint on, and two x steps lead to 2 and then 3, the newest, where
        // the hint goes.
        QTest::addColumn<bool>("full_screen");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("hint");
        // Each sequence runs twice, once through the panel's buttons and once through the keys of
        // the full-screen window, and must end the same way.
        for (bool fs : {false, true}) {
            const char* where = fs ? "full screen: " : "window: ";
            auto row = [&](const char* name) -> QTestData& { return QTest::newRow((QByteArray(where) + name).constData()); };
            row("at newest, follows") << fs << QString("nnn") << 2 << false;
            row("after Previous") << fs << QString("nnnp") << 1 << false;
            row("new image while back stays") << fs << QString("nnnpn") << 1 << true;
            row("two new images while back") << fs << QString("nnnppnn") << 0 << true;
            row("Next short of newest keeps the hint") << fs << QString("nnnppnx") << 1 << true;
            row("Next at newest follows again") << fs << QString("nnnpnxx") << 3 << false;
            row("following again after Next") << fs << QString("nnnpnxxn") << 4 << false;
            row("End jumps to newest and follows") << fs << QString("nnnppnen") << 4 << false;
        }
    }
    // Plays one row's steps and compares the end state of the manager, the panel and, if open, the
    // full-screen window. Each step is settled before the next, so the order of the letters is the
    // order in which things happen.
    void follow_rule() {
        QFETCH(bool, full_screen);
        QFETCH(QString, steps);
        QFETCH(int, index);
        QFETCH(bool, hint);
        QWidget window;
        int produced = 0;
        std::vector<std::string> runner;  // the runner's URL history, oldest first
        auto new_image = [&] {
            runner.push_back(url("/n" + std::to_string(++produced) + ".png"));
            // Hands over the whole list each time, as it grows, so earlier URLs come round again
            // and must be passed over.
            manager->fetch_and_display_image(runner);
            settle();
        };
        new_image();  // something to open the full screen on
        QPointer<FullScreenImageManager> viewer;
        if (full_screen) {
            manager->toggle_full_screen_image(&window);
            viewer = manager->fullscreen_viewer;
            QVERIFY(viewer);
        }
        auto key = [&](int k) {
            // The event goes straight to the viewer, so the result does not depend on which window
            // has the keyboard focus.
            QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
            QApplication::sendEvent(viewer.data(), &press);
        };
        // The first letter is skipped because its image was already made above, before the full
        // screen could open.
        for (QChar step : steps.mid(1)) {
            if (step == 'n') {
                // Worked out before the image arrives, since its arrival makes the history longer.
                // Only a view that was not at the newest entry has to keep its picture.
                const bool back = manager->current_index < static_cast<int>(manager->image_fifo.size()) - 1;
                const qint64 shown = manager->current_pixmap().cacheKey();
                new_image();
                // The picture on show while the user looks back is not decoded again.
                if (back) QCOMPARE(manager->current_pixmap().cacheKey(), shown);
            } else if (step == 'p') {
                full_screen ? key(Qt::Key_Left) : QTest::mouseClick(panel->prev_image_button, Qt::LeftButton);
            } else if (step == 'x') {
                full_screen ? key(Qt::Key_Right) : QTest::mouseClick(panel->next_image_button, Qt::LeftButton);
            } else if (step == 'e') {
                if (full_screen)
                    key(Qt::Key_End);
                else
                    QTest::mouseClick(panel->new_image_hint, Qt::LeftButton);
            }
            settle();
        }
        // The first "n" is counted as well, because its image was fetched before the loop.
        QCOMPARE(manager->image_fifo.size(), size_t(steps.count('n')));
        QCOMPARE(manager->current_index, index);
        QCOMPARE(manager->newer_waiting(), hint);
        QCOMPARE(panel->new_image_hint->isVisible(), hint);
        // The entry on screen (n<index+1>.png), decoded at the size each window shows it.
        const QSize entry(21 + index, 20);
        QCOMPARE(manager->current_image()->size(), entry);
        QCOMPARE(manager->current_pixmap().size(), entry.scaled(panel->image_label->size(), Qt::KeepAspectRatio));
        // Equal keys show that the label uses the manager's decoded picture itself, not another
        // scaling of it.
        QCOMPARE(panel->image_label->pixmap()->cacheKey(), manager->current_pixmap().cacheKey());
        if (full_screen) {
            QCOMPARE(viewer->new_image_hint->isVisible(), hint);
            QCOMPARE(viewer->pixmap.size(), entry.scaled(viewer->size(), Qt::KeepAspectRatio));
            viewer->close();
        }
    }

    // The failed download must leave the red image, the index and the label as they were. The
    // console is compared right after the first failure, because the second attempt fails as well.
    void not_found_prints_and_changes_nothing() {
        fetch_all({"/red.png"});
        OutputCapture capture;
        fetch_all({"/missing.png"});
        QCOMPARE(capture.console(), std::vector<std::string>{"Error downloading image: HTTP 404"});
        QCOMPARE(manager->image_fifo.size(), size_t(1));
        QCOMPARE(manager->current_index, 0);
        QVERIFY(panel->image_label->pixmap() && !panel->image_label->pixmap()->isNull());
        // A failed URL is tried again at the next refresh.
        fetch_all({"/missing.png"});
        QCOMPARE(host->requests_to("/missing.png").size(), size_t(2));
    }

    void unreachable_host_prints_and_changes_nothing() {
        devstack::FakeImageHost gone;
        // Starting the host gives it a real address, and stopping it leaves nothing there to
        // answer.
        gone.start();
        const std::string dead = gone.base_url() + "/red.png";
        gone.stop();
        OutputCapture capture;
        manager->fetch_and_display_image({dead});
        settle();
        QCOMPARE(capture.console().size(), size_t(1));
        // Only the start of the line is compared; rfind with position 0 matches at the very
        // beginning and nowhere else.
        QVERIFY(capture.console().front().rfind("Error downloading image: ", 0) == 0);
        QVERIFY(manager->image_fifo.empty());
        QCOMPARE(panel->image_label->text(), QString("No Image"));
    }

    // A download that succeeds but cannot be decoded still takes a place in the history, as a null
    // image. The index moves to it, the label shows no picture, and Previous leads back to the red
    // one.
    void body_that_is_no_image_adds_an_empty_entry() {
        fetch_all({"/red.png"});
        OutputCapture capture;
        {
            // Lives in its own block, so Qt's usual message handler is back before the rest of the
            // test runs.
            QtMessageCapture qt_messages;
            fetch_all({"/notes.txt"});
            QCOMPARE(QtMessageCapture::messages(), QStringList());  // nothing printed at all
        }
        QVERIFY(capture.console().empty());
        QCOMPARE(manager->image_fifo.size(), size_t(2));
        QCOMPARE(manager->current_index, 1);
        QVERIFY(manager->image_fifo[1].isNull());
        // An emptied label may return no pixmap at all or a null one; both count as showing
        // nothing.
        QVERIFY(!panel->image_label->pixmap() || panel->image_label->pixmap()->isNull());
        QVERIFY(panel->prev_image_button->isEnabled());
        manager->show_prev_image();
        settle();
        QVERIFY(centre_colour(*panel->image_label->pixmap()).red() > 200);
    }

    void redirect_is_followed() {
        fetch_all({"/latest"});
        QCOMPARE(host->requests_to("/latest").size(), size_t(1));
        QCOMPARE(host->requests_to("/green.png").size(), size_t(1));
        // Two requests but one entry: the target of the redirect does not join the history
        // separately.
        QCOMPARE(manager->image_fifo.size(), size_t(1));
        QCOMPARE(manager->image_fifo.front().size(), QSize(30, 60));
    }

    // Every image of the session stays, browsable back to the first, until
    // the files pass the store's byte cap; then the oldest go.
    void history_keeps_every_image_up_to_the_byte_cap_data() {
        QTest::addColumn<int>("cap_in_files");  // 0: the default cap
        QTest::addColumn<int>("kept");
        QTest::newRow("default cap keeps all 120") << 0 << 120;
        QTest::newRow("cap of 30 files keeps the newest 30") << 30 << 30;
    }
    void history_keeps_every_image_up_to_the_byte_cap() {
        QFETCH(int, cap_in_files);
        QFETCH(int, kept);
        const int total = 120;
        // Equal sizes, different bytes: each image is a file of its own.
        const std::vector<std::string> bodies = distinct_images("/cap", total);
        const qint64 file = static_cast<qint64>(bodies.front().size());
        // The cap is given in files and turned into bytes, so it falls exactly on a file's end: 30
        // files fit and the 31st pushes the oldest out.
        auto store = std::make_shared<HistoryStore>(cache->filePath("capped"),
                                                    cap_in_files ? cap_in_files * file : HistoryStore::kDefaultByteCap);
        use_store(store);
        fetch_each("/cap", total);
        QCOMPARE(manager->image_fifo.size(), size_t(kept));
        QCOMPARE(manager->current_index, kept - 1);
        // The manager's own figure and, on the following lines, the store's figure and the
        // folder's listing must agree, so an entry dropped from the history but left on disk would
        // show up.
        QCOMPARE(manager->history_disk_bytes(), kept * file);
        QCOMPARE(store->disk_bytes(), kept * file);  // the dropped files are gone from disk
        QCOMPARE(QDir(store->folder()).entryList(QDir::Files).size(), kept);
        QVERIFY(!panel->next_image_button->isEnabled());
        // Makes 130 steps back, more than there are entries, so the index also has to stop at 0.
        for (int i = 0; i < total + 10; ++i) manager->show_prev_image();
        QCOMPARE(manager->current_index, 0);
        QVERIFY(!panel->prev_image_button->isEnabled());
        // The oldest kept is the one after those dropped, as downloaded.
        QCOMPARE(manager->current_image()->body().toStdString(), bodies[static_cast<size_t>(total - kept)]);
        settle();
        QCOMPARE(manager->current_pixmap().size(), QSize(32, 16).scaled(panel->image_label->size(), Qt::KeepAspectRatio));
        shot(panel.get(), QString("history_back_%1.png").arg(kept));
        make_manager();
    }

    // A cache that cannot be written, from the start or once the disk fills:
    // one notice, and the newest images stay browsable from memory.
    void disk_failure_keeps_the_newest_in_memory_data() {
        QTest::addColumn<bool>("root_is_a_file");
        QTest::addColumn<int>("files_before_full");
        QTest::newRow("unwritable cache") << true << 0;
        QTest::newRow("disk full after 5 files") << false << 5;
    }
    void disk_failure_keeps_the_newest_in_memory() {
        QFETCH(bool, root_is_a_file);
        QFETCH(int, files_before_full);
        const QString root = cache->filePath(root_is_a_file ? "not-a-folder" : "filling");
        if (root_is_a_file) {
            // An ordinary file in the place where the store wants its folder, so nothing can be
            // created below it.
            QFile blocker(root);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        auto store = std::make_shared<HistoryStore>(root);
        int written = 0;
        if (!root_is_a_file) {
            // Wraps the store's own writer, which is moved into the lambda as "real". With a limit
            // of 5, calls 1 to 5 reach the disk and the sixth and later ones report a full disk.
            // The counter is held by reference.
            store->write_file = [real = store->write_file, &written, files_before_full](
                                    const QString& path, const QByteArray& bytes, QString* error) {
                if (written++ >= files_before_full) {
                    *error = "No space left on device";
                    return false;
                }
                return real(path, bytes, error);
            };
        }
        use_store(store);
        QSignalSpy notices(manager.get(), &ImageManager::history_notice);
        const int total = 30;
        const std::vector<std::string> bodies = distinct_images("/mem", total);
        fetch_each("/mem", total);
        // Thirty images arrive after or around the failure, but the user is told once.
        QCOMPARE(notices.count(), 1);
        QVERIFY(store->in_memory());
        QVERIFY(notices.front().front().toString().contains("only the newest 20 images are kept"));
        // Images that reached the disk before the failure count towards this limit too: the
        // history is cut to the newest ones, whichever way they were kept.
        QCOMPARE(manager->image_fifo.size(), size_t(HistoryStore::kMemoryImages));
        QCOMPARE(manager->current_index, HistoryStore::kMemoryImages - 1);
        QCOMPARE(manager->current_image()->body().toStdString(), bodies.back());
        for (int i = 0; i < total; ++i) manager->show_prev_image();
        settle();
        QCOMPARE(manager->current_index, 0);
        // With the 20 images the notice speaks of, the oldest one left of 30 is bodies[10].
        QCOMPARE(manager->current_image()->body().toStdString(),
                 bodies[static_cast<size_t>(total - HistoryStore::kMemoryImages)]);
        QVERIFY(!manager->current_pixmap().isNull());
        QCOMPARE(store->disk_bytes(), qint64(0));  // the files written before went with their entries
        // The store's write hook refers to the local counter, so the manager using that store is
        // replaced while the counter still exists.
        make_manager();
    }

    // The newest image is decoded from the bytes just downloaded, not read back from its file.
    void the_newest_image_is_decoded_without_reading_it_back() {
        auto store = std::make_shared<HistoryStore>(cache->filePath("unread"));
        // Writes text in place of the picture and reports success. If the newest image were read
        // back from its file, the decode would find no image and the checks below would fail.
        store->write_file = [](const QString& path, const QByteArray&, QString* error) {
            QFile file(path);
            // The comma operator sets the error text and then returns false, in one statement.
            if (!file.open(QIODevice::WriteOnly)) return *error = file.errorString(), false;
            return file.write("no image here") > 0;  // what a later read would find
        };
        use_store(store);
        fetch_all({"/red.png"});
        QCOMPARE(manager->current_pixmap().size(), QSize(64, 32).scaled(panel->image_label->size(), Qt::KeepAspectRatio));
        QCOMPARE(manager->current_pixmap().toImage().pixelColor(10, 10), QColor(Qt::red));
        make_manager();
    }

    // Each image is decoded once for each size it is shown at: the label's,
    // the full screen's, and again after a resize; drawing it again costs no decode.
    void each_size_shown_is_decoded_once() {
        fetch_all({"/red.png"});
        // The manager is new for this test, so its count starts at 0 and the totals below, 1 to 4,
        // can be compared exactly.
        QCOMPARE(manager->decodes_started(), 1);
        const QSize file(64, 32);
        QCOMPARE(manager->current_pixmap().size(), file.scaled(panel->image_label->size(), Qt::KeepAspectRatio));
        for (int i = 0; i < 3; ++i) manager->display_image();
        settle();
        QCOMPARE(manager->decodes_started(), 1);

        const int narrow = panel->image_label->width();
        // The 2:1 picture is limited by the label's width, not its height, so a wider panel really
        // asks for a larger picture.
        panel->resize(800, 460);
        // The layout gives the label its new width only once events are processed, so the test
        // waits for it instead of reading it at once.
        QTRY_VERIFY(panel->image_label->width() > narrow);
        settle();
        QCOMPARE(manager->decodes_started(), 2);
        QCOMPARE(manager->current_pixmap().size(), file.scaled(panel->image_label->size(), Qt::KeepAspectRatio));
        QCOMPARE(panel->image_label->pixmap()->size(), manager->current_pixmap().size());

        QWidget window;
        manager->toggle_full_screen_image(&window);
        QPointer<FullScreenImageManager> viewer = manager->fullscreen_viewer;
        QVERIFY(viewer);
        settle();
        // The label's size and the screen's size are now both in use. Calling display_image()
        // again below redraws both and must leave the count at 3, so the two decoded sizes are
        // kept side by side.
        QCOMPARE(manager->decodes_started(), 3);
        QCOMPARE(viewer->pixmap.size(), file.scaled(viewer->size(), Qt::KeepAspectRatio));
        QVERIFY(!viewer->view->fading());  // the screen's picture replaced the panel's without a fade
        shot(viewer, "full_screen.png");
        for (int i = 0; i < 3; ++i) manager->display_image();
        settle();
        QCOMPARE(manager->decodes_started(), 3);

        // Leaves full screen first, so that the window can take an ordinary size.
        viewer->showNormal();
        viewer->resize(500, 300);
        QTRY_COMPARE(viewer->size(), QSize(500, 300));
        settle();
        QCOMPARE(manager->decodes_started(), 4);
        // The 64x32 file in a 500x300 window becomes 500x250: the width is the limit.
        QCOMPARE(viewer->pixmap.size(), file.scaled(QSize(500, 300), Qt::KeepAspectRatio));
        viewer->close();
        // Closing deletes the window later, through the event loop, so the QPointer turns null
        // only after some events have run.
        QTRY_VERIFY(viewer.isNull());
    }

    // Destroys the manager while its download is held at the host, then lets the answer through.
    // The label must keep its text, and the finished download must not touch the destroyed
    // manager.
    void result_is_dropped_when_the_manager_is_gone() {
        const size_t answered_before = host->answered();
        host->hold("/red.png");
        manager->fetch_and_display_image({url("/red.png")});
        // Waits until the host has the request, so the manager is certain to go during the
        // download and not before it.
        QTRY_COMPARE(host->requests_to("/red.png").size(), size_t(1));
        manager.reset();
        host->release();
        settle();
        // Proves that the answer was really sent; without it the test would also pass if nothing
        // had ever come back.
        QCOMPARE(host->answered(), answered_before + 1);
        QCOMPARE(panel->image_label->text(), QString("No Image"));
        QVERIFY(!panel->prev_image_button->isEnabled());
        make_manager();
    }

    void overlapping_downloads_append_in_history_order() {
        // Keeps the older image's answer back until release(), so the younger one is certain to
        // finish first.
        host->hold("/red.png");
        QSignalSpy appended(manager.get(), &ImageManager::image_appended);
        manager->fetch_and_display_image({url("/red.png")});
        QTRY_COMPARE(host->requests_to("/red.png").size(), size_t(1));
        manager->fetch_and_display_image({url("/red.png"), url("/blue.jpg")});
        // The newer download finishes first (the GUI thread keeps running) but waits its turn.
        QTRY_COMPARE(ImageManager::downloads_in_flight(), 1);
        QCoreApplication::sendPostedEvents();
        // The blue image is complete but the red one listed before it is not, so nothing may be
        // appended yet. After release() both follow, red first.
        QCOMPARE(appended.count(), 0);
        host->release();
        QTRY_COMPARE(appended.count(), 2);
        QVERIFY(centre_colour(manager->image_fifo[0].pixmap()).red() > 200);
        QVERIFY(centre_colour(manager->image_fifo[1].pixmap()).blue() > 200);
        QCOMPARE(manager->current_index, 1);
    }

    // ---- full screen ----

    void f_without_an_image_does_nothing() {
        QWidget window;
        manager->toggle_full_screen_image(&window);
        QVERIFY(manager->fullscreen_viewer.isNull());
        QVERIFY(window.findChildren<FullScreenImageManager*>().isEmpty());
    }

    // two_screens_test runs this on an X server with two screens.
    void full_screen_follows_the_window_to_its_screen_and_moves_between_screens() {
        // Needs two screens; with one, the test is skipped, not failed.
        const QList<QScreen*> screens = QGuiApplication::screens();
        if (screens.size() < 2) QSKIP("a single screen here");
        QWidget window;
        // Asking for the id makes Qt create the native window, without which windowHandle() would
        // be null. That allows the screen to be chosen before the window is shown.
        window.winId();
        window.windowHandle()->setScreen(screens[1]);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.screen(), screens[1]);
        fetch_all({"/square.png"});
        manager->toggle_full_screen_image(&window);
        QPointer<FullScreenImageManager> viewer = manager->fullscreen_viewer;
        QVERIFY(viewer);
        QCOMPARE(viewer->screen(), screens[1]);
        // The window system applies geometry in its own time, so these comparisons wait for it,
        // while the screen itself is compared at once.
        QTRY_COMPARE(viewer->geometry(), screens[1]->geometry());

        struct Step {
            Qt::Key key;
            int screen;
        };
        // The window starts on screen 1: Right wraps to 0, Right goes on to 1, and Left goes back
        // to 0.
        const Step steps[] = {{Qt::Key_Right, 0}, {Qt::Key_Right, 1}, {Qt::Key_Left, 0}};  // wraps around
        for (const Step& step : steps) {
            QTest::keyClick(viewer, step.key, Qt::ControlModifier);
            QCOMPARE(viewer->screen(), screens[step.screen]);
            QVERIFY(viewer->isVisible());
            QVERIFY(viewer->isFullScreen());
            QTRY_COMPARE(viewer->geometry(), screens[step.screen]->geometry());
            QTRY_COMPARE(viewer->view->size(), screens[step.screen]->size());
        }
        QVERIFY(QTest::qWaitForWindowExposed(viewer));
        viewer->close();
        QTRY_VERIFY(viewer.isNull());
    }

    void full_screen_shows_the_image_at_screen_height() {
        QWidget window;
        window.show();
        fetch_all({"/square.png"});
        manager->toggle_full_screen_image(&window);
        QPointer<FullScreenImageManager> viewer = manager->fullscreen_viewer;
        QVERIFY(viewer);
        settle();
        QCOMPARE(viewer->parentWidget(), &window);
        QVERIFY(viewer->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(viewer->windowFlags() & Qt::Window);
        QVERIFY(viewer->testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(viewer->isFullScreen());
        QCOMPARE(viewer->centralWidget(), viewer->view);
        const QRect screen = viewer->screen()->geometry();
        // The size checks below hold only on a screen wider than high, where the height limits a
        // square image and leaves bars at the sides.
        QVERIFY(screen.width() > screen.height());
        QTRY_COMPARE(viewer->view->size(), screen.size());
        QCOMPARE(viewer->view->shown().size(), QSize(screen.height(), screen.height()));
        // Centred: the painted frame is black at the sides and yellow in the middle.
        const QImage frame = viewer->view->grab().toImage();
        // Two pixels from the left edge lies within the black bar at the side; the middle of the
        // frame lies within the picture.
        QCOMPARE(frame.pixelColor(2, screen.height() / 2), QColor(Qt::black));
        QCOMPARE(frame.pixelColor(screen.width() / 2, screen.height() / 2), QColor(Qt::yellow));
        // Decoded at the size shown, not at the 120 pixels of the file.
        QCOMPARE(viewer->pixmap.size(), QSize(screen.height(), screen.height()));
        QCOMPARE(manager->image_fifo.front().size(), QSize(120, 120));
        // On the panel the same image fits the label inside its 400-pixel height.
        QCOMPARE(panel->image_label->pixmap()->size(), QSize(400, 400));

        manager->toggle_full_screen_image(&window);  // F again closes it
        QTRY_VERIFY(viewer.isNull());
        QVERIFY(manager->fullscreen_viewer.isNull());
    }

    // Keys and modifiers are stored as plain ints and cast back in the test. The last column tells
    // which branch of full_screen_keys() a row takes.
    void full_screen_keys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("closes");
        QTest::newRow("F") << int(Qt::Key_F) << 0 << true;
        QTest::newRow("Escape") << int(Qt::Key_Escape) << 0 << true;
        QTest::newRow("A") << int(Qt::Key_A) << 0 << false;
        QTest::newRow("Space") << int(Qt::Key_Space) << 0 << false;
        QTest::newRow("Left") << int(Qt::Key_Left) << 0 << false;
        QTest::newRow("Right") << int(Qt::Key_Right) << 0 << false;
        QTest::newRow("End") << int(Qt::Key_End) << 0 << false;
        // With one screen there is nowhere to move: it stays open where it is.
        QTest::newRow("Ctrl+Right") << int(Qt::Key_Right) << int(Qt::ControlModifier) << false;
        QTest::newRow("Ctrl+Left") << int(Qt::Key_Left) << int(Qt::ControlModifier) << false;
    }
    void full_screen_keys() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, closes);
        QWidget window;
        fetch_all({"/square.png"});
        manager->toggle_full_screen_image(&window);
        QPointer<FullScreenImageManager> viewer = manager->fullscreen_viewer;
        QVERIFY(viewer);
        // Watches the viewer's signal, so the test can tell a close that was announced from a
        // window that merely went away.
        QSignalSpy closed(viewer.data(), &FullScreenImageManager::closed);

        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
        QApplication::sendEvent(viewer.data(), &press);
        if (closes) {
            QCOMPARE(closed.count(), 1);
            QTRY_VERIFY(viewer.isNull());  // destroyed on close
            QVERIFY(manager->fullscreen_viewer.isNull());
            // After a close the manager must have let go of the old window, so that the same call
            // opens a new one instead of closing.
            manager->toggle_full_screen_image(&window);  // opens again
            QVERIFY(manager->fullscreen_viewer);
            manager->fullscreen_viewer->close();
        } else {
            QVERIFY(press.isAccepted());  // swallowed, not passed on
            // Carries out deletions that are still waiting, so a key that had wrongly scheduled
            // the window's end would be found out by the next lines.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(viewer);
            QVERIFY(viewer->isVisible());
            QCOMPARE(closed.count(), 0);
            QCOMPARE(manager->fullscreen_viewer.data(), viewer.data());
            QVERIFY(viewer->isFullScreen());
            viewer->close();
        }
    }

    void browsing_updates_the_full_screen_window_too() {
        QWidget window;
        fetch_all({"/red.png"});
        fetch_all({"/blue.jpg"});
        manager->toggle_full_screen_image(&window);
        QPointer<FullScreenImageManager> viewer = manager->fullscreen_viewer;
        QVERIFY(viewer);
        settle();
        QCOMPARE(viewer->pixmap.size(), QSize(40, 40).scaled(viewer->size(), Qt::KeepAspectRatio));
        QVERIFY(centre_colour(viewer->pixmap).blue() > 200);

        // The panel's own button is used while the full-screen window is open: one step back must
        // change both pictures.
        QTest::mouseClick(panel->prev_image_button, Qt::LeftButton);
        settle();
        QCOMPARE(viewer->pixmap.size(), QSize(64, 32).scaled(viewer->size(), Qt::KeepAspectRatio));
        QVERIFY(centre_colour(viewer->view->shown()).red() > 200);
        QVERIFY(centre_colour(*panel->image_label->pixmap()).red() > 200);

        // Goes back to the newest entry first; from an older one the view would stay, and the
        // green image would appear in neither window.
        QTest::mouseClick(panel->next_image_button, Qt::LeftButton);
        fetch_all({"/green.png"});  // at the newest, a download shows in both windows
        QCOMPARE(viewer->pixmap.size(), QSize(30, 60).scaled(viewer->size(), Qt::KeepAspectRatio));
        QVERIFY(centre_colour(viewer->view->shown()).green() > 200);
        viewer->close();
        QTRY_VERIFY(manager->fullscreen_viewer.isNull());
    }

    void full_screen_cross_fades_with_one_scaling_per_image() {
        QWidget window;
        fetch_all({"/red.png"});
        manager->toggle_full_screen_image(&window);
        QPointer<FullScreenImageManager> viewer = manager->fullscreen_viewer;
        qint64 now = 1000;
        // The fade now reads the test's variable and moves only when the test does. However long
        // the download below takes, the fade is still at its start when it is checked.
        viewer->set_clock([&now] { return now; });
        QVERIFY(!viewer->view->fading());  // the first image appears at once

        fetch_all({"/blue.jpg"});
        QVERIFY(viewer->view->fading());
        const qint64 scaled = viewer->view->shown().cacheKey();
        const QPoint middle(viewer->view->width() / 2, viewer->view->height() / 2);
        // At progress 0 the old red image is still fully on screen, although shown() already
        // returns the blue one.
        QCOMPARE(viewer->view->grab().toImage().pixelColor(middle), QColor(Qt::red));
        now += CrossFadeView::kFadeMs / 2;
        viewer->tick();
        QVERIFY(qAbs(viewer->view->progress() - 0.5) < 0.01);
        const QColor half = viewer->view->grab().toImage().pixelColor(middle);
        // Halfway between red (255, 0, 0) and blue (0, 0, 255) both components lie near 127; the
        // range leaves room for rounding and for the JPEG's inexact blue.
        QVERIFY(half.red() > 90 && half.red() < 165 && half.blue() > 90 && half.blue() < 165);
        now += CrossFadeView::kFadeMs / 2;
        viewer->tick();
        QVERIFY(!viewer->view->fading());
        const QColor done = viewer->view->grab().toImage().pixelColor(middle);  // the JPEG's blue
        QVERIFY(done.blue() > 240 && done.red() < 15);
        // The key noted at the start of the fade is unchanged, so the frames blended one and the
        // same scaled picture.
        QCOMPARE(viewer->view->shown().cacheKey(), scaled);  // never rescaled per frame
        viewer->close();
    }

    // The fade, the overlay and the cursor go by the steady clock: setting the
    // wall clock (a time sync, a new time zone) neither freezes nor skips them.
    void full_screen_times_with_the_steady_clock() {
        QWidget window;
        fetch_all({"/red.png"});
        manager->toggle_full_screen_image(&window);
        QPointer<FullScreenImageManager> viewer = manager->fullscreen_viewer;
        QVERIFY(viewer);
        const auto steady = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        const qint64 before = steady();
        const qint64 read = viewer->clock();
        const qint64 after = steady();
        // The viewer's default clock is read between two steady readings and must fall within
        // them, which requires the same epoch and the same unit, milliseconds.
        QVERIFY2(read >= before && read <= after, qPrintable(QString("%1 not in [%2, %3]").arg(read).arg(before).arg(after)));
        QCOMPARE(FullScreenImageManager::monotonic_ms() >= read, true);
        viewer->close();
    }

    // Runs the overlay and the hiding of the cursor on a hand-moved clock that starts at 50000,
    // checking each limit one millisecond before it and again at or beyond it.
    void now_playing_overlay_and_cursor_follow_the_clock() {
        QWidget window;
        fetch_all({"/red.png"});
        manager->toggle_full_screen_image(&window);
        QPointer<FullScreenImageManager> viewer = manager->fullscreen_viewer;
        qint64 now = 50000;
        viewer->set_clock([&now] { return now; });
        QCOMPARE(viewer->overlay_opacity(), 0.0);
        QVERIFY(!viewer->cursor_hidden());

        viewer->set_now_playing("Song", "Artist", "0:05", "3:00");  // a track change
        QCOMPARE(viewer->overlay_opacity(), 1.0);
        QVERIFY(viewer->now_playing->isVisible());
        QVERIFY(viewer->now_playing->text().contains("0:05 / 3:00"));
        now += FullScreenImageManager::kCursorHideMs - 1;
        viewer->tick();
        QVERIFY(!viewer->cursor_hidden());
        // At exactly kCursorHideMs after the start the cursor goes; one millisecond earlier it was
        // still there.
        now += 1;
        viewer->tick();
        QVERIFY(viewer->cursor_hidden());
        QCOMPARE(viewer->cursor().shape(), Qt::BlankCursor);

        now = 50000 + FullScreenImageManager::kOverlayMs - 1;
        viewer->tick();
        QCOMPARE(viewer->overlay_opacity(), 1.0);
        // The time since the track change is now kOverlayMs - 1 + kOverlayFadeMs / 2 + 1, that is
        // half a fade past the full display, so the opacity should be near 0.5.
        now += FullScreenImageManager::kOverlayFadeMs / 2 + 1;
        viewer->tick();
        QVERIFY(viewer->overlay_opacity() > 0.3 && viewer->overlay_opacity() < 0.7);  // fading
        now += FullScreenImageManager::kOverlayFadeMs;
        viewer->tick();
        QCOMPARE(viewer->overlay_opacity(), 0.0);
        QVERIFY(!viewer->now_playing->isVisible());

        // Only the elapsed time differs, so this is no new track and must not bring the overlay
        // back.
        viewer->set_now_playing("Song", "Artist", "0:11", "3:00");  // same track: stays hidden
        QCOMPARE(viewer->overlay_opacity(), 0.0);

        QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // Sent to the view, which lies over the window's area, so its mouse moves have to reach
        // the viewer's logic too.
        QApplication::sendEvent(viewer->view, &move);
        QCOMPARE(viewer->overlay_opacity(), 1.0);
        QVERIFY(!viewer->cursor_hidden());
        QVERIFY(viewer->cursor().shape() != Qt::BlankCursor);

        viewer->set_now_playing("Other", "Artist", "0:00", "2:00");
        now += FullScreenImageManager::kOverlayMs + FullScreenImageManager::kOverlayFadeMs;
        viewer->tick();
        QCOMPARE(viewer->overlay_opacity(), 0.0);
        viewer->close();
    }

    // Titles as long as a classical movement's stay on screen, elided; short ones are shown whole.
    void overlay_and_hint_stay_inside_the_screen() {
        QWidget window;
        fetch_all({"/n1.png", "/n2.png"});
        manager->toggle_full_screen_image(&window);
        QPointer<FullScreenImageManager> viewer = manager->fullscreen_viewer;
        viewer->resize(1024, 700);
        QTRY_COMPARE(viewer->view->size(), QSize(1024, 700));
        QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
        // Steps back from the second image to the first, so that the third one arrives unseen and
        // brings up the hint that the overlay must not cover.
        QApplication::sendEvent(viewer.data(), &left);
        fetch_all({"/n3.png"});  // arrives while the user looks back
        QVERIFY(viewer->new_image_hint->isVisible());

        const QString long_title = "Symphony No. 9 in D Minor, Op. 125 \"Choral\": IV. Presto — Allegro assai — "
                                   "Allegro assai vivace (Alla marcia) — Andante maestoso — Live at the Hall, 1989";
        struct Case { QString title, artist; bool elided; };
        // A short title that fits whole, a long title with a long artist, and a doubled title with
        // a long artist, so that either part may need shortening.
        const Case cases[] = {{"Night Drive", "Band", false},
                              {long_title, "Wiener Philharmoniker, Chor der Wiener Staatsoper, Soloists", true},
                              {long_title + " " + long_title, long_title, true}};
        for (const Case& c : cases) {
            viewer->set_now_playing(c.title, c.artist, "0:05", "24:10");
            QVERIFY(viewer->now_playing->isVisible());
            const QRect inside = viewer->view->rect();
            QVERIFY2(inside.contains(viewer->now_playing->geometry()), qPrintable(c.title));
            QVERIFY(inside.contains(viewer->new_image_hint->geometry()));
            QVERIFY(!viewer->now_playing->geometry().intersects(viewer->new_image_hint->geometry()));
            // U+2026 is the ellipsis Qt puts where it cuts a text; the short title must not
            // contain it.
            QCOMPARE(viewer->now_playing->text().contains(QChar(0x2026)), c.elided);
            // The time is kept whole even when the title or the artist is shortened.
            QVERIFY(viewer->now_playing->text().contains("0:05 / 24:10"));
        }
        // Narrower, the overlay is laid out again for the new width.
        viewer->resize(700, 500);
        QTRY_COMPARE(viewer->view->size(), QSize(700, 500));
        QVERIFY(viewer->view->rect().contains(viewer->now_playing->geometry()));

        if (!qEnvironmentVariableIsEmpty("ORLUNE_SHOT_DIR")) {
            const QString dir = qEnvironmentVariable("ORLUNE_SHOT_DIR");
            viewer->resize(1024, 700);
            viewer->set_now_playing(long_title, "Wiener Philharmoniker", "0:05", "24:10");
            // Gives the windows time to repaint before the pictures are taken.
            QTest::qWait(100);
            viewer->grab().save(dir + "/full-screen-overlay-and-hint.png");
            panel->grab().save(dir + "/window-new-image-hint.png");
        }
        QVERIFY(panel->new_image_hint->isVisible());
        QVERIFY(panel->image_label->rect().contains(panel->new_image_hint->geometry()));
        viewer->close();
    }

    // The line being sung sits at the bottom, centred, under the now-playing
    // box; a long line wraps inside the screen; an empty one hides it.
    void the_lyric_line_sits_under_the_now_playing_box() {
        QWidget window;
        fetch_all({"/red.png"});
        manager->toggle_full_screen_image(&window);
        QPointer<FullScreenImageManager> viewer = manager->fullscreen_viewer;
        viewer->resize(1024, 700);
        QTRY_COMPARE(viewer->view->size(), QSize(1024, 700));
        viewer->set_now_playing("Night Drive", "Band", "0:05", "3:00");
        QVERIFY(!viewer->lyric_line->isVisible());
        // The box's position with no lyric under it, compared at the end to see that it comes back
        // down.
        const int alone_bottom = viewer->now_playing->geometry().bottom();

        const QString long_line = "And the road is longer still, winding past the sleeping hills where the lights of "
                                  "the town go out one by one and the radio plays the song we used to know by heart";
        for (const QString& line : {QString("Look at the stars"), long_line}) {
            viewer->set_lyric_line(line);
            QVERIFY(viewer->lyric_line->isVisible());
            QCOMPARE(viewer->lyric_line->text(), line);
            const QRect l = viewer->lyric_line->geometry();
            QVERIFY2(viewer->view->rect().contains(l), qPrintable(line));
            // QRect::center() rounds to whole pixels, so the two centres may differ by one.
            QVERIFY(qAbs(l.center().x() - viewer->view->rect().center().x()) <= 1);
            // heightForWidth() is the height the wrapped text needs at this width; a smaller label
            // would cut off lines.
            QVERIFY(l.height() >= viewer->lyric_line->heightForWidth(l.width()));
            QVERIFY(viewer->now_playing->geometry().bottom() < l.top());
            QVERIFY(!viewer->now_playing->geometry().intersects(l));
        }
        if (!qEnvironmentVariableIsEmpty("ORLUNE_SHOT_DIR")) {
            QTest::qWait(100);
            viewer->grab().save(qEnvironmentVariable("ORLUNE_SHOT_DIR") + "/full-screen-lyric-line.png");
        }
        // An empty line hides the label and also gives its room back, so the box returns to where
        // it stood alone.
        viewer->set_lyric_line(QString());
        QVERIFY(!viewer->lyric_line->isVisible());
        QCOMPARE(viewer->now_playing->geometry().bottom(), alone_bottom);
        viewer->close();
    }
};

// Supplies main() with a QApplication and runs the private slots as tests. The moc output is
// included below because the Q_OBJECT class is defined in this .cpp file and not in a header.
QTEST_MAIN(ImageViewerTest)
#include "image_viewer_tst.moc"
