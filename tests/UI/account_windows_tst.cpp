// The login and account-creation windows against the Firebase fakes and a fake Orlune backend.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "Authcation/FirebaseAuth.h"
#include "Authcation/firebase_config.h"
#include "MessageBoxes.h"
#include "Services/HttpClient.h"
#include "TestSupport.h"
#include "UI/CreateAccountUI.h"
#include "UI/LoginUI.h"
#include "devstack/FakeFirebaseAuth.h"
#include "devstack/FakeFirebaseDatabase.h"
#include "devstack/FakeOrluneBackend.h"

using devstack::FakeFirebaseAuth;
using devstack::FakeFirebaseDatabase;
using devstack::FakeOrluneBackend;
using nlohmann::json;
using testing_support::EnvGuard;
using testing_support::MessageBoxCloser;
using testing_support::OutputCapture;
using testing_support::SeenBox;

namespace {

// The expected box texts are written out here and not taken from the windows, so a change of
// wording in the program shows up as a failed test.
const QString kNotFound = "Username or email not found.";
const QString kInvalid = "Invalid credentials.";
const QString kNoServer = "Could not assign server. Please try again.";
const QString kUpdate =
    "A new server has been added that your app version doesn't support.\nPlease download the latest version "
    "from our website.";

}  // namespace

// Drives the real windows by setting their fields and clicking their buttons, then checks the
// boxes shown, the signals sent, and what the fakes stored. Qt Test runs the private slots in the
// order they are declared, and a slot named with _data supplies the rows for the slot of the same
// name. The fakes and the environment last for the whole run; init() puts the accounts, records
// and assignment back before each row.
class AccountWindowsTest : public QObject {
    Q_OBJECT

    EnvGuard env;
    // Created in initTestCase and destroyed in cleanupTestCase. The environment holds their
    // addresses, so replacing one in the middle of the run would leave the settings pointing at
    // the old one.
    std::unique_ptr<FakeFirebaseAuth> auth_fake;
    std::unique_ptr<FakeFirebaseDatabase> db_fake;
    std::unique_ptr<FakeOrluneBackend> backend;

    // Replaces the window's way of opening links, so no test starts a browser. Addresses go into
    // the caller's list, which must outlive the window; without a list they are dropped.
    std::unique_ptr<LoginUI> make_login(std::vector<QUrl>* opened = nullptr) {
        auto w = std::make_unique<LoginUI>();
        w->open_url = [opened](const QUrl& u) {
            if (opened) opened->push_back(u);
        };
        return w;
    }

    // An account with a record, as account creation leaves it.
    std::string add_account(const std::string& email, const std::string& username, const std::string& pw = "secret1") {
        const std::string uid = auth_fake->add_user(email, pw, true);
        // The record is stored under the uid of the sign-in account. That shared id links the two
        // fakes, and the username look-up needs the record to find the email.
        db_fake->set_data("users/" + uid, json{{"email", email}, {"user_id", username}, {"first_name", ""},
                                               {"last_name", ""}});
        return uid;
    }

    // Everything one login attempt produced, copied out so that tests can check it after the box
    // closer and the signal spy are gone.
    struct LoginOutcome {
        std::vector<SeenBox> boxes;
        QList<QList<QVariant>> emitted;
    };

