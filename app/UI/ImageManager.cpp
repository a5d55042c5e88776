#include "UI/ImageManager.h"

#include <QBuffer>
#include <QEvent>
#include <QImageReader>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "Core/Log.h"
#include "Core/Settings.h"
#include "Services/HttpClient.h"
#include "UI/FullScreenImageManager.h"
#include "UI/ImageDecoding.h"

namespace {
std::atomic<int> g_in_flight{0};
}  // namespace

HistoryImage::HistoryImage(std::shared_ptr<const StoredBody> stored, QSize size,
                           std::shared_ptr<const ImageProvenance> provenance, std::string url)
    : stored_(std::move(stored)), provenance_(std::move(provenance)), url_(std::move(url)), size_(size) {}

QByteArray HistoryImage::body() const { return stored_ ? stored_->read() : QByteArray(); }

QPixmap HistoryImage::pixmap() const {
    if (isNull()) return {};
    return QPixmap::fromImage(image_decoding::decode_to_fit(body(), QSize()));
}

struct ImageManager::DeliveryLink {
    std::mutex mutex;
    ImageManager* target = nullptr;  // null once the manager is being destroyed
};

ImageManager::ImageManager(QLabel* image_label, QPushButton* prev_button, QPushButton* next_button,
                           QObject* parent)
    : ImageManager(image_label, prev_button, next_button, std::make_shared<HistoryStore>(), parent) {}

ImageManager::ImageManager(QLabel* image_label, QPushButton* prev_button, QPushButton* next_button,
                           std::shared_ptr<HistoryStore> store, QObject* parent)
    : QObject(parent),
      image_label(image_label),
      prev_button(prev_button),
      next_button(next_button),
      link_(std::make_shared<DeliveryLink>()),
      store_(std::move(store)) {
    setObjectName("image_manager");
    link_->target = this;
    if (image_label) {
        label_object_ = image_label;
        image_label->installEventFilter(this);
    }
}

ImageManager::~ImageManager() {
    for (auto& job : decoding_) job.second->store(true);
    decoder_.reset();  // waits for the decode running, if any
    // After this no download or decode thread can post here; posts already queued die with the QObject.
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->target = nullptr;
}

int ImageManager::downloads_in_flight() { return g_in_flight.load(); }

void ImageManager::fetch_and_display_image(const std::vector<std::string>& url_list) {
    fetch_and_display_image(url_list, {});
}

void ImageManager::fetch_and_display_image(const std::vector<std::string>& url_list,
                                          const std::vector<ImageProvenance>& provenance) {
    // The records line up with the newest URLs when the two lists differ in length.
    const size_t offset = url_list.size() > provenance.size() ? url_list.size() - provenance.size() : 0;
    for (size_t i = 0; i < url_list.size(); ++i) {
        const std::string& url = url_list[i];
        if (url.empty() || known_urls_.count(url)) continue;
        remember_url(url);
        Pending slot;
        slot.url = url;
        if (i >= offset && i - offset < provenance.size())
            slot.provenance = std::make_shared<const ImageProvenance>(provenance[i - offset]);
        const quint64 sequence = next_sequence_++;
        pending_.emplace(sequence, std::move(slot));
        _download_image(sequence, url);
    }
}

void ImageManager::remember_url(const std::string& url) {
    known_urls_.insert(url);
    known_order_.push_back(url);
    // Far more than the runner ever lists at once, so no URL it still lists is forgotten.
    while (known_order_.size() > static_cast<size_t>(kRememberedUrls)) {
        known_urls_.erase(known_order_.front());
        known_order_.pop_front();
    }
}

void ImageManager::forget_url(const std::string& url) {
    known_urls_.erase(url);
    known_order_.erase(std::remove(known_order_.begin(), known_order_.end(), url), known_order_.end());
}

const HistoryImage* ImageManager::current_image() const {
    if (current_index < 0 || current_index >= static_cast<int>(image_fifo.size())) return nullptr;
    return &image_fifo[static_cast<size_t>(current_index)];
}

