/*
 * Shows a label near the bottom of its parent, holds it, fades it out and hides it. show_notice
 * starts the hold timer, whose timeout starts the fade, whose end hides the label; a new notice
 * restarts that chain from any point. An event filter on the parent places the label again when
 * the parent is resized.
 */
#include "UI/NoticeOverlay.h"

#include <QEvent>
#include <algorithm>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QTimer>

NoticeOverlay::NoticeOverlay(QWidget* parent) : QLabel(parent) {
    setObjectName("notice");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    setTextFormat(Qt::PlainText);
    setStyleSheet(QStringLiteral("QLabel#notice { background: rgba(20, 20, 20, 215); color: white;"
                                 " border-radius: 8px; padding: 10px 16px; }"));
    // Window opacity works only on top-level windows, so a child label needs an effect to fade.
    opacity_ = new QGraphicsOpacityEffect(this);
    opacity_->setOpacity(1.0);
    setGraphicsEffect(opacity_);
    fade_ = new QPropertyAnimation(opacity_, "opacity", this);
    fade_->setStartValue(1.0);
    fade_->setEndValue(0.0);
    fade_->setDuration(kFadeMs);
    connect(fade_, &QPropertyAnimation::finished, this, &QWidget::hide);
    hold_ = new QTimer(this);
    hold_->setSingleShot(true);
    hold_->setInterval(hold_ms_);
    connect(hold_, &QTimer::timeout, fade_, [this] { fade_->start(); });
    if (parent) parent->installEventFilter(this);
    hide();
}

void NoticeOverlay::set_timing(int hold_ms, int fade_ms) {
    hold_ms_ = hold_ms;
    hold_->setInterval(hold_ms);
    fade_->setDuration(fade_ms);
}

void NoticeOverlay::show_notice(const QString& text) {
    // A notice that comes during a fade would otherwise start half transparent and be hidden when
    // the old fade ends.
    fade_->stop();
    opacity_->setOpacity(1.0);
    setText(text);
    place();
    show();
    raise();
    hold_->start();
}

void NoticeOverlay::place() {
    QWidget* p = parentWidget();
    if (!p) return;
    const int margin = kMargin;
    // A parent 1000 wide gives 720, one 400 wide gives 352, and one 100 wide gives 120.
    const int max_width = std::max(kMinWidth, std::min(p->width() - 2 * margin, kMaxWidth));
    setMaximumWidth(max_width);
    // Wide enough for the whole text on one line when it fits; a word-wrapping label would pick a narrow box.
    const QMargins m = contentsMargins();
    const int text_width = fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 2 * margin + 8;
    const int width = std::min(std::max(text_width, sizeHint().width()), max_width);
    const int by_width = heightForWidth(width);
    resize(width, by_width > 0 ? by_width : sizeHint().height());
    // Centred, with kMargin left below; a label too tall for its parent starts at the top edge, so
    // its beginning shows.
    move((p->width() - this->width()) / 2, std::max(0, p->height() - this->height() - margin));
}

bool NoticeOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
    return QLabel::eventFilter(watched, event);
}
