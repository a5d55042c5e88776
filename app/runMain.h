#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>

class QApplication;
class Session;

// The application: the login window first, then the main window for the user
// who signed in (Session).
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
    std::unique_ptr<Session> session;
    std::string startup_error;
};
