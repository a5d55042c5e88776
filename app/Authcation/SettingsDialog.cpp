/*
 * Drives the Spotify connection from a dialog. Connect builds an authenticator, keeps it in
 * pending_sign_in and leaves the wait for the browser to a detached thread. That thread queues its
 * outcome to the GUI thread, where it counts only if pending_sign_in is still the same
 * authenticator, and ends in authentication_successful() or authentication_failed(). Another
 * Connect, closing the dialog or destroying it ends the waiting sign-in. Message boxes run an
 * event loop of their own, so code that continues after one first checks that the dialog still
 * exists.
 */
#include "Authcation/SettingsDialog.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>
#include <thread>

#include "Authcation/SpotifyPKCEAuth.h"
#include "Authcation/UserProfile.h"
#include "Core/Log.h"
#include "Core/env_loader.h"
#include "Core/TextTrim.h"
#include "Services/SpotifyClient.h"

namespace fs = std::filesystem;

namespace {

// The first two texts serve both the constructor and disconnect_from_spotify(), so a disconnected
// dialog looks like a new one.
const QString kNotConnected = QStringLiteral("Spotify Status: Not Connected");
const QString kConnectText = QStringLiteral("Connect to Spotify");
const QString kNotConfigured = QStringLiteral("Spotify is not configured: Orlune follows a desktop player.");

}  // namespace

SettingsDialog::SettingsDialog(const QString& user_id, std::shared_ptr<SpotifyClient> existing_spotify_client,
                               const QString& connected_display_name, QWidget* parent)
    : QDialog(parent),
      spotify_client(std::move(existing_spotify_client)),
      current_user_id(user_id),
      login_button(new QPushButton(kConnectText, this)),
      disconnect_button(new QPushButton(QStringLiteral("Disconnect from Spotify"), this)),
      status_label(new QLabel(kNotConnected, this)),
      profile_button(new QPushButton(QStringLiteral("User Profile"), this)) {
    setObjectName("SettingsDialog");
    setWindowTitle("Settings");
    resize(300, 300);
    login_button->setObjectName("login_button");
    disconnect_button->setObjectName("disconnect_button");
    status_label->setObjectName("status_label");
    status_label->setWordWrap(true);
    status_label->setTextFormat(Qt::PlainText);  // it shows the Spotify display name
    profile_button->setObjectName("profile_button");

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(login_button);
    layout->addWidget(disconnect_button);
    layout->addWidget(status_label);
    layout->addWidget(profile_button);

    // Reads as connected only with both a client and a name, since the name is part of the status
    // text.
    if (spotify_client && !connected_display_name.isEmpty()) {
        connected_user_display_name = connected_display_name;
        status_label->setText(QStringLiteral("Spotify Status: Connected (%1)").arg(connected_display_name));
        login_button->setText(QStringLiteral("Connected"));
        login_button->setEnabled(false);
    }

    // An existing client keeps its Disconnect button even when the settings for a new sign-in are
    // gone.
    if (!spotify_client && !spotify_configured()) {
        // Nothing to sign in with: the run follows a desktop player instead.
        status_label->setText(kNotConfigured);
        login_button->setEnabled(false);
        disconnect_button->setEnabled(false);
    }

    connect(login_button, &QPushButton::clicked, this, &SettingsDialog::connect_to_spotify);
    connect(disconnect_button, &QPushButton::clicked, this, &SettingsDialog::disconnect_from_spotify);
    connect(profile_button, &QPushButton::clicked, this, &SettingsDialog::open_profile_button);
}

// Covers a dialog that is destroyed without having been closed through done(). After done() there
// is nothing pending and this does nothing.
SettingsDialog::~SettingsDialog() { end_pending_sign_in(); }

// accept(), reject() and the window's close button all arrive here. The sign-in ends before the
// base class closes the dialog, so the port is already free when exec() returns.
void SettingsDialog::done(int result) {
    end_pending_sign_in();
    QDialog::done(result);
}

void SettingsDialog::end_pending_sign_in() {
    if (!pending_sign_in) return;
    // Frees the redirect port before returning, so a new Connect can listen on it.
    pending_sign_in->end_sign_in();
    pending_sign_in.reset();
}

