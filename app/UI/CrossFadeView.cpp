/*
 * Keeps the last two images, each already scaled to the widget, and blends them by a progress
 * value from 0 to 1. The owner drives time: set_image() stamps the start, advance() turns a later
 * time into progress and asks for a repaint, and render_frame() only reads that state. A resize
 * ends a running fade, since the outgoing picture exists only at the old size.
 */
#include "UI/CrossFadeView.h"

#include <QPainter>
#include <QRegion>
#include <QResizeEvent>
#include <algorithm>

CrossFadeView::CrossFadeView(QWidget* parent) : QWidget(parent) {
    setObjectName("cross_fade_view");
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QPixmap CrossFadeView::scaled_to_view(const QPixmap& image) const {
    if (image.isNull() || size().isEmpty()) return QPixmap();
    return image.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

void CrossFadeView::set_image(const QPixmap& full_size, qint64 now_ms) {
    // A fade cut short starts again from the newer picture at full strength, not from the blend on
    // screen.
    from_ = to_;
    full_ = full_size;
    to_ = scaled_to_view(full_);
    fade_start_ms_ = now_ms;
    // Nothing to fade from: the first image appears at once.
    progress_ = from_.isNull() ? 1.0 : 0.0;
    update();
}

bool CrossFadeView::advance(qint64 now_ms) {
    if (progress_ >= 1.0) return false;
    // Clamped, so a time before the start holds the fade at 0 and a late tick ends it at 1; 150 ms
    // into 600 gives 0.25.
    progress_ = std::clamp(static_cast<double>(now_ms - fade_start_ms_) / kFadeMs, 0.0, 1.0);
    if (progress_ >= 1.0) from_ = QPixmap();
    update();
    return progress_ < 1.0;
}

void CrossFadeView::render_frame(QPainter& painter) const {
    const QRect area(QPoint(0, 0), size());
    auto placed = [&](const QPixmap& p) {
        const QRect r(QPoint(0, 0), p.size());
        return r.translated(area.center() - r.center());
    };
    painter.fillRect(area, Qt::black);
    if (progress_ < 1.0 && !from_.isNull()) {
        // Old image at full strength, the new one over it at the fade's strength:
        // old * (1 - p) + new * p where the new one lies, old fading to black elsewhere.
        painter.drawPixmap(placed(from_), from_);
        painter.setOpacity(progress_);
        const QRect to_rect = to_.isNull() ? QRect() : placed(to_);
        if (!to_.isNull()) painter.drawPixmap(to_rect, to_);
        // Only the old image's parts outside the new one are darkened; black over the whole area
        // would dim the new picture too.
        painter.setClipRegion(QRegion(placed(from_)).subtracted(to_rect));
        painter.fillRect(area, Qt::black);
        painter.setClipping(false);
        painter.setOpacity(1.0);
        return;
    }
    if (!to_.isNull()) painter.drawPixmap(placed(to_), to_);
}

void CrossFadeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    render_frame(painter);
}

void CrossFadeView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    to_ = scaled_to_view(full_);
    from_ = QPixmap();
    progress_ = 1.0;
}
