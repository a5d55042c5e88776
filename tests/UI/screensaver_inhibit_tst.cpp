// The full-screen window holds off the screensaver through a fake
// org.freedesktop.ScreenSaver on a private session bus of the test's own.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QtTest>

#include "TestSupport.h"
#include "UI/FullScreenImageManager.h"
#include "UI/ScreenSaverInhibitor.h"

using testing_support::OutputCapture;

// Acts as the desktop's screensaver service and records the calls it gets, so the tests can check
// that a full-screen window holds the screensaver off while open and releases it on closing.
// main() starts a private D-Bus daemon and publishes its address before any test runs; the fake is
// then registered there on its own connection. Calls travel asynchronously over that bus, so
// results are waited for with the QTRY macros.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    QStringList calls;
    QSet<uint> held;
    // Raised before use, so the first cookie is 41. init() does not reset it, so cookies are not
    // reused between tests.
    uint next_cookie = 40;

public slots:
    uint Inhibit(const QString& application, const QString& reason) {
        calls << "Inhibit " + application + ": " + reason;
        held.insert(++next_cookie);
        return next_cookie;
    }
    void UnInhibit(uint cookie) {
        calls << QString("UnInhibit %1").arg(cookie);
        held.remove(cookie);
    }
};

class ScreenSaverInhibitTest : public QObject {
    Q_OBJECT
    FakeScreenSaver fake;
    // An unconnected placeholder until initTestCase() opens a named connection, separate from Qt's
    // shared session bus connection.
    QDBusConnection service_side{QString()};

    static QPixmap some_image() {
        QImage image(32, 32, QImage::Format_RGB32);
        image.fill(Qt::red);
        return QPixmap::fromImage(image);
    }

private slots:
    void initTestCase() {
        QVERIFY(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        service_side = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake_screensaver");
        QVERIFY(service_side.isConnected());
        QVERIFY(service_side.registerObject("/org/freedesktop/ScreenSaver", &fake, QDBusConnection::ExportAllSlots));
        QVERIFY(service_side.registerService("org.freedesktop.ScreenSaver"));
    }

    void init() {
        fake.calls.clear();
        fake.held.clear();
    }

    void held_while_open_and_released_on_close() {
        QPointer<FullScreenImageManager> viewer = new FullScreenImageManager(some_image());
        viewer->show_on_screen(nullptr);
        QTRY_COMPARE(fake.held.size(), 1);
        QCOMPARE(fake.calls, QStringList{"Inhibit Orlune: Showing images full screen"});
        // The fake records the call before its reply reaches the window, so the window's side is
        // waited for separately.
        QTRY_VERIFY(viewer->inhibitor->held());
        const uint cookie = *fake.held.begin();
        viewer->close();
        QTRY_VERIFY(fake.held.isEmpty());
        QCOMPARE(fake.calls.last(), QString("UnInhibit %1").arg(cookie));
        QTRY_VERIFY(viewer.isNull());
    }

    void closed_before_the_answer_still_releases() {
        QPointer<FullScreenImageManager> viewer = new FullScreenImageManager(some_image());
        // The event loop has not run yet, so the cookie needed for the release is still unknown.
        // The release has to follow once the reply arrives, which makes two calls.
        viewer->close();  // before the service has answered
        QTRY_COMPARE(fake.calls.size(), 2);
        QVERIFY(fake.calls[1].startsWith("UnInhibit "));
        QVERIFY(fake.held.isEmpty());
    }

    void missing_service_fails_quietly() {
        // The service is not registered again afterwards, so this test has to stay the last one.
        QVERIFY(service_side.unregisterService("org.freedesktop.ScreenSaver"));
        OutputCapture capture;
        // The second window meets the same missing service but must add no further log line.
        for (int i = 0; i < 2; ++i) {
            QPointer<FullScreenImageManager> viewer = new FullScreenImageManager(some_image());
            viewer->show_on_screen(nullptr);
            QVERIFY(viewer->isVisible());
            QTest::qWait(0);
            QTRY_COMPARE(capture.log().size(), size_t(1));  // one line, not one per window
            QVERIFY(!viewer->inhibitor->held());
            viewer->close();
        }
        QCOMPARE(capture.log().size(), size_t(1));
        QVERIFY(QString::fromStdString(capture.log().front()).startsWith("INFO:root:Screensaver not held off: "));
        QVERIFY(fake.calls.isEmpty());
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // A bus of our own, set before anything touches Qt's session bus.
    QProcess daemon;
    // Without forking, the daemon stays this process's child and can be killed below. Its address
    // is printed on standard output.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon.waitForStarted(5000) || !daemon.waitForReadyRead(5000)) {
        qCritical("dbus-daemon did not start");
        return 1;
    }
    // The line ends with a newline, which must not become part of the address.
    const QByteArray address = daemon.readLine().trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    int result = 0;
    {
        // The inner scope destroys the test object and its bus connection while the daemon is
        // still running.
        ScreenSaverInhibitTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    daemon.kill();
    daemon.waitForFinished(5000);
    return result;
}

#include "screensaver_inhibit_tst.moc"
