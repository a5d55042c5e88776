#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "Handlers/DesktopPlayers.h"

class GUIHandler;
class LoginUI;

// The windows of one run: the login window (and the account-creation window
// opened from it) until a user is in, then that user's main window. A process
// has one session: at the hand-over every window of the sign-in closes, a
// later sign-in (a sign-up finished somewhere) opens nothing, and closing the
// main window ends the process whatever else is open.
class Session : public QObject {
    Q_OBJECT
public:
    explicit Session(std::unique_ptr<LoginUI> login);
    ~Session() override;

    using WindowFactory = std::function<std::unique_ptr<GUIHandler>(const QString& user_id, const QString& api_key)>;

    std::unique_ptr<LoginUI> login_ui;
    std::unique_ptr<GUIHandler> main_gui;

    // The media players the main window may follow without Spotify; unset: none.
    DesktopPlayersFactory desktop_players;
    // Makes the main window; tests give it their fakes.
    WindowFactory make_main_window;
    // Ends the process (the event loop); tests watch it instead.
    std::function<void()> quit;

public slots:
    void open_main_gui_with_key(const QString& user_id, const QString& api_key);
};
