#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Decoding a downloaded image at the size it is shown at; runs on any thread.
namespace image_decoding {

// Larger pictures are refused rather than decoded: a small file can claim a
// huge size, and its pixels would take the memory of the whole process.
inline constexpr qint64 kMaxPixels = 16384LL * 16384LL;

// The image of `bytes`, scaled to fit `box` keeping its aspect ratio.
// JPEG and WebP are scaled by the reader while decoding; other formats are
// decoded whole, then scaled with `mode`. A box that is not valid keeps the
// full size. Null when the bytes are no image or too large.
QImage decode_to_fit(const QByteArray& bytes, const QSize& box,
                     Qt::TransformationMode mode = Qt::SmoothTransformation);

// The size the header gives (decoding only when it gives none); invalid when
// the bytes are no image or too large.
QSize full_size(const QByteArray& bytes);

// A thread of its own that runs jobs one at a time, urgent ones first. Its
// destruction waits for the job running, if any, and drops the others.
class Worker {
public:
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void post(std::function<void()> job, bool urgent);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace image_decoding