void ImageManager::_download_image(quint64 sequence, const std::string& url) {
    ++g_in_flight;
    QPointer<ImageManager> guard(this);
    // The thread owns copies of everything it uses and is detached, so it never
    // keeps the process alive and never touches a widget.
    try {
        std::thread([link = link_, store = store_, guard, url, sequence]() {
            HttpRequest request;
            request.method = "GET";
            request.url = url;
            request.follow_redirects = true;
            request.timeout_ms = settings::timeout_ms::kImageDownload;
            request.max_body_bytes = settings::kImageDownloadMaxBytes;

            auto result = HttpClient::perform(request);
            std::optional<std::string> failure;
            if (!result.ok())
                failure = result.error().describe();
            else if (result.value().status >= 400)
                failure = "HTTP " + std::to_string(result.value().status);

            // Kept on disk from here, and its size read from the header, so
            // that neither the hashing nor the writing costs the GUI thread.
            Arrival arrival;
            if (failure) {
                out::console("Error downloading image: " + *failure);
            } else {
                // Taken over, not copied: one megabyte buffer serves the store and the first decode.
                arrival.fresh = std::make_shared<const std::string>(std::move(result.value().body));
                const QByteArray body = QByteArray::fromRawData(arrival.fresh->data(), static_cast<int>(arrival.fresh->size()));
                arrival.size = image_decoding::full_size(body);
                arrival.stored = store->store(body);
            }
            {
                // A failure is posted too: later images wait for this one's turn.
                std::lock_guard<std::mutex> lock(link->mutex);
                if (link->target) {
                    const bool ok = !failure;
                    QMetaObject::invokeMethod(
                        link->target,
                        [guard, sequence, ok, arrival]() {
                            if (guard) guard->download_finished(sequence, ok, arrival);
                        },
                        Qt::QueuedConnection);
                }
            }
            --g_in_flight;
        }).detach();
    } catch (const std::exception& e) {
        --g_in_flight;
        out::console(std::string("Error downloading image: ") + e.what());
        download_finished(sequence, false, Arrival{});
    }
}

void ImageManager::download_finished(quint64 sequence, bool ok, const Arrival& arrival) {
    auto it = pending_.find(sequence);
    if (it == pending_.end()) return;
    it->second.done = true;
    it->second.ok = ok;
    it->second.arrival = arrival;
    // History order: a fast download waits for the slower ones handed over before it.
    while (!pending_.empty() && pending_.begin()->second.done) {
        Pending slot = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        if (slot.ok)
            append_image(slot.arrival, std::move(slot.provenance), slot.url);
        else
            forget_url(slot.url);  // tried again at the next refresh
    }
}

void ImageManager::append_image(const Arrival& arrival, std::shared_ptr<const ImageProvenance> provenance,
                                const std::string& url) {
    std::shared_ptr<const StoredBody> stored = arrival.stored;
    if (store_->in_memory() && !store_notice_given_) {
        store_notice_given_ = true;
        emit history_notice(QStringLiteral("The image history cannot be kept on disk (%1); only the newest %2 images "
                                           "are kept.")
                                .arg(store_->failure())
                                .arg(HistoryStore::kMemoryImages));
    }
    if (holders_[stored.get()]++ == 0 && stored->on_disk()) disk_bytes_ += stored->bytes();
    fresh_body_ = stored;
    fresh_ = arrival.fresh;

    // An undecodable body still takes its place in the history.
    const bool follow = following();
    image_fifo.emplace_back(std::move(stored), arrival.size, std::move(provenance), url);
    int dropped_count = 0;
    while (image_fifo.size() > 1 &&
           (disk_bytes_ > store_->byte_cap() ||
            (store_->in_memory() && image_fifo.size() > static_cast<size_t>(HistoryStore::kMemoryImages)))) {
        ++dropped_count;
        drop_oldest();
    }
    if (follow) {
        current_index = static_cast<int>(image_fifo.size()) - 1;
    } else {
        // The user went back: stay on the same image (or the oldest left, when it was dropped).
        current_index = std::max(0, current_index - dropped_count);
        newer_waiting_ = true;
    }
    display_image();
    emit image_appended();
}

void ImageManager::drop_oldest() {
    const StoredBody* body = image_fifo.front().stored().get();
    auto held = holders_.find(body);
    if (held != holders_.end() && --held->second == 0) {
        if (body->on_disk()) disk_bytes_ -= body->bytes();
        holders_.erase(held);
    }
    image_fifo.pop_front();
}

QSize ImageManager::label_box() const { return image_label ? image_label->size() : QSize(); }

