#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

class QLabel;
class QPushButton;
class SpotifyClient;
class SpotifyPKCEAuth;

// Connects the application to a Spotify account (sign-in in the browser on a
// background thread), disconnects it, and opens the profile editor. A new
// client is handed over by ending with Accepted; a disconnection is announced
// with spotify_disconnected().
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(const QString& user_id,
                            std::shared_ptr<SpotifyClient> existing_spotify_client = nullptr,
                            const QString& connected_display_name = QString(), QWidget* parent = nullptr);
    // Ends a sign-in that still waits: its port is freed and its outcome dropped.
    ~SettingsDialog() override;

    std::shared_ptr<SpotifyClient> spotify_client;
    // The Spotify profile the sign-in read on its own thread, handed over with
    // the client: the GUI thread never waits for Spotify to learn the name.
    std::optional<nlohmann::json> spotify_profile;
    QString connected_user_display_name;  // null when there is none
    QString current_user_id;

    QPushButton* login_button;
    QPushButton* disconnect_button;
    QLabel* status_label;
    QPushButton* profile_button;

    // Makes the authenticator of each Connect; tests put their own browser into it.
    std::function<std::shared_ptr<SpotifyPKCEAuth>()> authenticator_factory;
    // The sign-in that waits for the browser, if any. Only its outcome is taken up;
    // a new Connect or closing the dialog ends it.
    std::shared_ptr<SpotifyPKCEAuth> pending_sign_in;

    // Runs on the sign-in thread: touches neither widgets nor members, only
    // queues its outcome to the GUI thread, where it is dropped if the dialog is gone.
    static void authenticate_user_thread(QPointer<SettingsDialog> dialog, std::shared_ptr<SpotifyPKCEAuth> auth);
    // Queues func to run on the GUI thread while the dialog still exists.
    static void run_in_gui_thread(QPointer<SettingsDialog> dialog, std::function<void(SettingsDialog&)> func);

signals:
    void spotify_disconnected();

public slots:
    void connect_to_spotify();
    void disconnect_from_spotify();
    void open_profile_button();
    void authentication_successful();
    // `reason`, when given, is said on a line of its own below the usual text.
    void authentication_failed(const QString& reason = QString());
    // Closing the dialog (accepted or not) ends a sign-in that still waits.
    void done(int result) override;

private:
    void end_pending_sign_in();
    // A modal box of this dialog; returns when it is closed.
    void show_box(QMessageBox::Icon kind, const QString& title, const QString& text);
};