    LoginOutcome try_login(LoginUI& w, const QString& who, const QString& password) {
        // The closer and the spy must exist before the click. The click runs the whole login, and
        // a modal box with nobody to close it would block the test.
        MessageBoxCloser closer;
        QSignalSpy spy(&w, &LoginUI::login_successful);
        w.email_input->setText(who);
        w.password_input->setText(password);
        QTest::mouseClick(w.login_button, Qt::LeftButton);
        // QSignalSpy is itself a list of argument lists, so returning it here copies the recorded
        // signals before the spy is destroyed.
        return {closer.seen(), spy};
    }

private slots:
    // Qt Test calls this once before the first test. The fakes start first because the settings
    // need their addresses, and the settings come before the configuration reset and the key read,
    // so that both work from the test values.
    void initTestCase() {
        HttpClient::global_init();
        auth_fake = std::make_unique<FakeFirebaseAuth>();
        auth_fake->start();
        db_fake = std::make_unique<FakeFirebaseDatabase>();
        db_fake->start();
        backend = std::make_unique<FakeOrluneBackend>();
        backend->start();
        env.set("FIREBASE_API_KEY", "AIzaTestKey-0123456789");
        env.set("FIREBASE_DATABASE_URL", db_fake->emulator_database_url());
        env.set("FIREBASE_AUTH_EMULATOR_HOST", auth_fake->emulator_host());
        env.set("FIREBASE_DATABASE_EMULATOR_HOST", db_fake->emulator_host());
        env.set("ORLUNE_ASSIGN_URL", backend->base_url());
        env.set("ORLUNE_DOWNLOAD_URL", "http://127.0.0.1:1/download");
        // Three cases for the assignment tests: an image key with a value, a secret with a value
        // but another kind of name, and an image key with no value.
        env.set("STABLE_DIFF_KEY_A", "sd-secret-value");
        env.set("Chat_Gpt_Key", "sk-other-service");
        env.unset("STABLE_DIFF_KEY_Z");
        firebase_config::reset_for_tests();
        CreateAccountUI::read_api_key();
    }

    // Runs once after the last test. Connections are closed before the servers they lead to are
    // destroyed.
    void cleanupTestCase() {
        firebase_config::reset_for_tests();
        HttpClient::close_connections();
        backend.reset();
        db_fake.reset();
        auth_fake.reset();
    }

    // Runs before each test and each data row. It does not restore the backend's error text or
    // clear its request record, so a test that changes the text puts it back, and one that counts
    // requests compares with an earlier count.
    void init() {
        auth_fake->reset();
        db_fake->clear();
        backend->set_assignment("server-1", "STABLE_DIFF_KEY_A");
        backend->set_assign_answer(FakeOrluneBackend::Answer::Normal);
    }

    void loginWindowLook() {
        auto w = make_login();
        QCOMPARE(w->windowTitle(), QStringLiteral("Welcome to Orlune"));
        QCOMPARE(w->geometry(), QRect(100, 100, 400, 300));
        QCOMPARE(w->email_input->placeholderText(), QStringLiteral("Email or Username"));
        QCOMPARE(w->password_input->echoMode(), QLineEdit::Password);
        QCOMPARE(w->login_button->text(), QStringLiteral("Login"));
        QCOMPARE(w->signup_button->text(), QStringLiteral("Create Account"));
        QVERIFY(w->styleSheet().contains("background-color: #4B0082"));
        // Pictures are saved only when this variable names a folder; a normal run skips the block.
        if (const char* dir = std::getenv("ORLUNE_SHOT_DIR")) {
            w->show();
            QVERIFY(QTest::qWaitForWindowExposed(w.get()));
            w->grab().save(QString(dir) + "/login.png");
            CreateAccountUI c("ann@example.com", "secret1");
            c.show();
            QVERIFY(QTest::qWaitForWindowExposed(&c));
            c.grab().save(QString(dir) + "/create_account.png");
        }
    }

