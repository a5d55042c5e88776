#pragma once

#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class FirebaseAuth;
class QCloseEvent;
class QLineEdit;
class QPushButton;

// Makes a new account: checks the entries, creates the account and its user
// record, has Firebase send a verification email and waits for the user to
// confirm it. Ends with account_created(user id).
class CreateAccountUI : public QWidget {
    Q_OBJECT
public:
    explicit CreateAccountUI(const QString& email = QString(), const QString& password = QString(),
                             QWidget* parent = nullptr);
    ~CreateAccountUI() override;

    // Loads the configuration and reads FIREBASE_API_KEY for the verification
    // request; start-up does this once.
    static void read_api_key();
    static std::string firebase_api_key();

    // True when Identity Toolkit accepted the VERIFY_EMAIL request.
    bool send_email_verification(const std::string& id_token);
    void show_verification_prompt(const std::string& refresh_token, const std::string& user_id);

    std::unique_ptr<FirebaseAuth> auth;
    QLineEdit* email_input = nullptr;
    QLineEdit* password_input = nullptr;
    QLineEdit* first_name_input = nullptr;
    QLineEdit* last_name_input = nullptr;
    QLineEdit* user_id_input = nullptr;
    QLineEdit* age_input = nullptr;
    QPushButton* create_button = nullptr;
    QPushButton* back_button = nullptr;

signals:
    void account_created(const QString& uid);

public slots:
    void create_account();
    void go_back();

protected:
    // A close while one of this window's boxes is open (the hand-over to the
    // main window, a new Create Account in the login window) dismisses the
    // boxes and hides the window at once; it is deleted only once no box of
    // it is open any more, since each box runs an event loop inside a method
    // of this window and is its child.
    void closeEvent(QCloseEvent* event) override;

private:
    // Runs `box` modally; when the window was closed meanwhile, the answer is
    // Cancel whatever the box said (the boxes here have no Cancel of their own
    // but the prompt's, which also ends the step).
    int run_box(QMessageBox& box);
    int show_box(QMessageBox::Icon icon, const QString& title, const QString& text,
                 Qt::TextFormat format = Qt::AutoText);
    void refuse(const char* title, const char* text);
    // Says that the account was made but its record was not; false when the
    // window was closed meanwhile.
    bool record_not_saved(const std::string& error);
    // Gateway mode, after the checks of the entries: sign-up (email uniqueness
    // from EMAIL_EXISTS), then the record written and the username claimed in
    // one write. A name that is taken keeps the window open for another, and
    // the account made stays this window's for the next attempt.
    void create_account_claiming(const QString& email, const QString& password, const QString& username,
                                 nlohmann::json record);

    // The account this window made (gateway mode), once sign-up has succeeded.
    struct Made {
        std::string local_id, id_token, refresh_token, email;
        std::string claimed;  // the username its record holds, once written
    };
    std::optional<Made> made_;

    int open_boxes_ = 0;
    bool closing_ = false;           // closed while a box was open: no further step
    bool delete_when_done_ = false;  // it was to delete itself on closing
};
