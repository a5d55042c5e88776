// The account windows in gateway mode: records reached with the user's own ID
// token under the database rules, names claimed through the index, username
// sign-in through the gateway.
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>
#include <httplib.h>
#include <memory>

#include "Authcation/FirebaseAuth.h"
#include "Authcation/UserProfile.h"
#include "Authcation/firebase_config.h"
#include "MessageBoxes.h"
#include "Services/HttpClient.h"
#include "Services/SignedInSession.h"
#include "TestSupport.h"
#include "UI/CreateAccountUI.h"
#include "UI/LoginUI.h"
#include "devstack/FakeFirebaseAuth.h"
#include "devstack/FakeFirebaseDatabase.h"
#include "devstack/FakeOrluneBackend.h"
#include "devstack/FakeServer.h"

using devstack::FakeFirebaseAuth;
using devstack::FakeFirebaseDatabase;
using devstack::FakeOrluneBackend;
using nlohmann::json;
using testing_support::EnvGuard;
using testing_support::MessageBoxCloser;

namespace {
const char* kApiKey = "AIzaGatewayKey-0123456789";
}

// The tests share three local servers, for accounts, database and gateway, which are started once
// and emptied before each test. A test seeds accounts, drives a real window with mouse clicks,
// then checks two things: the message boxes the user saw, and what the servers now hold. Since
// state lives in the servers, a new test should rely on init() and add_account() and not on what
// another test left.
class GatewayAccountWindowsTest : public QObject {
    Q_OBJECT

    EnvGuard env;
    // Held by pointer so that initTestCase() can create them in order and cleanupTestCase() can
    // destroy them in the order it needs.
    std::unique_ptr<FakeFirebaseAuth> auth_fake;
    std::unique_ptr<FakeFirebaseDatabase> db_fake;
    // The gateway: places, and the username sign-in as the backend answers it
    // (the name through the index, then the Auth stand-in's password sign-in).
    std::unique_ptr<FakeOrluneBackend> backend;

    // Returns the box titles in the order seen. Tests compare the whole list, so an unexpected
    // extra box fails them too.
    QStringList titles(const MessageBoxCloser& closer) {
        QStringList t;
        for (const auto& b : closer.seen()) t << b.title;
        return t;
    }

    // Seeds an account in its three places: the sign-in server, the record under users/, and the
    // index entry under usernames/. The record keeps the name as typed while the index uses its
    // normal form, so "Neo" is stored as user_id "Neo" and indexed as "neo". Returns the new
    // account's uid.
    std::string add_account(const std::string& email, const std::string& username) {
        const std::string uid = auth_fake->add_user(email, "secret1", true);
        db_fake->set_data("users/" + uid, json{{"email", email}, {"user_id", username}, {"first_name", "F"},
                                               {"last_name", "L"}});
        db_fake->set_data("usernames/" + FirebaseAuth::index_name(username), uid);
        return uid;
    }

private slots:
    void initTestCase() {
        HttpClient::global_init();
        auth_fake = std::make_unique<FakeFirebaseAuth>();
        auth_fake->start();
        db_fake = std::make_unique<FakeFirebaseDatabase>();
        // Gives the database the project and certificates of the account server, so that ID tokens
        // issued by the one are accepted by the other.
        db_fake->accept_id_tokens(auth_fake->project_id(), auth_fake->signer().certificates_json());
        db_fake->start();
        backend = std::make_unique<FakeOrluneBackend>();
        // The gateway is the place backend too: /assignServer and /signInWithUsername on one address.
        backend->server().Post("/signInWithUsername", [this](const httplib::Request& req, httplib::Response& res) {
            const json body = json::parse(req.body, nullptr, false);
            const std::string name = FirebaseAuth::index_name(body.value("username", ""));
            // "busy" is reserved for the throttled case and is answered before the index is looked
            // at, so no account needs to exist under it.
            if (name == "busy") {
                res.set_header("Retry-After", "60");
                return devstack::reply_json(res, 429, R"({"error":{"code":429,"message":"TOO_MANY_ATTEMPTS_TRY_LATER"}})");
            }
            const json uid = db_fake->data("usernames/" + name);
            // The index turns the name into a uid, and the record turns the uid into an email. A
            // missing entry at either step leaves a null, which the next check turns into the
            // refusal.
            const json email = uid.is_string() ? db_fake->data("users/" + uid.get<std::string>() + "/email") : json();
            if (!email.is_string())
                return devstack::reply_json(res, 400, R"({"error":{"code":400,"message":"INVALID_LOGIN_CREDENTIALS"}})");
            // The password is checked by the account server, whose status and body are passed back
            // unchanged. A wrong password therefore gets that server's own answer.
            httplib::Client cli("127.0.0.1", auth_fake->port());
            auto r = cli.Post(("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=" + std::string(kApiKey)).c_str(),
                              json{{"email", email}, {"password", body.value("password", "")}}.dump(), "application/json");
            // The result is empty when no reply arrived at all; that becomes a 502 with an empty
            // JSON object.
            devstack::reply_json(res, r ? r->status : 502, r ? r->body : "{}");
        });
        // Started after the route above is registered, so the sign-in path is there from the first
        // request.
        backend->start();
        env.set("FIREBASE_API_KEY", kApiKey);
        // The database's own form, not the emulator's: direct mode would need
        // the service-account file, which does not exist.
        env.set("FIREBASE_DATABASE_URL", db_fake->base_url());
        env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
        env.unset("FIREBASE_SERVICE_ACCOUNT_ABS");
        env.set("FIREBASE_AUTH_EMULATOR_HOST", auth_fake->emulator_host());
        env.set("ORLUNE_GATEWAY_URL", backend->base_url());
        env.set("STABLE_DIFF_KEY_A", "sd-secret-value");
        env.set("FIREBASE_SERVICE_ACCOUNT_PATH", "/nonexistent/service-account.json");
        // Runs once the variables are set, so that the configuration and the API key read next
        // come from this test's environment.
        firebase_config::reset_for_tests();
        CreateAccountUI::read_api_key();
    }

