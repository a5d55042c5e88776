// The fast PNG path over any bytes: it reads nothing outside the file and
// writes nothing outside the rows it was given, and the rows it decodes are
// the same on every run, opaque where the file has no alpha. Checksums are
// made right first, so that the fuzzer gets past them into the image data.
#include <zlib.h>

#include <cstring>
#include <vector>

#include "../FuzzCheck.h"
#include "Core/PngPixels.h"

namespace {

std::vector<unsigned char> with_checksums_made_right(const uint8_t* data, size_t size) {
    std::vector<unsigned char> png(data, data + size);
    size_t at = 8;
    while (png.size() >= 12 && at <= png.size() - 12) {
        const uint32_t length = (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
                                (uint32_t{png[at + 2]} << 8) | png[at + 3];
        if (length > png.size() - at - 12) break;
        const uLong crc = crc32(0, png.data() + at + 4, static_cast<uInt>(length + 4));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + size_t(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
    return png;
}

}  // namespace

FUZZ_TARGET(png_pixels) {
    const std::vector<unsigned char> png = with_checksums_made_right(data, size);
    const auto plan = png_pixels::plan(png.data(), png.size());
    if (!plan) return;
    const png_pixels::Layout& layout = plan->layout;
    FUZZ_CHECK(layout.width > 0 && layout.height > 0, "a layout without pixels");
    const size_t pixels = size_t(layout.width) * size_t(layout.height);
    if (pixels > (size_t{1} << 22)) return;  // the caller refuses what it cannot hold
    std::vector<uint32_t> first(pixels), second(pixels, 1);
    const size_t stride = size_t(layout.width) * 4;
    const bool ok = png_pixels::decode(*plan, reinterpret_cast<unsigned char*>(first.data()), stride);
    const bool again = png_pixels::decode(*plan, reinterpret_cast<unsigned char*>(second.data()), stride);
    FUZZ_CHECK(ok == again, "the same file decodes once and fails once");
    if (!ok) return;
    FUZZ_CHECK(first == second, "the same file gives two pictures");
    if (!layout.alpha)
        for (uint32_t p : first) FUZZ_CHECK((p >> 24) == 0xFF, "a pixel of a file without alpha is not opaque");
}
