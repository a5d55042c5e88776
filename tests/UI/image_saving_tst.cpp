// Saving images with their record, the stream files, the notice and the
// Preferences dialog.
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QComboBox>
#include <QListWidget>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "Core/PngText.h"
#include "Core/Preferences.h"
#include "EncodedImage.h"
#include "MessageBoxes.h"
#include "Services/HttpClient.h"
#include "UI/ControlPanel.h"
#include "UI/FullScreenImageManager.h"
#include "UI/GUIHandler.h"
#include "UI/HistoryStore.h"
#include "UI/ImageManager.h"
#include "UI/ImageSaver.h"
#include "UI/ImageSaving.h"
#include "UI/NoticeOverlay.h"
#include "UI/PreferencesDialog.h"
#include "FakeDesktopPlayers.h"
#include <QSpinBox>
#include "UI/SaveCoordinator.h"
#include "devstack/FakeImageHost.h"

using testing_support::MessageBoxCloser;

using testing_support::encode;

namespace {

// Why a save or a write failed; empty when it did not.
template <class T>
QString why_not(const Result<T>& result) {
    return result ? QString() : QString::fromStdString(result.error().describe());
}

// Where a save went; empty when it failed.
QString saved_path(const image_saving::SaveOutcome& outcome) {
    return outcome.saved ? outcome.saved.value() : QString();
}

// Red follows x, green follows y and blue mixes both, so shifted, swapped or cropped pixels show
// up in a comparison. Width and height must not be zero, as both are divisors.
QImage gradient(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, (x ^ y) & 0xff));
    return image;
}

// The length is passed along because image bytes contain zeros, at which a plain C string would
// end.
std::string std_bytes(const QByteArray& b) { return std::string(b.constData(), static_cast<size_t>(b.size())); }

// A file that cannot be opened gives the same empty bytes as an empty file. Tests that compare two
// files therefore need another check that there was something to read.
QByteArray read_all(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// A record with every text field filled, so that a field lost on the way to a file can be noticed.
// Tests vary the prompt, title and artist; the rest is fixed and some of it is compared literally,
// such as the album, the directive and the 42 elapsed seconds.
ImageProvenance record(const std::string& prompt, const std::string& title = "Night Drive",
                       const std::string& artist = "Band") {
    ImageProvenance p;
    p.prompt = prompt;
    p.style = "Comic";
    p.model_id = "manga";
    p.negative_prompt = "blurry, watermark";
    p.steps = 24;
    p.guidance = 9;
    p.width = 1024;
    p.height = 720;
    p.track_id = "t1";
    p.title = title;
    p.artist = artist;
    p.album = "First Album";
    p.elapsed_s = 42;
    p.length_s = 185;
    p.mood = "calm";
    p.themes = "sea";
    p.feedback = {"more blue"};
    p.directive = "Lean on blue.";
    // Milliseconds since the epoch, equal to 2026-12-15 16:00 UTC. The metadata test expects
    // exactly this moment as Creation Time.
    p.created_ms = 1797350400000;
    return p;
}

// Runs a reader program and gives its standard output as JSON.
QJsonDocument run_json(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    // On a timeout or a non-zero exit the reader's error output goes to the log and a null
    // document is returned. Its object or array is then empty, so the caller fails on its first
    // comparison instead of here.
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        qWarning() << program << p.readAllStandardError();
        return {};
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput());
}

bool have(const QString& program) { return !QStandardPaths::findExecutable(program).isEmpty(); }

// Debian's python3 with python3-pil; a python3 of another origin earlier on PATH may lack it.
QString python_with_pil() {
    for (const QString& candidate : {QStringLiteral("/usr/bin/python3"), QStringLiteral("python3")}) {
        QProcess p;
        p.start(candidate, {"-c", "import PIL"});
        // The import itself is the test, since a python3 that starts may still lack the module.
        // The first candidate that exits normally with code 0 wins; an empty string means that
        // neither did.
        if (p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) return candidate;
    }
    return {};
}

}  // namespace