    void cleanupTestCase() {
        // The session is ended and client connections are closed while the servers still exist.
        // The backend goes first because its sign-in handler uses both other servers.
        SignedInSession::instance().end();
        firebase_config::reset_for_tests();
        HttpClient::close_connections();
        backend.reset();
        db_fake.reset();
        auth_fake.reset();
    }

    // Qt Test calls this before each test and before each row of a data-driven one. The servers
    // keep running; their accounts and data are cleared and the session is ended, so every row
    // starts signed out.
    void init() {
        SignedInSession::instance().end();
        auth_fake->reset();
        db_fake->clear();
        backend->set_assignment("server-1", "STABLE_DIFF_KEY_A");
    }

    // Sign-up first, then the claim; a taken name keeps the window open, and
    // the next attempt only picks another name for the account already made.
    void createAccountClaimsAfterSignUpAndKeepsTheWindowForAnotherName() {
        // "Taken" is indexed as "taken", so the "TAKEN" typed below collides with it although the
        // case differs.
        const std::string holder = add_account("held@example.com", "Taken");
        CreateAccountUI w("new@example.com", "secret1");
        w.show();
        w.user_id_input->setText("TAKEN");
        {
            // Made before the click, because the box opens while mouseClick is still running. The
            // braces give each attempt its own closer, so the titles of one do not mix with those
            // of the next.
            MessageBoxCloser closer(QMessageBox::Cancel);
            QTest::mouseClick(w.create_button, Qt::LeftButton);
            QCOMPARE(titles(closer), QStringList{"Username Taken"});
            QCOMPARE(closer.seen()[0].text, QStringLiteral("This username is already in use. Please choose another."));
        }
        QVERIFY(w.isVisible());
        const auto made = auth_fake->find_by_email("new@example.com");
        QVERIFY(made.has_value());
        // The account was created but the name was refused, so no record may exist for it yet, and
        // the index must still point to the first holder.
        QVERIFY(db_fake->data("users/" + made->local_id).is_null());
        QCOMPARE(db_fake->data("usernames/taken"), json(holder));
        // The address now belongs to a real account, so it can no longer be edited; the next
        // attempts may change the name alone.
        QVERIFY(w.email_input->isReadOnly());

        w.user_id_input->setText("Fresh_One");
        {
            MessageBoxCloser closer(QMessageBox::Cancel);  // the verification prompt: later
            QTest::mouseClick(w.create_button, Qt::LeftButton);
            QCOMPARE(titles(closer), QStringList{"Verify Email"});
        }
        // The record keeps "Fresh_One" as typed, while the index key on the next line is
        // "fresh_one".
        QCOMPARE(db_fake->data("users/" + made->local_id + "/user_id"), json("Fresh_One"));
        QCOMPARE(db_fake->data("usernames/fresh_one"), json(made->local_id));
        // Another name now: the one claimed is released in the same write.
        w.user_id_input->setText("Other");
        {
            MessageBoxCloser closer(QMessageBox::Cancel);
            QTest::mouseClick(w.create_button, Qt::LeftButton);
            QCOMPARE(titles(closer), QStringList{"Verify Email"});
        }
        // Comparing the whole index proves that "fresh_one" is gone as well as that "other" was
        // added. The outer parentheses keep the commas inside the braces from splitting the
        // macro's arguments.
        QCOMPARE(db_fake->data("usernames"), (json{{"other", made->local_id}, {"taken", holder}}));
        // One account for the holder and one for the new user: three presses of the button signed
        // up once.
        QCOMPARE(auth_fake->account_count(), size_t(2));
    }

