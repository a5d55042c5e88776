// The fast PNG path: it takes only the files it decodes exactly as Qt's
// reader does, and every other file gives the same picture through Qt's.
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QtTest>
#include <zlib.h>

#include <functional>
#include <vector>

#include "Core/PngPixels.h"
#include "UI/ImageDecoding.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Most significant byte first, the order PNG uses for lengths, sizes and checksums: 7 goes out as
// 0, 0, 0, 7.
void put32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// The length counts the body alone, but the checksum covers type and body together, so both are
// joined in `typed` first. Exactly four characters are read from `type`.
void chunk(Bytes& out, const char* type, const Bytes& body, bool good_crc = true) {
    put32(out, static_cast<uint32_t>(body.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size())));
    // Flipping the lowest bit makes the checksum wrong for certain and leaves the rest of the
    // chunk intact.
    put32(out, good_crc ? crc : crc ^ 1);
}

// PNG's Paeth predictor: of left, above and upper left, the one nearest to a + b - c, ties going
// to a, then b. For a = 10, b = 20, c = 15 the estimate is 15, the distances are 5, 5 and 0, and c
// is returned.
int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// How a file is made: its pixels, filters, chunks and what goes wrong in it.
struct Recipe {
    int width = 7, height = 5;
    int colour = 2, depth = 8, interlace = 0;
    // With the default height of 5, rows 0 to 4 use filters 0 to 4 once each.
    std::function<int(int row)> filter = [](int row) { return row % 5; };
    // make_png divides by this, so it must be at least 1.
    int idat_chunks = 1;
    std::vector<std::pair<const char*, Bytes>> before_idat, after_idat;
    bool bad_ihdr_crc = false, bad_idat_crc = false, no_iend = false;
    int extra_rows = 0;          // more image data than the rows
    int missing_bytes = 0;       // less image data than the rows
    Bytes after_stream;          // bytes after the zlib stream, inside IDAT
};

// Filters the rows first, then compresses them as one zlib stream, and cuts that stream into
// chunks last. Each fault in the recipe enters at its own stage, so the stages before it stay
// correct.
QByteArray make_png(const Recipe& r) {
    const int channels = r.colour == 6 ? 4 : r.colour == 2 ? 3 : 1;
    // Whole bytes in a pixel, which is how far back the left neighbour lies: 3 for RGB, 4 for
    // RGBA, 6 for RGB at 16 bits.
    const int bpp = channels * r.depth / 8;
    const size_t n = size_t(r.width) * channels * r.depth / 8;
    // The row above the first one counts as zeros.
    Bytes raw, prev(n, 0);
    for (int y = 0; y < r.height + r.extra_rows; ++y) {
        Bytes row(n);
        // A fixed pattern from byte index and row, so a recipe gives the same pixels on each run:
        // i = 1, y = 1 gives 37 + 91 + 3 = 131.
        for (size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>((i * 37 + size_t(y) * 91 + i * i * 3) & 0xFF);
        const int f = r.filter(y);
        raw.push_back(static_cast<unsigned char>(f));
        for (size_t i = 0; i < n; ++i) {
            // The neighbours are taken from the unfiltered bytes, and those left of the first
            // pixel are 0.
            const int a = i >= size_t(bpp) ? row[i - bpp] : 0, b = prev[i], c = i >= size_t(bpp) ? prev[i - bpp] : 0;
            // A filter number outside 1 to 4 predicts 0, so an unknown one such as 7 is written in
            // front of plain bytes.
            const int predict = f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : f == 4 ? paeth(a, b, c) : 0;
            // The difference wraps modulo 256, as PNG filters require: 5 - 10 is stored as 251.
            raw.push_back(static_cast<unsigned char>(row[i] - predict));
        }
        prev = row;
    }
    // Bytes are dropped before compression, so a short image still has a complete zlib stream that
    // merely unpacks to too little.
    raw.resize(raw.size() - size_t(r.missing_bytes));
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packed_size);
    // compress2 replaces packed_size, at first the upper bound, with the real size. The buffer has
    // to shrink to it before after_stream is added, or unused bytes would lie between the two.
    compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6);
    packed.resize(packed_size);
    packed.insert(packed.end(), r.after_stream.begin(), r.after_stream.end());

    Bytes out = {137, 80, 78, 71, 13, 10, 26, 10};
    Bytes ihdr;
    put32(ihdr, static_cast<uint32_t>(r.width));
    put32(ihdr, static_cast<uint32_t>(r.height));
    // The two zeros are PNG's compression and filter methods, for which it defines no other value.
    for (int v : {r.depth, r.colour, 0, 0, r.interlace}) ihdr.push_back(static_cast<unsigned char>(v));
    chunk(out, "IHDR", ihdr, !r.bad_ihdr_crc);
    for (const auto& [type, body] : r.before_idat) chunk(out, type, body);
    // Adding 1 keeps the step above zero and the number of pieces within idat_chunks: 100 bytes in
    // 4 chunks give a piece of 26, so 26, 26, 26 and 22.
    const size_t piece = packed.size() / size_t(r.idat_chunks) + 1;
    for (size_t at = 0; at < packed.size(); at += piece)
        chunk(out, "IDAT", Bytes(packed.begin() + long(at), packed.begin() + long(std::min(packed.size(), at + piece))),
              !r.bad_idat_crc);
    for (const auto& [type, body] : r.after_idat) chunk(out, type, body);
    if (!r.no_iend) chunk(out, "IEND", {});
    return QByteArray(reinterpret_cast<const char*>(out.data()), int(out.size()));
}

