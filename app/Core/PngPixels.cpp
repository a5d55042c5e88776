/*
 * Decodes a narrow class of PNG files into 32-bit pixels in two steps. plan walks the chunks
 * without inflating anything, checks them and notes where the image data lies; decode then joins
 * that data if needed, inflates it into one buffer of filtered rows and lets unfilter_rows restore
 * and convert them. Whatever does not fit makes plan return nothing or decode return false, so the
 * caller can turn to another reader. The file's bytes must stay in place until decode has
 * returned.
 */
#include "Core/PngPixels.h"

#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace png_pixels {

namespace {

constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// PNG keeps chunk lengths and image sides within 31 bits. For the sides this also makes the casts
// to int in plan fit.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;
// DEFLATE gives at most 1032 bytes for one it reads: image data claiming
// more than that is damaged, and nothing is allocated for it.
constexpr uint64_t kMaxInflateRatio = 1032;

// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool is_type(const unsigned char* p, const char* type) { return std::memcmp(p, type, 4) == 0; }

// The chunk's CRC covers its type and data.
bool crc_ok(const unsigned char* chunk, uint32_t length) {
    // chunk points at the length field: 4 bytes of length, 4 of type, the data, then the stored
    // CRC at 8 + length. The caller must first have checked that all of it lies within the file.
    return libdeflate_crc32(0, chunk + 4, size_t{length} + 4) == be32(chunk + 8 + length);
}

// Size of the inflated data: each row carries one filter byte ahead of its pixels. 1024x720 in RGB
// gives 720 * (1 + 3072) = 2212560. With both sides within 31 bits the result still fits 64 bits.
uint64_t raw_bytes(const Layout& l) {
    return uint64_t(l.height) * (1 + uint64_t(l.width) * (l.alpha ? 4 : 3));
}

// Predicts from the left (a), upper (b) and upper left (c) bytes: whichever is nearest to a + b -
// c, ties going to a, then b. For 10, 20 and 15 the estimate is 15, so c is taken. Plain ints let
// the estimate leave the range of a byte.
inline unsigned char paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
    return static_cast<unsigned char>(pb <= pc ? b : c);
}

