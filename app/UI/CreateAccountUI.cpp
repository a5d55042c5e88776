/*
 * Takes a new user from a filled-in form to a verified Firebase account. create_account checks the
 * input and then either queries for duplicates before signing up, or hands over to
 * create_account_claiming, which signs up first and learns of a taken username from the write.
 * Both paths store a profile record, send the verification mail and end in
 * show_verification_prompt, which emits account_created once the email is verified. Message boxes
 * run nested event loops, so run_box and closeEvent share state that puts off deleting the window
 * until the boxes have returned. read_api_key must run before firebase_api_key has a key to give.
 */
#include "UI/CreateAccountUI.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <mutex>

#include "Authcation/FirebaseAuth.h"
#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/TextTrim.h"
#include "Core/env_loader.h"
#include "Services/FirebaseAuthClient.h"
#include "UI/AccountWindowLook.h"

namespace {

// Inclusive: 150 passes, 151 is refused. The nine-digit limit in create_account matters too,
// because toInt gives 0 on overflow and would slip under this bound.
constexpr int kMaxAge = 150;

// Function-local statics are built on first use, so the key and its mutex do not depend on the
// initialisation order of other files.
std::mutex& key_mutex() {
    static std::mutex m;
    return m;
}
std::string& stored_api_key() {
    static std::string key;
    return key;
}

// ASCII digits only: "+5", "-1" and digits of other scripts fail. Empty text fails as well, so an
// optional field must be tested for emptiness first.
bool only_digits(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

// A missing member and one that is not a string both give an empty string, so callers need a
// single emptiness test.
std::string member_text(const nlohmann::json& answer, const char* name) {
    auto it = answer.find(name);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The environment is loaded and read before the lock is taken. An unset variable stores an empty
// key, replacing an earlier one.
void CreateAccountUI::read_api_key() {
    load_environment();
    const auto key = settings::env("FIREBASE_API_KEY");
    std::lock_guard<std::mutex> l(key_mutex());
    stored_api_key() = key.value_or(std::string());
}

// Returns a copy made under the lock, so a later read_api_key cannot change the string a caller is
// using.
std::string CreateAccountUI::firebase_api_key() {
    std::lock_guard<std::mutex> l(key_mutex());
    return stored_api_key();
}

CreateAccountUI::CreateAccountUI(const QString& email, const QString& password, QWidget* parent)
    : QWidget(parent) {
    // Must come before setStyleSheet below: the sheet's selectors are built from this name.
    setObjectName("create_account_ui");
    auth = std::make_unique<FirebaseAuth>();

    setWindowTitle(QStringLiteral("Create Account"));
    setGeometry(100, 100, 400, 500);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(account_look::title(QStringLiteral("Create Your Account"), this));
    email_input = account_look::line_edit("email_input", QStringLiteral("Email"), this);
    email_input->setText(email);
    password_input = account_look::line_edit("password_input", QStringLiteral("Password"), this);
    password_input->setEchoMode(QLineEdit::Password);
    password_input->setText(password);
    first_name_input = account_look::line_edit("first_name_input", QStringLiteral("First Name"), this);
    last_name_input = account_look::line_edit("last_name_input", QStringLiteral("Last Name"), this);
    user_id_input = account_look::line_edit("user_id_input", QStringLiteral("Username (must be unique)"), this);
    age_input = account_look::line_edit("age_input", QStringLiteral("Age"), this);
    for (QLineEdit* e : {email_input, password_input, first_name_input, last_name_input, user_id_input, age_input})
        layout->addWidget(e);

    // A nested layout does not become a parent widget, so both buttons stay direct children of the
    // window and match the sheet's child selectors.
    auto* buttons = new QHBoxLayout;
    create_button = account_look::button(QStringLiteral("Create Account"), "create_button", this);
    back_button = account_look::button(QStringLiteral("Back"), "back_button", this);
    buttons->addWidget(create_button);
    buttons->addWidget(back_button);
    layout->addLayout(buttons);

    setStyleSheet(account_look::style_sheet(objectName()));

    connect(create_button, &QPushButton::clicked, this, &CreateAccountUI::create_account);
    connect(back_button, &QPushButton::clicked, this, &CreateAccountUI::go_back);
}

CreateAccountUI::~CreateAccountUI() = default;

void CreateAccountUI::go_back() { close(); }

// An open box is a child of this window and lives on the stack of a function still running.
// Deleting the window now would destroy both under that function, so deletion on close is switched
// off and remembered for run_box. The closing_ test keeps a second close from overwriting the
// remembered value with the attribute already cleared.
void CreateAccountUI::closeEvent(QCloseEvent* event) {
    if (open_boxes_ > 0 && !closing_) {
        closing_ = true;
        delete_when_done_ = testAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_DeleteOnClose, false);
        // Rejecting only ends each box's event loop; the waiting run_box calls return afterwards.
        for (QMessageBox* box : findChildren<QMessageBox*>()) box->reject();
    }
    QWidget::closeEvent(event);
}

// Runs a box and reports Cancel if the window was closed meanwhile, whichever buttons the box has.
// Callers must then stop.
int CreateAccountUI::run_box(QMessageBox& box) {
    // Once closing has begun, no further box may open and hold it up.
    if (closing_) return QMessageBox::Cancel;
    ++open_boxes_;
    const int answer = box.exec();
    --open_boxes_;
    if (!closing_) return answer;
    // With two boxes open, the inner one returns with the count at 1 and only reports Cancel; the
    // outer one brings it to 0 and finishes the close.
    if (open_boxes_ == 0) {
        // Every box has returned: the close takes its course now. A window
        // kept rather than deleted (a test's) starts afresh when shown again.
        closing_ = false;
        // deleteLater rather than delete, because the callers up the stack are still running in
        // this object.
        if (delete_when_done_) {
            delete_when_done_ = false;
            deleteLater();
        }
    }
    return QMessageBox::Cancel;
}

// A lone Ok button also serves as the escape button, so Cancel from here means that the window is
// closing, not that the user dismissed the box.
int CreateAccountUI::show_box(QMessageBox::Icon icon, const QString& title, const QString& text,
                              Qt::TextFormat format) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, this);
    box.setTextFormat(format);
    return run_box(box);
}

