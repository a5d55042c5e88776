// The settings dialog's connection states and message boxes, with the Spotify
// sign-in running against the fakes and every box closed by the test.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Authcation/SettingsDialog.h"
#include "Authcation/SpotifyPKCEAuth.h"
#include "Authcation/UserProfile.h"
#include "Authcation/firebase_config.h"
#include "devstack/FakeFirebaseDatabase.h"
#include "Services/HttpClient.h"
#include "Services/SpotifyClient.h"
#include "TestSupport.h"
#include "devstack/FakeSpotify.h"
#include "devstack/FakeSpotifyAccounts.h"

using devstack::FakeSpotify;
using devstack::FakeSpotifyAccounts;
using testing_support::EnvGuard;
using testing_support::OutputCapture;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

// A snapshot taken while the box is still open, so a test can compare its contents after the box
// has closed.
struct SeenBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    Qt::TextFormat format;
    bool modal;
    int disconnected_signals;  // spotify_disconnected emitted before the box was closed
};

// Closes every message box and profile editor that opens, as a user would,
// and remembers what they said.
class Closer : public QObject {
public:
    QList<SeenBox> boxes;
    QStringList profiles;  // user ids of the profile editors that opened
    bool profile_modal = false;
    // Borrowed, not owned. While it is null, each recorded box carries -1 instead of a signal
    // count.
    QSignalSpy* disconnected = nullptr;

    // Polling works because a modal box runs its own event loop, and that loop still delivers this
    // timer. A test can therefore call code that blocks on a box and get control back once poll()
    // has dismissed it. A Closer must exist before the code that opens the box runs.
    Closer() {
        connect(&timer_, &QTimer::timeout, this, &Closer::poll);
        timer_.start(5);
    }

private:
    void poll() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // A dismissed box can remain in the widget list for a while. Skipping hidden widgets
            // keeps it from being recorded twice on a later tick.
            if (!w->isVisible()) continue;
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                // Recorded before the click, since the click sets the rest of the dialog's work
                // going. The signal count is thus the one at the moment the box was still open.
                boxes.append({box->icon(), box->windowTitle(), box->text(), box->textFormat(),
                              box->isModal() || box->windowModality() != Qt::NonModal,
                              disconnected ? int(disconnected->count()) : -1});
                // Relies on the box offering an Ok button, because button() returns null for a
                // standard button the box does not have.
                box->button(QMessageBox::Ok)->click();
            } else if (auto* profile = qobject_cast<UserProfile*>(w)) {
                profiles.append(profile->user_id);
                profile_modal = profile->isModal() || profile->windowModality() != Qt::NonModal;
                // Leaves the editor by the cancel path, so nothing is accepted on the user's
                // behalf.
                profile->reject();
            }
        }
    }
    QTimer timer_;
};

}  // namespace

