#pragma once

#include <QObject>
#include <QString>
#include <memory>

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
    bool held() const { return state_->cookie != 0; }

private:
    // Shared with the pending answer, which may arrive after this object is gone
    // (the window closed at once) and must then give the cookie straight back.
    struct State {
        quint32 cookie = 0;
        bool wanted = false;
        bool waiting = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