// The reference picture. A file that Qt refuses gives a null image, which the tests compare like
// any other result.
QImage qt_read(const QByteArray& bytes) {
    QByteArray data(bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer, "png").read();
}

// The pointer reaches into `bytes`, so the array must stay alive and unchanged while it is in use.
const auto* raw(const QByteArray& bytes) { return reinterpret_cast<const unsigned char*>(bytes.constData()); }

}  // namespace

// Lets a Recipe travel through the test table's columns. The macro has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(Recipe)

class PngPixelsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this with the slot of the same name without _data and runs that slot once for
    // each row added here.
    void taken_files_decode_as_qt_does_data() {
        QTest::addColumn<Recipe>("recipe");
        for (int f = 0; f < 5; ++f) {
            Recipe r;
            // f is captured by value because the filter runs long after this loop has ended.
            r.filter = [f](int) { return f; };
            QTest::newRow(qPrintable(QString("RGB, filter %1 on every row").arg(f))) << r;
            // The row above holds its own copy of the recipe, so this change reaches the RGBA row
            // alone.
            r.colour = 6;
            QTest::newRow(qPrintable(QString("RGBA, filter %1 on every row").arg(f))) << r;
        }
        Recipe one;
        // A single pixel in a row has no left neighbour, so filters 1, 3 and 4 work with zeros
        // there; nine rows go through filters 0 to 4 and then 0 to 3.
        one.width = 1;
        one.height = 9;
        QTest::newRow("one pixel wide, every filter") << one;
        Recipe wide;
        wide.width = 301;
        wide.height = 3;
        wide.colour = 6;
        QTest::newRow("odd width with alpha") << wide;
        Recipe split;
        split.idat_chunks = 4;
        // In an RGB file a palette is just a suggestion, and the lower-case first letter of tEXt
        // and tIME marks chunks a reader may skip, so none of them stops the plan.
        split.before_idat = {{"tEXt", Bytes{'a', 0, 'b'}}, {"PLTE", Bytes(6, 9)}};
        split.after_idat = {{"tIME", Bytes(7, 1)}};
        QTest::newRow("image data in four chunks, other chunks around") << split;
    }
    void taken_files_decode_as_qt_does() {
        QFETCH(Recipe, recipe);
        const QByteArray png = make_png(recipe);
        const auto plan = png_pixels::plan(raw(png), size_t(png.size()));
        QVERIFY(plan);
        QCOMPARE(plan->layout.width, recipe.width);
        QCOMPARE(plan->layout.alpha, recipe.colour == 6);
        const QImage expected = qt_read(png);
        QVERIFY(!expected.isNull());
        // The image takes the format Qt chose, so the comparison is of like with like, and
        // decode() is told the real distance between rows, padding included.
        QImage mine(recipe.width, recipe.height, expected.format());
        QVERIFY(png_pixels::decode(*plan, mine.bits(), size_t(mine.bytesPerLine())));
        QCOMPARE(mine, expected);
        QCOMPARE(image_decoding::decode_to_fit(png, QSize()), expected);
    }

    // Files the path does not take, or finds damaged, are Qt's to show or refuse.
    void other_files_are_left_to_qt_data() {
        QTest::addColumn<Recipe>("recipe");
        QTest::addColumn<bool>("taken");  // by plan(): then decode() finds the damage
        // Each row starts from a fresh default recipe and makes one change, so a failure points at
        // that change.
        auto row = [](const char* name, bool taken, const std::function<void(Recipe&)>& change) {
            Recipe r;
            change(r);
            QTest::newRow(name) << r << taken;
        };
        row("grey", false, [](Recipe& r) { r.colour = 0; });
        row("16 bits", false, [](Recipe& r) { r.depth = 16; });
        row("interlaced", false, [](Recipe& r) { r.interlace = 1; });
        row("transparent colour", false, [](Recipe& r) { r.before_idat = {{"tRNS", Bytes(6, 0)}}; });
        row("unknown critical chunk", false, [](Recipe& r) { r.before_idat = {{"ABCD", Bytes(2, 0)}}; });
        row("palette after the image data", false, [](Recipe& r) { r.after_idat = {{"PLTE", Bytes(6, 9)}}; });
        row("header checksum wrong", false, [](Recipe& r) { r.bad_ihdr_crc = true; });
        row("image data checksum wrong", false, [](Recipe& r) { r.bad_idat_crc = true; });
        row("no end chunk", false, [](Recipe& r) { r.no_iend = true; });
        // A default row is 1 filter byte and 21 pixel bytes, so 5 rows are 110 bytes; here the
        // stream unpacks to 106.
        row("image data too short", true, [](Recipe& r) { r.missing_bytes = 4; });
        row("image data too long", true, [](Recipe& r) { r.extra_rows = 1; });
        row("bytes after the stream", true, [](Recipe& r) { r.after_stream = {1, 2, 3}; });
        // Rows 0 and 1 are sound and row 2 names an undefined filter, so the damage shows up
        // partway through the picture.
        row("unknown filter", true, [](Recipe& r) { r.filter = [](int y) { return y == 2 ? 7 : 1; }; });
    }
    void other_files_are_left_to_qt() {
        QFETCH(Recipe, recipe);
        QFETCH(bool, taken);
        const QByteArray png = make_png(recipe);
        const auto plan = png_pixels::plan(raw(png), size_t(png.size()));
        QCOMPARE(bool(plan), taken);
        if (plan) {
            const png_pixels::Layout& layout = plan->layout;
            // Four bytes a pixel and no padding, which matches the row distance passed to
            // decode().
            std::vector<uint32_t> rows(size_t(layout.width) * size_t(layout.height));
            QVERIFY(!png_pixels::decode(*plan, reinterpret_cast<unsigned char*>(rows.data()), size_t(layout.width) * 4));
        }
        // If Qt refuses the file, both sides are null images and still compare equal.
        QCOMPARE(image_decoding::decode_to_fit(png, QSize()), qt_read(png));
        // Twice, and scaled: the thread's buffer holds whatever the failed path left in it.
        const QImage shown = qt_read(png);
        const QImage expected = shown.isNull() ? QImage() : shown.scaled(QSize(3, 3), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QCOMPARE(image_decoding::decode_to_fit(png, QSize(3, 3), Qt::SmoothTransformation), expected);
    }

    // The cuts run from no bytes at all to one byte short, which costs just the last checksum byte
    // of IEND. A null pointer with length 0 must be refused as well.
    void cut_files_are_refused_at_every_length() {
        Recipe r;
        r.idat_chunks = 3;
        const QByteArray png = make_png(r);
        for (int length = 0; length < png.size(); ++length) {
            const QByteArray cut = png.left(length);
            QVERIFY2(!png_pixels::plan(raw(cut), size_t(cut.size())), qPrintable(QString::number(length)));
        }
        QVERIFY(!png_pixels::plan(nullptr, 0));
    }
};

QTEST_MAIN(PngPixelsTest)
#include "png_pixels_tst.moc"