    // `accounts` is the total expected afterwards. It is 1 in both rows, the seeded account
    // itself, because neither refusal may create another.
    void createAccountRefusalsBeforeAndAtSignUp_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("accounts");
        QTest::newRow("address in use") << "held@example.com" << "newname" << "Email In Use" << 1;
        // The address is free here, so a sign-up attempted before the name was checked would leave
        // 2 accounts.
        QTest::newRow("name of another form") << "new@example.com" << "bad name!" << "Invalid Username" << 1;
    }
    void createAccountRefusalsBeforeAndAtSignUp() {
        QFETCH(QString, email);
        QFETCH(QString, username);
        QFETCH(QString, title);
        QFETCH(int, accounts);
        // Seeded again for each row, since init() has just cleared the servers.
        add_account("held@example.com", "held");
        CreateAccountUI w(email, "secret1");
        w.user_id_input->setText(username);
        MessageBoxCloser closer;
        QTest::mouseClick(w.create_button, Qt::LeftButton);
        QCOMPARE(titles(closer), QStringList{title});
        QCOMPARE(auth_fake->account_count(), size_t(accounts));
        // The index must hold the seeded entry and nothing else, so a refused attempt may not
        // leave a claimed name behind.
        QCOMPARE(db_fake->data("usernames"), (json{{"held", auth_fake->find_by_email("held@example.com")->local_id}}));
    }

    void profileRenamesThroughTheIndex() {
        add_account("other@example.com", "Other");
        const std::string uid = add_account("me@example.com", "Mine");
        FirebaseAuth store;
        // init() ended any earlier session, so the test signs in before opening the profile. The
        // window is handed the uid and not this object.
        QVERIFY(store.login_user("me@example.com", "secret1"));
        UserProfile p(QString::fromStdString(uid));
        QCOMPARE(p.username_input->text(), QStringLiteral("Mine"));
        // Performs one save and returns the titles of the boxes it caused. The closer is local, so
        // each call reports its own save.
        auto save = [&](const QString& name) {
            p.username_input->setText(name);
            MessageBoxCloser closer;
            QTest::mouseClick(p.save_button, Qt::LeftButton);
            return titles(closer);
        };
        // "OTHER" maps to the index entry held by the other account, so the save is refused and
        // the record checked next still says "Mine".
        QCOMPARE(save("OTHER"), QStringList{"Username Taken"});
        QCOMPARE(db_fake->data("users/" + uid + "/user_id"), json("Mine"));
        QCOMPARE(save("Renamed"), QStringList{"Success"});
        QCOMPARE(db_fake->data("usernames/renamed"), json(uid));
        // A rename must free the old entry as well as add the new one; otherwise "mine" would stay
        // claimed.
        QVERIFY(db_fake->data("usernames/mine").is_null());
        // Going back to the first name shows that a released name can be claimed again, and that
        // "renamed" is freed in its turn.
        QCOMPARE(save("Mine"), QStringList{"Success"});
        QVERIFY(db_fake->data("usernames/renamed").is_null());
        QCOMPARE(db_fake->data("usernames/mine"), json(uid));
        // Seeded as "F" and still there after two renames, so saving a name does not wipe the rest
        // of the record.
        QCOMPARE(db_fake->data("users/" + uid + "/first_name"), json("F"));
    }

    void loginByUsernameGoesThroughTheGateway_data() {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("text");
        QTest::newRow("name in another case") << "NEO" << "secret1" << "Access granted. Welcome to Orlune";
        // "ghost" has no index entry and is refused by the gateway handler itself, while the wrong
        // password in the next row is refused by the account server. The user must see the same
        // text for both.
        QTest::newRow("unknown name") << "ghost" << "secret1" << "Invalid credentials.";
        QTest::newRow("wrong password") << "neo" << "wrong-1" << "Invalid credentials.";
        QTest::newRow("throttled") << "busy" << "secret1" << "Too many sign-in attempts. Please try again later.";
        QTest::newRow("email, straight to sign-in") << "neo@example.com" << "secret1"
                                                    << "Access granted. Welcome to Orlune";
    }
    void loginByUsernameGoesThroughTheGateway() {
        QFETCH(QString, who);
        QFETCH(QString, password);
        QFETCH(QString, text);
        const std::string uid = add_account("neo@example.com", "Neo");
        LoginUI w;
        QSignalSpy spy(&w, &LoginUI::login_successful);
        w.email_input->setText(who);
        w.password_input->setText(password);
        MessageBoxCloser closer;
        QTest::mouseClick(w.login_button, Qt::LeftButton);
        // Checked first because back() on an empty list is undefined. The comparison that follows
        // looks at the last box shown.
        QVERIFY(!closer.seen().empty());
        QCOMPARE(closer.seen().back().text, text);
        // The expected text also decides whether the signal is due: one emission for "Access
        // granted...", none for a refusal.
        const bool in = text.startsWith("Access");
        QCOMPARE(spy.size(), in ? 1 : 0);
        // Read only on success, as spy[0] does not exist otherwise. The signal must carry the
        // account's uid and not the name or email typed.
        if (in) QCOMPARE(spy[0][0].toString(), QString::fromStdString(uid));
    }
};

QTEST_MAIN(GatewayAccountWindowsTest)
#include "gateway_account_windows_tst.moc"