void SettingsDialog::show_box(QMessageBox::Icon kind, const QString& title, const QString& text) {
    QMessageBox box(kind, title, text, QMessageBox::Ok, this);
    box.setObjectName("message_box");
    box.setTextFormat(Qt::PlainText);  // names and error texts come from outside
    box.setWindowModality(Qt::WindowModal);
    // Events keep running while the box is open, and the dialog may be deleted by one of them. A
    // caller that uses the dialog afterwards needs a QPointer taken beforehand.
    box.exec();
}

void SettingsDialog::connect_to_spotify() {
    if (spotify_client) {
        show_box(QMessageBox::Information, "Already Connected",
                 "You are already connected to Spotify. Please disconnect first to switch accounts.");
        return;
    }
    if (!spotify_configured()) {
        status_label->setText(kNotConfigured);
        return;
    }
    // A sign-in still waiting (its tab closed, say) would keep the port.
    end_pending_sign_in();
    status_label->setText(QStringLiteral("Please complete the login in your browser."));
    // Building the authenticator and starting the thread can both throw; either way the catch
    // below leaves no sign-in pending.
    try {
        std::shared_ptr<SpotifyPKCEAuth> auth =
            authenticator_factory ? authenticator_factory() : std::make_shared<SpotifyPKCEAuth>();
        // A setting that can never work is said at once, in the box, not after a wait.
        if (const Status setup = auth->check_setup(); !setup) {
            const std::string problem = setup.error().describe();
            out::error("Error during Spotify authentication: " + problem);
            status_label->setText(QStringLiteral("Spotify Status: Error"));
            authentication_failed(QString::fromStdString(problem));
            return;
        }
        // Stored before `auth` is moved into the thread; the two then share the authenticator, and
        // the thread's share keeps it alive if the dialog goes first.
        pending_sign_in = auth;
        // Detached: a sign-in still waiting for the browser must not keep the process alive.
        std::thread(&SettingsDialog::authenticate_user_thread, QPointer<SettingsDialog>(this), std::move(auth))
            .detach();
    } catch (const std::exception& e) {
        pending_sign_in.reset();
        out::error(std::string("Error during Spotify authentication: ") + e.what());
        status_label->setText(QStringLiteral("Spotify Status: Error"));
        authentication_failed();
    }
}

// An ok result may still hold a null client, which is turned into an error here. After that there
// are three ways out: an ended sign-in is only logged, a client is handed over, and everything
// else is reported as a failure.
void SettingsDialog::authenticate_user_thread(QPointer<SettingsDialog> dialog, std::shared_ptr<SpotifyPKCEAuth> auth) {
    std::shared_ptr<SpotifyClient> client;
    std::string error;
    // What the listener's threads and sockets raise is caught here; the sign-in's failures are values.
    try {
        const Result<std::shared_ptr<SpotifyClient>> signed_in = auth->authenticate();
        if (!signed_in)
            error = signed_in.error().describe();
        else if (!(client = signed_in.value()))
            error = "Authentication returned no client. User may have closed the window or failed login.";
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown failure";
    }
    // An ended sign-in reports nothing: the user has moved on.
    if (auth->sign_in_ended()) {
        out::info("Spotify sign-in ended before it finished.");
        return;
    }
    // Only the dialog's current sign-in is taken up; it may have ended meanwhile.
    // The authenticator travels along so that its address stays its own.
    if (client) {
        run_in_gui_thread(std::move(dialog), [client, auth, profile = auth->user_info](SettingsDialog& d) {
            // If the user pressed Connect again while this outcome sat in the queue,
            // pending_sign_in is the second authenticator and the first one's client is dropped.
            if (d.pending_sign_in != auth) return;
            // Must come before authentication_successful(). That call closes the dialog through
            // done(), which would otherwise end this sign-in and delete the token cache it has
            // just written.
            d.pending_sign_in.reset();
            d.spotify_client = client;
            d.spotify_profile = profile;
            d.status_label->setText(QStringLiteral("Spotify Status: Connected"));
            d.authentication_successful();
        });
        return;
    }
    out::error("Error during Spotify authentication: " + error);
    run_in_gui_thread(std::move(dialog), [auth](SettingsDialog& d) {
        if (d.pending_sign_in != auth) return;
        d.pending_sign_in.reset();
        d.status_label->setText(QStringLiteral("Spotify Status: Error"));
        d.authentication_failed();
    });
}

