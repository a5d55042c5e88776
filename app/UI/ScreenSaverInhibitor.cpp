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
// A screensaver service that has not answered by then is taken as absent.
constexpr int kInhibitAnswerMs = 2000;
bool g_logged = false;  // one line per process, not one per full screen

QDBusMessage call(const QString& method) { return QDBusMessage::createMethodCall(kService, kPath, kInterface, method); }

void log_unavailable(const QString& why) {
    if (g_logged) return;
    g_logged = true;
    out::info("Screensaver not held off: " + why.toStdString());
}

void send_uninhibit(quint32 cookie) {
    QDBusMessage message = call(QStringLiteral("UnInhibit"));
    message << cookie;
    QDBusConnection::sessionBus().call(message, QDBus::NoBlock);
}
}  // namespace

ScreenSaverInhibitor::ScreenSaverInhibitor(QObject* parent) : QObject(parent) {}

ScreenSaverInhibitor::~ScreenSaverInhibitor() { release(); }

void ScreenSaverInhibitor::inhibit(const QString& reason) {
    state_->wanted = true;
    if (state_->cookie != 0 || state_->waiting) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        log_unavailable(QStringLiteral("no session bus"));
        return;
    }
    QDBusMessage message = call(QStringLiteral("Inhibit"));
    message << QStringLiteral("Orlune") << reason;
    // Asynchronous: a slow or absent service never stalls the window. The watcher
    // is nobody's child, so the answer is handled even after this object is gone.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kInhibitAnswerMs));
    state_->waiting = true;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [state = state_](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        state->waiting = false;
        QDBusPendingReply<quint32> reply = *w;
        if (reply.isError()) {
            log_unavailable(reply.error().message());
            return;
        }
        if (state->wanted)
            state->cookie = reply.value();
        else
            send_uninhibit(reply.value());  // closed before the answer came
    });
}

void ScreenSaverInhibitor::release() {
    state_->wanted = false;
    if (state_->cookie == 0) return;
    send_uninhibit(state_->cookie);
    state_->cookie = 0;
}
