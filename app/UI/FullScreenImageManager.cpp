/*
 * Runs a frameless viewer in which one timer tick reads the clock and derives the fade, the
 * now-playing box's opacity and the cursor's state from stored times. A new image, a track change
 * or a mouse move records a time and restarts the timer, which stops itself once all three are at
 * rest. The labels are children of the view and are placed by hand, so a change of text or size is
 * followed by place_overlays(). Keys that concern the image history leave as signals for the owner
 * to act on.
 */
#include "UI/FullScreenImageManager.h"

#include <algorithm>

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <chrono>

#include "UI/CrossFadeView.h"
#include "UI/NoticeOverlay.h"
#include "UI/ScreenSaverInhibitor.h"

qint64 FullScreenImageManager::monotonic_ms() {
    // Fades and timeouts measure spans: a change of the wall clock (a time sync,
    // a new time zone) must neither freeze nor skip them.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

FullScreenImageManager::FullScreenImageManager(const QPixmap& pixmap, QWidget* parent)
    : QMainWindow(parent), pixmap(pixmap) {
    setObjectName("fullscreen_viewer");
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    setAttribute(Qt::WA_DeleteOnClose);
    setMouseTracking(true);
    clock = &monotonic_ms;

    view = new CrossFadeView(this);
    // The view fills the window, so mouse moves arrive there first; the filter lets this window
    // see them.
    view->installEventFilter(this);
    setCentralWidget(view);

    now_playing = new QLabel(view);
    now_playing->setObjectName("now_playing");
    now_playing->setTextFormat(Qt::RichText);
    now_playing->setStyleSheet(
        QStringLiteral("QLabel { color: white; background: rgba(0,0,0,160); border-radius: 10px; padding: 12px %1px; }")
            .arg(kOverlaySidePadding));
    // tick() casts the label's effect back to this type without a check, so the label must keep an
    // effect of this class.
    auto* overlay_effect = new QGraphicsOpacityEffect(now_playing);
    overlay_effect->setOpacity(0.0);
    now_playing->setGraphicsEffect(overlay_effect);
    // Moves over the label must reach the view beneath it, or the mouse would seem to rest while
    // it crosses the box.
    now_playing->setAttribute(Qt::WA_TransparentForMouseEvents);
    now_playing->hide();

    lyric_line = new QLabel(view);
    lyric_line->setObjectName("lyric_line");
    lyric_line->setTextFormat(Qt::PlainText);
    lyric_line->setAlignment(Qt::AlignCenter);
    lyric_line->setWordWrap(true);
    lyric_line->setStyleSheet(
        QStringLiteral("QLabel { color: white; background: rgba(0,0,0,160); border-radius: 10px; padding: 8px %1px; }")
            .arg(kOverlaySidePadding));
    {
        QFont font = lyric_line->font();
        font.setPointSize(kLyricPointSize);
        lyric_line->setFont(font);
    }
    lyric_line->setAttribute(Qt::WA_TransparentForMouseEvents);
    lyric_line->hide();

    new_image_hint = new QLabel(QStringLiteral("New image ›"), view);
    new_image_hint->setObjectName("new_image_hint");
    new_image_hint->setStyleSheet(QStringLiteral(
        "QLabel { color: white; background: rgba(0,0,0,150); border-radius: 10px; padding: 8px 16px;"
        " font-size: 16pt; }"));
    new_image_hint->setAttribute(Qt::WA_TransparentForMouseEvents);
    new_image_hint->hide();

    notice = new NoticeOverlay(this);

    inhibitor = new ScreenSaverInhibitor(this);
    inhibitor->inhibit(QStringLiteral("Showing images full screen"));

    // One tick drives the fade, the overlay and the cursor; at rest it costs nothing.
    tick_timer = new QTimer(this);
    tick_timer->setInterval(kTickMs);
    connect(tick_timer, &QTimer::timeout, this, &FullScreenImageManager::tick);
    // Stamped before the timer starts: the steady clock is usually far from 0, so the first tick
    // would otherwise take the mouse as long at rest and hide the cursor.
    last_move_ms_ = clock();
    tick_timer->start();

    display_image();
}

FullScreenImageManager::~FullScreenImageManager() = default;

void FullScreenImageManager::update_pixmap(const QPixmap& new_pixmap) {
    pixmap = new_pixmap;
    display_image();
}

void FullScreenImageManager::sharpen_pixmap(const QPixmap& new_pixmap) {
    // Read before update_pixmap(), which starts a fade of its own. A view at rest then gets a time
    // one whole fade ahead and lands on the sharper picture at once; a view in mid-fade begins a
    // new fade towards it.
    const bool was_fading = view->fading();
    update_pixmap(new_pixmap);
    if (!was_fading) view->advance(clock() + CrossFadeView::kFadeMs);
}

void FullScreenImageManager::display_image() {
    view->set_image(pixmap, clock());
    if (view->fading() && !tick_timer->isActive()) tick_timer->start();
}

void FullScreenImageManager::set_newer_waiting(bool waiting) {
    new_image_hint->setVisible(waiting);
    place_overlays();
}

void FullScreenImageManager::set_now_playing(const QString& title, const QString& artist, const QString& elapsed,
                                             const QString& length) {
    // Compared before the fields are overwritten. A call that only moves the elapsed time renews
    // the text but does not bring the box back.
    const bool changed = title != title_ || artist != artist_;
    title_ = title;
    artist_ = artist;
    elapsed_ = elapsed;
    length_ = length;
    compose_now_playing();
    place_overlays();
    if (changed && !title.isEmpty()) {
        overlay_shown_ms_ = clock();
        tick();
        if (!tick_timer->isActive()) tick_timer->start();
    }
}

void FullScreenImageManager::set_clock(std::function<qint64()> source) {
    clock = std::move(source);
    // Times from the former source cannot be compared with the new one's, so both stamps are reset
    // before tick() reads them.
    last_move_ms_ = clock();
    overlay_shown_ms_ = -1;
    tick_timer->stop();
    tick();
}

void FullScreenImageManager::tick() {
    const qint64 now = clock();
    const bool fading = view->advance(now);

    double opacity = 0.0;
    if (overlay_shown_ms_ >= 0 && !title_.isEmpty()) {
        // Full strength below 4000 ms, then a straight line down to 0 over 500 ms: at an age of
        // 4250 ms the opacity is 1 - 250 / 500 = 0.5.
        const qint64 age = now - overlay_shown_ms_;
        if (age < kOverlayMs)
            opacity = 1.0;
        else if (age < kOverlayMs + kOverlayFadeMs)
            opacity = 1.0 - static_cast<double>(age - kOverlayMs) / kOverlayFadeMs;
    }
    if (opacity != overlay_opacity_) {
        overlay_opacity_ = opacity;
        static_cast<QGraphicsOpacityEffect*>(now_playing->graphicsEffect())->setOpacity(opacity);
        now_playing->setVisible(opacity > 0.0);
    }

    const bool hide_cursor = now - last_move_ms_ >= kCursorHideMs;
    if (hide_cursor != cursor_hidden_) {
        cursor_hidden_ = hide_cursor;
        if (hide_cursor)
            setCursor(Qt::BlankCursor);
        else
            unsetCursor();
        // A child's own cursor wins over its window's, so the view needs the change as well as the
        // window.
        view->setCursor(hide_cursor ? Qt::BlankCursor : Qt::ArrowCursor);
    }

    // Nothing left to animate: sleep until the next image, track or mouse move.
    if (!fading && opacity == 0.0 && cursor_hidden_) tick_timer->stop();
}

void FullScreenImageManager::mouse_moved() {
    const qint64 now = clock();
    last_move_ms_ = now;
    overlay_shown_ms_ = now;
    // This tick brings the box and the cursor back at once; the timer then carries on until both
    // are gone again.
    tick();
    if (!tick_timer->isActive()) tick_timer->start();
}

void FullScreenImageManager::mouseMoveEvent(QMouseEvent* event) {
    mouse_moved();
    QMainWindow::mouseMoveEvent(event);
}

bool FullScreenImageManager::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view && event->type() == QEvent::MouseMove) mouse_moved();
    return QMainWindow::eventFilter(watched, event);
}