void CreateAccountUI::refuse(const char* title, const char* text) {
    show_box(QMessageBox::Warning, QString::fromUtf8(title), QString::fromUtf8(text));
}

// Cheap checks of the form come first and each refusal ends the attempt, so nothing is sent for
// input that fails them. Names and age are optional.
void CreateAccountUI::create_account() {
    const QString email = trim_text(email_input->text());
    const QString password = trim_text(password_input->text());
    const QString first_name = trim_text(first_name_input->text());
    const QString last_name = trim_text(last_name_input->text());
    const QString username = trim_text(user_id_input->text());
    const QString age = trim_text(age_input->text());

    if (email.isEmpty() || password.isEmpty() || username.isEmpty())
        return refuse("Input Error", "Email, password, and username are required.");
    if (!email.contains('@') || !email.contains('.'))
        return refuse("Invalid Email", "Please enter a valid email address.");
    // Characters, not UTF-16 units: "😀😀😀" is three.
    if (password.toUcs4().size() < 6)
        return refuse("Weak Password", "Password must be at least 6 characters long.");
    // Ages above 150 are no ages; leading zeros are fine ("007" is 7).
    if (!age.isEmpty() && (!only_digits(age) || age.size() > 9 || age.toInt() > kMaxAge))
        return refuse("Invalid Age", "Please enter a valid age.");
    // On this path the sign-up itself reports an email in use, and the write reports a taken
    // username. The record leaves out the email, which create_account_claiming adds from the
    // account it made.
    if (auth->records_by_id_token()) {
        nlohmann::json record = {{"user_id", username.toStdString()},
                                 {"first_name", first_name.toStdString()},
                                 {"last_name", last_name.toStdString()}};
        if (!age.isEmpty()) record["age"] = age.toInt();
        return create_account_claiming(email, password, username, std::move(record));
    }
    if (!auth->is_value_unique("email", email.toStdString()))
        return refuse("Email In Use", "This email is already in use. Please use another.");
    // The login finds a username whatever its letter case, so no two may differ in case alone.
    if (!auth->is_username_free(username.toStdString(), std::string()))
        return refuse("Username Taken", "This username is already in use. Please choose another.");
    if (!QRegularExpression(QStringLiteral("^[a-zA-Z0-9_]+$")).match(username).hasMatch())
        return refuse("Invalid Username", "Username can only contain letters, numbers, and underscores.");

    // A failed sign-up and an answer lacking a credential both end as empty strings, so one test
    // covers them. All three are needed: the id token sends the mail, the local id keys the record
    // and the refresh token serves the later check.
    const auto created = auth->create_user(email.toStdString(), password.toStdString());
    const std::string id_token = created ? member_text(*created, "idToken") : std::string();
    const std::string local_id = created ? member_text(*created, "localId") : std::string();
    const std::string refresh_token = created ? member_text(*created, "refreshToken") : std::string();
    if (id_token.empty() || local_id.empty() || refresh_token.empty())
        return refuse("Error", "Failed to create account. Firebase did not return expected credentials.");

    nlohmann::json record = {{"email", email.toStdString()},
                             {"user_id", username.toStdString()},
                             {"first_name", first_name.toStdString()},
                             {"last_name", last_name.toStdString()}};
    // An empty age is left out of the record instead of being stored as 0.
    if (!age.isEmpty()) record["age"] = age.toInt();
    const auto written = auth->db_ref.child(local_id).set(record);
    // The account exists; its first sign-in makes a record again, and the
    // profile editor can fill it in.
    if (!written.ok() && !record_not_saved(written.error().describe())) return;  // closed meanwhile

    if (!send_email_verification(id_token))
        return refuse("Warning", "Account created, but verification email failed to send.");
    show_verification_prompt(refresh_token, local_id);
}

