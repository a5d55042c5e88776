/*
 * Fills lines greedily from left to right and stretches each line to the full width. One routine
 * both measures and places, so the reported heights match the real layout. Each geometry pass
 * stores its width, and the size methods derive their height from it; before the first pass they
 * assume a single line. When a pass changes the number of lines, a queued invalidation makes the
 * parents ask for the sizes again.
 */
#include "UI/WrappingRowLayout.h"

#include <QWidget>
#include <algorithm>

WrappingRowLayout::WrappingRowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// Frees the layout items only; the widgets they wrap belong to their parent widget.
WrappingRowLayout::~WrappingRowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrappingRowLayout::addItem(QLayoutItem* item) { items_.append(item); }

// The null for an index out of range is what ends the destructor's loop. A taken item belongs to
// the caller.
QLayoutItem* WrappingRowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSize WrappingRowLayout::minimumSize() const {
    int width = 0;
    for (const QLayoutItem* item : items_) width = std::max(width, item->minimumSize().width());
    const QMargins m = contentsMargins();
    // Both branches already include the margins, so only the width gets them added below.
    const int height = width_ < 0 ? sizeHint().height() : arrange(QRect(0, 0, width_, 0), false);
    return QSize(width + m.left() + m.right(), height);
}

QSize WrappingRowLayout::sizeHint() const {
    int width = 0, height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        width += (width > 0 ? gap_ : 0) + item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    // The width stays that of one unwrapped row, while the height follows the last layout. The
    // margins come off here because the return adds them back.
    if (width_ >= 0) height = arrange(QRect(0, 0, width_, 0), false) - m.top() - m.bottom();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void WrappingRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
    // Must be read before width_ is overwritten.
    const int lines_before = width_ < 0 ? 1 : lines_at(width_);
    width_ = rect.width();
    // A new line count changes the height asked of the parents: after this
    // layout pass, not inside it.
    if (lines_at(width_) != lines_before) QMetaObject::invokeMethod(this, [this] { invalidate(); }, Qt::QueuedConnection);
}

int WrappingRowLayout::lines_at(int width) const {
    const QMargins m = contentsMargins();
    int lines = 0, used = -1;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const int w = item->sizeHint().width();
        // Must break lines exactly as arrange() does. With widths 100, 120, 80 and gap 4 in 230
        // px: 224 fits, 308 does not, so two lines. The -1 lets the first item open a line however
        // wide it is.
        if (used < 0 || used + gap_ + w > width - m.left() - m.right()) {
            ++lines;
            used = w;
        } else {
            used += gap_ + w;
        }
    }
    return lines;
}

int WrappingRowLayout::arrange(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    QList<QLayoutItem*> line;
    int y = area.y(), used = 0;
    auto place_line = [&] {
        if (line.isEmpty()) return;
        int height = 0;
        for (QLayoutItem* item : line) height = std::max(height, item->sizeHint().height());
        // The line's spare width goes to its items alike.
        const int spare = std::max(0, area.width() - used);
        int x = area.x();
        for (int i = 0; i < line.size(); ++i) {
            QLayoutItem* item = line[i];
            // Pixels that do not divide evenly go to the first items: 7 spare over two items gives
            // 4 and 3.
            int w = item->sizeHint().width() + spare / line.size() + (i < spare % line.size() ? 1 : 0);
            w = std::min(w, area.right() + 1 - x);  // a lone item wider than the row gets the row
            if (apply) item->setGeometry(QRect(x, y, w, height));
            x += w + gap_;
        }
        y += height + gap_;
        line.clear();
        used = 0;
    };
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const int w = item->sizeHint().width();
        if (!line.isEmpty() && used + gap_ + w > area.width()) place_line();
        used += (line.isEmpty() ? 0 : gap_) + w;
        line.append(item);
    }
    place_line();
    // y stands one gap below the last line: two lines of 24 with gap 4 leave it at 56, so 52 is
    // used. With nothing placed the difference is negative and becomes 0.
    return std::max(0, y - gap_ - area.y()) + m.top() + m.bottom();
}
