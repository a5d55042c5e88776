// Browsing back through a long history of images as the image service sends
// them (1024x720 noisy PNGs of about 2 MB): the GUI thread's time per
// Previous, the wait until the picture shows, and the process's resident
// memory after 1 and after 500 images.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTemporaryDir>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchKit.h"
#include "Core/MemoryTuning.h"
#include "Core/PngText.h"
#include "Services/HttpClient.h"
#include "UI/HistoryStore.h"
#include "UI/ImageDecoding.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"
#include "devstack/FakeImageHost.h"
#include "tests/support/EncodedImage.h"

namespace {

constexpr int kImages = 500;
constexpr int kDistinctPictures = 10;  // encoding noise is slow; the rest differ by a text chunk

std::string noisy_png(unsigned seed) {
    QImage image(1024, 720, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1103515245u + 12345u;
            line[x] = qRgb(seed >> 24, (seed >> 16) & 255, (x + y) & 255);
        }
    }
    // Fastest setting: noise does not compress anyway.
    return testing_support::encode(image, "PNG", 0).toStdString();
}

double rss_mib() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    return 0;
}

// CPU time (all threads) and minor page faults of the process so far.
struct Usage {
    double cpu_ms = 0;
    long faults = 0;
};
Usage usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {ms(u.ru_utime) + ms(u.ru_stime), u.ru_minflt};
}

void wait_until(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

}  // namespace