// Tests saving on three levels: image_saving functions called directly, the Preferences dialog
// alone, and a whole GUIHandler window driven by keys and clicks. Images come from one local host
// that lives for the whole run, while init() gives each test an empty folder and cleared settings.
// Window tests store their preferences, build the window, add images through the download path and
// wait until no save is pending before they look at files.
class ImageSavingTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Set up in initTestCase() and shared by the tests, which download from it and do not change
    // it.
    std::unique_ptr<devstack::FakeImageHost> host;
    // The exact bytes served as /a.png. Tests compare saved files with them, so they are encoded
    // once and kept.
    QByteArray png_body = encode(gradient(96, 64), "PNG");
    QByteArray jpeg_body = encode(gradient(80, 60), "JPEG");

    QString path(const QString& name) const { return dir->filePath(name); }

    // Runs one save directly and returns its outcome, with no window or queue involved, so the
    // file can be checked at once. A null p stands for an image without a record.
    image_saving::SaveOutcome save(const QByteArray& body, const ImageProvenance* p, const QString& file,
                                   bool prompt_metadata = true) {
        image_saving::SaveJob job;
        job.body = body;
        // The job gets a copy of its own behind a shared pointer, so it does not depend on how
        // long the caller's record lives.
        if (p) job.provenance = std::make_shared<const ImageProvenance>(*p);
        job.path = file;
        job.prompt_metadata = prompt_metadata;
        return image_saving::run(job);
    }

    std::unique_ptr<GUIHandler> make_window(const Preferences& prefs) {
        // Stored before the window is built, because the window takes its preferences from the
        // settings at start. The other way round it would begin with what init() left, the
        // defaults.
        prefs.store();
        auto window = std::make_unique<GUIHandler>(QStringLiteral("user-1"), QStringLiteral("KEY"));
        window->resize(900, 640);
        window->show();
        QApplication::setActiveWindow(window.get());
        // A window that does not become active in time is logged and not counted as a failure
        // here; the test goes on and its own checks decide.
        if (!QTest::qWaitForWindowActive(window.get())) qWarning("the window did not become active");
        return window;
    }

    // Puts one downloaded image with its record into the window's history.
    void add_image(GUIHandler& window, const std::string& file, const ImageProvenance& p) {
        // The address must be new to the window: a repeated one adds nothing to the history, and
        // the wait below would run into its 20 seconds. The count is taken before the request
        // because the image arrives later, through the event loop. On a timeout the macro returns
        // from this helper, not from the calling test.
        const size_t before = window.image_manager->image_fifo.size();
        window.image_manager->fetch_and_display_image({host->base_url() + file}, {p});
        QTRY_COMPARE_WITH_TIMEOUT(window.image_manager->image_fifo.size(), before + 1, 20000);
    }

    // Spins the event loop until the saver has nothing left, so both the files and the notices
    // about them can be checked afterwards.
    void wait_saves(GUIHandler& window) { QTRY_COMPARE_WITH_TIMEOUT(window.saving->image_saver->pending(), 0, 20000); }

    QStringList pngs_under(const QString& root) {
        QStringList found;
        QDirIterator it(root, {"*.png"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) found << it.next();
        // The iterator promises no order, so the list is sorted to make comparisons repeatable.
        found.sort();
        return found;
    }

private slots:
    void initTestCase() {
        // The client library is initialised before a window can start a download. The files are
        // added before the host starts to serve, and base_url() is read only by tests that run
        // after that.
        HttpClient::global_init();
        host = std::make_unique<devstack::FakeImageHost>();
        host->add_file("/a.png", std_bytes(png_body), "image/png");
        host->add_file("/b.png", std_bytes(encode(gradient(50, 40), "PNG")), "image/png");
        host->add_file("/c.jpg", std_bytes(jpeg_body), "image/jpeg");
        host->start();
    }
    void cleanupTestCase() {
        // The client lets go of its connections while the host is still there; only then is the
        // host taken down.
        HttpClient::close_connections();
        host.reset();
    }
    // Qt Test calls this before each test and each data row. Replacing the pointer deletes the
    // previous temporary folder with its files, so no test sees what another one saved.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        // The same organisation and application name as in the test below, which proves that this
        // clears a settings file under the test's own configuration folder.
        QSettings(QStringLiteral("Orlune"), QStringLiteral("Orlune")).clear();
    }

    void settingsStayOutOfTheUsersConfiguration() {
        const QString file = QSettings(QStringLiteral("Orlune"), QStringLiteral("Orlune")).fileName();
        // Guards the environment set in main(). Without it, the clear() in init() could empty the
        // real settings of whoever runs the tests.
        QVERIFY2(file.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")), qPrintable(file));
    }

    void metadataReadByIndependentReaders_data() {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("title");
        // The rows step through the character sets that matter in PNG: plain ASCII, text that fits
        // Latin-1, which is what the simple text chunk holds, and text beyond it, which needs the
        // international chunk in UTF-8.
        QTest::newRow("ascii") << "A lighthouse in the rain, long exposure, cinematic light" << "Night Drive";
        QTest::newRow("latin-1") << "Café au lait on a rainy façade" << "Sigur Rós";
        QTest::newRow("beyond latin-1") << "夜の海 — Ночное море, неон" << "夜に駆ける";
    }
    void metadataReadByIndependentReaders() {
        QFETCH(QString, prompt);
        QFETCH(QString, title);
        const QString python = python_with_pil();
        // Both readers are programs outside the build, so a machine without them skips the rows
        // instead of failing.
        if (python.isEmpty() || !have("exiftool")) QSKIP("python3-pil and exiftool are installed by scripts/deps");
        const ImageProvenance p = record(prompt.toStdString(), title.toStdString());
        const auto outcome = save(png_body, &p, path("out.png"));
        QVERIFY2(outcome.saved.ok(), qPrintable(why_not(outcome.saved)));

        // Pillow is made to load the whole image first, so text chunks that stand behind the pixel
        // data count too. json.dumps escapes everything outside ASCII, which keeps the output
        // readable whatever the locale of the child process is.
        const QJsonObject pil =
            run_json(python, {"-c",
                                 "import json,sys\nfrom PIL import Image\n"
                                 "im=Image.open(sys.argv[1]); im.load()\n"
                                 "print(json.dumps(im.text))",
                                 outcome.saved.value()})
                .object();
        const QString parameters = QString::fromStdString(p.parameters_text());
        QCOMPARE(pil.value("parameters").toString(), parameters);
        QCOMPARE(pil.value("Description").toString(), prompt);
        QCOMPARE(pil.value("Title").toString(), title + QStringLiteral(" — Band"));
        QCOMPARE(pil.value("Software").toString(), image_saving::software_name());
        // The record's created_ms as UTC with milliseconds: the time of the image, not of the
        // save.
        QCOMPARE(pil.value("Creation Time").toString(), QStringLiteral("2026-12-15T16:00:00.000Z"));
        // This entry is itself a JSON document stored as text, so it is parsed a second time
        // before its fields can be compared.
        const QJsonObject orlune = QJsonDocument::fromJson(pil.value("orlune").toString().toUtf8()).object();
        QCOMPARE(orlune.value("prompt").toString(), prompt);
        QCOMPARE(orlune.value("track").toObject().value("title").toString(), title);
        QCOMPARE(orlune.value("track").toObject().value("album").toString(), QStringLiteral("First Album"));
        QCOMPARE(orlune.value("directive").toString(), QStringLiteral("Lean on blue."));
        QVERIFY(orlune.contains("version"));
        // Six entries: parameters, Description, Title, Software, Creation Time and orlune. A new
        // one has to be counted here and in the other tests that expect six.
        QCOMPARE(pil.size(), 6);

        // The second reader shares no code with the first. -PNG:all leaves out tags about the file
        // itself, and -charset UTF8 keeps the text from being converted. The answer is an array
        // with one object per file.
        const QJsonArray exif =
            run_json("exiftool", {"-json", "-charset", "UTF8", "-PNG:all", outcome.saved.value()}).array();
        QCOMPARE(exif.size(), 1);
        const QJsonObject tags = exif.at(0).toObject();
        QCOMPARE(tags.value("Description").toString(), prompt);
        QCOMPARE(tags.value("Parameters").toString(), parameters);
        QCOMPARE(tags.value("Title").toString(), title + QStringLiteral(" — Band"));
        QCOMPARE(tags.value("Software").toString(), image_saving::software_name());
        QVERIFY2(tags.value("Orlune").toString().contains(prompt), qPrintable(tags.value("Orlune").toString()));
    }

    void pixelDataKeptByteForByte() {
        const ImageProvenance p = record("A quiet harbour");
        const auto outcome = save(png_body, &p, path("pixels.png"));
        QVERIFY2(outcome.saved.ok(), qPrintable(why_not(outcome.saved)));
        const std::string saved = std_bytes(read_all(outcome.saved.value()));
        // Checked first because two files without pixel data would compare equal in the next line.
        QVERIFY(!png_text::idat_bytes(saved).empty());
        // Equal compressed data shows that text was added around the image without encoding it
        // again. The decoded pixels are compared as well, in one common format so that a
        // difference in pixel layout does not matter.
        QCOMPARE(png_text::idat_bytes(saved), png_text::idat_bytes(std_bytes(png_body)));
        QCOMPARE(QImage::fromData(read_all(outcome.saved.value())).convertToFormat(QImage::Format_RGB32),
                 QImage::fromData(png_body).convertToFormat(QImage::Format_RGB32));
    }

    void withoutPromptMetadataOnlySoftwareIsWritten() {
        const ImageProvenance p = record("A secret prompt");
        const auto outcome = save(png_body, &p, path("private.png"), false);
        QVERIFY(outcome.saved.ok());
        const auto entries = png_text::read_text_chunks(std_bytes(read_all(outcome.saved.value())));
        // With prompt metadata off one entry is left, the program's name. The search through the
        // raw bytes below also covers places that are not text chunks.
        QCOMPARE(entries.size(), size_t(1));
        QCOMPARE(QString::fromStdString(entries[0].first), QStringLiteral("Software"));
        QVERIFY(!read_all(outcome.saved.value()).contains("secret"));
    }

    void otherFormatsAreConvertedToPng() {
        const ImageProvenance p = record("A JPEG at first");
        const auto outcome = save(jpeg_body, &p, path("converted.png"));
        QVERIFY2(outcome.saved.ok(), qPrintable(why_not(outcome.saved)));
        const QByteArray saved = read_all(outcome.saved.value());
        QVERIFY(png_text::is_png(std_bytes(saved)));
        QCOMPARE(QImage::fromData(saved).size(), QSize(80, 60));
        // A converted JPEG carries the same six entries as a PNG that was kept as downloaded.
        QCOMPARE(png_text::read_text_chunks(std_bytes(saved)).size(), size_t(6));

        // Bytes that decode to nothing must give an error with a text and leave no file, not even
        // an empty one.
        const auto broken = save(QByteArray("not an image"), &p, path("broken.png"));
        QVERIFY(!broken.saved.ok());
        QVERIFY(!why_not(broken.saved).isEmpty());
        QVERIFY(!QFile::exists(path("broken.png")));
    }

    void fileNamesFromTitles_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("component");
        QTest::newRow("slash") << "AC/DC" << "AC_DC";
        QTest::newRow("colon") << "Re: Mix" << "Re_ Mix";
        // Leading dots are dropped, which leaves nothing here, so the fallback given by the caller
        // is used. The same happens to dots mixed with blanks and to an empty title.
        QTest::newRow("dot-dot") << ".." << "Fallback";
        // Slashes turn into underscores, giving .._.._etc_passwd, and the two leading dots go,
        // giving _.._etc_passwd. The dots left in the middle are harmless because no separator
        // stands beside them.
        QTest::newRow("path up") << "../../etc/passwd" << "_.._etc_passwd";
        QTest::newRow("leading dot") << ".hidden track" << "hidden track";
        QTest::newRow("only dots and blanks") << " . . " << "Fallback";
        // Each character that Windows forbids becomes one underscore, on every platform, so the
        // eight letters stay apart.
        QTest::newRow("windows set") << "a\\b*c?d\"e<f>g|h" << "a_b_c_d_e_f_g_h";
        QTest::newRow("control") << QString("tab\there\nnewline") << "tab_here_newline";
        QTest::newRow("trailing dot") << "Mr. Jones." << "Mr. Jones";
        QTest::newRow("non-ascii") << "Sigur Rós · 夜に駆ける" << "Sigur Rós · 夜に駆ける";
        QTest::newRow("empty") << "" << "Fallback";
    }
    void fileNamesFromTitles() {
        QFETCH(QString, text);
        QFETCH(QString, component);
        QCOMPARE(image_saving::safe_component(text, "Fallback"), component);
    }

    void defaultPathStaysInsideTheFolder() {
        const QDateTime when(QDate(2026, 12, 15), QTime(14, 3, 41));
        // Artist and title both try to climb out of the folder. The artist ".." has nothing left
        // and becomes Unknown Artist; the title becomes _.._.ssh_keys, one plain folder name.
        const ImageProvenance p = record("x", "../../.ssh/keys", "..");
        const QString rel = image_saving::default_relative_path(&p, when);
        QCOMPARE(rel, QStringLiteral("Unknown Artist - _.._.ssh_keys/2026-12-15 14-03-41 Comic.png"));
        const QString root = dir->path();
        // cleanPath resolves ".." steps, so a path that climbed out would no longer begin with the
        // root.
        QVERIFY(QDir::cleanPath(root + "/" + rel).startsWith(root + "/"));
        // Without a record both names fall back, and the file name is the given time alone, since
        // there is no style to add.
        QCOMPARE(image_saving::default_relative_path(nullptr, when),
                 QStringLiteral("Unknown Artist - Unknown Title/2026-12-15 14-03-41.png"));
        // This character takes three bytes in UTF-8, so the title has 300 characters but 900
        // bytes. Common file systems limit a name to 255 bytes, which is why the folder name is
        // measured in UTF-8 below.
        const QString long_title = QString(300, QChar(0x591c));
        const ImageProvenance q = record("x", long_title.toStdString());
        const QString first = image_saving::default_relative_path(&q, when).section('/', 0, 0);
        QVERIFY(first.toUtf8().size() <= 255);
        // Blanks around the folder and a slash at its end are removed; an empty setting gives a
        // default folder that ends in /Orlune.
        QCOMPARE(image_saving::save_root("  /srv/pictures/ "), QStringLiteral("/srv/pictures"));
        QVERIFY(image_saving::save_root("").endsWith("/Orlune"));
    }

    void existingNameGetsASuffix() {
        const ImageProvenance p = record("twice");
        const QString target = path("Band - Night Drive/same.png");
        // The folder does not exist yet, so the first save has to create it. The later ones find
        // the name taken and count up from (2), leaving the earlier files alone.
        const auto one = save(png_body, &p, target);
        const auto two = save(png_body, &p, target);
        const auto three = save(png_body, &p, target);
        QCOMPARE(saved_path(one), target);
        QCOMPARE(saved_path(two), path("Band - Night Drive/same (2).png"));
        QCOMPARE(saved_path(three), path("Band - Night Drive/same (3).png"));
        // The same image and record give the same bytes, so nothing in the file may depend on the
        // moment of saving or on the name chosen.
        QCOMPARE(read_all(saved_path(one)), read_all(saved_path(two)));
    }

    void unwritableFolderFailsClearly() {
        // A regular file where a folder should be: refused even for root.
        QFile blocker(path("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const ImageProvenance p = record("blocked");
        const auto outcome = save(png_body, &p, path("blocker/Band - Song/x.png"));
        QVERIFY(!outcome.saved.ok());
        const QString error = why_not(outcome.saved);
        QVERIFY2(error.contains("cannot be created"), qPrintable(error));
        // The message has to name the path that is in the way, so that the user can tell which
        // setting to change.
        QVERIFY2(error.contains(path("blocker")), qPrintable(error));
    }

    // Each file is replaced whole; a reader that goes by now.json always gets a
    // matching set: the image it names is the one of its record, and its track
    // and prompt texts are those of that record.
    void streamFilesAreReplacedAtomicallyAndNowJsonNamesAConsistentSet() {
        const QString folder = path("stream");
        // The two records differ in length, and the two images in size and in a text chunk. A file
        // that mixed an old and a new version would therefore match neither.
        const ImageProvenance a = record(std::string(3000, 'a'), "Song A");
        const ImageProvenance b = record(std::string(5000, 'b'), "Song B");
        const std::string png_a = *png_text::insert_text_chunks(std_bytes(encode(gradient(300, 200), "PNG")), {{"k", "a"}});
        const std::string png_b = *png_text::insert_text_chunks(std_bytes(encode(gradient(200, 300), "PNG")), {{"k", "b"}});
        // One set is written before the reader starts, so the reader can count a missing file as
        // an error from its first pass on. This is sequence 1.
        QVERIFY(image_saving::write_stream_files(folder, png_a, &a).ok());

        const std::set<QByteArray> allowed[] = {
            {QByteArray::fromStdString(png_a), QByteArray::fromStdString(png_b)},
            {QByteArray("Song A — Band"), QByteArray("Song B — Band")},
            {QByteArray::fromStdString(a.prompt), QByteArray::fromStdString(b.prompt)},
        };
        const QString names[] = {"current.png", "track.txt", "prompt.txt"};
        // Shared by the two threads, hence atomic. The reader only counts what it finds and the
        // test thread judges the counts after the join, since a failing check inside the thread
        // would merely leave its function.
        std::atomic<bool> writing{true};
        std::atomic<int> whole_reads{0};
        std::atomic<int> sets{0};
        std::atomic<int> bad{0};
        std::thread reader([&] {
            while (writing.load()) {
                for (int i = 0; i < 3; ++i) {
                    // Each file read by itself must be a whole old or new version. The three need
                    // not belong together here, because a write may fall between two reads; that
                    // stronger promise is made through now.json.
                    if (!allowed[i].count(read_all(folder + "/" + names[i]))) ++bad;
                    ++whole_reads;
                }
                const QJsonObject now = QJsonDocument::fromJson(read_all(folder + "/now.json")).object();
                const qint64 sequence = now.value("sequence").toVariant().toLongLong();
                const QString image = now.value("image").toString();
                // A missing or damaged now.json gives sequence 0 and is counted as bad. Otherwise
                // the image name must carry the same number, for example current-7.png with
                // sequence 7.
                if (sequence < 1 || image != QStringLiteral("current-%1.png").arg(sequence)) {
                    ++bad;
                    continue;
                }
                QFile file(folder + "/" + image);
                // Two newer images have come since: the next now.json names a newer one.
                if (!file.open(QIODevice::ReadOnly)) continue;
                // The prompt tells which record this now.json was written from; the image bytes,
                // the track line and the title must then all be of that record.
                const bool is_a = now.value("prompt").toString() == QString::fromStdString(a.prompt);
                if (file.readAll() != QByteArray::fromStdString(is_a ? png_a : png_b) ||
                    now.value("track_text").toString() != (is_a ? "Song A — Band" : "Song B — Band") ||
                    now.value("track").toObject().value("title").toString() != (is_a ? "Song A" : "Song B"))
                    ++bad;
                ++sets;
            }
        });
        QString failure;
        // Until the reader has checked enough sets (a bounded number of images).
        int n = 0;
        // Writes at least 60 sets, then goes on until the reader has checked 50, but stops at 4000
        // or at the first error. Even n writes B and odd n writes A, so each write changes the
        // content, beginning with the one that replaces the first set.
        for (; n < 4000 && failure.isEmpty() && (n < 60 || sets.load() < 50); ++n)
            failure = why_not(image_saving::write_stream_files(folder, n % 2 ? png_a : png_b, n % 2 ? &a : &b));
        // The reader is stopped and joined before the first check. A failing QVERIFY returns from
        // the function, and destroying a thread that is still joinable ends the whole program.
        writing = false;
        reader.join();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(whole_reads.load() > 0);
        QVERIFY(sets.load() > 0);
        QCOMPARE(bad.load(), 0);
        // The last version, the two newest numbered images, no temporary files left behind.
        const qint64 last = n + 1;
        // With n = 60 the last pass had index 59, which is odd, so A is the newest. The set
        // written before the loop makes its sequence 61, and current-60.png and current-61.png are
        // the numbered images that remain.
        QCOMPARE(read_all(folder + "/track.txt"), QByteArray(n % 2 ? "Song B — Band" : "Song A — Band"));
        QStringList expected{"current.png",  QStringLiteral("current-%1.png").arg(last - 1),
                             QStringLiteral("current-%1.png").arg(last), "now.json", "prompt.txt", "track.txt"};
        // Sorted as text, like the folder listing: "-" comes before ".", so the numbered images
        // stand ahead of current.png, and current-100.png would come before current-99.png.
        expected.sort();
        QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), expected);
        const QJsonObject now = QJsonDocument::fromJson(read_all(folder + "/now.json")).object();
        QCOMPARE(now.value("sequence").toVariant().toLongLong(), last);
        QCOMPARE(read_all(folder + "/" + now.value("image").toString()), read_all(folder + "/current.png"));
    }

    // The sequence goes on from what the folder holds, also after a restart;
    // a damaged or foreign now.json counts for nothing.
    void streamSequenceGoesOnFromTheFolder_data() {
        QTest::addColumn<QByteArray>("now_json");
        QTest::addColumn<QStringList>("images");
        QTest::addColumn<qint64>("next");
        QTest::newRow("fresh folder") << QByteArray() << QStringList{} << qint64(1);
        QTest::newRow("after 41") << QByteArray(R"({"sequence":41})") << QStringList{"current-41.png"} << qint64(42);
        // Without a usable now.json the highest number among the images counts, here 8, so the
        // next is 9.
        QTest::newRow("now.json lost") << QByteArray() << QStringList{"current-7.png", "current-8.png"} << qint64(9);
        QTest::newRow("damaged now.json") << QByteArray("{\"sequence\":") << QStringList{"current-3.png"} << qint64(4);
        // Not a count of images, like the fraction and the quoted number below; with no numbered
        // image in the folder either, the sequence starts at 1.
        QTest::newRow("negative") << QByteArray(R"({"sequence":-5})") << QStringList{} << qint64(1);
        QTest::newRow("fraction") << QByteArray(R"({"sequence":2.5})") << QStringList{} << qint64(1);
        QTest::newRow("text") << QByteArray(R"({"sequence":"9"})") << QStringList{} << qint64(1);
        // This is the largest unsigned 64-bit number, and one more would wrap round to 0. It is
        // ignored, and the image numbered 2 leads to 3.
        QTest::newRow("beyond 15 digits") << QByteArray(R"({"sequence":18446744073709551615})")
                                          << QStringList{"current-2.png"} << qint64(3);
        // A leading zero, a letter and no number at all: names the writer would not produce, so
        // they do not move the sequence.
        QTest::newRow("not our names") << QByteArray() << QStringList{"current-007.png", "current-x.png", "current-.png"}
                                       << qint64(1);
    }
    void streamSequenceGoesOnFromTheFolder() {
        QFETCH(QByteArray, now_json);
        QFETCH(QStringList, images);
        QFETCH(qint64, next);
        const QString folder = path("seq");
        QVERIFY(QDir().mkpath(folder));
        // An empty value in the row means that there is no now.json at all, not that there is an
        // empty one.
        if (!now_json.isEmpty()) QVERIFY(image_saving::write_file(folder + "/now.json", now_json).ok());
        for (const QString& name : images) QVERIFY(image_saving::write_file(folder + "/" + name, "x").ok());
        // Asking reserves nothing: the write that follows uses the same number.
        QCOMPARE(image_saving::next_stream_sequence(folder), quint64(next));
        const ImageProvenance p = record("Seq");
        QVERIFY(image_saving::write_stream_files(folder, std_bytes(png_body), &p).ok());
        const QJsonObject now = QJsonDocument::fromJson(read_all(folder + "/now.json")).object();
        QCOMPARE(now.value("sequence").toVariant().toLongLong(), next);
        QCOMPARE(now.value("image").toString(), QStringLiteral("current-%1.png").arg(next));
        QVERIFY(QFile::exists(folder + "/" + now.value("image").toString()));
    }

    void preferencesOkStoresAndCancelDiscards() {
        Preferences start;
        start.save_folder = dir->path();
        start.store();
        {
            // Each dialog is given what is stored at that moment, as in the program, and lives in
            // a block of its own so that it is gone before the settings are read back.
            PreferencesDialog dialog(Preferences::load());
            QCOMPARE(dialog.save_folder_edit->text(), dir->path());
            QVERIFY(!dialog.auto_save_box->isChecked());
            QVERIFY(dialog.prompt_metadata_box->isChecked());
            // Lyrics: used, no offset, no line in full screen at first.
            QVERIFY(dialog.use_lyrics_box->isChecked());
            QCOMPARE(dialog.lyrics_offset_box->value(), 0);
            QVERIFY(!dialog.full_screen_lyric_box->isChecked());
            dialog.use_lyrics_box->setChecked(false);
            dialog.auto_save_box->setChecked(true);
            dialog.stream_folder_edit->setText("/tmp/somewhere");
            // The buttons are found by object name and clicked, so the wiring of the dialog is
            // tested along with its fields.
            dialog.findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Cancel)->click();
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
        }
        QVERIFY(Preferences::load() == start);
        // Begins as a copy of what was stored and gets just the fields edited below. The
        // comparison of whole objects at the end then also catches a field that OK changed by
        // itself.
        Preferences wanted = start;
        {
            PreferencesDialog dialog(Preferences::load());
            dialog.auto_save_box->setChecked(true);
            dialog.prompt_metadata_box->setChecked(false);
            // The blanks around the path must be gone when it is stored, as wanted.stream_folder
            // shows.
            dialog.stream_folder_edit->setText(" " + path("stream") + " ");
            dialog.use_lyrics_box->setChecked(false);
            dialog.lyrics_offset_box->setValue(99'999);  // held to its range
            dialog.full_screen_lyric_box->setChecked(true);
            dialog.findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
        }
        wanted.use_lyrics = false;
        wanted.lyrics_offset_ms = Preferences::kMaxLyricsOffsetMs;
        wanted.full_screen_lyric_line = true;
        wanted.auto_save = true;
        wanted.prompt_metadata = false;
        wanted.stream_folder = path("stream");
        QVERIFY(Preferences::load() == wanted);
    }

    // Pacing, the session limit and painting while paused: off at first, held
    // to their ranges, stored by OK and read back.
    void preferencesOfWhatImagesCost() {
        Preferences start;
        start.save_folder = dir->path();
        start.store();
        Preferences wanted = start;
        {
            PreferencesDialog dialog(Preferences::load());
            QCOMPARE(dialog.image_gap_box->value(), 0);
            // At 0 the box shows words instead of a number, because 0 means that no limit of the
            // user's own applies. The session limit does the same.
            QCOMPARE(dialog.image_gap_box->text(), QStringLiteral("as the service allows"));
            QCOMPARE(dialog.session_limit_box->value(), 0);
            QCOMPARE(dialog.session_limit_box->text(), QStringLiteral("no limit"));
            QVERIFY(!dialog.paint_while_paused_box->isChecked());
            QCOMPARE(dialog.paint_while_paused_box->text(), QStringLiteral("Keep painting while paused"));
            dialog.image_gap_box->setValue(12);
            dialog.session_limit_box->setValue(50);
            QCOMPARE(dialog.session_limit_box->text(), QStringLiteral("50 images this session"));
            dialog.paint_while_paused_box->setChecked(true);
            dialog.findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
        }
        wanted.min_image_gap_s = 12;
        wanted.session_image_limit = 50;
        wanted.paint_while_paused = true;
        QVERIFY(Preferences::load() == wanted);
        {
            PreferencesDialog dialog(Preferences::load());
            // Both values lie outside the range of their boxes. A spin box holds what it is given
            // to its limits, so -5 is stored as 0 and the thousand million as kMaxSessionImages.
            dialog.image_gap_box->setValue(-5);
            dialog.session_limit_box->setValue(1'000'000'000);
            dialog.findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
        }
        wanted.min_image_gap_s = 0;
        wanted.session_image_limit = Preferences::kMaxSessionImages;
        QVERIFY(Preferences::load() == wanted);
    }

    void preferencesOpenFromTheButtonAndCtrlComma() {
        Preferences prefs;
        prefs.save_folder = dir->path();
        auto window = make_window(prefs);
        QVERIFY(window->control_panel->preferences_button->isVisible());
        window->control_panel->preferences_button->click();
        // The pointer is set while the dialog is open and goes back to null once it is gone, so it
        // serves as the sign for both. It is polled, since opening and removal may need the event
        // loop.
        QTRY_VERIFY(window->saving->preferences_dialog);
        PreferencesDialog* dialog = window->saving->preferences_dialog;
        // Screenshots are taken only when this variable names a folder; a normal run skips them.
        // The short wait gives the dialog time to be painted.
        if (!qEnvironmentVariableIsEmpty("ORLUNE_SHOT_DIR")) {
            QTest::qWait(300);
            QProcess::execute("import", {"-window", "root", qEnvironmentVariable("ORLUNE_SHOT_DIR") + "/preferences.png"});
        }
        dialog->auto_save_box->setChecked(true);
        dialog->findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
        // The window has the new values as soon as the click returns, while the dialog itself may
        // go a little later. It must be gone before the next part, or the wait for a second dialog
        // would be met by the first.
        QVERIFY(window->saving->preferences.auto_save);
        QTRY_VERIFY(!window->saving->preferences_dialog);

        // The closed dialog may have taken the activation with it, so the window is made active
        // again before it gets the key.
        QApplication::setActiveWindow(window.get());
        QTest::keyClick(window.get(), Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(window->saving->preferences_dialog);
        window->saving->preferences_dialog->auto_save_box->setChecked(false);
        window->saving->preferences_dialog->reject();
        // The box was unticked before reject(), so both the window's copy and the stored settings
        // must still have it ticked.
        QVERIFY(window->saving->preferences.auto_save);  // Cancel changes nothing
        QVERIFY(Preferences::load().auto_save);
    }

    // The players seen are offered to pin or exclude; a player chosen before
    // stays listed while it is away, and OK stores the choice.
    void preferencesListThePlayersAndStoreTheChoice() {
        const std::string vlc = "org.mpris.MediaPlayer2.vlc", tab = "org.mpris.MediaPlayer2.firefox.instance_1_42",
                          gone = "org.mpris.MediaPlayer2.gone";
        Preferences start;
        // Excluded earlier but not among the players handed to the dialog, so it has to be listed
        // from the stored choice alone.
        start.players.excluded = {gone};
        start.store();
        {
            PreferencesDialog dialog(Preferences::load(), {testing_support::player(vlc, "VLC media player"),
                                                           testing_support::player(tab, "Mozilla Firefox")});
            QStringList pinnable, excludable;
            for (int i = 0; i < dialog.pinned_player_box->count(); ++i) pinnable << dialog.pinned_player_box->itemText(i);
            for (int i = 0; i < dialog.excluded_players_list->count(); ++i)
                excludable << dialog.excluded_players_list->item(i)->text();
            // A seen player is shown by its name with the last part of its bus name, which tells
            // two instances of one program apart. For the absent one no name is known, so that
            // last part stands alone.
            QCOMPARE(pinnable, QStringList({"Any player", "VLC media player (vlc)", "Mozilla Firefox (instance_1_42)",
                                            "gone"}));
            // Any player is a choice for pinning but cannot be excluded. The lists are therefore
            // shifted by one: VLC is index 1 in the box and row 0 in the list.
            QCOMPARE(excludable, pinnable.mid(1));
            QCOMPARE(dialog.pinned_player_box->currentIndex(), 0);
            QCOMPARE(dialog.excluded_players_list->item(2)->checkState(), Qt::Checked);
            QVERIFY(!dialog.follow_without_asking_box->isChecked());
            dialog.pinned_player_box->setCurrentIndex(1);
            // Row 1 is Firefox and row 2 the absent player. Ticking one and unticking the other
            // must store just the Firefox name, so a choice can be withdrawn while its player is
            // away.
            dialog.excluded_players_list->item(1)->setCheckState(Qt::Checked);
            dialog.excluded_players_list->item(2)->setCheckState(Qt::Unchecked);
            dialog.follow_without_asking_box->setChecked(true);
            dialog.findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
        }
        const Preferences stored = Preferences::load();
        QCOMPARE(stored.players.pinned, vlc);
        QCOMPARE(stored.players.excluded, std::vector<std::string>({tab}));
        QVERIFY(stored.follow_without_asking);
        {
            // Nothing seen and nothing chosen: one line says so, and nothing is excluded.
            PreferencesDialog dialog(Preferences{});
            QCOMPARE(dialog.pinned_player_box->count(), 1);
            QCOMPARE(dialog.excluded_players_list->count(), 1);
            // The single line is a message and not a player: without flags it can be neither
            // selected nor ticked, so the choice read from the dialog stays empty.
            QCOMPARE(dialog.excluded_players_list->item(0)->flags(), Qt::NoItemFlags);
            QVERIFY(dialog.preferences().players == DesktopPlayers::Choice{});
        }
    }

    // The window hands its players the stored choice at start and each new one.
    void thePlayersChoiceIsAppliedAtStartAndWhenChanged() {
        Preferences prefs;
        prefs.players.pinned = "org.mpris.MediaPlayer2.vlc";
        auto window = make_window(prefs);
        auto players = std::make_shared<testing_support::FakeDesktopPlayers>();
        players->set_players({testing_support::player("org.mpris.MediaPlayer2.vlc", "VLC media player")});
        // The players are set after the window was built, and the choice must be handed on in this
        // call, before the user does anything.
        window->set_desktop_players(players);
        QVERIFY(players->choice() == prefs.players);
        window->control_panel->preferences_button->click();
        QTRY_VERIFY(window->saving->preferences_dialog);
        PreferencesDialog* dialog = window->saving->preferences_dialog;
        if (!qEnvironmentVariableIsEmpty("ORLUNE_SHOT_DIR")) {
            QTest::qWait(300);
            QProcess::execute("import",
                              {"-window", "root", qEnvironmentVariable("ORLUNE_SHOT_DIR") + "/preferences_players.png"});
        }
        QCOMPARE(dialog->pinned_player_box->currentIndex(), 1);
        // Index 0 is Any player, which is stored as an empty name. Excluding VLC in the same step
        // leaves nothing to follow, since it is the one player present.
        dialog->pinned_player_box->setCurrentIndex(0);
        dialog->excluded_players_list->item(0)->setCheckState(Qt::Checked);
        dialog->findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(players->choice().pinned, std::string());
        QCOMPARE(players->choice().excluded, std::vector<std::string>({"org.mpris.MediaPlayer2.vlc"}));
        QVERIFY(!players->followed());
        // The test still holds the players through its own shared pointer, so they outlive the
        // window and can be asked whether it stopped listening.
        window.reset();
        QVERIFY(!players->listening());  // a window that went no longer hears of changes
    }

    void ctrlSSavesTheImageOnScreenAndSaysWhere() {
        Preferences prefs;
        prefs.save_folder = dir->path();
        auto window = make_window(prefs);
        QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier);
        // With an empty history the key gives a notice at once and starts no save, so there is
        // nothing to wait for.
        QCOMPARE(window->notice->text(), QStringLiteral("There is no image to save yet."));

        ImageProvenance p = record("A saved prompt", "Night: Drive");
        add_image(*window, "/a.png", p);
        QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier);
        wait_saves(*window);
        // The time in the name is when the image was made, not when it is saved. It is in local
        // time, so the expected name is worked out here instead of being written down, and holds
        // in any time zone.
        const QString expected =
            dir->filePath("Band - Night_ Drive/" +
                          QDateTime::fromMSecsSinceEpoch(p.created_ms).toString("yyyy-MM-dd HH-mm-ss") + " Comic.png");
        QCOMPARE(pngs_under(dir->path()), QStringList{expected});
        QCOMPARE(window->notice->text(), "Saved to " + expected);
        QVERIFY(window->notice->isVisible());
        QCOMPARE(png_text::idat_bytes(std_bytes(read_all(expected))), png_text::idat_bytes(std_bytes(png_body)));
        // Read from the history's file on disk: the download as it came, plus the text chunks.
        const auto& stored = window->image_manager->current_image()->stored();
        QVERIFY(stored->on_disk());
        QVERIFY(stored->path().startsWith(HistoryStore::default_root()));
        QCOMPARE(read_all(stored->path()), png_body);
        QCOMPARE(std_bytes(read_all(expected)),
                 *png_text::insert_text_chunks(std_bytes(png_body),
                                               image_saving::metadata_entries(&p, prefs.prompt_metadata)));
        if (!qEnvironmentVariableIsEmpty("ORLUNE_SHOT_DIR")) {
            QTest::qWait(300);
            QProcess::execute("import", {"-window", "root", qEnvironmentVariable("ORLUNE_SHOT_DIR") + "/save-notice.png"});
        }

        // The notice goes by itself.
        window->notice->set_timing(30, 30);
        window->notice->show_notice("short");
        // With both timings cut to 30 milliseconds the notice has to vanish well within the wait.
        QTRY_VERIFY_WITH_TIMEOUT(!window->notice->isVisible(), 5000);

        // Save As: exactly where the user said, with .png added.
        QString suggested;
        QWidget* asked_over = nullptr;
        // Takes the place of the file dialog, which would block the test. It records the window it
        // was asked over and the suggested path, and answers with a name that has no suffix. It
        // refers to local variables, so it may not be called after this test has returned.
        window->saving->ask_save_path = [&](QWidget* over, const QString& s) {
            asked_over = over;
            suggested = s;
            return dir->filePath("chosen");
        };
        QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
        wait_saves(*window);
        // The suggestion lies in the folder and under the names that a plain save would use, while
        // the file goes to the answered path.
        QVERIFY(suggested.startsWith(dir->filePath("Band - Night_ Drive/")));
        QCOMPARE(asked_over, static_cast<QWidget*>(window.get()));
        QVERIFY(QFile::exists(dir->filePath("chosen.png")));
        window->saving->ask_save_path = [](QWidget*, const QString&) { return QString(); };  // cancelled: nothing happens
        QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
        // An empty answer means cancelled, and no save may even be queued. Two images remain: the
        // one from Ctrl+S and chosen.png.
        QCOMPARE(window->saving->image_saver->pending(), 0);
        QCOMPARE(pngs_under(dir->path()).size(), 2);
    }

    // Save As with "mine" typed over an existing "mine.png": the dialog adds the
    // suffix before it checks, so it asks; a platform dialog that hands back
    // "mine" all the same is asked about here. No keeps the file, Yes replaces it.
    void saveAsOverAnExistingFileAsksFirst_data() {
        QTest::addColumn<bool>("real_dialog");
        QTest::addColumn<bool>("replace");
        QTest::newRow("the dialog asks, No") << true << false;
        QTest::newRow("the dialog asks, Yes") << true << true;
        QTest::newRow("a dialog without the suffix, No") << false << false;
        QTest::newRow("a dialog without the suffix, Yes") << false << true;
    }
    void saveAsOverAnExistingFileAsksFirst() {
        QFETCH(bool, real_dialog);
        QFETCH(bool, replace);
        Preferences prefs;
        prefs.save_folder = dir->path();
        auto window = make_window(prefs);
        add_image(*window, "/a.png", record("Mine"));
        const QString mine = dir->filePath("mine.png");
        // The file that must survive a No. Its content is no image, so a kept and a replaced file
        // cannot be mistaken for each other.
        QVERIFY(image_saving::write_file(mine, "the user's own file").ok());

        int asked = 0;
        QTimer user;
        if (real_dialog) {
            // The user types "mine" in the folder and presses Save; when the
            // dialog is still there after that (the replacement refused), Cancel.
            user.setInterval(5);
            // The key press below does not return while the dialog is open, so the user's part is
            // played by a timer that fires inside the dialog's own event loop.
            QObject::connect(&user, &QTimer::timeout, [&] {
                auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                // Also true while the question about replacing is on top: that is a different kind
                // of window, and it is left to the message box closer.
                if (!dialog) return;
                if (dialog->property("typed").toBool()) {
                    dialog->reject();
                    return;
                }
                // Marked before the click, because the click can open the question and let this
                // timer fire again before it returns.
                dialog->setProperty("typed", true);
                ++asked;
                dialog->setDirectory(dir->path());
                // The object names of Qt's own file dialog; a native dialog of the platform has no
                // such children to find.
                auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                QVERIFY(name);
                name->setText("mine");
                auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
                QVERIFY(buttons && buttons->button(QDialogButtonBox::Save));
                buttons->button(QDialogButtonBox::Save)->click();
            });
            user.start();
        } else {
            window->saving->ask_save_path = [&](QWidget*, const QString&) {
                ++asked;
                return dir->filePath("mine");
            };
        }
        // Has to exist before the key is pressed, since the question blocks in its own event loop
        // until something answers it.
        MessageBoxCloser boxes(replace ? QMessageBox::Yes : QMessageBox::No);
        QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
        wait_saves(*window);
        user.stop();

        QCOMPARE(asked, 1);
        // Exactly one question in all four rows: if the dialog has asked already, the saving code
        // may not ask again. The wording must be the same from either side.
        QCOMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].text, QStringLiteral("mine.png already exists.\nDo you want to replace it?"));
        if (replace) {
            QCOMPARE(png_text::idat_bytes(std_bytes(read_all(mine))), png_text::idat_bytes(std_bytes(png_body)));
            QCOMPARE(window->notice->text(), "Saved to " + mine);
        } else {
            QCOMPARE(read_all(mine), QByteArray("the user's own file"));
        }
        // The listing shows that no file named mine without a suffix and no mine (2).png was made.
        // Replacing means the same name, unlike a plain save, which counts up.
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList{"mine.png"});
    }

    void ctrlSInFullScreenSavesAndShowsTheNoticeThere() {
        Preferences prefs;
        prefs.save_folder = dir->path();
        auto window = make_window(prefs);
        add_image(*window, "/c.jpg", record("From a JPEG"));
        window->image_manager->toggle_full_screen_image(window.get());
        FullScreenImageManager* viewer = window->image_manager->fullscreen_viewer;
        QVERIFY(viewer);
        // Sent to the viewer and not to the main window, so the viewer has to pass the request on
        // by itself.
        QTest::keyClick(viewer, Qt::Key_S, Qt::ControlModifier);
        wait_saves(*window);
        const QStringList saved = pngs_under(dir->path());
        QCOMPARE(saved.size(), 1);
        QVERIFY(png_text::is_png(std_bytes(read_all(saved[0]))));
        QVERIFY(viewer->notice->isVisible());
        QVERIFY(viewer->notice->text().startsWith("Saved to "));
        // The notice belongs to the window that the user is looking at, so the one hidden behind
        // the full screen stays closed.
        QVERIFY(!window->notice->isVisible());

        // Save As asks over the full screen, not behind it.
        QWidget* asked_over = nullptr;
        window->saving->ask_save_path = [&](QWidget* over, const QString&) {
            asked_over = over;
            return dir->filePath("from-full-screen");
        };
        QTest::keyClick(viewer, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
        wait_saves(*window);
        QCOMPARE(asked_over, static_cast<QWidget*>(viewer));
        QVERIFY(QFile::exists(dir->filePath("from-full-screen.png")));
        viewer->close();
    }

    void autoSaveAndStreamFilesSeeEachNewImageOnce() {
        Preferences prefs;
        prefs.save_folder = dir->filePath("saved");
        // Saving and streaming are both on, with folders of their own, so the files of each can be
        // counted separately.
        prefs.auto_save = true;
        prefs.stream_folder = dir->filePath("stream");
        prefs.prompt_metadata = false;
        auto window = make_window(prefs);
        add_image(*window, "/a.png", record("First", "Song A"));
        wait_saves(*window);
        QCOMPARE(pngs_under(dir->filePath("saved")).size(), 1);
        // The next refreshes list the same address again, then with a newer one behind it.
        window->image_manager->fetch_and_display_image({host->base_url() + "/a.png"}, {record("First", "Song A")});
        window->image_manager->fetch_and_display_image({host->base_url() + "/a.png", host->base_url() + "/b.png"},
                                                       {record("First", "Song A"), record("Second", "Song B")});
        QTRY_COMPARE_WITH_TIMEOUT(window->image_manager->image_fifo.size(), size_t(2), 20000);
        // The history can reach two images while a needless third download is still under way.
        // Waiting for the downloads, then delivering the posted events and waiting for the saves,
        // gives a wrong extra image the chance to be counted.
        QTRY_COMPARE_WITH_TIMEOUT(ImageManager::downloads_in_flight(), 0, 20000);
        QCoreApplication::sendPostedEvents();
        wait_saves(*window);
        QCOMPARE(window->image_manager->image_fifo.size(), size_t(2));
        if (!qEnvironmentVariableIsEmpty("ORLUNE_SHOT_DIR")) {
            // The window with its history browsed back, for a look.
            window->image_manager->show_prev_image();
            QTRY_COMPARE_WITH_TIMEOUT(window->image_manager->decodes_pending(), 0, 20000);
            QVERIFY(window->grab().save(qEnvironmentVariable("ORLUNE_SHOT_DIR") + "/main_history_back.png"));
            window->image_manager->show_newest_image();
        }
        // One file for each address, although /a.png was listed three times.
        QCOMPARE(pngs_under(dir->filePath("saved")).size(), 2);
        QCOMPARE(read_all(dir->filePath("stream/track.txt")), QByteArray("Song B — Band"));
        QCOMPARE(read_all(dir->filePath("stream/prompt.txt")), QByteArray("Second"));
        const QJsonObject now = QJsonDocument::fromJson(read_all(dir->filePath("stream/now.json"))).object();
        QCOMPARE(now.value("prompt").toString(), QStringLiteral("Second"));
        QCOMPARE(now.value("moment").toObject().value("elapsed_s").toInt(), 42);
        // Two images, two sets written: a repeated listing must not raise the sequence either.
        QCOMPARE(now.value("sequence").toInt(), 2);
        QCOMPARE(now.value("track_text").toString(), QStringLiteral("Song B — Band"));
        QCOMPARE(read_all(dir->filePath("stream/" + now.value("image").toString())),
                 read_all(dir->filePath("stream/current.png")));
        // The stream image always carries its text, even with prompt metadata off.
        const auto entries = png_text::read_text_chunks(std_bytes(read_all(dir->filePath("stream/current.png"))));
        QCOMPARE(entries.size(), size_t(6));
        // A successful auto-save stays silent, unlike one asked for with Ctrl+S.
        QVERIFY(!window->notice->isVisible());
    }

    void failedAutoSaveSaysWhyOnceAndLaterImagesTryAgain() {
        QFile blocker(dir->filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Preferences prefs;
        // A folder below a regular file cannot be created, whatever rights the test runs with.
        prefs.save_folder = dir->filePath("blocker/pictures");
        prefs.auto_save = true;
        auto window = make_window(prefs);
        add_image(*window, "/a.png", record("One"));
        wait_saves(*window);
        QVERIFY(window->notice->isVisible());
        const QString first = window->notice->text();
        QVERIFY2(first.startsWith("Auto-save failed: the folder ") && first.contains("cannot be created"),
                 qPrintable(first));
        // Hidden by hand, so that a notice for the second failure would be seen as a new one.
        window->notice->hide();
        add_image(*window, "/b.png", record("Two"));
        wait_saves(*window);
        QVERIFY(!window->notice->isVisible());  // one notice for the run of failures
        QCOMPARE(window->image_manager->image_fifo.size(), size_t(2));  // nothing lost from the history

        // Changed in the running window alone, without the dialog or the settings. The next image
        // must use the new folder, and the first success after a run of failures is announced
        // once.
        window->saving->preferences.save_folder = dir->filePath("good");
        add_image(*window, "/c.jpg", record("Three"));
        wait_saves(*window);
        QCOMPARE(pngs_under(dir->filePath("good")).size(), 1);
        QVERIFY(window->notice->text().startsWith("Auto-save works again: "));
    }
};

int main(int argc, char** argv) {
    // Never the user's own settings or pictures.
    QTemporaryDir config;
    // Set before the application object and the first use of the settings, since paths are worked
    // out from these variables. This is why the test has a main() of its own instead of the
    // ready-made macro.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    qputenv("HOME", config.path().toUtf8());
    qputenv("XDG_CACHE_HOME", (config.path() + "/cache").toUtf8());
    // A loopback address, so what a closing window sends there stays on this machine.
    qputenv("ORLUNE_LEAVE_URL", "http://127.0.0.1:9");
    QStandardPaths::setTestModeEnabled(true);
    // Built after the environment is ready, and before the test object, whose members encode
    // images as it is constructed. The temporary folder was declared earlier and is therefore
    // removed after both are gone.
    QApplication app(argc, argv);
    ImageSavingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "image_saving_tst.moc"