// One pair of fake servers, one home directory and one redirect port serve all the tests.
// initTestCase() builds them, init() restores the mutable parts before each test, and each test
// then makes its own dialog and Closer. Environment variables are process-wide, so a test that
// needs other values sets them through a local EnvGuard, and later tests depend on the shared
// values being back.
class SettingsDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDir> home;
    std::unique_ptr<EnvGuard> env;
    std::unique_ptr<FakeSpotify> api;
    std::unique_ptr<FakeSpotifyAccounts> accounts;
    std::string redirect;
    int redirect_port = 0;
    // Counts the authenticators built. The tests read it straight after a click, so the dialog has
    // to call the factory before the click returns; zero shows that Connect was refused before any
    // sign-in began.
    int factory_calls = 0;

    // Lies directly under the directory that HOME is pointed at, which is where the sign-in leaves
    // its cache.
    std::string cache_file() const { return home->file(".spotify_cache"); }

    // Authenticators whose browser follows the consent page at once.
    std::function<std::shared_ptr<SpotifyPKCEAuth>()> factory(std::chrono::milliseconds wait = 10s) {
        // Captures the fixture by pointer, which is fine as the fixture outlives the dialogs. Each
        // call makes a new authenticator, so a retry in the same dialog shares nothing with the
        // attempt before it.
        return [this, wait] {
            ++factory_calls;
            auto auth = std::make_shared<SpotifyPKCEAuth>();
            // The default of 10 s is below the 15 s the tests wait for a box, so even a sign-in
            // that times out can report within the wait.
            auth->set_browser_timeout(wait);
            auth->set_browser_opener([](const std::string& url) -> Status {
                HttpRequest req;
                req.url = url;
                req.timeout_ms = 10'000;
                // The consent page answers with a redirect to the local listener. Following it
                // makes this one request play the whole browser visit, from consent to callback.
                req.follow_redirects = true;
                auto r = HttpClient::perform(req);
                HttpClient::close_connections();
                // Only a request that could not be carried out counts as a browser failure. An
                // HTTP error status still returns Done, and the sign-in learns the outcome from
                // its listener.
                if (!r.ok()) return r.error();
                return Done{};
            });
            return auth;
        };
    }

    // The consent pages the sign-ins opened, as browser tabs the test answers.
    struct Tabs {
        // The sign-in adds URLs from its own thread while the test reads them, so access to the
        // list goes through this lock.
        std::mutex m;
        std::vector<std::string> urls;
        int count() {
            std::lock_guard<std::mutex> l(m);
            return int(urls.size());
        }
        // Returns a copy, which stays valid after the lock is released. An index with no tab yet
        // throws, so tests wait for count() to reach the number they need first.
        std::string at(size_t i) {
            std::lock_guard<std::mutex> l(m);
            return urls.at(i);
        }
    };

    // Authenticators whose browser only opens a tab; the test answers it.
    std::function<std::shared_ptr<SpotifyPKCEAuth>()> factory_with(Tabs& tabs) {
        // Holds the tabs by reference, so they must outlive any sign-in that may still call the
        // opener. Tests declare them before the dialog for that reason.
        return [this, &tabs] {
            ++factory_calls;
            auto auth = std::make_shared<SpotifyPKCEAuth>();
            // Long enough that the sign-in is still waiting while the test inspects the port or
            // answers the tab, rather than ending by its own timeout.
            auth->set_browser_timeout(30s);
            auth->set_browser_opener([&tabs](const std::string& url) -> Status {
                std::lock_guard<std::mutex> l(tabs.m);
                tabs.urls.push_back(url);
                // Reports the browser as opened without visiting the page, which leaves the
                // authenticator waiting at its redirect port until the test calls follow().
                return Done{};
            });
            return auth;
        };
    }

    // Follows a tab through the consent page to the redirect listener; true when
    // the listener answered with `status`.
    static bool follow(const std::string& url, long status = 200) {
        // Blocks the calling test thread until the answer arrives, so no dialog events run
        // meanwhile. A refused connection makes it false just as a wrong status does, which is how
        // connect_close_connect_again() sees that nobody listens.
        HttpRequest req;
        req.url = url;
        req.timeout_ms = 10'000;
        req.follow_redirects = true;
        auto r = HttpClient::perform(req);
        HttpClient::close_connections();
        return r.ok() && r.value().status == status;
    }

    // True when the redirect port can be listened on right now.
    bool port_free() const {
        // Tries to take the port the way a new sign-in would, then gives it up again at once, so
        // the check itself does not stand in the way of the next listener.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        // Without this, connections lingering in TIME_WAIT from an earlier sign-in could make the
        // bind fail although no listener is left. A socket that is still listening makes the
        // attempt fail all the same.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(redirect_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Both calls must succeed: the port counts as free only when a listener could really be
        // opened on it.
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
        ::close(fd);
        return ok;
    }

    // A failing check here returns from this helper only. The failure is recorded, but the calling
    // test carries on with its next line.
    static void expect_box(const SeenBox& box, QMessageBox::Icon icon, const QString& title, const QString& text) {
        QCOMPARE(box.icon, icon);
        QCOMPARE(box.title, title);
        QCOMPARE(box.text, text);
        QVERIFY(box.modal);
    }