// Long titles (live recordings, classical movements) are elided to the screen, never cut at its edge.
void FullScreenImageManager::compose_now_playing() {
    // 4: the rich-text document's own margin.
    const int room = std::max(80, view->width() - 2 * (kOverlayMargin + kOverlaySidePadding) - 4);
    // Each line is measured in the size and weight that the markup below gives it. It is elided
    // before it is escaped, so that the cut cannot fall inside an entity such as "&amp;".
    auto line = [&](const QString& text, int point_size, bool bold) {
        QFont font = now_playing->font();
        font.setPointSize(point_size);
        font.setBold(bold);
        return QFontMetrics(font).elidedText(text, Qt::ElideRight, room).toHtmlEscaped();
    };
    // Both texts go into one arg() call: a title that itself holds "%2" stays as it is, where
    // chained calls would put the artist into it.
    QString text = QStringLiteral("<div style='font-size:26pt; font-weight:bold'>%1</div>"
                                  "<div style='font-size:18pt'>%2</div>")
                       .arg(line(title_, 26, true), line(artist_, 18, false));
    if (!length_.isEmpty())
        text += QStringLiteral("<div style='font-size:14pt'>%1 / %2</div>").arg(elapsed_.toHtmlEscaped(),
                                                                                length_.toHtmlEscaped());
    now_playing->setText(text);
}

