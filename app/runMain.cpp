#include "runMain.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "Authcation/firebase_config.h"
#include "Core/Log.h"
#include "Services/HttpClient.h"
#include "UI/CreateAccountUI.h"
#include "UI/GUIHandler.h"
#include "UI/LoginUI.h"

runMain::runMain(int& argc, char** argv) {
    app = std::make_unique<QApplication>(argc, argv);
    login_ui = std::make_unique<LoginUI>();
    connect(login_ui.get(), &LoginUI::login_successful, this, &runMain::open_main_gui_with_key);
}

runMain::~runMain() {
    // Windows go before the application object they live in.
    main_gui.reset();
    login_ui.reset();
}

int runMain::run() {
    login_ui->show();
    return app->exec();
}

void runMain::open_main_gui_with_key(const QString& user_id, const QString& api_key) {
    main_gui = std::make_unique<GUIHandler>(user_id, api_key);
    main_gui->show();
    login_ui->close();
}

int main(int argc, char** argv) {
    HttpClient::global_init();
    // Logging needs no set-up: console lines and log records are written whole as they come.
    firebase_config::initialize();
    CreateAccountUI::read_api_key();
    try {
        runMain entry(argc, argv);
        return entry.run();
    } catch (const std::exception& e) {
        const std::string why = std::string("Orlune could not start: ") + e.what();
        out::error(why);
        QApplication app(argc, argv);
        QMessageBox::critical(nullptr, QStringLiteral("Orlune"), QString::fromStdString(why));
        return 1;
    }
}
