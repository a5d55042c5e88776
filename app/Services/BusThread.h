#pragma once

#include <QDBusConnection>
#include <QMetaObject>
#include <QString>
#include <QThread>

// Ends a bus watcher that lives on a thread of its own: on that thread the
// watcher stops (its finish() gives its connection's name) and is deleted,
// then the connection is let go of, then the thread ends. Both pointers are
// left null. Not from the watcher's own thread.
template <class Watch>
void end_bus_thread(QThread*& thread, Watch*& watch) {
    if (!thread) return;
    if (watch) {
        Watch* w = watch;
        QMetaObject::invokeMethod(
            w,
            [w] {
                // The connection goes last: closing it while objects that
                // it delivers to are being destroyed races with its own cleanup.
                const QString name = w->finish();
                delete w;
                if (!name.isEmpty()) QDBusConnection::disconnectFromBus(name);
            },
            Qt::BlockingQueuedConnection);
        watch = nullptr;
    }
    thread->quit();
    thread->wait();
    delete thread;
    thread = nullptr;
}
