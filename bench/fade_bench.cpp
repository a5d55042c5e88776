// CPU time of one cross-fade frame of the full-screen window at 1920x1080,
// painted in raster into an image the size of the screen.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "UI/CrossFadeView.h"

namespace {
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

QPixmap noise(int w, int h, unsigned seed) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            line[x] = qRgb(seed >> 24, (seed >> 16) & 255, (x + y) & 255);
        }
    }
    return QPixmap::fromImage(image);
}
}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    CrossFadeView view;
    view.resize(1920, 1080);
    // Images as the image service sends them (1024x720), scaled up to the screen once each.
    view.set_image(noise(1024, 720, 1), 0);
    double scale_ms = cpu_ms();
    view.set_image(noise(1024, 720, 2), 0);
    scale_ms = cpu_ms() - scale_ms;

    QImage frame(1920, 1080, QImage::Format_RGB32);
    const int frames = 120;
    std::vector<double> per_frame;
    for (int i = 0; i < frames; ++i) {
        view.advance(1 + i * (CrossFadeView::kFadeMs - 2) / frames);  // stays inside the fade
        const double start = cpu_ms();
        QPainter painter(&frame);
        view.render_frame(painter);
        painter.end();
        per_frame.push_back(cpu_ms() - start);
    }
    std::sort(per_frame.begin(), per_frame.end());
    double sum = 0;
    for (double v : per_frame) sum += v;
    std::printf("cross-fade frame 1920x1080: mean %.2f ms CPU, median %.2f ms, p95 %.2f ms (goal <= 8 ms)\n",
                sum / frames, per_frame[frames / 2], per_frame[frames * 95 / 100]);
    std::printf("scaling one 1024x720 image to 1920x1080 (once per image): %.2f ms CPU\n", scale_ms);
    return 0;
}
