/*
 * Builds the image area as a fixed-height label above a row of two navigation buttons, with a
 * small hint button floating over the label. Both navigation buttons start disabled and the hint
 * starts hidden, and no click is connected here. The hint belongs to no layout, so the event
 * filter on the label keeps it in its corner.
 */
#include "UI/ImagePanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QEvent>

ImagePanel::ImagePanel(QWidget* parent) : QWidget(parent) {
    setObjectName("image_panel");

    image_label = new QLabel(QStringLiteral("No Image"), this);
    image_label->setObjectName("image_label");
    image_label->setAlignment(Qt::AlignCenter);
    image_label->setFixedHeight(400);

    prev_image_button = new QPushButton(QStringLiteral("Previous"), this);
    prev_image_button->setObjectName("prev_image_button");
    prev_image_button->setEnabled(false);
    next_image_button = new QPushButton(QStringLiteral("Next"), this);
    next_image_button->setObjectName("next_image_button");
    next_image_button->setEnabled(false);

    // The label is its parent, so it is drawn over the image and its coordinates count from the
    // label's top-left corner.
    new_image_hint = new QPushButton(QStringLiteral("New image ›"), image_label);
    new_image_hint->setObjectName("new_image_hint");
    new_image_hint->setCursor(Qt::PointingHandCursor);
    new_image_hint->setFocusPolicy(Qt::NoFocus);
    new_image_hint->setStyleSheet(QStringLiteral(
        "QPushButton { color: white; background: rgba(0,0,0,150); border: none; border-radius: 8px;"
        " padding: 4px 10px; }"));
    new_image_hint->adjustSize();
    new_image_hint->hide();
    image_label->installEventFilter(this);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(prev_image_button);
    buttons->addWidget(next_image_button);

    // No margins of its own: the window's layout has them, and every pixel of
    // height counts for the control panel below.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(image_label);
    layout->addLayout(buttons);
}

bool ImagePanel::eventFilter(QObject* watched, QEvent* event) {
    // A label 600 pixels wide and a hint 90 wide give x = 600 - 90 - 8 = 502.
    if (watched == image_label && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        new_image_hint->move(image_label->width() - new_image_hint->width() - 8, 8);
    // The base class returns false, so the label still handles the event itself.
    return QWidget::eventFilter(watched, event);
}
