#pragma once

#include <QPixmap>
#include <QWidget>

// Paints one image scaled to fit and centred on black, cross-fading from the
// previous one. Each image is scaled once when it arrives (and again only on a
// resize), so a frame is two blits with painter opacity, never a rescale.
class CrossFadeView : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kFadeMs = 600;

    explicit CrossFadeView(QWidget* parent = nullptr);

    // Starts a fade from what is on screen to this image, at the given time (ms).
    void set_image(const QPixmap& full_size, qint64 now_ms);
    // Moves the fade to the given time; true while it is still running.
    bool advance(qint64 now_ms);
    bool fading() const { return progress_ < 1.0; }
    double progress() const { return progress_; }

    const QPixmap& image() const { return full_; }
    const QPixmap& shown() const { return to_; }  // the image as scaled for this view
    // Draws one frame into a painter of this view's size.
    void render_frame(QPainter& painter) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPixmap scaled_to_view(const QPixmap& image) const;

    QPixmap full_;
    QPixmap from_;
    QPixmap to_;
    qint64 fade_start_ms_ = 0;
    double progress_ = 1.0;
};
