#pragma once

#include <QObject>
#include <QString>

// Holds off the desktop's screensaver through org.freedesktop.ScreenSaver on the
// session bus while it is held. Where there is no bus or no such service nothing
// fails: one log line says so and the screensaver runs as usual.
class ScreenSaverInhibitor : public QObject {
    Q_OBJECT
public:
    explicit ScreenSaverInhibitor(QObject* parent = nullptr);
    ~ScreenSaverInhibitor() override;  // releases

    void inhibit(const QString& reason);
    void release();
    bool held() const { return cookie_ != 0; }

private:
    void log_unavailable(const QString& why);

    quint32 cookie_ = 0;
    bool wanted_ = false;
    bool waiting_ = false;
};
