#pragma once

#include <QByteArray>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/ImageProvenance.h"
#include "UI/HistoryStore.h"
#include "UI/ImageDecoding.h"

class FullScreenImageManager;
class QLabel;
class QPushButton;
class QWidget;

// One entry of the history: where its downloaded file is kept (on disk, or in
// memory when the disk failed) and the size its header gives. Entries that
// hold equal bytes share one file.
class HistoryImage {
public:
    HistoryImage() = default;
    HistoryImage(std::shared_ptr<const StoredBody> stored, QSize size,
                 std::shared_ptr<const ImageProvenance> provenance = {}, std::string url = {});

    QPixmap pixmap() const;  // decoded now, at full size; null when the body is not an image
    QSize size() const { return size_; }
    bool isNull() const { return size_.isEmpty(); }
    // Equal for entries that hold the same downloaded bytes.
    qint64 cacheKey() const { return reinterpret_cast<qint64>(stored_.get()); }
    // The downloaded file, read now (from disk, mostly).
    QByteArray body() const;
    const std::shared_ptr<const StoredBody>& stored() const { return stored_; }
    // Where the image came from; null when the loop recorded nothing.
    const std::shared_ptr<const ImageProvenance>& provenance() const { return provenance_; }
    const std::string& url() const { return url_; }

private:
    std::shared_ptr<const StoredBody> stored_;
    std::shared_ptr<const ImageProvenance> provenance_;
    std::string url_;
    QSize size_;
};

// The history of downloaded images and the index of the one on screen. Lives on
// the GUI thread; downloads run on short-lived detached threads (which also
// store the files) and decodes on a worker pool, both handing their results back
// through queued calls, so the GUI thread never waits on the network, the disk
// or a decoder. The files wait on disk; in
// memory are only the pictures on screen and their neighbours, at the size shown.
class ImageManager : public QObject {
    Q_OBJECT
public:
    // URLs remembered as fetched: far more than the runner ever lists at once.
    static constexpr int kRememberedUrls = 1000;

    // The history is kept in the user's cache folder.
    ImageManager(QLabel* image_label, QPushButton* prev_button, QPushButton* next_button,
                 QObject* parent = nullptr);
    // The history is kept in `store` (tests give a folder and a cap of their own).
    ImageManager(QLabel* image_label, QPushButton* prev_button, QPushButton* next_button,
                 std::shared_ptr<HistoryStore> store, QObject* parent = nullptr);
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
    // The entry on screen as the panel shows it (null while there is none or
    // while its decode runs).
    const QPixmap& current_pixmap() const { return current_pixmap_; }
    // Decodes started since the manager was made, and those not reported yet.
    int decodes_started() const { return decodes_started_; }
    int decodes_pending() const { return static_cast<int>(decoding_.size()); }
    // Bytes of the history's files on disk; the oldest go beyond the store's cap.
    qint64 history_disk_bytes() const { return disk_bytes_; }
    HistoryStore& store() { return *store_; }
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
    // Something the user should know about the history (once per session).
    void history_notice(const QString& text);

private:
    struct DeliveryLink;

    // A downloaded file, stored, with the size its header gives (the pixels
    // are decoded when it is shown).
    struct Arrival {
        std::shared_ptr<const StoredBody> stored;
        QSize size;
        // The bytes as they came, so that the first decode need not read them back.
        std::shared_ptr<const std::string> fresh;
    };
    struct Pending {
        std::string url;
        std::shared_ptr<const ImageProvenance> provenance;
        bool done = false;
        bool ok = false;
        Arrival arrival;
    };

    void _download_image(quint64 sequence, const std::string& url);
    void download_finished(quint64 sequence, bool ok, const Arrival& arrival);
    void remember_url(const std::string& url);
    void forget_url(const std::string& url);
    void append_image(const Arrival& arrival, std::shared_ptr<const ImageProvenance> provenance,
                      const std::string& url);

    // A picture decoded for one size: the entry's file and the box it fits.
    struct DecodeKey {
        qint64 body = 0;
        QSize box;
        bool operator<(const DecodeKey& o) const {
            if (body != o.body) return body < o.body;
            if (box.width() != o.box.width()) return box.width() < o.box.width();
            return box.height() < o.box.height();
        }
    };
    using Cancel = std::shared_ptr<std::atomic<bool>>;

    bool eventFilter(QObject* watched, QEvent* event) override;
    QSize label_box() const;
    QSize screen_box() const;
    // Starts the decodes the view wants and forgets the pictures it no longer does.
    void want_decodes();
    void start_decode(const HistoryImage& entry, const QSize& box, bool urgent);
    void decode_finished(const DecodeKey& key, QImage image, bool ran);
    void drop_oldest();

    // Lets a download or decode thread post to this manager only while it exists.
    std::shared_ptr<DeliveryLink> link_;
    // The label the resize filter watches, as the object it stays while destroyed.
    QPointer<QObject> label_object_;
    std::shared_ptr<HistoryStore> store_;
    bool store_notice_given_ = false;
    // How many entries hold each file, and the bytes of those on disk.
    std::map<const StoredBody*, int> holders_;
    qint64 disk_bytes_ = 0;
    // One decode at a time: the one on screen is asked for first, and browsing
    // past an image cancels its decode before it starts.
    std::unique_ptr<image_decoding::Worker> decoder_ = std::make_unique<image_decoding::Worker>();
    std::map<DecodeKey, QPixmap> decoded_;
    std::map<DecodeKey, Cancel> decoding_;
    // The newest download's bytes, until its picture for the window is decoded.
    std::weak_ptr<const StoredBody> fresh_body_;
    std::shared_ptr<const std::string> fresh_;
    int decodes_started_ = 0;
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
    // The entry last handed to the full-screen window, and at which size.
    ShownTag viewer_tag_;
};
