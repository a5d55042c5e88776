#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AssignmentRenewer;

#include "Core/Preferences.h"

class BackendWorker;
class HistoryImage;
class ImageSaver;
class NoticeOverlay;
class PreferencesDialog;
class ControlPanel;
class FeedbackSource;
class ImageManager;
class ImagePanel;
class LyricsManager;
class Main;
class PlaybackControlsManager;
class PromptHandler;
struct ImageHistory;
class PromptManager;
class QThread;
class QTimer;
class SpotifyClient;
class WindowManager;
class userPromptManager;

// The window the signed-in user works in: images on top, the control panel and
// the prompt/feedback panes below. Owns the Spotify connection of the run, its
// backend runner and its playback controls.
class GUIHandler : public QWidget {
    Q_OBJECT
public:
    using MainFactory = std::function<std::shared_ptr<Main>(
        std::shared_ptr<SpotifyClient>, std::shared_ptr<FeedbackSource>, std::string, std::string)>;

    static constexpr int kRefreshIntervalMs = 5000;

    explicit GUIHandler(const QString& user_id, const QString& api_key, QWidget* parent = nullptr);
    ~GUIHandler() override;

    // "<a href=\"{url}\">{text}</a>" with both parts HTML-escaped.
    static QString link(const std::string& url, const std::string& text);

    QString user_id;
    QString api_key;
    std::shared_ptr<SpotifyClient> spotify_client;
    std::optional<QString> connected_spotify_user;
    std::shared_ptr<Main> main;
    QPointer<PlaybackControlsManager> playback_controls;
    QPointer<BackendWorker> backend_worker;
    QPointer<QThread> backend_thread;
    QTimer* update_timer = nullptr;
    QTimer* wait_timer = nullptr;  // keeps the Spotify wait line counting down
    std::vector<std::string> feedback_list;

    LyricsManager* lyrics_manager = nullptr;
    userPromptManager* user_prompt_manager = nullptr;
    WindowManager* window_manager = nullptr;
    ImagePanel* image_panel = nullptr;
    ControlPanel* control_panel = nullptr;
    ImageManager* image_manager = nullptr;
    PromptManager* prompt_manager = nullptr;

    // Keeping images: the user's choices, the saving worker, the notice over the window.
    Preferences preferences;
    ImageSaver* image_saver = nullptr;
    NoticeOverlay* notice = nullptr;
    QPointer<PreferencesDialog> preferences_dialog;
    // Asks where Save As goes (empty: cancelled), in a dialog over `over`;
    // tests swap in one that answers at once.
    std::function<QString(QWidget* over, const QString& suggested)> ask_save_path;

    // How a connection's backend runner is made; tests swap in one with scripted parts.
    MainFactory main_factory;
    // Time-out of the leave request sent on close.
    long leave_timeout_ms;
    // Renews the user's place on the Orlune backend while the window is open;
    // tests swap in one on their own clock.
    std::unique_ptr<AssignmentRenewer> assignment_renewer;
    // The leave request goes out once: at close, or else when the window is destroyed.
    bool leave_sent = false;

signals:
    // The window was closed by the user (after the leave request); the session ends with it.
    void closed();

public slots:
    void start_backend();
    void stop_backend();
    void open_settings_dialog();
    void handle_spotify_disconnected();
    void initialize_main_with_spotify();
    void handle_backend_error(const QString& message);
    void update_song_info();
    void save_current_image();
    void save_current_image_as();
    void open_preferences_dialog();
    // A new image reached the history: auto-save and the stream files.
    void handle_new_image();
    // Shown in the full-screen window while it is open, else in this one.
    void show_notice(const QString& text);
    // The Song Info box's line about a Spotify wait: the time left, or empty.
    void update_wait_line();
    // Hands the open full-screen window the current song and its progress.
    void update_now_playing();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct RenderingLink;

    void clear_spotify_cache();
    // The runner's loop tells of every image it renders, for those landing
    // while the refresh does not run (after Stop, after a disconnect).
    void watch_renderings();
    void rendering_landed(const std::weak_ptr<PromptHandler>& loop, const ImageHistory& images);
    // Hands the image history every rendered image it has not fetched yet.
    void hand_over_images(const ImageHistory& images);
    void send_leave_request();
    // Stops renewing the place, gives it back and ends the signed-in session.
    void end_place();
    void submit_save(const HistoryImage& image, const QString& path, bool unique, bool automatic,
                     const QString& stream_folder);
    QString default_save_path(const HistoryImage& image) const;

    bool auto_save_failing_ = false;  // one notice per run of failures
    bool stream_failing_ = false;
    std::deque<std::string> handled_urls_;  // images already auto-saved or streamed
    QString now_title_;
    QString now_artist_;
    // Lets the loop's threads post to this window only while it exists.
    std::shared_ptr<RenderingLink> rendering_link_;
};
