#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Handlers/DesktopPlayers.h"

class BackendPlace;
class BackendWorker;
class NoticeOverlay;
class SaveCoordinator;
class ControlPanel;
class FeedbackSource;
class ImageManager;
class ImagePanel;
class LyricsManager;
class LyricsPage;
struct Preferences;
class Main;
class NowPlayingSource;
class PlaybackControlsManager;
class PromptHandler;
struct ImageHistory;
class PromptManager;
class QThread;
class QTimer;
class SpotifyClient;
struct SessionTally;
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
    // How the runner of a run that follows a desktop player is made: it gets
    // the players' source and no Spotify client.
    using FollowMainFactory = std::function<std::shared_ptr<Main>(
        std::shared_ptr<NowPlayingSource>, std::shared_ptr<FeedbackSource>, std::string, std::string)>;

    static constexpr int kRefreshIntervalMs = 5000;
    // The Spotify wait line counts down in whole seconds; a quarter second keeps it on the second.
    static constexpr int kWaitLineTickMs = 250;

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
    // What this sign-in has spent, counted by every connection's engine.
    std::shared_ptr<SessionTally> session_tally;
    // Why the session limit ended the last run; cleared by Start.
    QString session_stop_line;

    LyricsManager* lyrics_manager = nullptr;
    userPromptManager* user_prompt_manager = nullptr;
    WindowManager* window_manager = nullptr;
    ImagePanel* image_panel = nullptr;
    ControlPanel* control_panel = nullptr;
    ImageManager* image_manager = nullptr;
    PromptManager* prompt_manager = nullptr;

    // The notice over the window, and keeping images (Ctrl+S, Save As, auto-save, stream files).
    NoticeOverlay* notice = nullptr;
    SaveCoordinator* saving = nullptr;

    // How a connection's backend runner is made; tests swap in one with scripted parts.
    MainFactory main_factory;
    FollowMainFactory follow_main_factory;
    // The media players of this machine, followed when Spotify is not
    // connected; null when there are none to follow.
    std::shared_ptr<DesktopPlayers> desktop_players;
    // Takes the players' watcher (null: none) and applies the stored choice to it.
    void set_desktop_players(std::shared_ptr<DesktopPlayers> players);
    // Whether the runner follows a desktop player rather than a Spotify connection.
    bool following_desktop_player() const;
    // The user's place on the Orlune backend, renewed while the window is open
    // and left once: at close, or else when the window is destroyed.
    std::unique_ptr<BackendPlace> place;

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
    // The Song Info box's status line: a wait, a limit, why the session limit stopped the run, or what
    // the session has spent; empty when none applies.
    void update_wait_line();
    // Hands the open full-screen window the current song and its progress.
    void update_now_playing();
    // The lyrics choices of Preferences: the page, the full screen's line and the loop.
    void apply_lyrics_preferences(const Preferences& preferences);
    // What Preferences allows the images to cost: pacing, the session limit, painting while paused.
    void apply_generation_preferences(const Preferences& preferences);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct RenderingLink;

    void clear_spotify_cache();
    // The "Not Authenticated" box, with "Follow {Identity}" when a desktop
    // player can be followed; true when a runner that follows it was made.
    bool offer_desktop_player();
    // Builds the follow runner; false when there is no player to follow.
    bool make_follow_runner();
    // Wires the runner in `main` to the window: renderings, playback controls, lyrics.
    void adopt_runner();
    // Lets go of the runner and its playback controls (after the run has stopped).
    void release_runner();
    // The Song Info box's title: "Following {Identity}" while a desktop player is followed.
    void update_source_title();
    // The runner's loop tells of every image it renders, for those landing
    // while the refresh does not run (after Stop, after a disconnect).
    void watch_renderings();
    void rendering_landed(const std::weak_ptr<PromptHandler>& loop, const ImageHistory& images);
    // The gateway refused the account twice: the run ends with the Backend Error box.
    void gateway_refused(const std::weak_ptr<PromptHandler>& loop, const QString& message);
    // The sign-in reached its image limit: the run ends as by Stop and the status line says why.
    void session_limit_reached(const std::weak_ptr<PromptHandler>& loop, long long limit);
    bool is_current(const std::weak_ptr<PromptHandler>& loop) const;
    // Hands the image history every rendered image it has not fetched yet.
    void hand_over_images(const ImageHistory& images);
    // The line being sung, to the open full screen when Preferences asks for it.
    void update_full_screen_lyric_line();
    bool full_screen_lyric_line_ = false;
    QString now_title_;
    QString now_artist_;
    bool following_ = false;      // the runner follows a desktop player
    QString followed_identity_;   // as the Song Info box's title shows it
    // Lets the loop's threads post to this window only while it exists.
    std::shared_ptr<RenderingLink> rendering_link_;
};