    // The purple look is the windows' own: a message box they open looks and
    // lays out like any other box (its OK button clear of its icon).
    void messageBoxesOfTheAccountWindowsKeepTheStandardLook() {
        auto login = make_login();
        login->show();
        // Both windows are shown before measuring, so that their style sheets and layouts have
        // been applied.
        CreateAccountUI create("ann@example.com", "secret1");
        create.show();
        QVERIFY(QTest::qWaitForWindowExposed(login.get()));
        QVERIFY(QTest::qWaitForWindowExposed(&create));
        // The windows' own widgets keep their look.
        QVERIFY(login->login_button->height() >= 40);
        QVERIFY(create.create_button->height() >= 40);

        const QString text = "A new server has been added that your app version doesn't support.\n"
                             "Please download the latest version from our website.";
        // Repeats the comparison with each window as the owner, since each has a style of its own
        // that a child box could inherit.
        for (QWidget* owner : {static_cast<QWidget*>(login.get()), static_cast<QWidget*>(&create)}) {
            // This box has no parent and so takes no style sheet from a window. It is the
            // reference for the owned box, which has the same icon, title, text and button.
            QMessageBox plain(QMessageBox::Warning, "Update Required", text, QMessageBox::Ok);
            QMessageBox owned(QMessageBox::Warning, "Update Required", text, QMessageBox::Ok, owner);
            plain.show();
            owned.show();
            QVERIFY(QTest::qWaitForWindowExposed(&owned));
            // Lets pending layout and style events finish before sizes are compared.
            QCoreApplication::processEvents();
            QAbstractButton* ok = owned.button(QMessageBox::Ok);
            // Size hint and font are compared as well as the box's size, since a window's button
            // rule could change the button without changing the whole box.
            QCOMPARE(ok->sizeHint(), plain.button(QMessageBox::Ok)->sizeHint());
            QCOMPARE(ok->font().pointSizeF(), plain.button(QMessageBox::Ok)->font().pointSizeF());
            QCOMPARE(owned.size(), plain.size());
            QList<QLabel*> owned_labels = owned.findChildren<QLabel*>();
            QList<QLabel*> plain_labels = plain.findChildren<QLabel*>();
            QCOMPARE(owned_labels.size(), plain_labels.size());
            // Both boxes are built the same way, so their labels come in the same order and can be
            // compared by index. The count is checked first to keep the index in range.
            for (int i = 0; i < owned_labels.size(); ++i) {
                QCOMPARE(owned_labels[i]->geometry(), plain_labels[i]->geometry());
                QCOMPARE(owned_labels[i]->font(), plain_labels[i]->font());
            }
            // A widget's geometry is relative to its own parent, so the button and the labels are
            // mapped to the box's coordinates before the overlap test.
            const QRect ok_rect(ok->mapTo(&owned, QPoint(0, 0)), ok->size());
            // Only a label that holds a picture is checked, which picks out the icon and passes
            // over the text.
            for (QLabel* l : owned_labels)
                if (!l->pixmap(Qt::ReturnByValue).isNull())
                    QVERIFY(!QRect(l->mapTo(&owned, QPoint(0, 0)), l->size()).intersects(ok_rect));
            if (const char* dir = std::getenv("ORLUNE_SHOT_DIR"))
                owned.grab().save(QString(dir) + "/" + owner->objectName() + "_message_box.png");
        }
    }

