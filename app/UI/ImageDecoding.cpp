#include "UI/ImageDecoding.h"

#include "Core/PngPixels.h"

#include <QBuffer>
#include <QImageReader>
#include <utility>

namespace image_decoding {

namespace {

bool too_large(const QSize& size) {
    return size.isValid() && static_cast<qint64>(size.width()) * size.height() > kMaxPixels;
}

// The fast path for the PNGs renderings come as; false leaves the file to Qt's reader.
bool read_png(const QByteArray& bytes, QImage& into) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto size = static_cast<size_t>(bytes.size());
    const auto plan = png_pixels::plan(data, size);
    if (!plan) return false;
    const png_pixels::Layout& layout = plan->layout;
    if (too_large(QSize(layout.width, layout.height))) return false;
    const QImage::Format format = layout.alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    if (into.size() != QSize(layout.width, layout.height) || into.format() != format)
        into = QImage(layout.width, layout.height, format);
    if (into.isNull()) return false;
    return png_pixels::decode(*plan, into.bits(), static_cast<size_t>(into.bytesPerLine()));
}

}  // namespace

QImage decode_to_fit(const QByteArray& bytes, const QSize& box, Qt::TransformationMode mode) {
    QByteArray data(bytes);  // the buffer's own handle; the bytes stay shared
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!reader.canRead()) return {};
    const QSize full = reader.size();
    if (too_large(full)) return {};
    const bool fit = box.isValid() && !box.isEmpty();
    const QByteArray format = reader.format().toLower();
    if (fit && full.isValid() && (format == "jpeg" || format == "jpg" || format == "webp")) {
        const QSize target = full.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        if (target.width() < full.width()) reader.setScaledSize(target);
    }
    // A rendering decoded whole only to be scaled down goes into the thread's
    // buffer of the last one: renderings come at one size, so each reuses
    // those pages instead of mapping and faulting in new ones. Qt's reader
    // gets a fresh image: it takes an image's format as the one wanted.
    thread_local QImage whole;
    QImage own;
    QImage& pixels = fit ? whole : own;
    if (!(format == "png" && read_png(bytes, pixels))) pixels = reader.read();
    if (pixels.isNull() || too_large(pixels.size())) {
        pixels = QImage();
        return {};
    }
    if (!fit) return own;
    const QSize target = whole.size().scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    // Returned as is, the buffer goes with it: the next decode must not write into it.
    if (target == whole.size()) return std::exchange(whole, QImage());
    return whole.scaled(target, Qt::IgnoreAspectRatio, mode);
}

Worker::Worker() : thread_([this] { run(); }) {}

Worker::~Worker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_one();
    thread_.join();
}

void Worker::post(std::function<void()> job, bool urgent) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (urgent)
            jobs_.push_front(std::move(job));
        else
            jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void Worker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

QSize full_size(const QByteArray& bytes) {
    QByteArray data(bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!reader.canRead()) return {};
    QSize size = reader.size();
    // Formats whose header does not give the size are decoded once to learn it.
    if (!size.isValid()) size = reader.read().size();
    return size.isEmpty() || too_large(size) ? QSize() : size;
}

}  // namespace image_decoding