// Undoes one row's filter in place; `prev` is the previous row, unfiltered (zeros for the first).
template <int Bpp>
bool unfilter(unsigned filter, unsigned char* cur, const unsigned char* prev, size_t n) {
    // Sums wrap modulo 256 through the casts. The loops must run forward, since the byte Bpp
    // places back has to be restored already when it is used.
    switch (filter) {
    case 0:
        return true;
    case 1:
        for (size_t i = Bpp; i < n; ++i) cur[i] = static_cast<unsigned char>(cur[i] + cur[i - Bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < n; ++i) cur[i] = static_cast<unsigned char>(cur[i] + prev[i]);
        return true;
    case 3:
        // The first pixel has no left neighbour, which counts as zero, so only half of the byte
        // above remains.
        for (size_t i = 0; i < Bpp; ++i) cur[i] = static_cast<unsigned char>(cur[i] + (prev[i] >> 1));
        for (size_t i = Bpp; i < n; ++i)
            cur[i] = static_cast<unsigned char>(cur[i] + ((unsigned{cur[i - Bpp]} + prev[i]) >> 1));
        return true;
    case 4:
        // With left and upper left both zero, paeth always yields the byte above, so the first
        // pixel needs no call.
        for (size_t i = 0; i < Bpp; ++i) cur[i] = static_cast<unsigned char>(cur[i] + prev[i]);
        for (size_t i = Bpp; i < n; ++i)
            cur[i] = static_cast<unsigned char>(cur[i] + paeth(cur[i - Bpp], prev[i], prev[i - Bpp]));
        return true;
    default:
        return false;
    }
}

template <int Bpp>
bool unfilter_rows(unsigned char* raw, const Layout& l, unsigned char* rows, size_t stride) {
    const size_t n = size_t(l.width) * Bpp;
    // Stands in for the row above the first one, so unfilter needs no special case for it.
    std::vector<unsigned char> zeros(n, 0);
    const unsigned char* prev = zeros.data();
    for (int y = 0; y < l.height; ++y) {
        unsigned char* line = raw + size_t(y) * (n + 1);
        unsigned char* cur = line + 1;
        // Restoring happens inside raw rather than in the output, because the next row's filter
        // needs these bytes in file order. cur therefore has to stay intact until that row is
        // done.
        if (!unfilter<Bpp>(line[0], cur, prev, n)) return false;
        // Written as whole uint32_t words, so rows and stride have to suit that type's alignment.
        auto* out = reinterpret_cast<uint32_t*>(rows + size_t(y) * stride);
        for (int x = 0; x < l.width; ++x) {
            const unsigned char* px = cur + size_t(x) * Bpp;
            const uint32_t a = Bpp == 4 ? px[3] : 0xFFu;
            out[x] = (a << 24) | (uint32_t{px[0]} << 16) | (uint32_t{px[1]} << 8) | px[2];
        }
        prev = cur;
    }
    return true;
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

std::optional<Plan> plan(const unsigned char* data, size_t size) {
    if (!data || size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0)
        return std::nullopt;
    Plan s;
    size_t at = sizeof kSignature;
    bool header = false, idat_ended = false;
    for (;;) {
        // 12 bytes are the least a chunk takes: length, type and CRC. Together with the length
        // check below this keeps at from passing size, so size - at cannot wrap.
        if (size - at < 12) return std::nullopt;  // no IEND
        const unsigned char* chunk = data + at;
        const uint32_t length = be32(chunk);
        if (length > kMaxChunkLength || size - at - 12 < length) return std::nullopt;
        const unsigned char* type = chunk + 4;
        const unsigned char* body = chunk + 8;
        // Setting bit 0x20 folds upper case to lower, so one range check accepts exactly the ASCII
        // letters.
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = static_cast<unsigned char>(type[i] | 0x20);
            if (c < 'a' || c > 'z') return std::nullopt;
        }
        if (!header) {
            // IHDR first, checked, and a kind this path decodes.
            if (!is_type(type, "IHDR") || length != 13 || !crc_ok(chunk, length)) return std::nullopt;
            const uint32_t width = be32(body), height = be32(body + 4);
            const unsigned depth = body[8], colour = body[9];
            if (width == 0 || height == 0 || width > kMaxChunkLength || height > kMaxChunkLength) return std::nullopt;
            // Only 8 bits per channel in RGB (2) or RGBA (6), with the standard compression and
            // filter methods and no interlacing.
            if (depth != 8 || (colour != 2 && colour != 6) || body[10] != 0 || body[11] != 0 || body[12] != 0)
                return std::nullopt;
            s.layout = Layout{static_cast<int>(width), static_cast<int>(height), colour == 6};
            header = true;
        } else if (is_type(type, "IDAT")) {
            // Image data chunks must follow one another directly: once another chunk has come
            // after them, a further IDAT refuses the file.
            if (idat_ended || !crc_ok(chunk, length)) return std::nullopt;
            s.image_data.emplace_back(body, length);
            s.image_data_bytes += length;
        } else if (is_type(type, "IEND")) {
            break;
        } else {
            if (!s.image_data.empty()) idat_ended = true;
            // A transparent colour, or a critical chunk other than a palette
            // before the image data: not this path's.
            const bool critical = (type[0] & 0x20) == 0;
            // A capital first letter marks a chunk as critical. A second IHDR is refused here as
            // well, while one like gAMA is passed over.
            if (is_type(type, "tRNS") || (critical && (!is_type(type, "PLTE") || !s.image_data.empty())))
                return std::nullopt;
        }
        at += 12 + size_t{length};
    }
    // 100 bytes of image data can inflate to at most 103200, so a header asking for more is
    // refused before decode allocates its buffer.
    if (s.image_data.empty() || raw_bytes(s.layout) > s.image_data_bytes * kMaxInflateRatio) return std::nullopt;
    return s;
}

bool decode(const Plan& plan, unsigned char* rows, size_t stride) {
    const Layout& l = plan.layout;
    if (plan.image_data.empty() || !rows || stride < size_t(l.width) * 4) return false;
    // The image data is one zlib stream cut into chunks; most files need it joined.
    std::vector<unsigned char> joined;
    // A single chunk is inflated straight from the file's bytes; only several chunks cost a copy.
    const unsigned char* in = plan.image_data.front().first;
    size_t in_size = plan.image_data.front().second;
    if (plan.image_data.size() > 1) {
        joined.reserve(static_cast<size_t>(plan.image_data_bytes));
        for (const auto& [p, n] : plan.image_data) joined.insert(joined.end(), p, p + n);
        in = joined.data();
        in_size = joined.size();
    }
    const uint64_t expected = raw_bytes(l);
    // Matters where size_t is narrower than 64 bits: the casts below would otherwise cut the size
    // short.
    if (expected > SIZE_MAX) return false;
    // With nothrow, a failed allocation gives null and ends in false below instead of an
    // exception.
    std::unique_ptr<unsigned char[]> raw(new (std::nothrow) unsigned char[static_cast<size_t>(expected)]);
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater(libdeflate_alloc_decompressor());
    if (!raw || !inflater) return false;
    size_t read = 0, written = 0;
    // Exactly the rows, and nothing after the stream: anything else is left to the general reader.
    if (libdeflate_zlib_decompress_ex(inflater.get(), in, in_size, raw.get(), static_cast<size_t>(expected), &read,
                                      &written) != LIBDEFLATE_SUCCESS ||
        written != expected || read != in_size)
        return false;
    // The pixel size is a template argument, so the inner loops run with a constant step.
    return l.alpha ? unfilter_rows<4>(raw.get(), l, rows, stride) : unfilter_rows<3>(raw.get(), l, rows, stride);
}

}  // namespace png_pixels