    void loginByEmailCreatesTheRecordAndAssigns() {
        // The account exists for sign-in but has no database record, unlike those from
        // add_account. The login itself has to create one.
        const std::string uid = auth_fake->add_user("first@example.com", "secret1");
        auto w = make_login();
        OutputCapture output;
        // The spaces around both the email and the password must be removed, or the sign-in would
        // not match the account.
        auto r = try_login(*w, "  first@example.com ", " secret1 ");
        QCOMPARE(r.boxes.size(), size_t(1));
        QCOMPARE(r.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(r.boxes[0].title, QStringLiteral("Success"));
        QCOMPARE(r.boxes[0].text, QStringLiteral("Access granted. Welcome to Orlune"));
        QCOMPARE(r.emitted.size(), 1);
        QCOMPARE(r.emitted[0][0].toString(), QString::fromStdString(uid));
        // The signal carries the uid first and then the name of the assigned key, not the key's
        // value.
        QCOMPARE(r.emitted[0][1].toString(), QStringLiteral("STABLE_DIFF_KEY_A"));
        QVERIFY(output.console_has("User first@example.com synced to DB."));
        QVERIFY(output.console_has("✅ Assigned to server-1 with key STABLE..."));
        // The fallback "?" tells a missing user_id from an empty one: the new record must have the
        // field, with nothing in it.
        QCOMPARE(db_fake->data("users/" + uid).value("user_id", "?"), std::string(""));
        // The key's value is set in the environment, so this checks that no console line of the
        // whole login shows it.
        for (const auto& line : output.console()) QVERIFY(line.find("sd-secret-value") == std::string::npos);
    }

    void loginByUsernameInAnotherCaseFirstRecordWins() {
        // "a…" sorts before "b…": the database hands that record out first.
        add_account("upper@example.com", "DJ_Night");
        // A second account whose username differs only in case. Both accounts have the same
        // password, so a login works with either one and cannot show which was chosen.
        const std::string second = auth_fake->add_user("lower@example.com", "secret1", true);
        // The prefix moves this record towards the end of the key order, so the other match should
        // be met first.
        db_fake->set_data("users/zzz-" + second, json{{"email", "lower@example.com"}, {"user_id", "dj_night"}});
        auto w = make_login();
        auto r = try_login(*w, "dj_NIGHT", "secret1");
        QCOMPARE(r.emitted.size(), 1);
        // Asks the look-up directly, because the emitted signal alone does not show which of the
        // two emails was used.
        QCOMPARE(w->resolve_login_input("Dj_Night").value_or(""), std::string("upper@example.com"));
    }

    // Text counts as an email only with both an @ and a dot. An email goes on to sign-in, so an
    // unknown one reads as invalid credentials; anything else is looked up as a username and can
    // be reported as not found.
    void loginRefusals_data() {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("wrong password") << "known@example.com" << "wrong-pw" << "Login Failed" << kInvalid;
        QTest::newRow("unknown username") << "nobody" << "secret1" << "Login Failed" << kNotFound;
        QTest::newRow("@ without a dot is a username") << "known@example" << "secret1" << "Login Failed" << kNotFound;
        QTest::newRow("unknown email") << "ghost@example.com" << "secret1" << "Login Failed" << kInvalid;
    }

    void loginRefusals() {
        QFETCH(QString, who);
        QFETCH(QString, password);
        QFETCH(QString, title);
        QFETCH(QString, text);
        // Only this account exists. Each row misses it in one way, by password, username or email,
        // and no signal may follow.
        add_account("known@example.com", "known");
        auto w = make_login();
        auto r = try_login(*w, who, password);
        QCOMPARE(r.boxes.size(), size_t(1));
        QCOMPARE(r.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(r.boxes[0].title, title);
        QCOMPARE(r.boxes[0].text, text);
        QCOMPARE(r.emitted.size(), 0);
        QCOMPARE(w->email_input->text(), who);  // the fields stay filled
    }

    void loginAssignmentProblems_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("key_name");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("download");
        // The enum travels as an int because a test data column of a custom type would have to be
        // registered with Qt first. The test casts it back.
        const int normal = int(FakeOrluneBackend::Answer::Normal);
        QTest::newRow("no room") << int(FakeOrluneBackend::Answer::Unavailable) << "STABLE_DIFF_KEY_A" << "Login Failed"
                                 << kNoServer << false;
        QTest::newRow("no key name") << int(FakeOrluneBackend::Answer::LacksApiKey) << "STABLE_DIFF_KEY_A"
                                     << "Login Failed" << kNoServer << false;
        // The name has the right form, but initTestCase leaves it without a value, so this build
        // cannot use it and the user is sent to the download page.
        QTest::newRow("unknown key name") << normal << "STABLE_DIFF_KEY_Z" << "Update Required" << kUpdate << true;
        // This variable does have a value. It is refused for its name, so the backend cannot pick
        // an unrelated secret out of the environment.
        QTest::newRow("another service's secret") << normal << "Chat_Gpt_Key" << "Update Required" << kUpdate << true;
    }

    void loginAssignmentProblems() {
        QFETCH(int, answer);
        QFETCH(QString, key_name);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, download);
        add_account("known@example.com", "known");
        backend->set_assign_answer(FakeOrluneBackend::Answer(answer));
        backend->set_assignment("server-9", key_name.toStdString());
        std::vector<QUrl> opened;
        auto w = make_login(&opened);
        // The window is shown first so that the later visibility check means something: a login
        // that fails at assignment must leave it open for another try.
        w->show();
        auto r = try_login(*w, "known", "secret1");
        QCOMPARE(r.boxes.size(), size_t(1));
        QCOMPARE(r.boxes[0].title, title);
        QCOMPARE(r.boxes[0].text, text);
        QCOMPARE(r.emitted.size(), 0);
        QVERIFY(w->isVisible());
        // The download page opens only when a newer build would help. A full server or an answer
        // without a key name opens nothing.
        QCOMPARE(opened.size(), size_t(download ? 1 : 0));
        if (download) QCOMPARE(opened[0], QUrl("http://127.0.0.1:1/download"));
    }

