/*
 * Adds, replaces and reads text chunks in a PNG held as a byte string. chunks_of splits the bytes
 * into offset records, and insert_text_chunks, read_text_chunks and idat_bytes all work from that
 * list, so its bounds checks serve the three of them. Text is UTF-8 on the outside and Latin-1
 * inside tEXt, with iTXt taking the values Latin-1 cannot hold. No state is kept between calls.
 */
#include "Core/PngText.h"

#include <zlib.h>

#include <cstdint>
#include <algorithm>
#include <set>

namespace png_text {
namespace {

constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
// The array also holds the literal's closing NUL, so comparisons must pass this size and not
// sizeof.
constexpr size_t kSignatureSize = 8;

// Offsets into the caller's string rather than copies: a record means something only beside the
// same, unchanged bytes.
struct Chunk {
    std::string type;
    size_t begin = 0;  // offset of the length field
    size_t data = 0;   // offset of the data
    size_t length = 0;
    size_t end = 0;  // one past the CRC
};

// Big-endian. The step through uint8_t matters where char is signed: a byte such as 0x89 would
// otherwise be sign-extended over the higher bits. The caller makes sure that at + 3 is inside the
// string.
std::uint32_t read_u32(const std::string& s, size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(char(v >> 24));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

std::optional<std::vector<Chunk>> chunks_of(const std::string& png) {
    if (!is_png(png)) return std::nullopt;
    std::vector<Chunk> chunks;
    size_t at = kSignatureSize;
    while (at < png.size()) {
        // 12 is the size of a chunk without data: length 4, type 4, CRC 4. Checking it first also
        // keeps the subtraction two steps below from wrapping round.
        if (png.size() - at < 12) return std::nullopt;
        Chunk c;
        c.begin = at;
        c.length = read_u32(png, at);
        if (c.length > 0x7fffffffu || c.length > png.size() - at - 12) return std::nullopt;
        c.type = png.substr(at + 4, 4);
        c.data = at + 8;
        // A chunk at offset 8 with 13 bytes of data has data = 16 and end = 33, where the next one
        // begins.
        c.end = c.data + c.length + 4;
        chunks.push_back(c);
        at = c.end;
        // Bytes after IEND are not looked at and appear in no record. The CRC is stepped over, not
        // compared.
        if (c.type == "IEND") break;
    }
    if (chunks.empty() || chunks.front().type != "IHDR" || chunks.back().type != "IEND") return std::nullopt;
    return chunks;
}

// UTF-8 to Latin-1, or nothing when a character lies beyond it (or the
// bytes are not UTF-8).
std::optional<std::string> to_latin1(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(char(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
                   (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
            // Two-byte sequences led by C2 or C3 cover exactly U+0080 to U+00FF: C3 A9 gives (3 <<
            // 6) | 0x29 = 0xE9.
            out.push_back(char(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            // The reverse of to_latin1: 0xE9 becomes C3 A9.
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string without_nul(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    return s;
}

// Keywords are 1 to 79 printable Latin-1 characters.
std::string clean_keyword(const std::string& keyword) {
    std::string k = to_latin1(keyword).value_or(keyword);
    std::string out;
    for (unsigned char c : k)
        if ((c >= 32 && c <= 126) || c >= 161) out.push_back(char(c));
    // The cut comes after the filter, so dropped characters do not use up the 79. The name below
    // stands in when nothing is left, as a keyword may not be empty.
    if (out.size() > 79) out.resize(79);
    if (out.empty()) out = "Comment";
    return out;
}

std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    out.reserve(data.size() + 12);
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    out += type;
    out += data;
    uLong crc = crc32(0L, Z_NULL, 0);
    // The CRC covers type and data but not the length field, hence the 4 bytes skipped.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + 4), static_cast<uInt>(out.size() - 4));
    put_u32(out, static_cast<std::uint32_t>(crc));
    return out;
}

// The keyword of a tEXt, zTXt or iTXt chunk (its bytes before the first NUL).
std::optional<std::string> keyword_of(const std::string& png, const Chunk& c) {
    if (c.type != "tEXt" && c.type != "zTXt" && c.type != "iTXt") return std::nullopt;
    const std::string data = png.substr(c.data, c.length);
    return data.substr(0, data.find('\0'));
}

}  // namespace

bool is_png(const std::string& bytes) {
    return bytes.size() >= kSignatureSize && bytes.compare(0, kSignatureSize, kSignature, kSignatureSize) == 0;
}

std::string text_chunk(const std::string& keyword, const std::string& utf8_value) {
    const std::string key = clean_keyword(keyword);
    const std::string value = without_nul(utf8_value);
    if (const auto latin1 = to_latin1(value)) return chunk("tEXt", key + '\0' + *latin1);
    // Keyword, compression flag 0 and method 0, empty language tag and translated keyword.
    std::string data = key;
    // The first NUL ends the keyword, the next two are flag and method, the last two end the empty
    // strings. With a 5-byte keyword they sit at 5 to 9 and the value starts at 10.
    data.push_back('\0');
    data.push_back('\0');
    data.push_back('\0');
    data.push_back('\0');
    data.push_back('\0');
    data += value;
    return chunk("iTXt", data);
}

std::optional<std::string> insert_text_chunks(const std::string& png, const std::vector<Entry>& entries) {
    const auto chunks = chunks_of(png);
    if (!chunks) return std::nullopt;
    std::set<std::string> replaced;
    std::string added;
    for (const Entry& e : entries) {
        // Cleaned the same way as in text_chunk, so that the name looked for in the file is the
        // one that will be written.
        replaced.insert(clean_keyword(e.first));
        added += text_chunk(e.first, e.second);
    }
    std::string out;
    out.reserve(png.size() + added.size());
    out.append(png, 0, kSignatureSize);
    for (const Chunk& c : *chunks) {
        const auto key = keyword_of(png, c);
        if (key && replaced.count(*key)) continue;
        // Copied from the length field through the CRC, so nothing has to be computed again.
        out.append(png, c.begin, c.end - c.begin);
        if (c.type == "IHDR") out += added;
    }
    return out;
}

std::vector<Entry> read_text_chunks(const std::string& png) {
    std::vector<Entry> entries;
    const auto chunks = chunks_of(png);
    if (!chunks) return entries;
    for (const Chunk& c : *chunks) {
        const std::string data = png.substr(c.data, c.length);
        const size_t nul = data.find('\0');
        if (nul == std::string::npos) continue;
        if (c.type == "tEXt") {
            entries.emplace_back(latin1_to_utf8(data.substr(0, nul)), latin1_to_utf8(data.substr(nul + 1)));
        } else if (c.type == "iTXt" && nul + 2 < data.size() && data[nul + 1] == '\0') {
            // Flag and method sit at nul + 1 and nul + 2, so the language tag starts at nul + 3.
            // Compressed iTXt and zTXt chunks match neither branch and are left out.
            const size_t lang_end = data.find('\0', nul + 3);
            if (lang_end == std::string::npos) continue;
            const size_t translated_end = data.find('\0', lang_end + 1);
            if (translated_end == std::string::npos) continue;
            entries.emplace_back(latin1_to_utf8(data.substr(0, nul)), data.substr(translated_end + 1));
        }
    }
    return entries;
}

std::string idat_bytes(const std::string& png) {
    std::string out;
    const auto chunks = chunks_of(png);
    if (!chunks) return out;
    for (const Chunk& c : *chunks)
        if (c.type == "IDAT") out.append(png, c.data, c.length);
    return out;
}

}  // namespace png_text