// True when the user has dismissed the warning and the sign-up should go on, false when the window
// closed. The error is shown as plain text so that markup in it is not interpreted.
bool CreateAccountUI::record_not_saved(const std::string& error) {
    out::console("Error saving user record: " + error);
    return show_box(QMessageBox::Warning, QStringLiteral("Warning"),
                    QStringLiteral("Account created, but your profile could not be saved:\n%1")
                        .arg(QString::fromStdString(error)),
                    Qt::PlainText) != QMessageBox::Cancel;
}

// Can run several times for one account, as made_ outlives an attempt. If "ann" is taken, the
// first press still makes the account; after the user types "ann2", the second press skips the
// sign-up and writes under the same local id.
void CreateAccountUI::create_account_claiming(const QString& email, const QString& password,
                                              const QString& username, nlohmann::json record) {
    // The form decides before anything is made: a name the index could never hold.
    if (!QRegularExpression(QStringLiteral("^[a-zA-Z0-9_]+$")).match(username).hasMatch())
        return refuse("Invalid Username", "Username can only contain letters, numbers, and underscores.");
    if (!made_) {
        std::string code;
        // The error code tells an email in use apart from other failures, which get the general
        // message below.
        const auto created = auth->create_user(email.toStdString(), password.toStdString(), &code);
        if (!created && code == "EMAIL_EXISTS")
            return refuse("Email In Use", "This email is already in use. Please use another.");
        Made made{created ? member_text(*created, "localId") : std::string(),
                  created ? member_text(*created, "idToken") : std::string(),
                  created ? member_text(*created, "refreshToken") : std::string(), email.toStdString(), {}};
        if (made.id_token.empty() || made.local_id.empty() || made.refresh_token.empty())
            return refuse("Error", "Failed to create account. Firebase did not return expected credentials.");
        // Set only after all three credentials proved non-empty, so later code can use them
        // unchecked whenever made_ holds a value.
        made_ = std::move(made);
        // The account exists now: a later attempt only picks another username.
        email_input->setReadOnly(true);
        password_input->setReadOnly(true);
    }
    // Taken from the account, not the form, so the record matches the address that was signed up.
    record["email"] = made_->email;
    const auto outcome = auth->write_claiming(made_->local_id, record, true, made_->claimed);
    if (outcome.claim == FirebaseAuth::Claim::Taken)
        return refuse("Username Taken", "This username is already in use. Please choose another.");
    if (outcome.claim == FirebaseAuth::Claim::Done) {
        // Remembered so that another press, say after the mail failed to send, tells
        // write_claiming which name this account already claimed.
        made_->claimed = username.toStdString();
    } else if (!record_not_saved(outcome.error)) {
        return;  // closed meanwhile
    }
    if (!send_email_verification(made_->id_token))
        return refuse("Warning", "Account created, but verification email failed to send.");
    show_verification_prompt(made_->refresh_token, made_->local_id);
}

