// One session per process: the hand-over from the sign-in windows to the main
// window, a second sign-in that must not open another one, and the end of the
// process when the main window closes.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <memory>

#include "../Handlers/engine_fakes.h"
#include "Authcation/firebase_config.h"
#include "Core/main.h"
#include "MessageBoxes.h"
#include "Services/HttpClient.h"
#include "Services/SpotifyClient.h"
#include "TestSupport.h"
#include "UI/CreateAccountUI.h"
#include "Services/BackendPlace.h"
#include "UI/GUIHandler.h"
#include "UI/LoginUI.h"
#include "UI/PlaybackControlsManager.h"
#include "UI/Session.h"
#include "devstack/FakeFirebaseAuth.h"
#include "devstack/FakeFirebaseDatabase.h"
#include "devstack/FakeOrluneBackend.h"

using devstack::FakeFirebaseAuth;
using devstack::FakeFirebaseDatabase;
using devstack::FakeOrluneBackend;
using nlohmann::json;
using testing_support::EnvGuard;
using testing_support::MessageBoxCloser;
using testing_support::SeenBox;
using testing_support::TempDir;

namespace {

// Visible top-level windows other than message boxes.
QList<QWidget*> open_windows() {
    QList<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !qobject_cast<QMessageBox*>(w)) out << w;
    return out;
}

}  // namespace

class SessionTest : public QObject {
    Q_OBJECT

    TempDir home;
    EnvGuard env;
    std::unique_ptr<FakeFirebaseAuth> auth_fake;
    std::unique_ptr<FakeFirebaseDatabase> db_fake;
    std::unique_ptr<FakeOrluneBackend> backend;

    // What the session does, counted.
    int windows_made = 0;
    std::atomic<int> runners_made{0};
    int quits = 0;

    std::unique_ptr<Session> make_session() {
        auto session = std::make_unique<Session>(std::make_unique<LoginUI>());
        session->login_ui->open_url = [](const QUrl&) {};
        session->quit = [this] { ++quits; };
        session->make_main_window = [this](const QString& user_id, const QString& api_key) {
            ++windows_made;
            auto window = std::make_unique<GUIHandler>(user_id, api_key);
            auto tracker = std::make_shared<engine_fakes::FakeTracker>();
            auto writer = std::make_shared<engine_fakes::FakeWriter>();
            auto renderer = std::make_shared<engine_fakes::FakeRenderer>();
            auto pacing = std::make_shared<engine_fakes::CountingSleeper>();
            window->main_factory = [this, tracker, writer, renderer, pacing](
                                       std::shared_ptr<SpotifyClient> client, std::shared_ptr<FeedbackSource> feedback,
                                       std::string uid, std::string key) {
                ++runners_made;
                return std::make_shared<Main>(std::move(client), std::move(feedback), std::move(uid), std::move(key),
                                              Main::Parts{renderer, tracker, writer, pacing->sleeper()});
            };
            window->place->leave_timeout_ms = 2000;
            return window;
        };
        return session;
    }

    size_t leave_requests() const { return backend->requests_to("/decrementServerUser").size(); }

private slots:
    void initTestCase() {
        HttpClient::global_init();
        auth_fake = std::make_unique<FakeFirebaseAuth>();
        auth_fake->start();
        db_fake = std::make_unique<FakeFirebaseDatabase>();
        db_fake->start();
        backend = std::make_unique<FakeOrluneBackend>();
        backend->start();
        env.set("HOME", home.path());
        env.set("FIREBASE_API_KEY", "AIzaTestKey-0123456789");
        env.set("FIREBASE_DATABASE_URL", db_fake->emulator_database_url());
        env.set("FIREBASE_AUTH_EMULATOR_HOST", auth_fake->emulator_host());
        env.set("FIREBASE_DATABASE_EMULATOR_HOST", db_fake->emulator_host());
        env.set("ORLUNE_ASSIGN_URL", backend->base_url());
        env.set("ORLUNE_LEAVE_URL", backend->base_url());
        env.set("ORLUNE_DOWNLOAD_URL", "http://127.0.0.1:1/download");
        env.set("STABLE_DIFF_KEY_A", "sd-secret-value");
        firebase_config::reset_for_tests();
        CreateAccountUI::read_api_key();
    }

    void cleanupTestCase() {
        firebase_config::reset_for_tests();
        HttpClient::close_connections();
        backend.reset();
        db_fake.reset();
        auth_fake.reset();
    }

    void init() {
        auth_fake->reset();
        db_fake->clear();
        backend->clear_requests();
        windows_made = 0;
        runners_made = 0;
        quits = 0;
    }

