#include "runMain.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>
#include <string>

#include "Authcation/firebase_config.h"
#include "Core/Log.h"
#include "Services/HttpClient.h"
#include "UI/CreateAccountUI.h"
#include "UI/GUIHandler.h"
#include "UI/LoginUI.h"

runMain::runMain(int& argc, char** argv) {
    app = std::make_unique<QApplication>(argc, argv);
    try {
        login_ui = std::make_unique<LoginUI>();
    } catch (const std::exception& e) {
        startup_error = e.what();
        return;
    }
    connect(login_ui.get(), &LoginUI::login_successful, this, &runMain::open_main_gui_with_key);
}

runMain::~runMain() {
    // Windows go before the application object they live in.
    main_gui.reset();
    login_ui.reset();
}

int runMain::run() {
    if (!login_ui) {
        const std::string why = "Orlune could not start: " + startup_error;
        out::error(why);
        QMessageBox::critical(nullptr, QStringLiteral("Orlune"), QString::fromStdString(why));
        return 1;
    }
    login_ui->show();
    return app->exec();
}

void runMain::open_main_gui_with_key(const QString& user_id, const QString& api_key) {
    main_gui = std::make_unique<GUIHandler>(user_id, api_key);
    main_gui->show();
    login_ui->close();
}

int main(int argc, char** argv) {
    // Every window is drawn without OpenGL. Not loading the X11 GL integration
    // spares the GL driver's memory (over 40 MB with a software renderer); a
    // value the user set still wins.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    HttpClient::global_init();
    // Logging needs no set-up: console lines and log records are written whole as they come.
    firebase_config::initialize();
    CreateAccountUI::read_api_key();
    runMain entry(argc, argv);
    return entry.run();
}
