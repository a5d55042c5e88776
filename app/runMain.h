#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>

class GUIHandler;
class LoginUI;
class QApplication;

// The application: the login window first, then the main window for the user
// who signed in.
class runMain : public QObject {
    Q_OBJECT
public:
    // When the login window cannot be built (the Firebase set-up failed), run()
    // reports why and gives exit status 1.
    runMain(int& argc, char** argv);
    ~runMain() override;

    // Shows the login window and runs the event loop; gives its exit status.
    int run();

    std::unique_ptr<QApplication> app;
    std::unique_ptr<LoginUI> login_ui;
    std::unique_ptr<GUIHandler> main_gui;
    std::string startup_error;

public slots:
    void open_main_gui_with_key(const QString& user_id, const QString& api_key);
};
