#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Decoding the PNGs renderings come as (8-bit RGB or RGBA, not interlaced)
// with libdeflate, which inflates faster than zlib: inflating
// is most of what showing a new image costs. Every other kind of PNG, and
// any file that is not exactly well formed, is left to the general reader,
// so that what a file shows never depends on which path decoded it.
namespace png_pixels {

struct Layout {
    int width = 0;
    int height = 0;
    bool alpha = false;
};

// A file this path takes, read once: its layout and where its image data
// lies. It points into the file's bytes, which must outlive it.
struct Plan {
    Layout layout;
    std::vector<std::pair<const unsigned char*, size_t>> image_data;
    uint64_t image_data_bytes = 0;
};

// The plan when this path takes the file; nothing otherwise.
std::optional<Plan> plan(const unsigned char* data, size_t size);

// Writes the pixels as 32-bit words 0xAARRGGBB (alpha 0xFF without an alpha
// channel), `height` rows of `width` words, `stride` bytes apart. False when
// the file turns out damaged (image data too short or too long, an unknown
// filter): the rows are then left half written.
bool decode(const Plan& plan, unsigned char* rows, size_t stride);

}  // namespace png_pixels
