#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <map>
#include <memory>

#include "Authcation/FirebaseAuth.h"

class QLineEdit;
class QPushButton;

// The profile editor: names, username and age of the user record
// `users/<user id>`, and the password-reset email.
class UserProfile : public QDialog {
    Q_OBJECT

public:
    explicit UserProfile(const QString& user_id, QWidget* parent = nullptr);
    ~UserProfile() override;

    // The editor's own account store; null when the Firebase set-up failed.
    std::unique_ptr<FirebaseAuth> auth;
    QString user_id;
    QLineEdit* first_name_input = nullptr;
    QLineEdit* last_name_input = nullptr;
    QLineEdit* username_input = nullptr;
    QLineEdit* age_input = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* reset_button = nullptr;

    // The largest age the editor takes.
    static constexpr int kMaxAge = 150;

public slots:
    void load_user_data();
    void save_changes();
    void reset_password();

private:
    void show_box(QMessageBox::Icon icon, const QString& title, const QString& text);

    QString setup_error_;  // why `auth` is missing
    // Name members the record holds as something other than text, with what
    // their fields showed: saved again only when the user changed the field.
    std::map<std::string, QString> not_text_;
    // The username the record held when loaded or last saved: the name to
    // release when another is claimed (gateway mode).
    QString saved_username_;
};
