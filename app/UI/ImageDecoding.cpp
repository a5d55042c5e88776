#include "UI/ImageDecoding.h"

#include <QBuffer>
#include <QImageReader>
#include <utility>

namespace image_decoding {

namespace {

bool too_large(const QSize& size) {
    return size.isValid() && static_cast<qint64>(size.width()) * size.height() > kMaxPixels;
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
    if (!fit) return reader.read();
    // A picture decoded whole only to be scaled down goes into the thread's
    // buffer of the last such decode: renderings come at one size, so each
    // one reuses those pages instead of mapping and faulting in new ones.
    thread_local QImage whole;
    if (!reader.read(&whole)) {
        whole = QImage();
        return {};
    }
    if (too_large(whole.size())) {
        whole = QImage();
        return {};
    }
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
