#pragma once

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class CreateAccountUI;
class FirebaseAuth;
class QLineEdit;
class QPushButton;

// The first window: sign in with an email address or a username, or open
// account creation. Ends with login_successful(user id, image-service key name).
class LoginUI : public QWidget {
    Q_OBJECT
public:
    // Throws when the account store cannot be built (the Firebase set-up failed).
    explicit LoginUI(QWidget* parent = nullptr);
    ~LoginUI() override;

    void initUI();

    // The email address to sign in with, or nothing.
    std::optional<std::string> resolve_login_input(const std::string& input_text);

    // A key name this build may use: an image-service entry that the environment holds
    // (direct mode), or any STABLE_DIFF_KEY_[A-Z0-9_]+ (gateway mode, where the gateway
    // holds the values). Any other name (another service's secret, an unknown one) is refused.
    static bool is_known_key_name(const std::string& key_name);

    std::unique_ptr<FirebaseAuth> auth;
    QLineEdit* email_input = nullptr;
    QLineEdit* password_input = nullptr;
    QPushButton* login_button = nullptr;
    QPushButton* signup_button = nullptr;
    QPointer<CreateAccountUI> create_account_ui;

    // Opens a page in the user's web browser; tests replace it.
    std::function<void(const QUrl&)> open_url;

signals:
    void login_successful(const QString& user_id, const QString& api_key);

public slots:
    void login();
    void create_account();
    void handle_account_created(const QString& user_id);

private:
    // The assignment for `user_id` when it names a usable key; otherwise the box and nothing.
    std::optional<std::pair<std::string, std::string>> assignment(const std::string& user_id);
};
