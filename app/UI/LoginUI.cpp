/*
 * Shows the sign-in window and takes a user from typed credentials to an assigned server. login
 * finds the account by email or username and signs in, then assignment obtains a server and key
 * name, and login_successful carries the user id and key name onward. Creating an account happens
 * in a separate window, whose account_created signal joins the same path at the assignment step.
 * Each refusal ends in a message box and leaves this window open for another try.
 */
#include "UI/LoginUI.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "Authcation/FirebaseAuth.h"
#include "Core/BrowserLauncher.h"
#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/TextTrim.h"
#include "Services/AnswerParse.h"
#include "UI/AccountWindowLook.h"
#include "UI/CreateAccountUI.h"

namespace {

// Sixteen characters; the part after them tells one key from another.
const char* const kKeyNamePrefix = "STABLE_DIFF_KEY_";

// A record that is no object, or a member that is absent or no string, gives an empty string, so a
// malformed record cannot throw here.
std::string text_of(const nlohmann::json& record, const char* member) {
    if (!record.is_object()) return {};
    auto it = record.find(member);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

LoginUI::LoginUI(QWidget* parent) : QWidget(parent) {
    setObjectName("login_ui");
    // Kept in a member so that the way links are opened can be replaced without touching the code
    // that opens them.
    open_url = [](const QUrl& url) { browser_launcher::open_detached(url.toString(QUrl::FullyEncoded).toStdString()); };
    initUI();
    // The buttons are already connected, but clicks arrive only through the event loop, so login
    // does not run before this is set.
    auth = std::make_unique<FirebaseAuth>();
}

LoginUI::~LoginUI() {
    // A top-level window of its own; it goes with the window that opened it.
    delete create_account_ui.data();
}

void LoginUI::initUI() {
    setWindowTitle(QStringLiteral("Welcome to Orlune"));
    setGeometry(100, 100, 400, 300);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(account_look::title(QStringLiteral("Welcome to Orlune"), this));
    email_input = account_look::line_edit("email_input", QStringLiteral("Email or Username"), this);
    layout->addWidget(email_input);
    password_input = account_look::line_edit("password_input", QStringLiteral("Password"), this);
    password_input->setEchoMode(QLineEdit::Password);
    layout->addWidget(password_input);

    auto* buttons = new QHBoxLayout;
    login_button = account_look::button(QStringLiteral("Login"), "login_button", this);
    signup_button = account_look::button(QStringLiteral("Create Account"), "signup_button", this);
    buttons->addWidget(login_button);
    buttons->addWidget(signup_button);
    layout->addLayout(buttons);

    setStyleSheet(account_look::style_sheet(objectName()));

    connect(login_button, &QPushButton::clicked, this, &LoginUI::login);
    connect(signup_button, &QPushButton::clicked, this, &LoginUI::create_account);
}

// Checks a key's name, not its value. The bare prefix is refused, as something must follow it.
// With the gateway on, "STABLE_DIFF_KEY_A1" passes and "STABLE_DIFF_KEY_a1" does not, because
// lower case is outside the allowed set.
bool LoginUI::is_known_key_name(const std::string& key_name) {
    if (key_name.size() <= std::char_traits<char>::length(kKeyNamePrefix) || key_name.rfind(kKeyNamePrefix, 0) != 0)
        return false;
    if (settings::gateway().on) {
        // The gateway holds the values: any well-formed name is one it can render with.
        const std::string rest = key_name.substr(std::char_traits<char>::length(kKeyNamePrefix));
        return rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
    }
    // Without the gateway the value must be available locally, so a name with no value, or an
    // empty one, counts as unknown.
    const auto value = settings::env(key_name.c_str());
    return value && !value->empty();
}

// Input holding both '@' and '.' is taken as an email and returned without a lookup. Anything else
// is compared with the user_id of each record. A failed read and an unknown name both give
// nothing; the log tells them apart.
std::optional<std::string> LoginUI::resolve_login_input(const std::string& input_text) {
    if (input_text.find('@') != std::string::npos && input_text.find('.') != std::string::npos) return input_text;
    try {
        auto records = auth->db_ref.get();
        if (!records.ok()) {
            out::console("Error resolving username to email: " + records.error().describe());
            return std::nullopt;
        }
        if (!records.value().is_object()) return std::nullopt;
        for (const auto& [uid, record] : records.value().items()) {
            (void)uid;
            if (!FirebaseAuth::same_username(text_of(record, "user_id"), input_text)) continue;
            // The first match decides, even when it has no email.
            if (!record.is_object() || !record.contains("email") || !record.at("email").is_string())
                return std::nullopt;
            return record.at("email").get<std::string>();
        }
    } catch (const std::exception& e) {
        // Falls through to the empty result, so an unexpected answer from the database ends as a
        // failed lookup and not as a crash.
        out::console(std::string("Error resolving username to email: ") + e.what());
    }
    return std::nullopt;
}

// Shared by login and handle_account_created. It shows its own message for each failure, so
// callers just return when nothing comes back.
std::optional<std::pair<std::string, std::string>> LoginUI::assignment(const std::string& user_id) {
    // The second value is the name of a key, not the key itself; is_known_key_name looks it up
    // under that name.
    const auto [server_id, api_key] = auth->assign_server(user_id);
    if (!server_id || server_id->empty() || !api_key || api_key->empty()) {
        QMessageBox::warning(this, QStringLiteral("Login Failed"),
                             QStringLiteral("Could not assign server. Please try again."));
        return std::nullopt;
    }
    // Never hand another service's secret to the image client; a name this
    // build does not know needs a newer build, whichever way the user came in.
    if (!is_known_key_name(*api_key)) {
        QMessageBox::warning(this, QStringLiteral("Update Required"),
                             QStringLiteral("A new server has been added that your app version doesn't "
                                            "support.\nPlease download the latest version from our website."));
        open_url(QUrl(QString::fromStdString(settings::get(settings::kDownloadUrl))));
        return std::nullopt;
    }
    // The name has passed the prefix check, so its first six characters are "STABLE" and the log
    // shows nothing more of it.
    out::console("✅ Assigned to " + answer::for_log(*server_id) + " with key " + api_key->substr(0, 6) + "...");
    return std::make_pair(*server_id, *api_key);
}

void LoginUI::login() {
    const std::string input = trim_text(email_input->text()).toStdString();
    // Trimmed the same way as in create_account, so a password typed with outer blanks is the same
    // text on both paths.
    const std::string password = trim_text(password_input->text()).toStdString();

    std::optional<nlohmann::json> signed_in;
    // The same test as in resolve_login_input, and the two must agree. In gateway mode an email
    // takes the other branch, where that function returns it at once and never reads the records,
    // which the client may not do.
    const bool is_email = input.find('@') != std::string::npos && input.find('.') != std::string::npos;
    if (auth->records_by_id_token() && !is_email) {
        // Gateway mode: the client cannot read the records; the gateway resolves
        // the name and signs in. An unknown name is refused as a wrong password is.
        bool throttled = false;
        signed_in = auth->login_with_username(input, password, &throttled);
        if (!signed_in && throttled) {
            QMessageBox::warning(this, QStringLiteral("Login Failed"),
                                 QStringLiteral("Too many sign-in attempts. Please try again later."));
            return;
        }
    } else {
        const auto email = resolve_login_input(input);
        if (!email) {
            QMessageBox::warning(this, QStringLiteral("Login Failed"),
                                 QStringLiteral("Username or email not found."));
            return;
        }
        signed_in = auth->login_user(*email, password);
    }
    // Also catches a refused username sign-in from the gateway that was not throttled, so a wrong
    // name and a wrong password show the same message.
    if (!signed_in || !signed_in->contains("user_id")) {
        QMessageBox::warning(this, QStringLiteral("Login Failed"), QStringLiteral("Invalid credentials."));
        return;
    }
    const std::string user_id = signed_in->at("user_id").get<std::string>();
    const auto assigned = assignment(user_id);
    if (!assigned) return;
    QMessageBox::information(this, QStringLiteral("Success"), QStringLiteral("Access granted. Welcome to Orlune"));
    // Sent only after the welcome box is dismissed, since that call blocks until then.
    emit login_successful(QString::fromStdString(user_id), QString::fromStdString(assigned->second));
}

// Whatever is already typed is carried over to the new window. An earlier window is closed first,
// so the pointer follows the latest one.
void LoginUI::create_account() {
    const QString email = trim_text(email_input->text());
    const QString password = trim_text(password_input->text());
    // It deletes itself on closing, once any box of its own has been dismissed.
    if (create_account_ui) create_account_ui->close();
    // Created without a parent, so it is a window of its own and Qt does not delete it along with
    // this one; the destructor does.
    create_account_ui = new CreateAccountUI(email, password);
    create_account_ui->setAttribute(Qt::WA_DeleteOnClose);
    connect(create_account_ui, &CreateAccountUI::account_created, this, &LoginUI::handle_account_created);
    create_account_ui->show();
}

// Ends like login, but without a sign-in step, since the new window delivers the user id. If no
// server can be assigned, the account exists all the same and the user can log in later.
void LoginUI::handle_account_created(const QString& user_id) {
    const auto assigned = assignment(user_id.toStdString());
    if (!assigned) return;
    QMessageBox::information(this, QStringLiteral("Success"), QStringLiteral("Account created successfully!"));
    emit login_successful(user_id, QString::fromStdString(assigned->second));
}
