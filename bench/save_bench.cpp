// Saving one image of the history: the GUI thread's part (building and
// handing on the job) and the worker's part (PNG kept as it came with text
// chunks added, or another format converted), written to a temporary folder.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <vector>

#include "UI/ImageSaver.h"
#include "UI/ImageSaving.h"
#include "tests/support/EncodedImage.h"

using testing_support::encode;

namespace {

// A 1024x720 picture with detail, so that it compresses as a rendering does.
QImage rendering() {
    QImage image(1024, 720, QImage::Format_RGB32);
    QRandomGenerator rng(7);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int n = static_cast<int>(rng.bounded(24));
            image.setPixel(x, y, qRgb((x / 4 + n) & 0xff, (y / 3 + n) & 0xff, ((x + y) / 6 + n) & 0xff));
        }
    return image;
}

ImageProvenance record() {
    ImageProvenance p;
    p.prompt = "A lighthouse on a cliff in heavy rain, long exposure, teal and orange light, cinematic";
    p.style = "Realistic";
    p.model_id = "realistic-vision-v51";
    p.negative_prompt = std::string(400, 'n');
    p.steps = 28;
    p.guidance = 7.5;
    p.width = 1024;
    p.height = 720;
    p.title = "Night Drive";
    p.artist = "Band";
    p.feedback = {"more blue", "fewer people"};
    p.created_ms = 1797350400000;
    return p;
}

// CPU time of the calling thread: on a shared machine the wall clock also counts other processes.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Stats {
    double median, max;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

struct Timing {
    Stats wall, cpu;
};

Timing time_runs(const QByteArray& body, const QString& folder, int runs) {
    std::vector<double> ms, cpu;
    auto p = std::make_shared<const ImageProvenance>(record());
    for (int i = 0; i < runs; ++i) {
        image_saving::SaveJob job;
        job.body = body;
        job.provenance = p;
        job.path = folder + "/bench.png";
        QElapsedTimer t;
        t.start();
        const double c0 = thread_cpu_ms();
        const auto outcome = image_saving::run(job);
        cpu.push_back(thread_cpu_ms() - c0);
        ms.push_back(t.nsecsElapsed() / 1e6);
        if (!outcome.saved) std::printf("save failed: %s\n", outcome.saved.error().describe().c_str());
    }
    return {stats(ms), stats(cpu)};
}

void report(const char* what, const Timing& t, int budget) {
    std::printf("worker, %-28s wall median %7.2f ms, max %7.2f ms; CPU median %7.2f ms, max %7.2f ms (budget %d ms)\n",
                what, t.wall.median, t.wall.max, t.cpu.median, t.cpu.max, budget);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QImage image = rendering();
    const QByteArray png = encode(image, "PNG");
    const QByteArray jpeg = encode(image, "JPEG");
    const QByteArray webp = encode(image, "WEBP");
    std::printf("image 1024x720: PNG %d bytes, JPEG %d bytes, WebP %d bytes\n", png.size(), jpeg.size(),
                webp.size());

    report("PNG with text chunks:", time_runs(png, dir.path(), 30), 50);
    report("JPEG converted to PNG:", time_runs(jpeg, dir.path(), 10), 200);
    if (!webp.isEmpty()) report("WebP converted to PNG:", time_runs(webp, dir.path(), 10), 200);

    // The GUI thread's part: building the job from the history entry and handing it over.
    ImageSaver saver;
    auto p = std::make_shared<const ImageProvenance>(record());
    std::vector<double> gui, gui_cpu;
    for (int i = 0; i < 30; ++i) {
        QElapsedTimer t;
        t.start();
        const double c0 = thread_cpu_ms();
        image_saving::SaveJob job;
        job.body = png;  // shared with the history entry
        job.provenance = p;
        job.path = dir.path() + "/gui.png";
        saver.submit(std::move(job), false);
        gui_cpu.push_back(thread_cpu_ms() - c0);
        gui.push_back(t.nsecsElapsed() / 1e6);
        while (saver.pending() > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    const Stats s_gui = stats(gui), s_gui_cpu = stats(gui_cpu);
    std::printf("GUI thread, submitting a save: wall median %.3f ms, max %.3f ms; CPU median %.3f ms, max %.3f ms "
                "(budget 5 ms)\n",
                s_gui.median, s_gui.max, s_gui_cpu.median, s_gui_cpu.max);
    return 0;
}
