#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

// Decoding a downloaded image at the size it is shown at; runs on any thread.
namespace image_decoding {

// Larger pictures are refused rather than decoded: a small file can claim a
// huge size, and its pixels would take the memory of the whole process.
inline constexpr qint64 kMaxPixels = 16384LL * 16384LL;

// The image of `bytes`, scaled to fit `box` keeping its aspect ratio, smooth.
// JPEG and WebP are scaled by the reader while decoding; other formats are
// decoded whole, then scaled. A box that is not valid keeps the full size.
// Null when the bytes are no image or too large.
QImage decode_to_fit(const QByteArray& bytes, const QSize& box);

// The size the header gives (decoding only when it gives none); invalid when
// the bytes are no image or too large.
QSize full_size(const QByteArray& bytes);

}  // namespace image_decoding