    // Sign in while the account-creation window is open with an unverified
    // sign-up; then that sign-up is verified. One main window, one runner, and
    // closing it ends the process even with another window open.
    void secondSignInOpensNothingAndCloseEndsTheProcess() {
        const std::string ann = auth_fake->add_user("ann@example.com", "secret1", true);
        db_fake->set_data("users/" + ann, json{{"email", "ann@example.com"}, {"user_id", "ann"}});
        auto session = make_session();
        LoginUI& login = *session->login_ui;
        login.show();

        // A sign-up left waiting for its verification.
        login.email_input->setText("new@example.com");
        login.password_input->setText("123456");
        {
            MessageBoxCloser closer(QMessageBox::Cancel);
            QTest::mouseClick(login.signup_button, Qt::LeftButton);
            QVERIFY(login.create_account_ui);
            login.create_account_ui->user_id_input->setText("newbie");
            QTest::mouseClick(login.create_account_ui->create_button, Qt::LeftButton);
            QCOMPARE(closer.seen().size(), size_t(1));
            QCOMPARE(closer.seen()[0].title, QStringLiteral("Verify Email"));
        }
        QPointer<CreateAccountUI> sign_up = login.create_account_ui;
        QVERIFY(sign_up && sign_up->isVisible());
        const auto fresh = auth_fake->find_by_email("new@example.com");
        QVERIFY(fresh.has_value());

        // Ann signs in at the login window.
        {
            MessageBoxCloser closer;
            login.email_input->setText("ann");
            login.password_input->setText("secret1");
            QTest::mouseClick(login.login_button, Qt::LeftButton);
            QCOMPARE(closer.seen().size(), size_t(1));
            QCOMPARE(closer.seen()[0].title, QStringLiteral("Success"));
        }
        QCOMPARE(windows_made, 1);
        QPointer<GUIHandler> window = session->main_gui.get();
        QVERIFY(window && window->isVisible());
        QCOMPARE(window->user_id, QString::fromStdString(ann));
        QTRY_VERIFY(sign_up.isNull() || !sign_up->isVisible());
        QVERIFY(!login.isVisible());
        QCOMPARE(open_windows(), QList<QWidget*>{window.data()});

        // Ann connects Spotify: one runner.
        window->spotify_client = std::make_shared<SpotifyClient>("token", "http://127.0.0.1:1");
        window->connected_spotify_user = QStringLiteral("Ann");
        window->initialize_main_with_spotify();
        window->playback_controls->update_timer->stop();
        const std::shared_ptr<Main> runner = window->main;
        QCOMPARE(runners_made.load(), 1);

        // The sign-up is verified later: what its window would hand over is not
        // taken up (and the window itself is gone).
        auth_fake->set_email_verified("new@example.com", true);
        {
            MessageBoxCloser closer;
            QSignalSpy entered(&login, &LoginUI::login_successful);
            login.handle_account_created(QString::fromStdString(fresh->local_id));
            QCOMPARE(entered.size(), 1);
        }
        QCOMPARE(windows_made, 1);
        QCOMPARE(session->main_gui.get(), window.data());
        QCOMPARE(window->main, runner);
        QCOMPARE(runners_made.load(), 1);
        int main_windows = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) main_windows += qobject_cast<GUIHandler*>(w) ? 1 : 0;
        QCOMPARE(main_windows, 1);
        QCOMPARE(leave_requests(), size_t(0));

        // Another window is open; closing the main window still ends the process.
        QWidget stray;
        stray.setWindowTitle("Something else");
        stray.show();
        QVERIFY(window->close());
        QCOMPARE(quits, 1);
        QCOMPARE(leave_requests(), size_t(1));
        QCOMPARE(QString::fromStdString(backend->requests_to("/decrementServerUser")[0].body),
                 QStringLiteral("{\"userId\":\"%1\"}").arg(QString::fromStdString(ann)));

