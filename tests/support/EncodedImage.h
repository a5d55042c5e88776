#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace testing_support {

// The file `image` would be in `format` (quality -1: the format's default), as a download would bring it.
inline QByteArray encode(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

}  // namespace testing_support