// Exceptions become false here, so they do not escape through the button's slot into Qt's event
// loop.
bool CreateAccountUI::send_email_verification(const std::string& id_token) {
    try {
        FirebaseAuthClient client(firebase_api_key(), settings::env(settings::kFirebaseAuthEmulatorHost));
        return client.send_email_verification(id_token).ok();
    } catch (const std::exception&) {
        return false;
    }
}

// One press of "Check Again" makes one check. Anything but a verified email leaves without
// emitting account_created.
void CreateAccountUI::show_verification_prompt(const std::string& refresh_token, const std::string& user_id) {
    QMessageBox prompt(QMessageBox::Information, QStringLiteral("Verify Email"),
                       QStringLiteral("A verification link was sent to your email.\nClick 'Check Again' after "
                                      "verifying."),
                       QMessageBox::Retry | QMessageBox::Cancel, this);
    prompt.setObjectName("verification_prompt");
    prompt.button(QMessageBox::Retry)->setText(QStringLiteral("Check Again"));
    // The relabelled button still answers Retry. Cancel, Escape and a closing window all end here.
    if (run_box(prompt) != QMessageBox::Retry) return;

    std::string error;
    bool verified = false;
    // Id tokens expire after an hour, so a new one is fetched at the time of the check, however
    // long the prompt stood open.
    auto fresh = auth->auth->refresh(refresh_token);
    if (!fresh.ok()) {
        error = fresh.error().describe();
    } else {
        auto info = auth->auth->get_account_info(member_text(fresh.value(), "idToken"));
        if (!info.ok()) {
            error = info.error().describe();
        } else {
            // Without "users" this is a null value, which fails the is_array test below. The
            // object test also matters, since value() throws on anything else.
            const auto& users = info.value().contains("users") ? info.value().at("users") : nlohmann::json();
            if (!users.is_array() || users.empty() || !users.at(0).is_object()) {
                error = "the account information has no user";
            } else {
                // Only a JSON true counts; a missing member or the string "true" leaves the email
                // unverified.
                const auto& v = users.at(0).value("emailVerified", nlohmann::json(false));
                verified = v.is_boolean() && v.get<bool>();
            }
        }
    }
    // An empty error means the check itself succeeded, which keeps "could not check" apart from
    // "not verified".
    if (!error.empty()) {
        show_box(QMessageBox::Warning, QStringLiteral("Error"),
                 QStringLiteral("Verification check failed:\n%1").arg(QString::fromStdString(error)), Qt::PlainText);
        return;
    }
    if (!verified) {
        show_box(QMessageBox::Warning, QStringLiteral("Not Verified"), QStringLiteral("Email is still not verified."));
        return;
    }
    // Closed meanwhile (another sign-in took over): nobody is to be let in here.
    if (show_box(QMessageBox::Information, QStringLiteral("Verified"),
                 QStringLiteral("Email verified! You're now logged in.")) == QMessageBox::Cancel)
        return;
    // Emitted before close(), which may delete the window. The id passed on is the Firebase local
    // id, not the username typed in the form.
    emit account_created(QString::fromStdString(user_id));
    close();
}
