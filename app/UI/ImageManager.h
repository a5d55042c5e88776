#pragma once

#include <QByteArray>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

class FullScreenImageManager;
class QLabel;
class QPushButton;
class QWidget;

// The history of downloaded images and the index of the one on screen. Lives on
// the GUI thread; downloads run on short-lived detached threads that hand their
// bodies back through queued calls, so the GUI thread never waits on the network.
class ImageManager : public QObject {
    Q_OBJECT
public:
    // The oldest images are dropped beyond this many.
    static constexpr int kMaxImages = 100;

    ImageManager(QLabel* image_label, QPushButton* prev_button, QPushButton* next_button,
                 QObject* parent = nullptr);
    ~ImageManager() override;

    // Downloads the newest (last) URL of the list, if any; returns at once.
    void fetch_and_display_image(const std::vector<std::string>& url_list);
    void toggle_full_screen_image(QWidget* parent);

    // Downloads started by any manager whose threads have not finished yet.
    static int downloads_in_flight();

    QPointer<QLabel> image_label;
    QPointer<QPushButton> prev_button;
    QPointer<QPushButton> next_button;
    std::deque<QPixmap> image_fifo;
    int current_index = -1;
    QPointer<FullScreenImageManager> fullscreen_viewer;

public slots:
    void show_prev_image();
    void show_next_image();
    void exit_full_screen();
    void display_image();

signals:
    // A downloaded body joined the history (after it was shown).
    void image_appended();

private:
    struct DeliveryLink;

    void _download_image(const std::string& url);
    void append_image(const QByteArray& body);

    // Lets a download thread post to this manager only while it exists.
    std::shared_ptr<DeliveryLink> link_;
    // Decoded images by content hash, so repeated downloads of one image share pixel data.
    std::map<QByteArray, QPixmap> pixmap_cache_;
    std::deque<QByteArray> fifo_keys_;
};
