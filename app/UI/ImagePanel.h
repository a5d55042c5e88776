#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

// The image area of the main window with its Previous and Next buttons.
class ImagePanel : public QWidget {
    Q_OBJECT
public:
    explicit ImagePanel(QWidget* parent = nullptr);

    QLabel* image_label = nullptr;
    QPushButton* prev_image_button = nullptr;
    QPushButton* next_image_button = nullptr;
    // "New image ›" over the image's top-right corner while newer ones wait.
    QPushButton* new_image_hint = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
