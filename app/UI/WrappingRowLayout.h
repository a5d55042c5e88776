#pragma once

#include <QLayout>
#include <QList>

// Lays its items out in one row, each widened alike to fill it; where the row
// is narrower than their natural widths together, the items that do not fit
// go on to the next line. Its minimum width is the widest item's, so a
// narrow window wraps the row instead of cutting off or scrolling. The
// minimum height is that of the lines at the width last given (not a
// height-for-width, which scroll areas would meet with every sibling's
// preferred height rather than its minimum).
class WrappingRowLayout : public QLayout {
public:
    explicit WrappingRowLayout(QWidget* parent = nullptr, int spacing = 4);
    ~WrappingRowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

    // How many lines the items take at `width`.
    int lines_at(int width) const;

private:
    // Places the items in `rect` (or only measures, with `apply` false); the height used.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int gap_;
    int width_ = -1;  // the width last laid out in; -1: one line
};
