#include "UI/SaveCoordinator.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <algorithm>

#include "UI/FullScreenImageManager.h"
#include "UI/ImageManager.h"
#include "UI/ImageSaver.h"
#include "UI/ImageSaving.h"
#include "UI/NoticeOverlay.h"
#include "UI/PreferencesDialog.h"

namespace {

const QString kSaveAsTitle = QStringLiteral("Save Image As");
// Far more than the runner lists at once, so a URL it still lists is not saved again.
constexpr size_t kHandledUrls = 100;

}  // namespace

SaveCoordinator::SaveCoordinator(QWidget* window, ImageManager* images, NoticeOverlay* notice)
    : QObject(window), window_(window), images_(images), notice_(notice) {
    setObjectName("save_coordinator");
    preferences = Preferences::load();
    image_saver = new ImageSaver(this);
    ask_save_path = [](QWidget* over, const QString& suggested) {
        // On the heap: should the window it is over go while it is open, it goes too.
        QPointer<QFileDialog> dialog = new QFileDialog(over, kSaveAsTitle, suggested, QStringLiteral("PNG image (*.png)"));
        dialog->setObjectName("save_as_dialog");
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        // Added before the dialog checks for a file to replace, so that it asks about "mine.png", not "mine".
        dialog->setDefaultSuffix(QStringLiteral("png"));
        const int result = dialog->exec();
        const QString path = dialog && result == QDialog::Accepted ? dialog->selectedFiles().value(0) : QString();
        delete dialog.data();
        return path;
    };
    connect(image_saver, &ImageSaver::saved, this, [this](const QString& path, bool automatic) {
        if (automatic) {
            if (auto_save_failing_) show_notice(QStringLiteral("Auto-save works again: ") + QDir::toNativeSeparators(path));
            auto_save_failing_ = false;
        } else {
            show_notice(QStringLiteral("Saved to ") + QDir::toNativeSeparators(path));
        }
    });
    connect(image_saver, &ImageSaver::save_failed, this, [this](const QString& reason, bool automatic) {
        if (!automatic) {
            show_notice(QStringLiteral("Could not save the image: ") + reason);
        } else if (!auto_save_failing_) {
            auto_save_failing_ = true;
            show_notice(QStringLiteral("Auto-save failed: ") + reason + QStringLiteral(". Each new image tries again."));
        }
    });
    connect(image_saver, &ImageSaver::stream_failed, this, [this](const QString& reason) {
        if (stream_failing_) return;
        stream_failing_ = true;
        show_notice(QStringLiteral("Stream files not written: ") + reason);
    });
    connect(image_saver, &ImageSaver::stream_written, this, [this] { stream_failing_ = false; });
    // The history's files are what saving reads: their trouble is told where saves are.
    if (images_) connect(images_, &ImageManager::history_notice, this, &SaveCoordinator::show_notice);
}

QString SaveCoordinator::default_save_path(const HistoryImage& image) const {
    const ImageProvenance* p = image.provenance().get();
    const QDateTime when = p && p->created_ms > 0 ? QDateTime::fromMSecsSinceEpoch(p->created_ms)
                                                   : QDateTime::currentDateTime();
    return QDir(image_saving::save_root(preferences.save_folder))
        .filePath(image_saving::default_relative_path(p, when));
}

void SaveCoordinator::submit_save(const HistoryImage& image, const QString& path, bool unique, bool automatic,
                                  const QString& stream_folder) {
    image_saving::SaveJob job;
    job.stored = image.stored();  // read on the worker, and kept until it is written

    job.provenance = image.provenance();
    job.path = path;
    job.unique = unique;
    job.prompt_metadata = preferences.prompt_metadata;
    job.stream_folder = stream_folder;
    image_saver->submit(std::move(job), automatic);
}

void SaveCoordinator::save_current_image() {
    const HistoryImage* image = images_->current_image();
    if (!image || image->isNull()) {
        show_notice(QStringLiteral("There is no image to save yet."));
        return;
    }
    submit_save(*image, default_save_path(*image), true, false, QString());
}

void SaveCoordinator::save_current_image_as() {
    const HistoryImage* image = images_->current_image();
    if (!image || image->isNull()) {
        show_notice(QStringLiteral("There is no image to save yet."));
        return;
    }
    // The history may move on while the dialog is open: keep this image.
    const HistoryImage chosen = *image;
    // Over the full screen when it is open, or the dialog opens behind it.
    FullScreenImageManager* viewer = images_->fullscreen_viewer;
    QWidget* over = viewer && viewer->isVisible() ? static_cast<QWidget*>(viewer) : window_;
    QString path = ask_save_path ? ask_save_path(over, default_save_path(chosen)) : QString();
    if (path.isEmpty()) return;
    if (!path.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive)) {
        path += QStringLiteral(".png");
        // Some platforms' dialogs ignore the default suffix: theirs was a check of
        // another name, so replacing this one is asked here.
        if (QFileInfo::exists(path)) {
            QPointer<QMessageBox> box = new QMessageBox(
                QMessageBox::Warning, kSaveAsTitle,
                QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(path).fileName()),
                QMessageBox::Yes | QMessageBox::No, over);
            box->setObjectName("replace_box");
            box->setTextFormat(Qt::PlainText);
            box->setDefaultButton(QMessageBox::No);
            const int answer = box->exec();
            const bool replace = box && answer == QMessageBox::Yes;
            delete box.data();
            if (!replace) return;
        }
    }
    submit_save(chosen, path, false, false, QString());
}

void SaveCoordinator::handle_new_image() {
    if (images_->image_fifo.empty()) return;
    const HistoryImage& image = images_->image_fifo.back();
    if (image.isNull()) return;
    const bool save = preferences.auto_save;
    const QString stream = preferences.stream_folder.trimmed();
    if (!save && stream.isEmpty()) return;
    // An image seen again at a later refresh is not saved twice.
    if (!image.url().empty()) {
        if (std::find(handled_urls_.begin(), handled_urls_.end(), image.url()) != handled_urls_.end()) return;
        handled_urls_.push_back(image.url());
        while (handled_urls_.size() > kHandledUrls) handled_urls_.pop_front();
    }
    submit_save(image, save ? default_save_path(image) : QString(), true, true, stream);
}

void SaveCoordinator::open_preferences_dialog() {
    if (preferences_dialog) {
        preferences_dialog->raise();
        preferences_dialog->activateWindow();
        return;
    }
    auto* dialog = new PreferencesDialog(preferences, players_seen ? players_seen() : std::vector<DesktopPlayers::Seen>{},
                                         window_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        preferences = dialog->preferences();
        auto_save_failing_ = false;
        stream_failing_ = false;
        emit preferences_changed(preferences);
    });
    preferences_dialog = dialog;
    dialog->open();
}

void SaveCoordinator::show_notice(const QString& text) {
    FullScreenImageManager* viewer = images_->fullscreen_viewer;
    if (viewer && viewer->isVisible() && viewer->notice)
        viewer->notice->show_notice(text);
    else if (notice_)
        notice_->show_notice(text);
}