        // The process ending destroys the session: no second leave request.
        session.reset();
        QVERIFY(window.isNull());
        QCOMPARE(leave_requests(), size_t(1));
    }

    // The login window stays usable (through the accessibility interface) while
    // the account window's "Verify Email" prompt runs. A sign-in there hands
    // over and closes the account window; a second Create Account replaces it.
    // Either way the open prompt is dismissed, the window goes once the prompt
    // has returned, and nobody is let in through it any more.
    void closingTheAccountWindowUnderItsOpenPrompt_data() {
        QTest::addColumn<bool>("sign_in");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("sign-in at the login window") << true << QStringList{"Success"};
        QTest::newRow("second Create Account") << false << QStringList{};
    }
    void closingTheAccountWindowUnderItsOpenPrompt() {
        QFETCH(bool, sign_in);
        QFETCH(QStringList, titles);
        const std::string ann = auth_fake->add_user("ann@example.com", "secret1", true);
        db_fake->set_data("users/" + ann, json{{"email", "ann@example.com"}, {"user_id", "ann"}});
        auto session = make_session();
        LoginUI& login = *session->login_ui;
        login.show();
        login.email_input->setText("new@example.com");
        login.password_input->setText("123456");
        QTest::mouseClick(login.signup_button, Qt::LeftButton);
        QPointer<CreateAccountUI> sign_up = login.create_account_ui;
        QVERIFY(sign_up);
        sign_up->user_id_input->setText("newbie");
        QSignalSpy let_in(sign_up.data(), &CreateAccountUI::account_created);

        // Acts from the prompt's own event loop, as the accessibility interface
        // does: once the prompt is up, the login window is used; the boxes that
        // this brings are answered; then "Check Again" is pressed on the prompt,
        // which must lead nowhere once its window has closed.
        bool prompt_was_open = false;
        bool prompt_dismissed = false;
        QPointer<CreateAccountUI> replacement;
        std::unique_ptr<MessageBoxCloser> closer;
        QTimer driver;
        driver.setInterval(5);
        connect(&driver, &QTimer::timeout, [&] {
            QPointer<QMessageBox> prompt = sign_up ? sign_up->findChild<QMessageBox*>("verification_prompt") : nullptr;
            if (!prompt || !prompt->isVisible()) return;
            driver.stop();
            prompt_was_open = true;
            prompt->setProperty("orlune_closed", true);  // not the closer's to answer
            auth_fake->set_email_verified("new@example.com", true);
            closer = std::make_unique<MessageBoxCloser>();
            if (sign_in) {
                login.email_input->setText("ann");
                login.password_input->setText("secret1");
                login.login_button->click();
            } else {
                login.signup_button->click();
                replacement = login.create_account_ui;
            }
            prompt_dismissed = prompt && !prompt->isVisible();
            if (prompt) prompt->button(QMessageBox::Retry)->click();
        });
        driver.start();
        QTest::mouseClick(sign_up->create_button, Qt::LeftButton);
        driver.stop();

        QVERIFY(prompt_was_open);
        QVERIFY(prompt_dismissed);
        QVERIFY(closer);
        QStringList seen;
        for (const auto& b : closer->seen()) seen << b.title;
        QCOMPARE(seen, titles);
        QTRY_VERIFY(sign_up.isNull());
        QCOMPARE(let_in.count(), 0);
        if (sign_in) {
            QCOMPARE(windows_made, 1);
            QVERIFY(session->main_gui);
            QCOMPARE(session->main_gui->user_id, QString::fromStdString(ann));
            QCOMPARE(open_windows(), QList<QWidget*>{session->main_gui.get()});
        } else {
            QCOMPARE(windows_made, 0);
            QVERIFY(replacement);
            QCOMPARE(login.create_account_ui.data(), replacement.data());
            QVERIFY(replacement->isVisible());
            QVERIFY(login.isVisible());
        }
        QCOMPARE(quits, 0);
    }

    // A sign-up finished in the account-creation window hands over the same way
    // and takes that window with it.
    void signUpHandsOverAndClosesTheSignInWindows() {
        auto session = make_session();
        LoginUI& login = *session->login_ui;
        login.show();
        login.email_input->setText("fresh@example.com");
        login.password_input->setText("123456");
        MessageBoxCloser closer(QMessageBox::Retry);
        closer.on_box([&](const SeenBox& box) {
            if (box.title == "Verify Email") auth_fake->set_email_verified("fresh@example.com", true);
        });
        QTest::mouseClick(login.signup_button, Qt::LeftButton);
        QPointer<CreateAccountUI> sign_up = login.create_account_ui;
        QVERIFY(sign_up);
        sign_up->user_id_input->setText("fresh_one");
        QTest::mouseClick(sign_up->create_button, Qt::LeftButton);
        QStringList titles;
        for (const auto& b : closer.seen()) titles << b.title;
        QCOMPARE(titles, QStringList({"Verify Email", "Verified", "Success"}));
        QCOMPARE(windows_made, 1);
        QVERIFY(session->main_gui && session->main_gui->isVisible());
        QTRY_VERIFY(sign_up.isNull());
        QVERIFY(!login.isVisible());
        QCOMPARE(open_windows(), QList<QWidget*>{session->main_gui.get()});
        QCOMPARE(quits, 0);
    }
};

QTEST_MAIN(SessionTest)
#include "session_tst.moc"
