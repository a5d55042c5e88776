/*
 * Lets a user edit the stored names, username and age of one record in a dialog, and request a
 * password reset mail. Construction builds the widgets, tries to create the Firebase object, then
 * loads the record; if that object cannot be created, the reason is kept as text and reported in
 * place of a database answer. Loading leaves two things behind for saving: the username as stored,
 * and the shown text of values that were not strings. Saving trims and validates the fields,
 * leaves out untouched non-string values, and writes through a username claim or a plain update,
 * depending on how records are addressed.
 */
#include "Authcation/UserProfile.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <utility>

#include "Core/Log.h"
#include "Core/TextTrim.h"

namespace {

using nlohmann::json;

// Strings come back as they are and numbers as their JSON text, so 42 shows as "42". A missing
// member, null, a boolean, an array or an object gives an empty field.
QString field_text(const json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    if (it->is_number()) return QString::fromStdString(it->dump());
    return {};
}

// Kept apart from field_text so that an age stored as a floating-point number still reads as a
// whole one: 25.0 shows as "25", which parse_age accepts, where its JSON text "25.0" would be
// refused on saving.
QString age_text(const json& record) {
    auto it = record.find("age");
    if (it == record.end()) return {};
    if (it->is_number_integer()) return QString::number(it->get<long long>());
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // The range test comes first because casting a double that long long cannot hold is
        // undefined; && stops before the cast. A fraction such as 25.5 fails the equality and is
        // shown as its JSON text.
        if (v >= 0 && v <= 1e15 && v == static_cast<double>(static_cast<long long>(v)))
            return QString::number(static_cast<long long>(v));
        return QString::fromStdString(it->dump());
    }
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return {};
}

// The pattern is anchored at both ends, so "12a" does not pass "[0-9]+" merely because it contains
// digits.
bool whole_match(const QString& pattern, const QString& text) {
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    return re.match(text).hasMatch();
}

// The age as a whole number, or nothing when it is not digits 0-9 alone or is too large.
std::optional<int> parse_age(const QString& text) {
    if (!whole_match(QStringLiteral("[0-9]+"), text)) return std::nullopt;
    // Leading zeros go before the length is judged, with the last digit always kept: "007" becomes
    // "7" and "000" becomes "0".
    QString digits = text;
    while (digits.size() > 1 && digits.startsWith(QLatin1Char('0'))) digits.remove(0, 1);
    // At most three digits reach toInt(), so the conversion cannot overflow however long the input
    // was.
    if (digits.size() > 3) return std::nullopt;
    const int age = digits.toInt();
    if (age > UserProfile::kMaxAge) return std::nullopt;
    return age;
}

}  // namespace

UserProfile::UserProfile(const QString& id, QWidget* parent) : QDialog(parent), user_id(id) {
    setObjectName(QStringLiteral("user_profile"));
    setWindowTitle(QStringLiteral("User Profile"));
    setMinimumWidth(400);

    // Every widget gets the dialog as its parent, which makes Qt delete it together with the
    // dialog.
    auto* title = new QLabel(QStringLiteral("Edit Profile"), this);
    title->setObjectName(QStringLiteral("title_label"));
    title->setFont(QFont(QStringLiteral("Arial"), 18));

    auto line_edit = [this](const char* name, const char* placeholder) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setPlaceholderText(QString::fromLatin1(placeholder));
        return edit;
    };
    first_name_input = line_edit("first_name_input", "First Name");
    last_name_input = line_edit("last_name_input", "Last Name");
    username_input = line_edit("username_input", "Username");
    age_input = line_edit("age_input", "Age");

    save_button = new QPushButton(QStringLiteral("Save Changes"), this);
    save_button->setObjectName(QStringLiteral("save_button"));
    reset_button = new QPushButton(QStringLiteral("Reset Password"), this);
    reset_button->setObjectName(QStringLiteral("reset_button"));
    // Enter in a field must not press a button by itself.
    save_button->setAutoDefault(false);
    reset_button->setAutoDefault(false);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addWidget(first_name_input);
    layout->addWidget(last_name_input);
    layout->addWidget(username_input);
    layout->addWidget(age_input);
    layout->addWidget(save_button);
    layout->addWidget(reset_button);

    connect(save_button, &QPushButton::clicked, this, &UserProfile::save_changes);
    connect(reset_button, &QPushButton::clicked, this, &UserProfile::reset_password);

    // A setup failure does not stop the dialog from opening: auth stays null and the message is
    // kept in setup_error_. The methods that use auth test it for null first.
    try {
        auth = std::make_unique<FirebaseAuth>();
    } catch (const FirebaseSetupError& e) {
        setup_error_ = QString::fromStdString(e.what());
        out::console(std::string("Error opening the user profile: ") + e.what());
    }
    // Must come last: it fills the inputs, may disable save_button and reads auth or setup_error_.
    // On failure it opens a modal box, so the constructor does not return until the user closes
    // it.
    load_user_data();
}

UserProfile::~UserProfile() = default;

// Blocks in exec() until the box is closed; callers carry on only after that.
void UserProfile::show_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("user_profile_box"));
    box.setTextFormat(Qt::PlainText);  // error texts come from outside
    box.exec();
}

