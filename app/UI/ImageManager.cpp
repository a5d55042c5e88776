#include "UI/ImageManager.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImageReader>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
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

namespace {
std::atomic<int> g_in_flight{0};
}  // namespace

HistoryImage::HistoryImage(const QByteArray& body, std::shared_ptr<const ImageProvenance> provenance,
                           std::string url)
    : body_(body), provenance_(std::move(provenance)), url_(std::move(url)) {
    QByteArray bytes(body_);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!reader.canRead()) return;
    size_ = reader.size();
    // Formats whose header does not give the size are decoded once to learn it.
    if (!size_.isValid()) size_ = reader.read().size();
}

QPixmap HistoryImage::pixmap() const {
    QPixmap pixmap;
    if (!isNull()) pixmap.loadFromData(body_);
    return pixmap;
}

struct ImageManager::DeliveryLink {
    std::mutex mutex;
    ImageManager* target = nullptr;  // null once the manager is being destroyed
};

ImageManager::ImageManager(QLabel* image_label, QPushButton* prev_button, QPushButton* next_button,
                           QObject* parent)
    : QObject(parent),
      image_label(image_label),
      prev_button(prev_button),
      next_button(next_button),
      link_(std::make_shared<DeliveryLink>()) {
    setObjectName("image_manager");
    link_->target = this;
}

ImageManager::~ImageManager() {
    // After this no download thread can post here; posts already queued die with the QObject.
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
    while (known_order_.size() > static_cast<size_t>(10 * kMaxImages)) {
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
        std::thread([link = link_, guard, url, sequence]() {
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

            QByteArray body;
            if (failure) {
                out::console("Error downloading image: " + *failure);
            } else {
                const std::string& raw = result.value().body;
                body = QByteArray(raw.data(), static_cast<int>(raw.size()));
            }
            {
                // A failure is posted too: later images wait for this one's turn.
                std::lock_guard<std::mutex> lock(link->mutex);
                if (link->target) {
                    const bool ok = !failure;
                    QMetaObject::invokeMethod(
                        link->target,
                        [guard, sequence, ok, body]() {
                            if (guard) guard->download_finished(sequence, ok, body);
                        },
                        Qt::QueuedConnection);
                }
            }
            --g_in_flight;
        }).detach();
    } catch (const std::exception& e) {
        --g_in_flight;
        out::console(std::string("Error downloading image: ") + e.what());
        download_finished(sequence, false, QByteArray());
    }
}

void ImageManager::download_finished(quint64 sequence, bool ok, const QByteArray& body) {
    auto it = pending_.find(sequence);
    if (it == pending_.end()) return;
    it->second.done = true;
    it->second.ok = ok;
    it->second.body = body;
    // History order: a fast download waits for the slower ones handed over before it.
    while (!pending_.empty() && pending_.begin()->second.done) {
        Pending slot = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        if (slot.ok)
            append_image(slot.body, std::move(slot.provenance), slot.url);
        else
            forget_url(slot.url);  // tried again at the next refresh
    }
}

void ImageManager::append_image(const QByteArray& body, std::shared_ptr<const ImageProvenance> provenance,
                                const std::string& url) {
    const QByteArray key = QCryptographicHash::hash(body, QCryptographicHash::Sha256);
    auto cached = body_cache_.find(key);
    if (cached == body_cache_.end()) cached = body_cache_.emplace(key, body).first;

    // An undecodable body still takes its place in the history.
    const bool follow = following();
    image_fifo.emplace_back(cached->second, std::move(provenance), url);
    fifo_keys_.push_back(key);
    int dropped_count = 0;
    while (static_cast<int>(image_fifo.size()) > kMaxImages) {
        ++dropped_count;
        const QByteArray dropped = fifo_keys_.front();
        image_fifo.pop_front();
        fifo_keys_.pop_front();
        if (std::find(fifo_keys_.begin(), fifo_keys_.end(), dropped) == fifo_keys_.end())
            body_cache_.erase(dropped);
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

void ImageManager::display_image() {
    const int count = static_cast<int>(image_fifo.size());
    if (current_index < 0 || current_index >= count) return;

    const HistoryImage& entry = image_fifo[static_cast<size_t>(current_index)];
    // Decoding is most of what an image costs: an entry already on show
    // (a newer image arriving while the user looks back) is not decoded again.
    const ShownTag shown{entry.cacheKey(), entry.url(), image_label ? image_label->size() : QSize()};
    if (shown != shown_tag_) {
        shown_tag_ = shown;
        current_pixmap_ = entry.pixmap();
        // An undecodable entry shows as an empty picture; scaling a null pixmap would only print a Qt warning.
        if (image_label)
            image_label->setPixmap(current_pixmap_.isNull()
                                       ? QPixmap()
                                       : current_pixmap_.scaled(image_label->size(), Qt::KeepAspectRatio));
    }
    if (prev_button) prev_button->setEnabled(current_index > 0);
    if (next_button) next_button->setEnabled(current_index < count - 1);
    if (current_index == count - 1) newer_waiting_ = false;
    if (new_image_hint) new_image_hint->setVisible(newer_waiting_);
    if (fullscreen_viewer) {
        // Only a change of entry fades; an image arriving behind the one shown does not.
        const auto tag = std::make_pair(entry.cacheKey(), entry.url());
        if (tag != viewer_tag_) {
            viewer_tag_ = tag;
            fullscreen_viewer->update_pixmap(current_pixmap_);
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
        auto* viewer = new FullScreenImageManager(current_pixmap_, parent);
        connect(viewer, &FullScreenImageManager::closed, this, &ImageManager::exit_full_screen);
        connect(viewer, &FullScreenImageManager::save_requested, this, &ImageManager::save_requested);
        connect(viewer, &FullScreenImageManager::previous_requested, this, &ImageManager::show_prev_image);
        connect(viewer, &FullScreenImageManager::next_requested, this, &ImageManager::show_next_image);
        connect(viewer, &FullScreenImageManager::newest_requested, this, &ImageManager::show_newest_image);
        fullscreen_viewer = viewer;
        const HistoryImage* shown = current_image();
        viewer_tag_ = std::make_pair(shown->cacheKey(), shown->url());
        viewer->set_newer_waiting(newer_waiting_);
        viewer->show_on_screen(parent ? parent->screen() : nullptr);
        emit full_screen_opened(viewer);
    } else if (fullscreen_viewer) {
        fullscreen_viewer->close();
    }
}

void ImageManager::exit_full_screen() { fullscreen_viewer = nullptr; }
