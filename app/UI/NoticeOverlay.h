#pragma once

#include <QLabel>

class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QTimer;

// A short message laid over the bottom of a window that fades by itself; it
// never takes the focus or blocks the window.
class NoticeOverlay : public QLabel {
    Q_OBJECT
public:
    explicit NoticeOverlay(QWidget* parent);

    void show_notice(const QString& text);
    // How long a notice stays fully visible, and how long it takes to fade.
    void set_timing(int hold_ms, int fade_ms);
    int hold_ms() const { return hold_ms_; }

    // Long enough to read a line, short enough not to linger over the image.
    static constexpr int kHoldMs = 4000;
    static constexpr int kFadeMs = 800;
    // Off the window's edges; at most a readable line's width, never narrower than a word or two.
    static constexpr int kMargin = 24;
    static constexpr int kMinWidth = 120;
    static constexpr int kMaxWidth = 720;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QGraphicsOpacityEffect* opacity_ = nullptr;
    QPropertyAnimation* fade_ = nullptr;
    QTimer* hold_ = nullptr;
    int hold_ms_ = kHoldMs;
};
