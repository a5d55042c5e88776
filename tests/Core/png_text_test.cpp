// Text chunks written into PNG files by hand.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "Core/PngText.h"

namespace {

// Big-endian, as PNG wants it. The mask leaves one byte of the shifted value.
void put_u32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

std::string make_chunk(const std::string& type, const std::string& data) {
    std::string c;
    put_u32(c, static_cast<uint32_t>(data.size()));
    c += type + data;
    // The checksum starts after the four length bytes and covers type and data.
    put_u32(c, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), c.size() - 4)));
    return c;
}

// A small RGB image, its pixel data split over two IDAT chunks, with a tEXt of its own.
std::string sample_png() {
    const int w = 4, h = 3;
    std::string raw;
    for (int y = 0; y < h; ++y) {
        // Filter type 0: the row's bytes are stored as they are.
        raw.push_back('\0');
        for (int x = 0; x < w; ++x) raw += std::string{char(x * 60), char(y * 80), char(90)};
    }
    // compress() turns this upper bound into the real size, and z is then cut to it so that no
    // unused bytes get into the IDAT chunks.
    uLongf size = compressBound(raw.size());
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef*>(&z[0]), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    z.resize(size);
    std::string ihdr;
    put_u32(ihdr, w);
    put_u32(ihdr, h);
    // Bit depth 8 and colour type 2, plain RGB, then compression, filter and interlace methods.
    // The braces keep the zeros as characters, where a string literal would end at the first.
    ihdr += std::string{8, 2, 0, 0, 0};
    // Texts with a NUL inside need their length given, or they would stop there: Software is 8,
    // the NUL 1, elsewhere 9, so 18. Splitting the packed data after 5 bytes leaves a chunk border
    // that inserting text must keep.
    return std::string("\x89PNG\r\n\x1a\n", 8) + make_chunk("IHDR", ihdr) +
           make_chunk("tEXt", std::string("Software\0elsewhere", 18)) +
           make_chunk("tEXt", std::string("Author\0someone", 14)) + make_chunk("IDAT", z.substr(0, 5)) +
           make_chunk("IDAT", z.substr(5)) + make_chunk("IEND", "");
}

// Every chunk of a file as type and whole bytes, text chunks left out.
std::vector<std::string> non_text_chunks(const std::string& png) {
    // Starts behind the 8-byte signature and steps from chunk to chunk by the length field. The 12
    // is what surrounds the data: 4 bytes each of length, type and checksum.
    std::vector<std::string> out;
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const uint32_t len = (uint8_t(png[at]) << 24) | (uint8_t(png[at + 1]) << 16) | (uint8_t(png[at + 2]) << 8) |
                             uint8_t(png[at + 3]);
        const std::string type = png.substr(at + 4, 4);
        if (type != "tEXt" && type != "iTXt") out.push_back(png.substr(at, len + 12));
        at += len + 12;
    }
    return out;
}

// The last four bytes are the stored checksum. Leaving out those and the four of the length gives
// size - 8 bytes to sum, so the chunk must have at least 8.
bool crc_ok(const std::string& chunk) {
    const uint32_t stored = (uint8_t(chunk[chunk.size() - 4]) << 24) | (uint8_t(chunk[chunk.size() - 3]) << 16) |
                            (uint8_t(chunk[chunk.size() - 2]) << 8) | uint8_t(chunk[chunk.size() - 1]);
    return stored == crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), chunk.size() - 8);
}

}  // namespace

TEST(PngText, ChunkKindFollowsTheText) {
    struct Case {
        const char* value;
        const char* type;
    } cases[] = {
        {"plain ASCII", "tEXt"},
        {"caf\xc3\xa9 na\xc3\xafve", "tEXt"},        // Latin-1 letters stay tEXt, stored as Latin-1
        {"\xe5\xa4\x9c\xe3\x81\xae\xe6\xb5\xb7", "iTXt"},  // 夜の海
        {"quote \xe2\x80\x94 dash", "iTXt"},          // an em dash is beyond Latin-1
        {"", "tEXt"},
    };
    for (const Case& c : cases) {
        const std::string chunk = png_text::text_chunk("Description", c.value);
        // The type follows the four length bytes, so it sits at offset 4.
        EXPECT_EQ(chunk.substr(4, 4), c.type) << c.value;
        EXPECT_TRUE(crc_ok(chunk)) << c.value;
    }
    // Latin-1 bytes on disk, not UTF-8.
    EXPECT_EQ(png_text::text_chunk("k", "caf\xc3\xa9").substr(8, 6), std::string("k\0caf\xe9", 6));
    // Uncompressed iTXt: flag 0, method 0, empty language and translated keyword.
    EXPECT_EQ(png_text::text_chunk("k", "\xe5\xa4\x9c").substr(8, 9), std::string("k\0\0\0\0\0\xe5\xa4\x9c", 9));
}

TEST(PngText, InsertingKeepsEveryOtherChunkByteForByte) {
    const std::string png = sample_png();
    const auto out = png_text::insert_text_chunks(
        png, {{"parameters", "a\nb"}, {"Description", "\xe5\xa4\x9c"}, {"Software", "Orlune 1"}});
    // Stops the test here on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(out);
    EXPECT_EQ(png_text::idat_bytes(*out), png_text::idat_bytes(png));
    // Whole chunks are compared, checksums included, so this also shows that the two IDAT chunks
    // were neither joined nor split anew.
    EXPECT_EQ(non_text_chunks(*out), non_text_chunks(png));
    // The file's own Software entry gives way to ours; its Author stays.
    const std::vector<png_text::Entry> expected = {
        {"parameters", "a\nb"}, {"Description", "\xe5\xa4\x9c"}, {"Software", "Orlune 1"}, {"Author", "someone"}};
    // Order counts: the inserted entries come first, as they were passed, and what is left of the
    // file's own follows.
    EXPECT_EQ(png_text::read_text_chunks(*out), expected);
}

TEST(PngText, RefusesWhatIsNotAWholePng) {
    const std::string png = sample_png();
    // Cuts fall at known places: IEND is 12 bytes, so taking 6 leaves half of it, and IHDR is 13
    // bytes of data plus 12, so skipping 25 removes it whole.
    const std::string cases[] = {
        "",
        "GIF89a....",
        png.substr(0, 8),
        png.substr(0, png.size() - 6),                 // IEND cut
        png.substr(0, 8) + png.substr(8 + 25),          // no IHDR first
        png.substr(0, 8) + std::string("\xff\xff\xff\xff", 4) + png.substr(12),  // absurd length
    };
    for (const std::string& bad : cases) EXPECT_FALSE(png_text::insert_text_chunks(bad, {{"a", "b"}}));
}

TEST(PngText, KeywordsAndNulBytesAreMadeLegal) {
    // A keyword may have at most 79 characters, so 100 are cut to that. A NUL can't stand in the
    // text, so it is dropped and the three bytes become "ab".
    const auto entries =
        png_text::read_text_chunks(*png_text::insert_text_chunks(sample_png(), {{std::string(100, 'k'), std::string("a\0b", 3)}}));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].first, std::string(79, 'k'));
    EXPECT_EQ(entries[0].second, "ab");
}
