#pragma once

#include <QMainWindow>
#include <QPixmap>

class NoticeOverlay;
class QLabel;

// A frameless full-screen window showing one image scaled smoothly to the screen.
// It deletes itself when closed and says so through closed().
class FullScreenImageManager : public QMainWindow {
    Q_OBJECT
public:
    explicit FullScreenImageManager(const QPixmap& pixmap, QWidget* parent = nullptr);

    void update_pixmap(const QPixmap& pixmap);
    void display_image();

    QLabel* label = nullptr;
    QPixmap pixmap;
    NoticeOverlay* notice = nullptr;

signals:
    void closed();
    // Ctrl+S (false) or Ctrl+Shift+S (true).
    void save_requested(bool ask_where);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};
