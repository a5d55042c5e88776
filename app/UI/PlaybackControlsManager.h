#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "Handlers/LocalPlayer.h"

class Main;
class NowPlayingSource;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;
class SpotifyClient;

// Previous/play/pause/next buttons and a progress slider driving the user's
// Spotify player, or without a Spotify connection the followed desktop
// player, whose abilities (CanGoPrevious ... CanSeek) enable each control. The playback state comes from the connection's now-playing
// source without waiting (in direct mode from a request per tick, as before);
// commands run on a thread of their own and the buttons change when a command
// has returned, so the GUI thread never waits for Spotify.
class PlaybackControlsManager : public QWidget {
    Q_OBJECT
public:
    explicit PlaybackControlsManager(std::shared_ptr<Main> main, QWidget* parent = nullptr);

    // "m:ss": whole minutes (not capped at 59), then seconds with two digits.
    static QString format_time(long long milliseconds);

    std::shared_ptr<Main> main;
    std::shared_ptr<SpotifyClient> spotify_client;
    std::shared_ptr<NowPlayingSource> now_playing;  // null in direct mode
    bool is_seeking = false;
    bool active = false;

    QPushButton* prev_button = nullptr;
    QPushButton* play_button = nullptr;
    QPushButton* pause_button = nullptr;
    QPushButton* next_button = nullptr;
    QSlider* progress_bar = nullptr;
    QLabel* current_time_label = nullptr;
    QLabel* duration_label = nullptr;
    QTimer* update_timer = nullptr;

    // Commands sent and not yet returned.
    int commands_in_flight() const { return commands_in_flight_; }

signals:
    // A reading of the player: where it is in the track, and whether it plays.
    void position_read(qint64 position_ms, bool playing);

public slots:
    void play();
    void pause();
    void next_track();
    void prev_track();
    void start_seeking();
    void seek_to_position();
    void update_progress();
    void activate_updates();
    void deactivate_updates();

private:
    enum class Command { Play, Pause, Next, Previous, Seek };
    // Sends one command off the GUI thread; `done(ok)` runs on the GUI thread.
    void send(Command command, long long position_ms, std::function<void(bool)> done);
    // One command through the Web API (play, pause, next and previous
    // through the Spotify desktop client when it is followed), on the command's thread.
    static bool spotify_command(const std::shared_ptr<SpotifyClient>& client,
                                const std::shared_ptr<NowPlayingSource>& source, Command command, long long position_ms);
    // One command to the desktop player, on the command's thread.
    static bool desktop_command(const std::shared_ptr<LocalPlayer>& local, Command command, long long position_ms);
    // Enables each control by what the followed desktop player accepts now.
    void show_abilities();
    void set_play_pause(bool playing);

    LocalPlayer::Abilities can_{true, true, true, true, true};  // all, with a Spotify connection
    bool first_state_pending_ = false;  // no answer yet when the controls were made
    int commands_in_flight_ = 0;
};