private slots:
    void initTestCase() {
        // Comes before the fakes and the first request, as process-wide setup of the HTTP layer.
        HttpClient::global_init();
        home = std::make_unique<TempDir>();
        env = std::make_unique<EnvGuard>();
        api = std::make_unique<FakeSpotify>();
        accounts = std::make_unique<FakeSpotifyAccounts>(api.get());
        api->start();
        accounts->start();
        // Picked once, so all sign-ins compete for the same port. That is what lets the later
        // tests detect a sign-in that has not let go of it.
        redirect_port = testing_support::free_loopback_port();
        // The same string is registered with the fake accounts service and handed to the dialog
        // through the environment; the two have to match. With port 40123 it ends in
        // ":40123/callback".
        redirect = "http://127.0.0.1:" + std::to_string(redirect_port) + "/callback";
        accounts->register_redirect_uri(redirect);
        // Keeps the cache file in the temporary directory, away from the home of whoever runs the
        // tests.
        env->set("HOME", home->path());
        env->set("SPOTIFY_CLIENT_ID", FakeSpotifyAccounts::kClientId);
        env->set("SPOTIFY_CLIENT_SECRET", FakeSpotifyAccounts::kClientSecret);
        env->set("SPOTIFY_REDIRECT_URL", redirect);
        env->set("SPOTIFY_ACCOUNTS_BASE_URL", accounts->base_url());
        env->set("SPOTIFY_API_BASE_URL", api->base_url());
        env->unset("BROWSER");
    }

    // Takes things down in reverse order of need: the accounts fake was given a pointer to the API
    // fake and goes first, and the environment stops naming the home directory before that
    // directory goes.
    void cleanupTestCase() {
        HttpClient::close_connections();
        accounts.reset();
        api.reset();
        env.reset();
        home.reset();
    }

    // Qt Test calls this before each test and each data row. It undoes what the previous one left
    // behind, even if that one stopped halfway at a failed check.
    void init() {
        std::error_code ec;
        // remove_all rather than remove, because the disconnect test puts a directory at this
        // path. The error code overload keeps a missing file from throwing.
        std::filesystem::remove_all(cache_file(), ec);
        accounts->set_approve(true);
        accounts->failures().reset();
        api->failures().reset();
        factory_calls = 0;
    }

    // Without a Spotify application id there is nothing to connect: the dialog
    // says so, and Connect builds no authenticator.
    void without_a_client_id_spotify_is_not_configured() {
        // Covers a variable that is set but empty and one that is not set at all. Both must count
        // as not configured. The casts give the list a single element type.
        for (const char* id : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
            EnvGuard local;
            if (id)
                local.set("SPOTIFY_CLIENT_ID", id);
            else
                local.unset("SPOTIFY_CLIENT_ID");
            // Built after the variable is changed, since the label and buttons are checked
            // straight after construction.
            SettingsDialog d("user-1");
            d.authenticator_factory = factory();
            const QString sentence = "Spotify is not configured: Orlune follows a desktop player.";
            QCOMPARE(d.status_label->text(), sentence);
            QVERIFY(!d.login_button->isEnabled());
            QVERIFY(!d.disconnect_button->isEnabled());
            QVERIFY(d.profile_button->isEnabled());
            // Optional screenshot for a person to look at, taken only when the variable names a
            // directory. It needs an X display and the ImageMagick import tool, whose result is
            // ignored, so a missing tool fails nothing. The second round of the loop writes over
            // the first picture.
            if (!qEnvironmentVariableIsEmpty("ORLUNE_SHOT_DIR")) {
                d.move(0, 0);
                d.show();
                QTest::qWait(200);
                QProcess::execute("import", {"-window", "root", qEnvironmentVariable("ORLUNE_SHOT_DIR") + "/settings.png"});
            }
            d.connect_to_spotify();  // as a click that slipped through would
            QCOMPARE(d.status_label->text(), sentence);
            QVERIFY(!d.pending_sign_in);
            QCOMPARE(factory_calls, 0);
        }
    }

    void look_and_opening_states_data() {
        QTest::addColumn<bool>("with_client");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("nothing") << false << QString() << "Spotify Status: Not Connected" << "Connect to Spotify"
                                 << true;
        // The only row that opens as connected. The two rows after it show that a client without a
        // name, or a name without a client, is not enough.
        QTest::newRow("client and name") << true << "Ann" << "Spotify Status: Connected (Ann)" << "Connected" << false;
        QTest::newRow("client, no name") << true << QString() << "Spotify Status: Not Connected"
                                         << "Connect to Spotify" << true;
        QTest::newRow("name, no client") << false << "Ann" << "Spotify Status: Not Connected" << "Connect to Spotify"
                                         << true;
    }
    void look_and_opening_states() {
        QFETCH(bool, with_client);
        QFETCH(QString, name);
        QFETCH(QString, status);
        QFETCH(QString, button);
        QFETCH(bool, enabled);
        auto client = with_client ? std::make_shared<SpotifyClient>("t", api->base_url()) : nullptr;
        SettingsDialog d("user-1", client, name);
        QCOMPARE(d.windowTitle(), QString("Settings"));
        QCOMPARE(d.size(), QSize(300, 300));
        QCOMPARE(d.current_user_id, QString("user-1"));
        QCOMPARE(d.status_label->text(), status);
        QCOMPARE(d.login_button->text(), button);
        QCOMPARE(d.login_button->isEnabled(), enabled);
        QCOMPARE(d.disconnect_button->text(), QString("Disconnect from Spotify"));
        QCOMPARE(d.profile_button->text(), QString("User Profile"));
        auto* layout = qobject_cast<QVBoxLayout*>(d.layout());
        QVERIFY(layout);
        // The exact count makes an added or removed widget fail here, and the lines after it fix
        // the order from top to bottom.
        QCOMPARE(layout->count(), 4);
        QCOMPARE(layout->itemAt(0)->widget(), static_cast<QWidget*>(d.login_button));
        QCOMPARE(layout->itemAt(1)->widget(), static_cast<QWidget*>(d.disconnect_button));
        QCOMPARE(layout->itemAt(2)->widget(), static_cast<QWidget*>(d.status_label));
        QCOMPARE(layout->itemAt(3)->widget(), static_cast<QWidget*>(d.profile_button));
        // findChild() matches the object name, so the names set on the widgets are checked here
        // and not just the members that point to them.
        for (const char* n : {"login_button", "disconnect_button", "status_label", "profile_button"})
            QVERIFY2(d.findChild<QWidget*>(n), n);
    }

    void connect_signs_in_and_accepts() {
        Closer closer;
        OutputCapture out;
        SettingsDialog d("user-1");
        d.authenticator_factory = factory();
        d.show();
        // Drops earlier requests, so the count of "/me" below belongs to this sign-in alone.
        api->clear_requests();
        QTest::mouseClick(d.login_button, Qt::LeftButton);
        // Read before the test waits for anything: the click has to return with the sign-in still
        // under way.
        QCOMPARE(d.status_label->text(), QString("Please complete the login in your browser."));
        QCOMPARE(factory_calls, 1);
        // Waiting here runs the event loop, which delivers the result and lets the Closer work.
        // The box is recorded while its own nested loop is running, but control comes back to this
        // line only after that loop has ended, so the dialog's state can be checked at once.
        QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, 15000);
        expect_box(closer.boxes[0], QMessageBox::Information, "Authentication Successful",
                   "Successfully connected to Spotify as: Test Listener");
        // The profile was read once, by the sign-in on its own thread; the
        // window never waited for Spotify to learn the name.
        QCOMPARE(api->requests_to("/me").size(), size_t(1));
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QVERIFY(d.spotify_client);
        QCOMPARE(d.connected_user_display_name, QString("Test Listener"));
        QCOMPARE(d.status_label->text(), QString("Spotify Status: Connected (Test Listener)"));
        QCOMPARE(d.login_button->text(), QString("Connected"));
        QVERIFY(!d.login_button->isEnabled());
        QVERIFY(std::filesystem::exists(cache_file()));
        QVERIFY(out.console_has("Spotify authenticated successfully."));
        // Proves that the client works with a real call. It stands after the request count above
        // so that it cannot change that count.
        QVERIFY(d.spotify_client->current_user().ok());
    }

    void profile_without_display_name_is_unknown_user_data() {
        QTest::addColumn<QString>("profile");
        QTest::newRow("absent") << R"({"id":"x"})";
        QTest::newRow("null") << R"({"id":"x","display_name":null})";
        // Two blanks rather than an empty string, so the name must be trimmed before it is judged
        // to be missing.
        QTest::newRow("empty") << R"({"id":"x","display_name":"  "})";
    }
    void profile_without_display_name_is_unknown_user() {
        QFETCH(QString, profile);
        Closer closer;
        SettingsDialog d("user-1");
        // Puts the dialog in the state a finished sign-in leaves, then calls the success handler
        // directly. No thread is involved, and the call returns only once the box is closed, so no
        // waiting is needed.
        d.spotify_client = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, api->base_url());
        d.spotify_profile = nlohmann::json::parse(profile.toStdString());
        d.authentication_successful();
        QCOMPARE(closer.boxes.size(), 1);
        expect_box(closer.boxes[0], QMessageBox::Information, "Authentication Successful",
                   "Successfully connected to Spotify as: Unknown User");
        QCOMPARE(d.connected_user_display_name, QString("Unknown User"));
        QCOMPARE(d.status_label->text(), QString("Spotify Status: Connected (Unknown User)"));
    }

    // Success without the profile the sign-in reads is no connection.
    void success_without_a_profile_rejects() {
        Closer closer;
        OutputCapture out;
        SettingsDialog d("user-1");
        d.show();
        d.spotify_client = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, api->base_url());
        // Cleared so that the zero at the end shows the dialog does not try to fetch the missing
        // profile itself.
        api->clear_requests();
        d.authentication_successful();
        QCOMPARE(closer.boxes.size(), 1);
        expect_box(closer.boxes[0], QMessageBox::Warning, "Error", "Failed to fetch user information.");
        QCOMPARE(d.result(), int(QDialog::Rejected));
        // Rejected is also the result of a dialog that was never finished, so the check above
        // proves little alone. That the dialog was shown and is now hidden proves it was closed.
        QVERIFY(!d.isVisible());
        QVERIFY(out.log_has("ERROR:root:Error fetching user profile: the sign-in read no profile"));
        QCOMPARE(api->request_count(), size_t(0));
    }

    // The sign-in reads the profile; when Spotify refuses it, the sign-in failed.
    void profile_refused_at_sign_in_fails_the_sign_in() {
        // Only the API fake is told to fail, so consent and token exchange on the accounts fake
        // still go through and the refusal hits the profile read.
        api->failures().fail_next(401);
        Closer closer;
        OutputCapture out;
        SettingsDialog d("user-1");
        d.authenticator_factory = factory();
        d.show();
        d.login_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, 15000);
        expect_box(closer.boxes[0], QMessageBox::Warning, "Authentication Failed", "Could not authenticate with Spotify.");
        QVERIFY(!d.spotify_client);
        QCOMPARE(d.status_label->text(), QString("Spotify Status: Error"));
        bool said = false;
        // rfind with position 0 matches only at the start of the record. The text after the status
        // code is left open.
        for (const auto& record : out.log())
            said |= record.rfind("ERROR:root:Error during Spotify authentication: the Spotify profile could not be read: "
                                 "HTTP 401",
                                 0) == 0;
        QVERIFY(said);
    }

    void failed_sign_ins_show_the_error_state_and_connect_works_again_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("record");
        QTest::newRow("consent refused")
            << 0 << "ERROR:root:Error during Spotify authentication: Spotify did not grant access (access_denied)";
        QTest::newRow("no client") << 1
                                   << "ERROR:root:Error during Spotify authentication: Authentication returned no "
                                      "client. User may have closed the window or failed login.";
    }
    void failed_sign_ins_show_the_error_state_and_connect_works_again() {
        QFETCH(int, kind);
        QFETCH(QString, record);
        if (kind == 0) accounts->set_approve(false);
        // A success status whose body has no access token, so the sign-in ends without a client
        // instead of with an HTTP error.
        if (kind == 1) accounts->failures().fail_next(200, 1, R"({"token_type":"Bearer"})");
        Closer closer;
        OutputCapture out;
        SettingsDialog d("user-1");
        d.authenticator_factory = factory();
        d.show();
        d.login_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, 15000);
        expect_box(closer.boxes[0], QMessageBox::Warning, "Authentication Failed", "Could not authenticate with Spotify.");
        QVERIFY(out.log_has(record.toStdString()));
        QCOMPARE(d.status_label->text(), QString("Spotify Status: Error"));
        QVERIFY(d.login_button->isEnabled());
        // Unlike success, a failure leaves the dialog open, so the user can try again in the same
        // window.
        QVERIFY(d.isVisible());
        QVERIFY(!d.spotify_client);

        // Matters for the refused consent row, where the fake would otherwise refuse again. The
        // second click then has to get from the error state to a full sign-in.
        accounts->set_approve(true);
        d.login_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 2, 15000);
        QCOMPARE(closer.boxes[1].title, QString("Authentication Successful"));
        QCOMPARE(d.result(), int(QDialog::Accepted));
    }

    // A redirect URL that can never work is refused at once, and the box says why.
    void unusable_redirect_url_is_named_in_the_box_at_once_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("reason");
        QTest::newRow("localhost") << "http://localhost:8888/callback"
                                   << "SPOTIFY_REDIRECT_URL must name a loopback IP address such as 127.0.0.1 "
                                      "(Spotify does not accept \"localhost\")";
        // "%zz" is not an escape, as "zz" is not a pair of hexadecimal digits.
        QTest::newRow("bad escape") << "http://127.0.0.1:8888/call%zzback"
                                    << "SPOTIFY_REDIRECT_URL has a malformed percent-escape in its path";
    }

    void unusable_redirect_url_is_named_in_the_box_at_once() {
        QFETCH(QString, url);
        QFETCH(QString, reason);
        EnvGuard local;
        local.set("SPOTIFY_REDIRECT_URL", url.toStdString());
        Closer closer;
        OutputCapture out;
        SettingsDialog d("user-1");
        d.authenticator_factory = factory();
        d.show();
        d.login_button->click();
        // Shown before the click returns: no thread, no wait.
        QCOMPARE(closer.boxes.size(), 1);
        // Here the reason follows on a second line of the box and stands in the log too. The
        // failures met during a running sign-in show just the first line and leave the reason to
        // the log.
        expect_box(closer.boxes[0], QMessageBox::Warning, "Authentication Failed",
                   "Could not authenticate with Spotify.\n" + reason);
        QVERIFY(out.log_has("ERROR:root:Error during Spotify authentication: " + reason.toStdString()));
        QCOMPARE(d.status_label->text(), QString("Spotify Status: Error"));
        QVERIFY(d.login_button->isEnabled());
        QVERIFY(!QFile::exists(QString::fromStdString(cache_file())));
    }

    void connect_while_holding_a_client_is_refused() {
        Closer closer;
        // A client without a name leaves the Connect button enabled and the status at "Not
        // Connected", which is the only opening state that lets a click reach this refusal.
        SettingsDialog d("user-1", std::make_shared<SpotifyClient>("t", api->base_url()));
        d.authenticator_factory = factory();
        d.login_button->click();
        QCOMPARE(closer.boxes.size(), 1);
        expect_box(closer.boxes[0], QMessageBox::Information, "Already Connected",
                   "You are already connected to Spotify. Please disconnect first to switch accounts.");
        QCOMPARE(factory_calls, 0);
        QCOMPARE(d.status_label->text(), QString("Spotify Status: Not Connected"));
    }

    // Three cases in separate scopes, so each Closer and dialog is gone before the next begins.
    // They share one client, and the second depends on the first having deleted the cache file.
    void disconnect_is_judged_by_the_cache_file() {
        auto client = std::make_shared<SpotifyClient>("t", api->base_url());
        {
            // Connected with a cache file: deleted, the signal after the box.
            std::ofstream(cache_file()) << "{}";
            Closer closer;
            SettingsDialog d("user-1", client, "Ann");
            QSignalSpy spy(&d, &SettingsDialog::spotify_disconnected);
            // Lets the Closer read the signal count while the box is open. Zero then and one
            // afterwards shows that the signal follows the closing of the box.
            closer.disconnected = &spy;
            d.show();
            d.disconnect_button->click();
            QCOMPARE(closer.boxes.size(), 1);
            expect_box(closer.boxes[0], QMessageBox::Information, "Disconnected",
                       "You have been disconnected from Spotify.");
            QCOMPARE(closer.boxes[0].disconnected_signals, 0);
            QCOMPARE(spy.count(), 1);
            QVERIFY(!std::filesystem::exists(cache_file()));
            QVERIFY(!d.spotify_client);
            QCOMPARE(d.status_label->text(), QString("Spotify Status: Not Connected"));
            QCOMPARE(d.login_button->text(), QString("Connect to Spotify"));
            QVERIFY(d.login_button->isEnabled());
            QVERIFY(d.isVisible());
        }
        {
            // No cache file while a client is held: nothing changes.
            Closer closer;
            SettingsDialog d("user-1", client, "Ann");
            QSignalSpy spy(&d, &SettingsDialog::spotify_disconnected);
            d.disconnect_button->click();
            QCOMPARE(closer.boxes.size(), 1);
            expect_box(closer.boxes[0], QMessageBox::Warning, "No Active Session",
                       "No Spotify session is currently active.");
            QCOMPARE(spy.count(), 0);
            // Compares pointers: the dialog must still hold the very same client, not an equal
            // one.
            QCOMPARE(d.spotify_client, client);
            QCOMPARE(d.status_label->text(), QString("Spotify Status: Connected (Ann)"));
        }
        {
            // A cache that cannot be deleted.
            std::filesystem::create_directories(cache_file() + "/inner");
            // The cache path is now a directory with something in it, which an ordinary remove
            // refuses to delete. This makes the deletion fail without relying on file permissions,
            // which would not stop root.
            Closer closer;
            OutputCapture out;
            SettingsDialog d("user-1", client, "Ann");
            QSignalSpy spy(&d, &SettingsDialog::spotify_disconnected);
            d.disconnect_button->click();
            QCOMPARE(closer.boxes.size(), 1);
            QCOMPARE(closer.boxes[0].icon, QMessageBox::Warning);
            QCOMPARE(closer.boxes[0].title, QString("Error"));
            QVERIFY2(closer.boxes[0].text.startsWith("An error occurred while disconnecting from Spotify: "),
                     qPrintable(closer.boxes[0].text));
            // The reason comes from the system and its wording varies. The test asks only that
            // there is one and that the log repeats it exactly.
            const QString why = closer.boxes[0].text.mid(QString("An error occurred while disconnecting from Spotify: ").size());
            QVERIFY(!why.isEmpty());
            QVERIFY(out.log_has("ERROR:root:Error while disconnecting: " + why.toStdString()));
            QCOMPARE(spy.count(), 0);
            QCOMPARE(d.spotify_client, client);
            std::filesystem::remove_all(cache_file());
        }
    }

    void profile_button_opens_the_editor_modally() {
        // The editor reads its record from a database: give it one.
        devstack::FakeFirebaseDatabase db;
        db.start();
        // The key ends in the user id given to the dialog below, so the editor finds a record for
        // that user.
        db.set_data("users/user-42", {{"email", "ann@example.com"}, {"user_id", "ann"}});
        EnvGuard firebase;
        firebase.set("FIREBASE_DATABASE_URL", db.emulator_database_url());
        firebase.set("FIREBASE_DATABASE_EMULATOR_HOST", db.emulator_host());
        firebase.set("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:1");
        // Has to come after the variables are set, so that the editor works from these values and
        // not from earlier ones.
        firebase_config::reset_for_tests();
        Closer closer;
        SettingsDialog d("user-42");
        d.show();
        d.profile_button->click();
        // Can be checked straight after the click, since the modal editor holds the click until
        // the Closer rejects it.
        QCOMPARE(closer.profiles, QStringList{"user-42"});
        QVERIFY(closer.profile_modal);
        QVERIFY(closer.boxes.isEmpty());
        // Repeated while the fake database is still alive, so that its address is not carried into
        // later tests.
        firebase_config::reset_for_tests();
        HttpClient::close_connections();
    }

    // Destroying the dialog ends its waiting sign-in: the port is free at once,
    // and nothing is reported.
    void destroying_the_dialog_ends_its_sign_in() {
        Closer closer;
        OutputCapture out;
        Tabs tabs;
        // Allocated by hand so the test can destroy it at a chosen moment, with the Closer and the
        // log capture still watching.
        auto* d = new SettingsDialog("user-1");
        d->authenticator_factory = factory_with(tabs);
        d->login_button->click();
        QTRY_COMPARE(tabs.count(), 1);  // waiting for the browser
        QVERIFY(!port_free());
        delete d;
        // Checked without any wait: the destructor may not return before the port is released. The
        // log record below may arrive later, which is why that one is waited for.
        QVERIFY(port_free());
        QTRY_VERIFY(out.log_has("INFO:root:Spotify sign-in ended before it finished."));
        // Ten polling periods of the Closer, enough for a box opened late to be noticed.
        QTest::qWait(50);
        QVERIFY(closer.boxes.isEmpty());
        for (const auto& record : out.log()) QVERIFY2(record.rfind("ERROR:", 0) != 0, record.c_str());
    }

    // Connect, close the dialog, Connect again (as the main window opens a new
    // dialog each time): the second sign-in gets the port and succeeds; the tab
    // of the first one, answered late, shows no box anywhere and writes no cache.
    void connect_close_connect_again() {
        Closer closer;
        Tabs tabs;
        SettingsDialog first("user-1");
        first.authenticator_factory = factory_with(tabs);
        first.show();
        first.login_button->click();
        QTRY_COMPARE(tabs.count(), 1);
        first.reject();
        // Closing is enough to release the port at once. The first dialog itself stays alive until
        // the end of the test, so a late answer would still have an object to reach.
        QVERIFY(port_free());
        QVERIFY(!std::filesystem::exists(cache_file()));

        SettingsDialog second("user-1");
        second.authenticator_factory = factory_with(tabs);
        second.show();
        second.login_button->click();
        QTRY_COMPARE(tabs.count(), 2);
        QVERIFY(follow(tabs.at(1)));
        QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, 15000);
        expect_box(closer.boxes[0], QMessageBox::Information, "Authentication Successful",
                   "Successfully connected to Spotify as: Test Listener");
        QCOMPARE(second.result(), int(QDialog::Accepted));
        QVERIFY(second.spotify_client);
        // The outcome belongs to the second dialog alone, although both used the same port and the
        // same cache path.
        QVERIFY(!first.spotify_client);

        // The stale tab: nobody listens any more.
        std::filesystem::remove(cache_file());
        // The cache was removed just above, so a file found afterwards could only come from this
        // late answer.
        QVERIFY(!follow(tabs.at(0)));
        QTest::qWait(100);
        QCOMPARE(closer.boxes.size(), 1);
        QVERIFY(!std::filesystem::exists(cache_file()));
        // The text never left the waiting state, which shows that the ended sign-in reported
        // nothing back to its dialog, not even an error.
        QCOMPARE(first.status_label->text(), QString("Please complete the login in your browser."));
    }

    // A second Connect in the same dialog ends the first sign-in: the port is
    // taken over, the first tab's answer is turned away, and only the second
    // sign-in's outcome shows a box.
    void new_connect_ends_the_waiting_sign_in() {
        Closer closer;
        OutputCapture out;
        Tabs tabs;
        SettingsDialog d("user-1");
        d.authenticator_factory = factory_with(tabs);
        d.show();
        d.login_button->click();
        QTRY_COMPARE(tabs.count(), 1);
        // Works because the Connect button stays enabled while a sign-in is waiting.
        d.login_button->click();
        QTRY_COMPARE(tabs.count(), 2);
        QTRY_VERIFY(out.log_has("INFO:root:Spotify sign-in ended before it finished."));
        // Both tabs lead to the same redirect address, so the first one's answer now lands at the
        // second sign-in's listener. That listener has to turn it away with 400 and go on waiting,
        // as the successful follow() of the second tab shows.
        QVERIFY(follow(tabs.at(0), 400));  // a stranger's answer to the new listener
        QTest::qWait(100);
        QVERIFY(closer.boxes.isEmpty());
        QVERIFY(follow(tabs.at(1)));
        QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, 15000);
        QCOMPARE(closer.boxes[0].title, QString("Authentication Successful"));
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // Leaves time for a second box from the ended sign-in, which must not come.
        QTest::qWait(100);
        QCOMPARE(closer.boxes.size(), 1);
    }

    // The display name is outside text: markup in it is shown as typed, in the
    // status line and in the boxes.
    void display_name_with_markup_is_shown_literally() {
        // Looks like rich text on purpose. With automatic format detection Qt would hide the tags
        // and turn "&amp;" into "&".
        const QString name = "<b>Ann</b> &amp; <i>co</i>";
        Closer closer;
        SettingsDialog d("user-1");
        d.spotify_client = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, api->base_url());
        d.spotify_profile = nlohmann::json{{"display_name", name.toStdString()}, {"id", "ann"}};
        d.authentication_successful();
        QCOMPARE(closer.boxes.size(), 1);
        expect_box(closer.boxes[0], QMessageBox::Information, "Authentication Successful",
                   "Successfully connected to Spotify as: " + name);
        // text() returns the raw string whatever the format, so the comparison above would pass
        // even if the box rendered the markup. The format is what decides how the name appears.
        QCOMPARE(closer.boxes[0].format, Qt::PlainText);
        QCOMPARE(d.status_label->text(), "Spotify Status: Connected (" + name + ")");
        QCOMPARE(d.status_label->textFormat(), Qt::PlainText);

        // The first dialog got the name through the success handler, this one through its
        // constructor. Both ways must lead to a plain text label.
        SettingsDialog reopened("user-1", d.spotify_client, name);
        QCOMPARE(reopened.status_label->text(), "Spotify Status: Connected (" + name + ")");
        QCOMPARE(reopened.status_label->textFormat(), Qt::PlainText);
    }
};

// Supplies main() with a QApplication, which the widgets need. The include after it brings in the
// generated meta-object code, required because a Q_OBJECT class is defined in a source file
// instead of a header.
QTEST_MAIN(SettingsDialogTest)
#include "settings_dialog_tst.moc"
