#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <deque>
#include <functional>
#include <string>

#include "Core/Preferences.h"

class HistoryImage;
class ImageManager;
class ImageSaver;
class NoticeOverlay;
class PreferencesDialog;
class QWidget;

// Keeping images: Ctrl+S, Save As, auto-save and the stream files, with the
// user's choices for them and the notices that tell how it went. The window
// only wires its keys and its image history to these slots.
class SaveCoordinator : public QObject {
    Q_OBJECT
public:
    // `window` is what dialogs and notices go over; `images` the history saved from.
    SaveCoordinator(QWidget* window, ImageManager* images, NoticeOverlay* notice);

    Preferences preferences;
    ImageSaver* image_saver = nullptr;
    QPointer<PreferencesDialog> preferences_dialog;
    // Asks where Save As goes (empty: cancelled), in a dialog over `over`;
    // tests swap in one that answers at once.
    std::function<QString(QWidget* over, const QString& suggested)> ask_save_path;
    // The desktop players the Preferences dialog lists; unset: none.
    std::function<std::vector<DesktopPlayers::Seen>()> players_seen;

signals:
    // The Preferences dialog stored new choices.
    void preferences_changed(const Preferences& preferences);

public slots:
    void save_current_image();
    void save_current_image_as();
    void open_preferences_dialog();
    // A new image reached the history: auto-save and the stream files.
    void handle_new_image();
    // Shown in the full-screen window while it is open, else in the main one.
    void show_notice(const QString& text);

private:
    void submit_save(const HistoryImage& image, const QString& path, bool unique, bool automatic,
                     const QString& stream_folder);
    QString default_save_path(const HistoryImage& image) const;

    QWidget* window_;
    ImageManager* images_;
    QPointer<NoticeOverlay> notice_;  // the window's, which may go first
    bool auto_save_failing_ = false;  // one notice per run of failures
    bool stream_failing_ = false;
    std::deque<std::string> handled_urls_;  // images already auto-saved or streamed
};