    // Gateway mode: the place request goes to the gateway, and the gateway holds
    // the values, so any well-formed key name is one this build can use.
    void gatewayModeTakesAnyWellFormedKeyName_data() {
        // A name needs the prefix and then at least one more character. Capitals, digits and
        // underscores pass, as in Z9_NEW, while a small letter does not.
        QTest::addColumn<QString>("key_name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("a name the app holds no value for") << "STABLE_DIFF_KEY_Z9_NEW" << true;
        QTest::newRow("the usual name") << "STABLE_DIFF_KEY_A" << true;
        QTest::newRow("lower case") << "STABLE_DIFF_KEY_b" << false;
        QTest::newRow("the prefix alone") << "STABLE_DIFF_KEY_" << false;
        QTest::newRow("another service's secret") << "Chat_Gpt_Key" << false;
    }

    void gatewayModeTakesAnyWellFormedKeyName() {
        QFETCH(QString, key_name);
        QFETCH(bool, accepted);
        // These two settings belong to a guard local to this test, because the later tests use the
        // direct address again.
        EnvGuard local;
        local.set("ORLUNE_GATEWAY_URL", backend->base_url());
        local.set("ORLUNE_ASSIGN_URL", "http://127.0.0.1:1");  // direct mode's address: unreachable
        add_account("known@example.com", "known");
        backend->set_assignment("server-9", key_name.toStdString());
        // The backend lives for the whole run, so earlier logins have already been recorded. The
        // check is for exactly one more request.
        const size_t before = backend->requests_to("/assignServer").size();
        std::vector<QUrl> opened;
        auto w = make_login(&opened);
        auto r = try_login(*w, "known", "secret1");
        // The request must arrive even for a name that is refused, because the name is only known
        // from the answer.
        QCOMPARE(backend->requests_to("/assignServer").size(), before + 1);
        QCOMPARE(r.boxes.size(), size_t(1));
        QCOMPARE(r.boxes[0].title, accepted ? QStringLiteral("Success") : QStringLiteral("Update Required"));
        QCOMPARE(r.emitted.size(), accepted ? 1 : 0);
        if (accepted) QCOMPARE(r.emitted[0][1].toString(), key_name);
        // Accepting and opening the download page exclude each other: 0 pages for an accepted
        // name, 1 for a refused one.
        QCOMPARE(opened.size(), size_t(accepted ? 0 : 1));
    }

    // Some rows break two rules at once to fix which is reported first. An empty email beats a
    // short password, and a taken username beats one with characters that are not allowed.
    void createAccountChecksInOrder_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("age");
        QTest::addColumn<QString>("title");
        QTest::newRow("empty email and short password") << "" << "abc" << "new_user" << "" << "Input Error";
        QTest::newRow("no username") << "n@example.com" << "secret1" << "  " << "" << "Input Error";
        QTest::newRow("@ but no dot") << "n@example" << "secret1" << "new_user" << "" << "Invalid Email";
        // Five characters is one too few; the rows below use six, which pass this check and reach
        // the later ones.
        QTest::newRow("five characters") << "n@example.com" << "12345" << "new_user" << "" << "Weak Password";
        // Three characters, six UTF-16 units.
        QTest::newRow("three emoji") << "n@example.com" << "\U0001F600\U0001F600\U0001F600" << "new_user" << ""
                                     << "Weak Password";
        // The age must be a whole number from 0 to 150. 151 is the first value above the range,
        // and 0 and 150 themselves are accepted in createVerifyAndEnter.
        QTest::newRow("negative age") << "n@example.com" << "123456" << "new_user" << "-1" << "Invalid Age";
        QTest::newRow("fraction") << "n@example.com" << "123456" << "new_user" << "1.5" << "Invalid Age";
        QTest::newRow("above 150") << "n@example.com" << "123456" << "new_user" << "151" << "Invalid Age";
        // This number does not fit in 64 bits, so it must fail as an invalid age and not wrap
        // round to a small one.
        QTest::newRow("huge") << "n@example.com" << "123456" << "new_user" << "99999999999999999999"
                              << "Invalid Age";
        QTest::newRow("email in use") << "taken@example.com" << "123456" << "new_user" << "" << "Email In Use";
        // The hyphen is not allowed in a new username, yet the stored record has it, so this name
        // breaks both rules and must be reported as taken.
        QTest::newRow("taken and invalid username") << "n@example.com" << "123456" << "tak-en" << ""
                                                    << "Username Taken";
        QTest::newRow("taken in another case") << "n@example.com" << "123456" << "TAK-EN" << "" << "Username Taken";
        QTest::newRow("invalid username") << "n@example.com" << "123456" << "new user!" << "" << "Invalid Username";
    }

