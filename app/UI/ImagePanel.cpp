#include "UI/ImagePanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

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
