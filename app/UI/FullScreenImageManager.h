#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <functional>

class CrossFadeView;
class NoticeOverlay;
class QLabel;
class QScreen;
class QTimer;
class ScreenSaverInhibitor;

// The frameless full-screen window: cross-fades to each new image, shows what
// is playing for a while after a track change or a mouse move, hides the
// cursor when the mouse rests, and holds off the screensaver while open.
// It deletes itself when closed and says so through closed().
class FullScreenImageManager : public QMainWindow {
    Q_OBJECT
public:
    static constexpr qint64 kOverlayMs = 4000;      // now-playing stays this long
    static constexpr qint64 kOverlayFadeMs = 500;   // then fades out over this
    static constexpr qint64 kCursorHideMs = 2000;   // the cursor hides after this without movement
    static constexpr int kTickMs = 16;              // one frame at 60 Hz: fades move smoothly

    explicit FullScreenImageManager(const QPixmap& pixmap, QWidget* parent = nullptr);
    ~FullScreenImageManager() override;

    void update_pixmap(const QPixmap& pixmap);
    // The same picture decoded for another size: replaces the one shown without a fade.
    void sharpen_pixmap(const QPixmap& pixmap);
    void display_image();
    // Newer images wait behind the one shown ("New image ›").
    void set_newer_waiting(bool waiting);
    // What is playing; a change of title or artist counts as a track change.
    void set_now_playing(const QString& title, const QString& artist, const QString& elapsed = {},
                         const QString& length = {});
    // The lyric line being sung, shown at the bottom under the now-playing
    // box; empty hides it.
    void set_lyric_line(const QString& text);
    // Shows the window full screen on that screen.
    void show_on_screen(QScreen* screen);

    // Time source (ms), monotonic_ms unless tests replace it (they then call
    // tick() themselves); the mouse counts as resting from the moment it is set.
    void set_clock(std::function<qint64()> source);
    // Milliseconds of the steady clock, which the wall clock's changes do not move.
    static qint64 monotonic_ms();
    std::function<qint64()> clock;
    void tick();

    // Overlay opacity 0..1 as painted now.
    double overlay_opacity() const { return overlay_opacity_; }
    bool cursor_hidden() const { return cursor_hidden_; }

    CrossFadeView* view = nullptr;
    QPixmap pixmap;
    NoticeOverlay* notice = nullptr;
    QLabel* now_playing = nullptr;
    QLabel* new_image_hint = nullptr;
    QLabel* lyric_line = nullptr;
    QTimer* tick_timer = nullptr;
    ScreenSaverInhibitor* inhibitor = nullptr;

signals:
    void closed();
    // Ctrl+S (false) or Ctrl+Shift+S (true).
    void save_requested(bool ask_where);
    void previous_requested();
    void next_requested();
    void newest_requested();
    // The window's size changed (a resize, a move to another screen).
    void resized();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    static constexpr int kOverlayMargin = 32;       // from the screen's edges
    static constexpr int kOverlaySidePadding = 18;  // inside the now-playing box
    static constexpr int kLyricPointSize = 22;      // read from across a room
    void mouse_moved();
    void place_overlays();
    void compose_now_playing();
    void move_to_screen(int step);

    qint64 overlay_shown_ms_ = -1;
    double overlay_opacity_ = 0.0;
    qint64 last_move_ms_ = 0;
    bool cursor_hidden_ = false;
    QString title_;
    QString artist_;
    QString elapsed_;
    QString length_;
};
