#pragma once

#include <QDialog>
#include <vector>

#include "Core/Preferences.h"

class QCheckBox;
class QComboBox;
class QListWidget;
class QLineEdit;
class QPushButton;
class QSpinBox;

// Where and how images are kept (the save folder, auto-save, the prompt in
// saved images, the stream folder) and the lyrics (looked up or not, their
// offset, the line in full screen), what the images may cost (pacing, a limit
// per sign-in, painting while paused) and the desktop players a run without
// Spotify may follow. OK stores the choices; Cancel drops them.
class PreferencesDialog : public QDialog {
    Q_OBJECT
public:
    explicit PreferencesDialog(const Preferences& current, QWidget* parent = nullptr);
    // `seen`: the desktop players on the session bus now, offered to pin or exclude.
    PreferencesDialog(const Preferences& current, const std::vector<DesktopPlayers::Seen>& seen,
                      QWidget* parent = nullptr);

    // The choices as they stand in the dialog.
    Preferences preferences() const;

    QLineEdit* save_folder_edit = nullptr;
    QPushButton* save_folder_button = nullptr;
    QCheckBox* auto_save_box = nullptr;
    QCheckBox* prompt_metadata_box = nullptr;
    QLineEdit* stream_folder_edit = nullptr;
    QPushButton* stream_folder_button = nullptr;
    QCheckBox* use_lyrics_box = nullptr;
    QSpinBox* lyrics_offset_box = nullptr;
    QCheckBox* full_screen_lyric_box = nullptr;
    QCheckBox* follow_without_asking_box = nullptr;
    QComboBox* pinned_player_box = nullptr;      // "Any player", then each player by service
    QListWidget* excluded_players_list = nullptr;  // checked: never followed
    QSpinBox* image_gap_box = nullptr;
    QSpinBox* session_limit_box = nullptr;
    QCheckBox* paint_while_paused_box = nullptr;

public slots:
    void accept() override;

private:
    void browse(QLineEdit* edit, const QString& title);
};
