#pragma once

#include <QByteArray>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/ImageProvenance.h"

class FullScreenImageManager;
class QLabel;
class QPushButton;
class QWidget;

// One entry of the history: the downloaded file as it came, decoded only when
// it is shown, so that a full history costs the files' size, not their pixels.
class HistoryImage {
public:
    HistoryImage() = default;
    explicit HistoryImage(const QByteArray& body, std::shared_ptr<const ImageProvenance> provenance = {},
                          std::string url = {});

    QPixmap pixmap() const;  // at full size; null when the body is not an image
    QSize size() const { return size_; }
    bool isNull() const { return size_.isEmpty(); }
    // Equal for entries that hold the same downloaded bytes.
    qint64 cacheKey() const { return reinterpret_cast<qint64>(body_.constData()); }
    const QByteArray& body() const { return body_; }
    // Where the image came from; null when the loop recorded nothing.
    const std::shared_ptr<const ImageProvenance>& provenance() const { return provenance_; }
    const std::string& url() const { return url_; }

private:
    QByteArray body_;
    std::shared_ptr<const ImageProvenance> provenance_;
    std::string url_;
    QSize size_;
};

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

    // Downloads, oldest first, every URL of the list not fetched before; returns at once.
    // Each image joins the history once, in the list's order, whatever order the
    // downloads finish in. A failed URL is tried again at the next call.
    void fetch_and_display_image(const std::vector<std::string>& url_list);
    // The same with the record of each URL (aligned at the newest end).
    void fetch_and_display_image(const std::vector<std::string>& url_list,
                                 const std::vector<ImageProvenance>& provenance);
    void toggle_full_screen_image(QWidget* parent);

    // Downloads started by any manager whose threads have not finished yet.
    static int downloads_in_flight();
    // The entry on screen, decoded (null while there is none).
    const QPixmap& current_pixmap() const { return current_pixmap_; }
    // The entry on screen; null while there is none.
    const HistoryImage* current_image() const;

    QPointer<QLabel> image_label;
    QPointer<QPushButton> prev_button;
    QPointer<QPushButton> next_button;
    std::deque<HistoryImage> image_fifo;
    int current_index = -1;
    QPointer<FullScreenImageManager> fullscreen_viewer;
    // Shown while newer images wait behind the one the user went back to; optional.
    QPointer<QWidget> new_image_hint;

    // True while the view is on the newest entry, so new images are shown as they come.
    bool following() const { return current_index < 0 || current_index == static_cast<int>(image_fifo.size()) - 1; }
    bool newer_waiting() const { return newer_waiting_; }

public slots:
    void show_prev_image();
    void show_next_image();
    // Jumps to the newest entry and follows again (End, or a click on the hint).
    void show_newest_image();
    void exit_full_screen();
    void display_image();

signals:
    // A downloaded body joined the history (after it was shown).
    void image_appended();
    // Ctrl+S (false) or Ctrl+Shift+S (true) in the full-screen window.
    void save_requested(bool ask_where);
    // A full-screen window was opened (for the owner to feed what is playing).
    void full_screen_opened(FullScreenImageManager* viewer);

private:
    struct DeliveryLink;

    struct Pending {
        std::string url;
        std::shared_ptr<const ImageProvenance> provenance;
        bool done = false;
        bool ok = false;
        QByteArray body;
    };

    void _download_image(quint64 sequence, const std::string& url);
    void download_finished(quint64 sequence, bool ok, const QByteArray& body);
    void remember_url(const std::string& url);
    void forget_url(const std::string& url);
    void append_image(const QByteArray& body, std::shared_ptr<const ImageProvenance> provenance = {},
                      const std::string& url = {});

    // Lets a download thread post to this manager only while it exists.
    std::shared_ptr<DeliveryLink> link_;
    // Bodies by content hash, so repeated downloads of one image share their bytes.
    std::map<QByteArray, QByteArray> body_cache_;
    std::deque<QByteArray> fifo_keys_;
    QPixmap current_pixmap_;
    struct ShownTag {
        qint64 key = 0;
        std::string url;
        QSize label_size;
        bool operator!=(const ShownTag& o) const { return key != o.key || url != o.url || label_size != o.label_size; }
    };
    ShownTag shown_tag_;  // the entry current_pixmap_ was decoded from
    // Downloads by the order their URLs were handed over; appended from the front only.
    std::map<quint64, Pending> pending_;
    quint64 next_sequence_ = 0;
    // Every URL fetched or being fetched (bounded: the runner's history holds 20).
    std::set<std::string> known_urls_;
    std::deque<std::string> known_order_;
    bool newer_waiting_ = false;
    // The entry last handed to the full-screen window.
    std::pair<qint64, std::string> viewer_tag_;
};
