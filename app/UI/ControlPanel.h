#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QGroupBox;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QVBoxLayout;

// The left-hand side of the main window: song links, a slot for the playback
// controls, the image styles and the Settings/Start/Stop/font buttons. It only
// reports clicks; the main window decides what they do.
//
// Two columns, so that everything fits under the image at 1024x700: the song
// box, the playback slot and the button row on the left, the styles and the
// font button on the right.
class ControlPanel : public QWidget {
    Q_OBJECT
public:
    explicit ControlPanel(const QStringList& prompt_types, QWidget* parent = nullptr);

    void insert_playback_controls(QWidget* widget);
    void set_song_info(const QString& song_text, const QString& artist_text);
    void enable_start_stop(bool start_enabled, bool stop_enabled);

    QListWidget* prompt_list = nullptr;
    QLabel* song_info_label = nullptr;
    QLabel* artist_bio_label = nullptr;
    // Says how long Spotify asked Orlune to wait; empty otherwise.
    QLabel* wait_label = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* settings_button = nullptr;
    QPushButton* preferences_button = nullptr;
    QPushButton* change_font_button = nullptr;
    QVBoxLayout* controls_layout = nullptr;

    // The "Song Info" box and the row of Settings, Start and Stop; each has
    // room for one more line or button.
    QGroupBox* song_info_box = nullptr;
    QHBoxLayout* button_row = nullptr;

signals:
    void start_clicked();
    void stop_clicked();
    void settings_clicked();
    void preferences_clicked();
    void prompt_selected(const QString& name);

private:
    // The item a click picked during the event being handled, if any.
    const QListWidgetItem* just_clicked_ = nullptr;
};
