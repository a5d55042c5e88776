#pragma once

#include <QString>
#include <QWidget>
#include <memory>

class Main;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;
class SpotifyClient;

// Previous/play/pause/next buttons and a progress slider driving the user's
// Spotify player. Every request runs on the GUI thread and waits for its answer.
class PlaybackControlsManager : public QWidget {
    Q_OBJECT
public:
    explicit PlaybackControlsManager(std::shared_ptr<Main> main, QWidget* parent = nullptr);

    // "m:ss": whole minutes (not capped at 59), then seconds with two digits.
    static QString format_time(long long milliseconds);

    std::shared_ptr<Main> main;
    std::shared_ptr<SpotifyClient> spotify_client;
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
};
