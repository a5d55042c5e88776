#include "UI/ImageManager.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImageReader>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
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
    if (url_list.empty()) return;
    _download_image(url_list.back());
}

void ImageManager::fetch_and_display_image(const std::vector<std::string>& url_list,
                                          const std::vector<ImageProvenance>& provenance) {
    if (url_list.empty()) return;
    std::shared_ptr<const ImageProvenance> record;
    if (!provenance.empty()) record = std::make_shared<const ImageProvenance>(provenance.back());
    _download_image(url_list.back(), std::move(record));
}

const HistoryImage* ImageManager::current_image() const {
    if (current_index < 0 || current_index >= static_cast<int>(image_fifo.size())) return nullptr;
    return &image_fifo[static_cast<size_t>(current_index)];
}

void ImageManager::_download_image(const std::string& url, std::shared_ptr<const ImageProvenance> provenance) {
    ++g_in_flight;
    QPointer<ImageManager> guard(this);
    // The thread owns copies of everything it uses and is detached, so it never
    // keeps the process alive and never touches a widget.
    try {
        std::thread([link = link_, guard, url, provenance]() {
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

            if (failure) {
                out::console("Error downloading image: " + *failure);
            } else {
                const std::string& raw = result.value().body;
                const QByteArray body(raw.data(), static_cast<int>(raw.size()));
                std::lock_guard<std::mutex> lock(link->mutex);
                if (link->target) {
                    QMetaObject::invokeMethod(
                        link->target,
                        [guard, body, provenance, url]() {
                            if (guard) guard->append_image(body, provenance, url);
                        },
                        Qt::QueuedConnection);
                }
            }
            --g_in_flight;
        }).detach();
    } catch (const std::exception& e) {
        --g_in_flight;
        out::console(std::string("Error downloading image: ") + e.what());
    }
}

void ImageManager::append_image(const QByteArray& body, std::shared_ptr<const ImageProvenance> provenance,
                                const std::string& url) {
    const QByteArray key = QCryptographicHash::hash(body, QCryptographicHash::Sha256);
    auto cached = body_cache_.find(key);
    if (cached == body_cache_.end()) cached = body_cache_.emplace(key, body).first;

    // An undecodable body still takes its place in the history.
    image_fifo.emplace_back(cached->second, std::move(provenance), url);
    fifo_keys_.push_back(key);
    while (static_cast<int>(image_fifo.size()) > kMaxImages) {
        const QByteArray dropped = fifo_keys_.front();
        image_fifo.pop_front();
        fifo_keys_.pop_front();
        if (std::find(fifo_keys_.begin(), fifo_keys_.end(), dropped) == fifo_keys_.end())
            body_cache_.erase(dropped);
    }
    current_index = static_cast<int>(image_fifo.size()) - 1;
    display_image();
    emit image_appended();
}

void ImageManager::display_image() {
    const int count = static_cast<int>(image_fifo.size());
    if (current_index < 0 || current_index >= count) return;

    current_pixmap_ = image_fifo[static_cast<size_t>(current_index)].pixmap();
    // An undecodable entry shows as an empty picture; scaling a null pixmap would only print a Qt warning.
    if (image_label)
        image_label->setPixmap(current_pixmap_.isNull()
                                   ? QPixmap()
                                   : current_pixmap_.scaled(image_label->size(), Qt::KeepAspectRatio));
    if (prev_button) prev_button->setEnabled(current_index > 0);
    if (next_button) next_button->setEnabled(current_index < count - 1);
    if (fullscreen_viewer) fullscreen_viewer->update_pixmap(current_pixmap_);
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

void ImageManager::toggle_full_screen_image(QWidget* parent) {
    const bool valid = current_index >= 0 && current_index < static_cast<int>(image_fifo.size());
    if (!fullscreen_viewer && valid) {
        auto* viewer = new FullScreenImageManager(current_pixmap_, parent);
        connect(viewer, &FullScreenImageManager::closed, this, &ImageManager::exit_full_screen);
        connect(viewer, &FullScreenImageManager::save_requested, this, &ImageManager::save_requested);
        fullscreen_viewer = viewer;
        viewer->showFullScreen();
    } else if (fullscreen_viewer) {
        fullscreen_viewer->close();
    }
}

void ImageManager::exit_full_screen() { fullscreen_viewer = nullptr; }
