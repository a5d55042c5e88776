#include "UI/ScreenSaverInhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "Core/Log.h"

namespace {
const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");
bool g_logged = false;  // one line per process, not one per full screen

QDBusMessage call(const QString& method) { return QDBusMessage::createMethodCall(kService, kPath, kInterface, method); }
}  // namespace

ScreenSaverInhibitor::ScreenSaverInhibitor(QObject* parent) : QObject(parent) {}

ScreenSaverInhibitor::~ScreenSaverInhibitor() { release(); }

void ScreenSaverInhibitor::log_unavailable(const QString& why) {
    if (g_logged) return;
    g_logged = true;
    out::info("Screensaver not held off: " + why.toStdString());
}

void ScreenSaverInhibitor::inhibit(const QString& reason) {
    wanted_ = true;
    if (cookie_ != 0 || waiting_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        log_unavailable(QStringLiteral("no session bus"));
        return;
    }
    QDBusMessage message = call(QStringLiteral("Inhibit"));
    message << QStringLiteral("Orlune") << reason;
    // Asynchronous: a slow or absent service never stalls the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, 2000), this);
    waiting_ = true;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        waiting_ = false;
        QDBusPendingReply<quint32> reply = *w;
        if (reply.isError()) {
            log_unavailable(reply.error().message());
            return;
        }
        cookie_ = reply.value();
        // Closed before the answer came: give it back at once.
        if (!wanted_) release();
    });
}

void ScreenSaverInhibitor::release() {
    wanted_ = false;
    if (cookie_ == 0) return;
    QDBusMessage message = call(QStringLiteral("UnInhibit"));
    message << cookie_;
    cookie_ = 0;
    QDBusConnection::sessionBus().call(message, QDBus::NoBlock);
}