void FullScreenImageManager::set_lyric_line(const QString& text) {
    // Saves a new layout when nothing changes. isVisible() is false while the window itself is
    // hidden, so a line set then is laid out again at the next call.
    if (text == lyric_line->text() && lyric_line->isVisible() == !text.isEmpty()) return;
    lyric_line->setText(text);
    lyric_line->setVisible(!text.isEmpty());
    place_overlays();
}

void FullScreenImageManager::place_overlays() {
    const int margin = kOverlayMargin;
    int bottom = view->height() - margin;  // where the now-playing box ends
    if (lyric_line->isVisible()) {
        // As wide as its words, up to the screen less the margins; long lines wrap.
        const int room = std::max(80, view->width() - 2 * margin);
        const int natural = lyric_line->fontMetrics().horizontalAdvance(lyric_line->text()) + 2 * kOverlaySidePadding + 8;
        const int width = std::min(room, natural);
        // The width is settled first because the height of wrapped text follows from it: a view
        // 1920 px wide gives a line at most 1920 - 64 = 1856 px before it wraps.
        lyric_line->resize(width, lyric_line->heightForWidth(width));
        lyric_line->move((view->width() - width) / 2, bottom - lyric_line->height());
        // The now-playing box moves up to leave half a margin above the lyric line: with the
        // line's top at 1000, the box ends at 984.
        bottom = lyric_line->y() - margin / 2;
    }
    now_playing->adjustSize();
    now_playing->move(margin, bottom - now_playing->height());
    new_image_hint->adjustSize();
    new_image_hint->move(view->width() - new_image_hint->width() - margin, margin);
}

void FullScreenImageManager::show_on_screen(QScreen* screen) {
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        // The native window must exist to be placed; the geometry picks the screen under X11.
        if (!windowHandle()) create();
        if (windowHandle()) windowHandle()->setScreen(screen);
        setGeometry(screen->geometry());
    }
    showFullScreen();
}

void FullScreenImageManager::move_to_screen(int step) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.size() < 2) return;
    QScreen* here = screen();
    int index = std::max(0, static_cast<int>(screens.indexOf(here)));
    // Adding the count keeps a step back from the first screen in range: with three screens, (0 -
    // 1 + 3) % 3 = 2. A screen that is not in the list counts as the first.
    index = (index + step + screens.size()) % screens.size();
    showNormal();
    show_on_screen(screens[index]);
}

void FullScreenImageManager::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The title is elided to the view's width, so a new size needs the text composed again before
    // the boxes are placed.
    compose_now_playing();
    place_overlays();
    emit resized();
}

void FullScreenImageManager::closeEvent(QCloseEvent* event) {
    inhibitor->release();
    tick_timer->stop();
    // The object still exists while receivers of closed() run; WA_DeleteOnClose deletes it
    // afterwards, so they must let go of their pointers here.
    emit closed();
    QMainWindow::closeEvent(event);
}

void FullScreenImageManager::keyPressEvent(QKeyEvent* event) {
    const bool ctrl = (event->modifiers() & Qt::ControlModifier) != 0;
    switch (event->key()) {
        case Qt::Key_S:
            if (ctrl) emit save_requested((event->modifiers() & Qt::ShiftModifier) != 0);
            break;
        case Qt::Key_F:
        case Qt::Key_Escape:
            close();
            break;
        case Qt::Key_Left:
            if (ctrl)
                move_to_screen(-1);
            else
                emit previous_requested();
            break;
        case Qt::Key_Right:
            if (ctrl)
                move_to_screen(1);
            else
                emit next_requested();
            break;
        case Qt::Key_End:
            emit newest_requested();
            break;
        default:
            break;
    }
    // Swallowed on purpose: keys must not reach the main window behind.
    event->accept();
}
