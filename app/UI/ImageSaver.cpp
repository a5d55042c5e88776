/*
 * Queues save jobs for a single worker thread and turns each outcome into signals on the GUI
 * thread. submit counts the job and starts it, the worker runs it and posts the outcome to the
 * application object, and report lowers the count and emits. The count has no lock, so submit must
 * be called on the GUI thread, where report runs too.
 */
#include "UI/ImageSaver.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include "Core/Log.h"

ImageSaver::ImageSaver(QObject* parent) : QObject(parent) {
    setObjectName("image_saver");
    // One at a time: saves keep their order and stream files are never written twice at once.
    pool_.setMaxThreadCount(1);
    pool_.setExpiryTimeout(30000);
}

ImageSaver::~ImageSaver() {
    // A job under way finishes its file (a few milliseconds); its report is dropped.
    pool_.waitForDone();
}

void ImageSaver::submit(image_saving::SaveJob job, bool automatic) {
    ++pending_;
    // Both flags are read before the job is moved into the lambda, which leaves its strings
    // unusable here.
    const bool had_path = !job.path.isEmpty();
    const bool had_stream = !job.stream_folder.isEmpty();
    // The outcome is posted to the application object, and the guard is checked only once it
    // arrives, because this object may be gone by then.
    QPointer<ImageSaver> guard(this);
    QObject* gui = QCoreApplication::instance();
    pool_.start([job = std::move(job), automatic, had_path, had_stream, guard, gui]() {
        const image_saving::SaveOutcome outcome = image_saving::run(job);
        if (!gui) return;
        QMetaObject::invokeMethod(
            gui,
            [guard, outcome, automatic, had_path, had_stream]() {
                if (guard) guard->report(outcome, automatic, had_path, had_stream);
            },
            Qt::QueuedConnection);
    });
}

void ImageSaver::report(const image_saving::SaveOutcome& outcome, bool automatic, bool had_path,
                        bool had_stream) {
    --pending_;
    if (had_stream && !outcome.stream) {
        const QString why = QString::fromStdString(outcome.stream.error().describe());
        out::console("❌ Stream files not written: " + why.toStdString());
        emit stream_failed(why);
    } else if (had_stream) {
        emit stream_written();
    }
    // Without a path, `saved` still holds its default error, which must not be reported as a
    // failed save.
    if (!had_path) return;
    if (outcome.saved) {
        const QString& path = outcome.saved.value();
        out::console("✅ Image saved to " + path.toStdString());
        emit saved(path, automatic);
    } else {
        const QString why = QString::fromStdString(outcome.saved.error().describe());
        out::console("❌ Image not saved: " + why.toStdString());
        emit save_failed(why, automatic);
    }
}