int main(int argc, char** argv) {
    // As the app does, so that the figures are the app's.
    memory_tuning::bound_heap();
    // The image host runs in a child process, so that its copies of the files
    // do not count in this process's memory.
    int to_parent[2];
    int from_parent[2];
    if (pipe(to_parent) != 0 || pipe(from_parent) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(to_parent[0]);
        close(from_parent[1]);
        std::vector<std::string> pictures;
        for (int i = 0; i < kDistinctPictures; ++i) pictures.push_back(noisy_png(static_cast<unsigned>(i + 1)));
        devstack::FakeImageHost host;
        size_t total_bytes = 0;
        for (int i = 0; i < kImages; ++i) {
            const auto body = png_text::insert_text_chunks(pictures[static_cast<size_t>(i % kDistinctPictures)],
                                                           {{"Comment", "image " + std::to_string(i)}});
            total_bytes += body->size();
            host.add_file("/" + std::to_string(i) + ".png", *body, "image/png");
        }
        host.start();
        const std::string hello = host.base_url() + " " + std::to_string(total_bytes) + "\n";
        if (write(to_parent[1], hello.data(), hello.size()) < 0) _exit(1);
        char byte;
        while (read(from_parent[0], &byte, 1) > 0) {
        }
        host.stop();
        _exit(0);
    }
    close(to_parent[1]);
    close(from_parent[0]);
    std::string hello;
    char c;
    while (read(to_parent[0], &c, 1) == 1 && c != '\n') hello += c;
    const std::string base_url = hello.substr(0, hello.find(' '));
    const double total_bytes = std::stod(hello.substr(hello.find(' ') + 1));
    const std::string first_picture = noisy_png(1);

    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    HttpClient::global_init();
    QTemporaryDir cache;

    ImagePanel panel;
    panel.resize(600, 460);
    panel.show();
    ImageManager images(panel.image_label, panel.prev_image_button, panel.next_image_button,
                        std::make_shared<HistoryStore>(cache.filePath("history")));
    auto settle = [&] {
        wait_until([&] { return ImageManager::downloads_in_flight() == 0 && images.decodes_pending() == 0; });
    };

    QElapsedTimer timer;
    // The old way, for comparison: the whole file decoded on the GUI thread, then scaled.
    QElapsedTimer old_way;
    old_way.start();
    QPixmap full;
    full.loadFromData(QByteArray::fromStdString(first_picture));
    const QPixmap old_scaled = full.scaled(panel.image_label->size(), Qt::KeepAspectRatio);
    const double old_ms = old_way.nsecsElapsed() / 1e6;
    full = QPixmap();

    // What a new image costs its download thread before it is handed to the
    // GUI thread: its size from the header, its hash and its file written.
    std::vector<double> append_ms;
    {
        HistoryStore store(cache.filePath("append"));
        for (int i = 0; i < 20; ++i) {
            const QByteArray body = QByteArray::fromStdString(
                *png_text::insert_text_chunks(first_picture, {{"Comment", std::to_string(i)}}));
            timer.start();
            const QSize size = image_decoding::full_size(body);
            const auto stored = store.store(body);
            append_ms.push_back(timer.nsecsElapsed() / 1e6);
            if (!size.isValid() || !stored->on_disk()) return 1;
        }
    }

    images.fetch_and_display_image({base_url + "/0.png"});
    settle();
    const double rss_one = rss_mib();
    const Usage before_fetch = usage();
    for (int i = 1; i < kImages; ++i) {
        images.fetch_and_display_image({base_url + "/" + std::to_string(i) + ".png"});
        if (i % 5 == 0) settle();
    }
    settle();
    const Usage after_fetch = usage();
    const double rss_all = rss_mib();

    // Previous, each after the picture before it showed (a user looking at each).
    std::vector<double> gui_ms, shown_ms;
    while (images.current_index > 0) {
        const qint64 before = panel.image_label->pixmap(Qt::ReturnByValue).cacheKey();
        timer.start();
        images.show_prev_image();
        gui_ms.push_back(timer.nsecsElapsed() / 1e6);
        wait_until([&] { return panel.image_label->pixmap(Qt::ReturnByValue).cacheKey() != before; });
        shown_ms.push_back(timer.nsecsElapsed() / 1e6);
        wait_until([&] { return images.decodes_pending() == 0; });  // the neighbour is ready too
    }
    // Previous held down: the GUI thread's time per call without waiting.
    std::vector<double> held_ms;
    images.show_newest_image();
    settle();
    while (images.current_index > 0) {
        timer.start();
        images.show_prev_image();
        held_ms.push_back(timer.nsecsElapsed() / 1e6);
        QCoreApplication::processEvents();
    }
    settle();
    const double rss_browsed = rss_mib();

    using bench_kit::percentile;
    std::printf("history of %d images of 1024x720 (%.1f MB of PNG, %.1f MB on disk)\n", kImages,
                total_bytes / 1e6, images.history_disk_bytes() / 1e6);
    std::printf("Previous, GUI thread, after each picture showed: median %.2f ms, p95 %.2f ms, max %.2f ms "
                "(goal <= 50 ms)\n",
                percentile(gui_ms, 50), percentile(gui_ms, 95), percentile(gui_ms, 100));
    std::printf("Previous until the picture shows: median %.1f ms, p95 %.1f ms\n", percentile(shown_ms, 50),
                percentile(shown_ms, 95));
    std::printf("Previous held down, GUI thread: median %.2f ms, p95 %.2f ms, max %.2f ms\n",
                percentile(held_ms, 50), percentile(held_ms, 95), percentile(held_ms, 100));
    std::printf("new image, download thread (header, hash, file written): median %.2f ms, max %.2f ms\n",
                percentile(append_ms, 50), percentile(append_ms, 100));
    std::printf("each new image (download, store, decode for the window, shown): %.1f ms of CPU, %ld page faults\n",
                (after_fetch.cpu_ms - before_fetch.cpu_ms) / (kImages - 1),
                (after_fetch.faults - before_fetch.faults) / (kImages - 1));
    std::printf("before (decode on the GUI thread, then scale): %.1f ms per image shown\n", old_ms);
    std::printf("RSS: %.1f MiB after 1 image, %.1f MiB after %d, %.1f MiB after browsing back (+%.1f MiB)\n",
                rss_one, rss_all, kImages, rss_browsed, rss_all - rss_one);
    HttpClient::close_connections();
    close(from_parent[1]);  // the host ends
    return old_scaled.isNull() ? 1 : 0;
}