void SettingsDialog::run_in_gui_thread(QPointer<SettingsDialog> dialog, std::function<void(SettingsDialog&)> func) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // The application is the receiver, so the call can be queued even if the dialog is gone. The
    // QPointer is tested on the GUI thread, where the dialog is also deleted, so it cannot vanish
    // between the test and the call.
    QMetaObject::invokeMethod(
        app,
        [dialog = std::move(dialog), func = std::move(func)] {
            if (dialog) func(*dialog);
        },
        Qt::QueuedConnection);
}

void SettingsDialog::authentication_successful() {
    QPointer<SettingsDialog> self(this);
    // The sign-in has read the profile already; asking Spotify again here would
    // hold the window for as long as Spotify takes to answer.
    const char* missing = !spotify_client                                  ? "no Spotify client"
                          : !spotify_profile || !spotify_profile->is_object() ? "the sign-in read no profile"
                                                                              : nullptr;
    if (missing) {
        out::error(std::string("Error fetching user profile: ") + missing);
        show_box(QMessageBox::Warning, "Error", "Failed to fetch user information.");
        if (self) reject();
        return;
    }
    // An empty name would read as "Connected ()" and could not reopen as connected.
    QString display_name;
    const auto it = spotify_profile->find("display_name");
    if (it != spotify_profile->end() && it->is_string())
        display_name = trim_text(QString::fromStdString(it->get<std::string>()));
    if (display_name.isEmpty()) display_name = QStringLiteral("Unknown User");

    // The widgets are brought up to date before the box opens, because they show behind it.
    connected_user_display_name = display_name;
    status_label->setText(QStringLiteral("Spotify Status: Connected (%1)").arg(display_name));
    login_button->setText(QStringLiteral("Connected"));
    login_button->setEnabled(false);
    show_box(QMessageBox::Information, "Authentication Successful",
             QStringLiteral("Successfully connected to Spotify as: %1").arg(display_name));
    if (self) accept();
}

// Leaves the dialog open with Connect enabled, so the user can try again. The status label is set
// by the callers.
void SettingsDialog::authentication_failed(const QString& reason) {
    login_button->setEnabled(true);
    QString text = QStringLiteral("Could not authenticate with Spotify.");
    if (!reason.isEmpty()) text += QLatin1Char('\n') + reason;
    show_box(QMessageBox::Warning, "Authentication Failed", text);
}

void SettingsDialog::disconnect_from_spotify() {
    QPointer<SettingsDialog> self(this);
    const std::string path = SpotifyPKCEAuth::default_cache_path();
    std::error_code ec;
    // Looks at the path itself without following a link, so a link whose target is gone still
    // counts and is itself what gets removed.
    const auto st = fs::symlink_status(path, ec);
    // A missing file may be reported through the error code as well. That is the "no session" case
    // below and not an error.
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    if (!ec && !fs::exists(st)) {
        show_box(QMessageBox::Warning, "No Active Session", "No Spotify session is currently active.");
        return;
    }
    if (!ec) fs::remove(path, ec);
    // The connection is forgotten only once the file is gone; on an error the client, the name and
    // the buttons stay as they were.
    if (ec) {
        const std::string why = ec.message();
        out::error("Error while disconnecting: " + why);
        show_box(QMessageBox::Warning, "Error",
                 QStringLiteral("An error occurred while disconnecting from Spotify: %1")
                     .arg(QString::fromStdString(why)));
        return;
    }
    spotify_client.reset();
    spotify_profile.reset();
    connected_user_display_name = QString();
    status_label->setText(kNotConnected);
    login_button->setText(kConnectText);
    login_button->setEnabled(true);
    show_box(QMessageBox::Information, "Disconnected", "You have been disconnected from Spotify.");
    // The signal goes out last, when the members already describe the disconnected state, and not
    // at all if the dialog died while the box was open.
    if (self) emit spotify_disconnected();
}

void SettingsDialog::open_profile_button() {
    UserProfile profile(current_user_id, this);
    profile.exec();
}
