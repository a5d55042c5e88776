#include "runMain.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>
#include <string>

#include "Authcation/firebase_config.h"
#include "Core/Log.h"
#include "Core/MemoryTuning.h"
#include "Core/Settings.h"
#include "Handlers/SessionBusPlayers.h"
#include "Services/HttpClient.h"
#include "UI/CreateAccountUI.h"
#include "UI/LoginUI.h"
#include "UI/PlainMessageBox.h"
#include "UI/Session.h"

runMain::runMain(int& argc, char** argv) {
    app = std::make_unique<QApplication>(argc, argv);
    // A gateway address that cannot be used must not leave the app in direct mode unnoticed.
    if (const std::string why = settings::gateway().error; !why.empty()) {
        startup_error = why;
        return;
    }
    try {
        session = std::make_unique<Session>(std::make_unique<LoginUI>());
        // One watcher per main window; it never waits for the bus.
        session->desktop_players = [] { return std::shared_ptr<DesktopPlayers>(SessionBusPlayers::on_session_bus()); };
    } catch (const std::exception& e) {
        startup_error = e.what();
    }
}

runMain::~runMain() {
    // Windows go before the application object they live in.
    session.reset();
}

int runMain::run() {
    if (!session) {
        const std::string why = "Orlune could not start: " + startup_error;
        out::error(why);
        show_plain_box(nullptr, QMessageBox::Critical, QStringLiteral("Orlune"), QString::fromStdString(why));
        return 1;
    }
    session->login_ui->show();
    return app->exec();
}

int main(int argc, char** argv) {
    memory_tuning::bound_heap();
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
