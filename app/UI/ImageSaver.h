#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>

#include "UI/ImageSaving.h"

// Runs save jobs one after another on a worker thread of its own and reports
// each outcome on the GUI thread. Submitting costs the GUI thread only a
// copy of shared handles.
class ImageSaver : public QObject {
    Q_OBJECT
public:
    explicit ImageSaver(QObject* parent = nullptr);
    ~ImageSaver() override;

    // `automatic` is handed back with the outcome.
    void submit(image_saving::SaveJob job, bool automatic);
    // Jobs submitted whose outcome has not been reported yet.
    int pending() const { return pending_; }

signals:
    void saved(const QString& path, bool automatic);
    void save_failed(const QString& reason, bool automatic);
    void stream_failed(const QString& reason);
    void stream_written();

private:
    void report(const image_saving::SaveOutcome& outcome, bool automatic, bool had_path, bool had_stream);

    QThreadPool pool_;
    int pending_ = 0;
};