QSize ImageManager::screen_box() const {
    if (!fullscreen_viewer) return {};
    if (fullscreen_viewer->isVisible() || !fullscreen_viewer->screen()) return fullscreen_viewer->size();
    return fullscreen_viewer->screen()->geometry().size();
}

bool ImageManager::eventFilter(QObject* watched, QEvent* event) {
    // The label's new size is decoded for once; drawing it again costs nothing.
    // Compared as objects: a label being destroyed is no QLabel any more.
    if (event->type() == QEvent::Resize && watched == static_cast<QObject*>(label_object_) && !image_fifo.empty())
        display_image();
    return QObject::eventFilter(watched, event);
}

void ImageManager::want_decodes() {
    std::set<DecodeKey> wanted;
    const int count = static_cast<int>(image_fifo.size());
    const QSize label = label_box();
    const QSize screen = screen_box();
    // The entry on screen first, then its neighbours for quick browsing.
    const int order[] = {current_index, current_index - 1, current_index + 1};
    for (int step = 0; step < 3; ++step) {
        const int i = order[step];
        if (i < 0 || i >= count) continue;
        const HistoryImage& entry = image_fifo[static_cast<size_t>(i)];
        if (entry.isNull()) continue;
        const bool urgent = step == 0;
        // Urgent jobs go first in the queue, so the label's, posted last, runs first.
        for (const QSize& box : {screen, label}) {
            if (box.isEmpty()) continue;
            wanted.insert(DecodeKey{entry.cacheKey(), box});
            start_decode(entry, box, urgent);
        }
    }
    for (auto it = decoded_.begin(); it != decoded_.end();)
        it = wanted.count(it->first) ? std::next(it) : decoded_.erase(it);
    for (auto it = decoding_.begin(); it != decoding_.end(); ++it)
        if (!wanted.count(it->first)) it->second->store(true);
}

void ImageManager::start_decode(const HistoryImage& entry, const QSize& box, bool urgent) {
    const DecodeKey key{entry.cacheKey(), box};
    if (decoded_.count(key)) return;
    auto running = decoding_.find(key);
    if (running != decoding_.end()) {
        running->second->store(false);  // wanted again before it was dropped
        return;
    }
    Cancel cancel = std::make_shared<std::atomic<bool>>(false);
    decoding_.emplace(key, cancel);
    ++decodes_started_;
    QPointer<ImageManager> guard(this);
    // The window's picture scales fast, the full screen's smooth.
    const Qt::TransformationMode mode = box == label_box() ? Qt::FastTransformation : Qt::SmoothTransformation;
    std::shared_ptr<const std::string> fresh;
    if (fresh_ && fresh_body_.lock() == entry.stored()) fresh = fresh_;
    decoder_->post(
        [link = link_, guard, key, cancel, mode, stored = entry.stored(), fresh]() {
            QImage image;
            const bool ran = !cancel->load();
            if (ran) {
                const QByteArray bytes =
                    fresh ? QByteArray::fromRawData(fresh->data(), static_cast<int>(fresh->size())) : stored->read();
                image = image_decoding::decode_to_fit(bytes, key.box, mode);
            }
            std::lock_guard<std::mutex> lock(link->mutex);
            if (!link->target) return;
            // The body rides along so that its address, the key, is not reused before the result is handled.
            QMetaObject::invokeMethod(
                link->target,
                [guard, key, image = std::move(image), ran, stored]() mutable {
                    if (guard) guard->decode_finished(key, std::move(image), ran);
                },
                Qt::QueuedConnection);
        },
        urgent);
}

void ImageManager::decode_finished(const DecodeKey& key, QImage image, bool ran) {
    auto job = decoding_.find(key);
    if (job == decoding_.end()) return;
    const bool cancelled = job->second->load();
    decoding_.erase(job);
    if (ran && fresh_ && key.box == label_box()) {
        const auto fresh_body = fresh_body_.lock();
        if (fresh_body && reinterpret_cast<qint64>(fresh_body.get()) == key.body) fresh_.reset();
    }
    // A picture for an entry no longer shown or next to it is dropped.
    if (cancelled) return;
    if (!ran) {
        // Cancelled before it ran, then wanted again: ask anew.
        display_image();
        return;
    }
    // Handed over, so the pixmap can take the pixels without a copy.
    decoded_[key] = QPixmap::fromImage(std::move(image));
    const HistoryImage* shown = current_image();
    if (shown && shown->cacheKey() == key.body) display_image();
}

