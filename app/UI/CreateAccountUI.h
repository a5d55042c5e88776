#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <string>

class FirebaseAuth;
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
};