// Ends in one of three ways: the fields are filled from the record, they stay empty because there
// is no record object (saving remains possible), or the load failed and saving is disabled.
void UserProfile::load_user_data() {
    std::string error;
    if (!auth) {
        error = setup_error_.toStdString();
    } else {
        auto record = auth->db_ref.child(user_id.toStdString()).get();
        if (record.ok()) {
            const json& r = record.value();
            if (!r.is_object()) return;  // no record: the fields stay empty
            not_text_.clear();
            const std::pair<const char*, QLineEdit*> fields[] = {
                {"first_name", first_name_input}, {"last_name", last_name_input}, {"user_id", username_input}};
            for (const auto& [member, edit] : fields) {
                edit->setText(field_text(r, member));
                const auto it = r.find(member);
                // Remembers what was shown for a value that is neither string nor null, so
                // save_changes() can tell whether the user touched it. The text is trimmed because
                // the save compares trimmed input.
                if (it != r.end() && !it->is_string() && !it->is_null()) not_text_[member] = trim_text(edit->text());
            }
            age_input->setText(age_text(r));
            // Kept apart from the input, which the user may change, because a claiming write needs
            // the old name in order to release it.
            saved_username_ = field_text(r, "user_id");
            return;
        }
        error = record.error().describe();
    }
    // Saving fields that were never filled would wipe the stored names.
    out::console("Error loading user profile: " + error);
    save_button->setEnabled(false);
    show_box(QMessageBox::Warning, QStringLiteral("Error"),
             QStringLiteral("Failed to load profile: %1").arg(QString::fromStdString(error)));
}

void UserProfile::save_changes() {
    const QString first_name = trim_text(first_name_input->text());
    const QString last_name = trim_text(last_name_input->text());
    const QString username = trim_text(username_input->text());
    const QString age = trim_text(age_input->text());

    // An empty username skips the pattern check and is accepted.
    if (!username.isEmpty() && !whole_match(QStringLiteral("[a-zA-Z0-9_]+"), username)) {
        show_box(QMessageBox::Warning, QStringLiteral("Error"),
                 QStringLiteral("Username can only contain letters, numbers, and underscores."));
        return;
    }
    std::optional<int> age_value;
    if (!age.isEmpty()) {
        // Text that is not digits and a number above kMaxAge both come back as nothing, so both
        // lead to the same message.
        age_value = parse_age(age);
        if (!age_value) {
            show_box(QMessageBox::Warning, QStringLiteral("Error"), QStringLiteral("Age must be a number."));
            return;
        }
    }

    // An empty age is written as an explicit null rather than left out, so clearing the field is
    // part of the write.
    json members = {{"age", age_value ? json(*age_value) : json(nullptr)}};
    const std::pair<const char*, QString> names[] = {
        {"first_name", first_name}, {"last_name", last_name}, {"user_id", username}};
    // A value that was not a string and still shows the same text is left out, so it keeps its
    // stored type. A first name stored as the number 42 and left as "42" is not sent; changed to
    // "43", it is sent as the string "43".
    for (const auto& [member, text] : names) {
        const auto shown = not_text_.find(member);
        if (shown == not_text_.end() || shown->second != text) members[member] = text.toStdString();
    }
    auto taken = [this] {
        show_box(QMessageBox::Warning, QStringLiteral("Username Taken"),
                 QStringLiteral("This username is already in use. Please choose another."));
    };
    Status done = Done{};
    if (auth && auth->records_by_id_token()) {
        // The new name is claimed, the old one released and the members written in one write.
        const auto outcome =
            auth->write_claiming(user_id.toStdString(), members, false, saved_username_.toStdString());
        // Returning here skips the common result box below, so a taken name gives one message and
        // no success report.
        if (outcome.claim == FirebaseAuth::Claim::Taken) {
            return taken();
        }
        // The dialog stays usable after a save, so the next one must release the name just
        // claimed. When user_id was left out of the members, the claimed name did not change and
        // the old value stands.
        if (outcome.claim == FirebaseAuth::Claim::Done && members.contains("user_id")) saved_username_ = username;
        if (outcome.claim != FirebaseAuth::Claim::Done) done = Error{ErrorKind::Service, 0, outcome.error, {}};
    } else {
        // The login finds a username whatever its letter case: another record's
        // name in any case is taken, this record's own is not.
        if (auth && members.contains("user_id") && !username.isEmpty() &&
            !auth->is_username_free(username.toStdString(), user_id.toStdString())) {
            return taken();
        }
        // Without auth the setup error is turned into a failed Status, so both cases reach the
        // same reporting below.
        done = auth ? auth->db_ref.child(user_id.toStdString()).update(members)
                    : Status(Error{ErrorKind::Config, 0, setup_error_.toStdString(), {}});
    }
    if (done.ok())
        show_box(QMessageBox::Information, QStringLiteral("Success"),
                 QStringLiteral("Profile updated successfully."));
    else
        show_box(QMessageBox::Warning, QStringLiteral("Error"),
                 QStringLiteral("Failed to update profile: %1")
                     .arg(QString::fromStdString(done.error().describe())));
}

// The address comes from the stored record, not from the form, so unsaved edits have no effect
// here. Each failing step reports through the same box and stops the rest.
void UserProfile::reset_password() {
    auto failed = [this](const std::string& error) {
        show_box(QMessageBox::Warning, QStringLiteral("Error"),
                 QStringLiteral("Failed to send reset email: %1").arg(QString::fromStdString(error)));
    };
    if (!auth) return failed(setup_error_.toStdString());
    auto email = auth->db_ref.child(user_id.toStdString()).child("email").get();
    if (!email.ok()) return failed(email.error().describe());
    // A record without a usable email string ends the request here, with no mail and no message
    // box.
    if (!email.value().is_string() || email.value().get<std::string>().empty()) return;
    const std::string address = email.value().get<std::string>();
    auto sent = auth->auth->send_password_reset_email(address);
    if (!sent.ok()) return failed(sent.error().describe());
    show_box(QMessageBox::Information, QStringLiteral("Sent"),
             QStringLiteral("Password reset email sent to %1.").arg(QString::fromStdString(address)));
}