void ImageManager::display_image() {
    const int count = static_cast<int>(image_fifo.size());
    if (current_index < 0 || current_index >= count) return;

    const HistoryImage& entry = image_fifo[static_cast<size_t>(current_index)];
    want_decodes();
    // Drawn when its picture for the label's size is there; until then the
    // label keeps what it shows. An undecodable entry shows as an empty picture.
    const QSize label = label_box();
    const ShownTag shown{entry.cacheKey(), entry.url(), label};
    if (shown != shown_tag_) {
        auto decoded = decoded_.find(DecodeKey{entry.cacheKey(), label});
        if (entry.isNull() || decoded != decoded_.end()) {
            shown_tag_ = shown;
            current_pixmap_ = entry.isNull() ? QPixmap() : decoded->second;
            if (image_label) image_label->setPixmap(current_pixmap_);
        }
    }
    if (prev_button) prev_button->setEnabled(current_index > 0);
    if (next_button) next_button->setEnabled(current_index < count - 1);
    if (current_index == count - 1) newer_waiting_ = false;
    if (new_image_hint) new_image_hint->setVisible(newer_waiting_);
    if (fullscreen_viewer) {
        // Only a change of entry fades; an image arriving behind the one shown does not.
        const QSize screen = screen_box();
        const ShownTag tag{entry.cacheKey(), entry.url(), screen};
        if (tag != viewer_tag_) {
            auto decoded = decoded_.find(DecodeKey{entry.cacheKey(), screen});
            if (entry.isNull() || decoded != decoded_.end()) {
                const bool same_entry = tag.key == viewer_tag_.key && tag.url == viewer_tag_.url;
                viewer_tag_ = tag;
                const QPixmap picture = entry.isNull() ? QPixmap() : decoded->second;
                if (same_entry)
                    fullscreen_viewer->sharpen_pixmap(picture);
                else
                    fullscreen_viewer->update_pixmap(picture);
            }
        }
        fullscreen_viewer->set_newer_waiting(newer_waiting_);
    }
}

void ImageManager::show_prev_image() {
    if (current_index > 0) {
        --current_index;
        display_image();
    }
}

void ImageManager::show_next_image() {
    if (current_index < static_cast<int>(image_fifo.size()) - 1) {
        ++current_index;
        display_image();
    }
}

void ImageManager::show_newest_image() {
    if (image_fifo.empty()) return;
    current_index = static_cast<int>(image_fifo.size()) - 1;
    display_image();
}

void ImageManager::toggle_full_screen_image(QWidget* parent) {
    const bool valid = current_index >= 0 && current_index < static_cast<int>(image_fifo.size());
    if (!fullscreen_viewer && valid) {
        // Until its picture for the screen is decoded it shows the panel's.
        const HistoryImage* shown = current_image();
        auto* viewer = new FullScreenImageManager(current_pixmap_, parent);
        connect(viewer, &FullScreenImageManager::closed, this, &ImageManager::exit_full_screen);
        connect(viewer, &FullScreenImageManager::save_requested, this, &ImageManager::save_requested);
        connect(viewer, &FullScreenImageManager::previous_requested, this, &ImageManager::show_prev_image);
        connect(viewer, &FullScreenImageManager::next_requested, this, &ImageManager::show_next_image);
        connect(viewer, &FullScreenImageManager::newest_requested, this, &ImageManager::show_newest_image);
        // A resize or a move to another screen is decoded for once.
        connect(viewer, &FullScreenImageManager::resized, this, &ImageManager::display_image);
        fullscreen_viewer = viewer;
        viewer_tag_ = ShownTag{shown->cacheKey(), shown->url(), current_pixmap_.size()};
        viewer->set_newer_waiting(newer_waiting_);
        viewer->show_on_screen(parent ? parent->screen() : nullptr);
        display_image();
        emit full_screen_opened(viewer);
    } else if (fullscreen_viewer) {
        fullscreen_viewer->close();
    }
}

void ImageManager::exit_full_screen() {
    fullscreen_viewer = nullptr;
    viewer_tag_ = ShownTag{};
    // The screen's pictures are no longer wanted.
    if (!image_fifo.empty()) want_decodes();
}