    void createAccountChecksInOrder() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, username);
        QFETCH(QString, age);
        QFETCH(QString, title);
        // Supplies both the email in use and the taken username for the rows that need them.
        add_account("taken@example.com", "tak-en");
        // Counted after the fixture account is added, so an equal count at the end shows that the
        // refused form created nothing.
        const size_t accounts = auth_fake->account_count();
        CreateAccountUI w(email, password);
        w.user_id_input->setText(username);
        w.age_input->setText(age);
        MessageBoxCloser closer;
        QTest::mouseClick(w.create_button, Qt::LeftButton);
        // Exactly one box: checking stops at the first rule that fails.
        QCOMPARE(closer.seen().size(), size_t(1));
        QCOMPARE(closer.seen()[0].icon, QMessageBox::Warning);
        QCOMPARE(closer.seen()[0].title, title);
        QCOMPARE(auth_fake->account_count(), accounts);
    }

    // The titles column lists every box in order. The rows cover a verified email at both age
    // limits, an email not yet verified, and a check that itself fails.
    void createVerifyAndEnter_data() {
        QTest::addColumn<QString>("age");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<bool>("break_refresh");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<bool>("entered");
        QTest::newRow("verified, age 0") << "0" << true << false
                                         << QStringList{"Verify Email", "Verified", "Success"} << true;
        QTest::newRow("verified, age 150") << "150" << true << false
                                           << QStringList{"Verify Email", "Verified", "Success"} << true;
        QTest::newRow("not verified") << "" << false << false << QStringList{"Verify Email", "Not Verified"} << false;
        QTest::newRow("check fails") << "" << true << true << QStringList{"Verify Email", "Error"} << false;
    }

    void createVerifyAndEnter() {
        QFETCH(QString, age);
        QFETCH(bool, verify);
        QFETCH(bool, break_refresh);
        QFETCH(QStringList, titles);
        QFETCH(bool, entered);
        auto login = make_login();
        login->email_input->setText(" new@example.com ");
        login->password_input->setText("123456");
        QSignalSpy spy(login.get(), &LoginUI::login_successful);
        // The closer answers with Retry, which is the role of the prompt's "Check Again" button,
        // so each row goes on to the verification check.
        MessageBoxCloser closer(QMessageBox::Retry);
        // This runs while the prompt is open, which stands for the user following the link before
        // pressing the button. The 503 is set up here so that it hits the check and not the
        // earlier requests that create the account.
        closer.on_box([&](const SeenBox& box) {
            if (box.title != "Verify Email") return;
            if (verify) auth_fake->set_email_verified("new@example.com", true);
            if (break_refresh) auth_fake->failures().fail_next(503);
        });
        // The login window passes its fields on to the new window. The email was typed with spaces
        // around it and must arrive without them.
        QTest::mouseClick(login->signup_button, Qt::LeftButton);
        // A QPointer becomes null when the window is destroyed, so the test can notice the window
        // closing without holding a dangling pointer.
        QPointer<CreateAccountUI> w = login->create_account_ui;
        QVERIFY(w);
        QCOMPARE(w->email_input->text(), QStringLiteral("new@example.com"));
        w->user_id_input->setText("Fresh_One");
        w->first_name_input->setText(" Ann ");
        w->age_input->setText(age);
        QTest::mouseClick(w->create_button, Qt::LeftButton);

        QStringList seen;
        for (const auto& b : closer.seen()) seen << b.title;
        QCOMPARE(seen, titles);
        QCOMPARE(closer.seen()[0].text,
                 QStringLiteral("A verification link was sent to your email.\nClick 'Check Again' after verifying."));
        const auto account = auth_fake->find_by_email("new@example.com");
        QVERIFY(account.has_value());
        // The record is checked in every row, even where verification fails: account and record
        // are both written before the user confirms the email.
        const json record = db_fake->data("users/" + account->local_id);
        QCOMPARE(record.value("user_id", ""), std::string("Fresh_One"));
        // The first name was typed with spaces and is stored trimmed. The last name was left empty
        // and is stored as an empty text, not left out.
        QCOMPARE(record.value("first_name", "?"), std::string("Ann"));
        QCOMPARE(record.value("last_name", "?"), std::string(""));
        // An empty age leaves the field out of the record. Otherwise -1 stands for a missing
        // field, so that a stored 0 is told apart from none.
        if (age.isEmpty())
            QVERIFY(!record.contains("age"));
        else
            QCOMPARE(record.value("age", -1), age.toInt());
        // Looks through all the codes the fake issued for one of the verification kind sent to
        // this address, since the prompt's text alone does not prove that a mail was asked for.
        bool verify_requested = false;
        for (const auto& code : auth_fake->oob_codes())
            verify_requested |= code.email == "new@example.com" && code.request_type == "VERIFY_EMAIL";
        QVERIFY(verify_requested);

        // The login signal comes from the login window, so this also shows that the creation
        // window handed its result back to it.
        QCOMPARE(spy.size(), entered ? 1 : 0);
        if (entered) {
            QCOMPARE(spy[0][0].toString(), QString::fromStdString(account->local_id));
            QCOMPARE(closer.seen()[2].text, QStringLiteral("Account created successfully!"));
            // The window goes away through the event loop and not during the click, so the check
            // is repeated while events are processed.
            QTRY_VERIFY(w.isNull());  // it closed itself
        } else {
            // Without a verified email the form stays open, so the user can still go on from it.
            QVERIFY(w && w->isVisible());
        }
        if (break_refresh) QVERIFY(closer.seen()[1].text.startsWith("Verification check failed:\n"));
    }

    // A key name this build does not use needs a newer build on either path in.
    void createdAccountWithAKeyNameNotOursNeedsAnUpdate_data() {
        QTest::addColumn<QString>("key_name");
        // The name is set in this environment and has a value, but it is not an image key, so it
        // must be refused like an unknown one.
        QTest::newRow("another service's secret") << "FIREBASE_API_KEY";
        QTest::newRow("unknown image key") << "STABLE_DIFF_KEY_Z";
    }

    void createdAccountWithAKeyNameNotOursNeedsAnUpdate() {
        QFETCH(QString, key_name);
        backend->set_assignment("server-2", key_name.toStdString());
        std::vector<QUrl> opened;
        auto login = make_login(&opened);
        QSignalSpy spy(login.get(), &LoginUI::login_successful);
        MessageBoxCloser closer;
        // Calls the step that follows account creation directly, so no creation window, sign-in or
        // stored record is needed to test the assignment.
        login->handle_account_created("uid-123");
        QCOMPARE(closer.seen().size(), size_t(1));
        QCOMPARE(closer.seen()[0].title, QStringLiteral("Update Required"));
        QCOMPARE(closer.seen()[0].text, kUpdate);
        QCOMPARE(opened.size(), size_t(1));
        QCOMPARE(opened[0], QUrl("http://127.0.0.1:1/download"));
        // No signal is sent, so nobody enters the program with a key name it cannot use.
        QCOMPARE(spy.size(), 0);
    }

    // Account creation's username check compares as the login does (a failed
    // look-up is taken: see the account store's test).
    void createAccountUsernameTable_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("title");
        QTest::newRow("another's name in another case") << "ann" << "Username Taken";
        QTest::newRow("another's name in upper case") << "ANN" << "Username Taken";
        QTest::newRow("free name") << "ann_2" << "Verify Email";
    }

    void createAccountUsernameTable() {
        QFETCH(QString, username);
        QFETCH(QString, title);
        const std::string ann = add_account("ann@example.com", "Ann");
        CreateAccountUI w("new@example.com", "123456");
        w.user_id_input->setText(username);
        // Cancel ends the verification prompt in the row with the free name; in the other rows it
        // just closes the warning.
        MessageBoxCloser closer(QMessageBox::Cancel);
        QTest::mouseClick(w.create_button, Qt::LeftButton);
        QVERIFY(!closer.seen().empty());
        // Only the first box is compared, as it already tells the outcome: either the warning or
        // the prompt that follows a successful creation.
        QCOMPARE(closer.seen()[0].title, title);
        const bool taken = title == "Username Taken";
        if (taken)
            QCOMPARE(closer.seen()[0].text, QStringLiteral("This username is already in use. Please choose another."));
        // The account is created before the prompt appears, so it exists for the free name even
        // though the prompt was cancelled. A taken name must create none.
        QCOMPARE(auth_fake->find_by_email("new@example.com").has_value(), !taken);
        // Stored records keep their form.
        QCOMPARE(db_fake->data("users/" + ann).value("user_id", ""), std::string("Ann"));
    }

    // The prompt's buttons: "Check Again" in the Retry role, and Cancel.
    void verificationPromptSaysCheckAgain() {
        CreateAccountUI w("check@example.com", "123456");
        w.user_id_input->setText("check_again");
        QStringList buttons;
        MessageBoxCloser closer(QMessageBox::Cancel);
        // The texts have to be read while the prompt is open. The live box is found among the
        // visible top-level windows by its title, and its buttons by role, so a changed label is
        // still found and compared.
        closer.on_box([&](const SeenBox& box) {
            if (box.title != "Verify Email") return;
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* m = qobject_cast<QMessageBox*>(top); m && m->isVisible() && m->windowTitle() == box.title) {
                    buttons << m->button(QMessageBox::Retry)->text() << m->button(QMessageBox::Cancel)->text();
                }
        });
        QTest::mouseClick(w.create_button, Qt::LeftButton);
        QCOMPARE(buttons, (QStringList{"Check Again", "Cancel"}));
    }

    // The backend's answer is outside text: it cannot forge console lines.
    void backendAnswerTextIsCleanedForTheConsole_data() {
        QTest::addColumn<bool>("as_json");
        QTest::newRow("error member") << true;
        QTest::newRow("not JSON") << false;
    }

    void backendAnswerTextIsCleanedForTheConsole() {
        QFETCH(bool, as_json);
        // The text tries a line break, a terminal sequence that erases the line, and a carriage
        // return, followed by what looks like the program's own success message.
        const std::string forged = "full\n\x1b[2K\r✅ Assigned to server evil (API key: STABLE_DIFF_KEY_A)";
        if (as_json) {
            backend->set_assign_answer(FakeOrluneBackend::Answer::Unavailable);
            backend->set_unavailable_error(forged);
        } else {
            // The second way in: a 502 whose body is HTML, so the text comes from an unreadable
            // answer and not from the error member of a JSON one.
            backend->failures().fail_next(502, 1, "<html>" + forged + "</html>");
        }
        auto login = make_login();
        OutputCapture output;
        const auto r = login->auth->assign_server("uid-1");
        // Neither half of the result may hold anything, so the forged success message does not
        // count as an assignment.
        QVERIFY(!r.first && !r.second);
        // Without this check the loop below would pass when nothing was printed at all.
        QVERIFY(!output.console().empty());
        for (const auto& line : output.console()) {
            QVERIFY2(line.find_first_of("\n\r\x1b") == std::string::npos, line.c_str());
            // The forged text may appear inside a line, but no line may begin with the mark that
            // the program's own success message starts with.
            QVERIFY2(line.rfind("✅", 0) != 0, line.c_str());
        }
        // init() does not restore this text, so it is put back here for whatever runs next.
        backend->set_unavailable_error("No servers available");
    }
};

// Supplies main() with a QApplication, which the widgets need. The class is declared in a source
// file, so its generated moc code has to be included after it.
QTEST_MAIN(AccountWindowsTest)
#include "account_windows_tst.moc"
