#include "UI/Session.h"

#include <QCoreApplication>

#include "Core/Log.h"
#include "UI/CreateAccountUI.h"
#include "UI/GUIHandler.h"
#include "UI/LoginUI.h"

Session::Session(std::unique_ptr<LoginUI> login) : login_ui(std::move(login)) {
    make_main_window = [this](const QString& user_id, const QString& api_key) {
        auto window = std::make_unique<GUIHandler>(user_id, api_key);
        window->set_desktop_players(desktop_players ? desktop_players() : nullptr);
        return window;
    };
    quit = [] { QCoreApplication::quit(); };
    if (login_ui) connect(login_ui.get(), &LoginUI::login_successful, this, &Session::open_main_gui_with_key);
}

Session::~Session() {
    // The main window first: its destruction still sends the leave request and
    // stops its runner while everything it uses exists.
    main_gui.reset();
    login_ui.reset();
}

void Session::open_main_gui_with_key(const QString& user_id, const QString& api_key) {
    if (main_gui) {
        // Replacing the window would leave its runner rendering for nobody.
        out::console("A user is already signed in; the new sign-in is not opened.");
        return;
    }
    main_gui = make_main_window(user_id, api_key);
    connect(main_gui.get(), &GUIHandler::closed, this, [this] {
        if (quit) quit();
    });
    main_gui->show();
    if (login_ui) {
        if (login_ui->create_account_ui) login_ui->create_account_ui->close();
        login_ui->close();
    }
}
