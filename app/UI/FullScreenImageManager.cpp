#include "UI/FullScreenImageManager.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QResizeEvent>
#include <QScreen>

#include "UI/NoticeOverlay.h"

FullScreenImageManager::FullScreenImageManager(const QPixmap& pixmap, QWidget* parent)
    : QMainWindow(parent), pixmap(pixmap) {
    setObjectName("fullscreen_viewer");
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    setAttribute(Qt::WA_DeleteOnClose);

    label = new QLabel(this);
    label->setObjectName("label");
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    label->setAlignment(Qt::AlignCenter);
    setCentralWidget(label);
    notice = new NoticeOverlay(this);

    display_image();
}

void FullScreenImageManager::update_pixmap(const QPixmap& new_pixmap) {
    pixmap = new_pixmap;
    display_image();
}

void FullScreenImageManager::display_image() {
    if (pixmap.isNull()) {
        label->setPixmap(QPixmap());
        return;
    }
    QScreen* s = screen();
    if (!s) s = QGuiApplication::primaryScreen();
    const QSize target = s ? s->geometry().size() : size();
    label->setPixmap(pixmap.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void FullScreenImageManager::resizeEvent(QResizeEvent* event) {
    display_image();
    QMainWindow::resizeEvent(event);
}

void FullScreenImageManager::closeEvent(QCloseEvent* event) {
    emit closed();
    QMainWindow::closeEvent(event);
}

void FullScreenImageManager::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_S && (event->modifiers() & Qt::ControlModifier)) {
        emit save_requested((event->modifiers() & Qt::ShiftModifier) != 0);
        return;
    }
    if (event->key() == Qt::Key_F || event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    // Swallowed on purpose: other keys must not reach the main window behind.
    event->accept();
}
