// Decoding a downloaded image at the size it is shown at.
#include <QImage>
#include <QImageReader>
#include <QtTest>

#include "EncodedImage.h"
#include "UI/ImageDecoding.h"

using testing_support::encode;

// Feeds encoded bytes to the decoder and checks the size, colour or null image that comes back.
// Most slots are paired with a _data slot, which Qt Test runs first to fill the rows that QFETCH
// reads.
class ImageDecodingTest : public QObject {
    Q_OBJECT

private slots:
    void fits_the_box_keeping_the_aspect_ratio_data() {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("expected");
        for (const char* format : {"PNG", "JPEG", "WEBP"}) {
            auto row = [&](const char* name) -> QTestData& {
                return QTest::newRow((QByteArray(format) + ": " + name).constData());
            };
            // The source is 800 x 400, twice as wide as high. In a 200 x 200 box the width is the
            // limit, which gives 200 x 100; in the 1000 x 100 box below the height is, which gives
            // the same size.
            row("smaller box") << QByteArray(format) << QSize(200, 200) << QSize(200, 100);
            row("wider box") << QByteArray(format) << QSize(1000, 100) << QSize(200, 100);
            row("larger box scales up") << QByteArray(format) << QSize(1600, 1600) << QSize(1600, 800);
            row("no box keeps the full size") << QByteArray(format) << QSize() << QSize(800, 400);
        }
    }
    void fits_the_box_keeping_the_aspect_ratio() {
        QFETCH(QByteArray, format);
        QFETCH(QSize, box);
        QFETCH(QSize, expected);
        // Readers are plugins, so WebP may be absent. Qt lists the names in lower case, hence
        // toLower().
        if (!QImageReader::supportedImageFormats().contains(format.toLower())) QSKIP("no reader for this format here");
        QImage source(800, 400, QImage::Format_RGB32);
        source.fill(QColor(200, 30, 30));
        const QByteArray bytes = encode(source, format.constData());
        QCOMPARE(image_decoding::full_size(bytes), QSize(800, 400));
        const QImage image = image_decoding::decode_to_fit(bytes, box);
        QCOMPARE(image.size(), expected);
        const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
        // JPEG and WebP lose a little colour, so the centre is held to a range around (200, 30,
        // 30).
        QVERIFY(centre.red() > 180 && centre.green() < 60);
    }

    // Decodes reuse one buffer for the full-size pixels: a picture handed out
    // earlier must keep its own, whether it was scaled or came at full size.
    void each_result_keeps_its_pixels_data() {
        QTest::addColumn<QSize>("box");
        QTest::newRow("scaled down") << QSize(100, 100);
        QTest::newRow("box of the full size") << QSize(80, 40);
    }
    void each_result_keeps_its_pixels() {
        QFETCH(QSize, box);
        auto png = [](const QColor& colour) {
            QImage image(80, 40, QImage::Format_RGB32);
            image.fill(colour);
            return encode(image, "PNG");
        };
        const QImage red = image_decoding::decode_to_fit(png(Qt::red), box, Qt::FastTransformation);
        const QImage blue = image_decoding::decode_to_fit(png(Qt::blue), box, Qt::FastTransformation);
        // An 80 x 40 picture becomes 100 x 50 in the 100 x 100 box and stays as it is in its own
        // size.
        QCOMPARE(red.size(), QSize(80, 40).scaled(box, Qt::KeepAspectRatio));
        QCOMPARE(red.pixelColor(5, 5), QColor(Qt::red));
        QCOMPARE(blue.pixelColor(5, 5), QColor(Qt::blue));
        // A failed decode in between leaves the next one sound.
        QVERIFY(image_decoding::decode_to_fit(png(Qt::green).left(60), box).isNull());
        QCOMPARE(image_decoding::decode_to_fit(png(Qt::green), box).pixelColor(5, 5), QColor(Qt::green));
        QCOMPARE(red.pixelColor(5, 5), QColor(Qt::red));
    }

    void what_is_no_image_gives_nothing_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("this is not an image");
        // Signature and header take 33 bytes, so a cut at 40 keeps a readable header but no
        // pixels.
        QTest::newRow("cut PNG") << encode(QImage(64, 64, QImage::Format_RGB32), "PNG").left(40);
    }
    void what_is_no_image_gives_nothing() {
        QFETCH(QByteArray, bytes);
        QVERIFY(image_decoding::decode_to_fit(bytes, QSize(100, 100)).isNull());
        // A cut file may still tell its size; then the decode without a box has to fail.
        QVERIFY(!image_decoding::full_size(bytes).isValid() || image_decoding::decode_to_fit(bytes, {}).isNull());
    }

    // A header claiming more pixels than the cap is refused before any decoding.
    void oversized_claims_are_refused() {
        // A PNG whose header (with its checksum made right) claims 20000 x 20000 pixels.
        QByteArray png = encode(QImage(8, 8, QImage::Format_RGB32), "PNG");
        const quint32 side = 20000;
        // Width starts at byte 16, after the 8-byte signature, 4 of length and 4 of type; height
        // follows at 20. Both are big-endian, so 20000 is written as 00 00 4E 20.
        for (int at : {16, 20})
            for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((side >> (24 - 8 * i)) & 0xFF);
        // The checksum covers the chunk's type and its 13 data bytes, 17 from byte 12, and is
        // stored at 29. With a stale one the file could be refused as damaged and the cap would go
        // untested.
        const quint32 crc = crc32(png.mid(12, 17));
        for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
        QVERIFY(static_cast<qint64>(side) * side > image_decoding::kMaxPixels);
        QVERIFY(!image_decoding::full_size(png).isValid());
        QVERIFY(image_decoding::decode_to_fit(png, QSize(100, 100)).isNull());
    }

private:
    static quint32 crc32(const QByteArray& bytes) {
        quint32 crc = 0xFFFFFFFFu;
        for (char c : bytes) {
            crc ^= static_cast<quint8>(c);
            // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is mixed in without a branch.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    }
};

QTEST_MAIN(ImageDecodingTest)
#include "image_decoding_tst.moc"
