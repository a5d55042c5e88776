/*
 * Builds a whole PNG in memory from raw RGB pixels. The rows are filtered into one buffer, zlib
 * packs that buffer, and chunk wraps the result between the header and end chunks. The order of
 * the chunks is fixed by the format: IHDR first, IEND last.
 */
#include "devstack/PngEncoder.h"

#include <zlib.h>

#include <stdexcept>

namespace devstack {
namespace {

// Most significant byte first, as PNG wants its numbers: 258 becomes 0 0 1 2.
void put32(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 24) & 0xff);
    out += static_cast<char>((v >> 16) & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

// The length counts the data alone, while the CRC covers type and data but not the length, hence
// the start mark taken after it.
void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const size_t start = out.size();
    out.append(type, 4);
    out += data;
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    put32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::string PngEncoder::encode_rgb(int width, int height, const std::vector<std::uint8_t>& rgb, int level) {
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3)
        throw std::invalid_argument("pixel buffer does not match the size");
    const size_t stride = static_cast<size_t>(width) * 3;

    // Every row with the Sub filter: smooth pictures shrink much better.
    std::string raw;
    raw.resize((stride + 1) * height);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = rgb.data() + y * stride;
        char* dst = &raw[y * (stride + 1)];
        // This byte names the filter. The row bytes 10 20 30 12 19 30 are stored as 1, then 10 20
        // 30 2 255 0: the first pixel has no left neighbour, and differences wrap modulo 256.
        dst[0] = 1;
        for (size_t i = 0; i < stride; ++i)
            dst[1 + i] = static_cast<char>(row[i] - (i >= 3 ? row[i - 3] : 0));
    }
    // compressBound gives the worst case. compress2 replaces it with the size really used, and the
    // string is cut to that.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &packed_size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), level) != Z_OK)
        throw std::runtime_error("zlib could not compress the image");
    packed.resize(packed_size);

    std::string ihdr;
    put32(ihdr, static_cast<std::uint32_t>(width));
    put32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += '\x08';  // bit depth
    ihdr += '\x02';  // colour type: RGB
    ihdr += '\x00';  // deflate
    ihdr += '\x00';  // adaptive filtering
    ihdr += '\x00';  // no interlace

    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    return png;
}

}  // namespace devstack
