#pragma once

// Closes the application's message boxes from the test, as a user would, and
// remembers what each one said. Header-only: only widget tests include it.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace testing_support {

struct SeenBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;  // how the box shows its text
};

class MessageBoxCloser {
public:
    // Every box that opens while this lives is answered with `button`
    // (a box without that button gets its default or escape button).
    explicit MessageBoxCloser(QMessageBox::StandardButton button = QMessageBox::Ok) : button_(button) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }

    void set_button(QMessageBox::StandardButton button) { button_ = button; }
    // Runs as each box is seen, before it is answered.
    void on_box(std::function<void(const SeenBox&)> hook) { hook_ = std::move(hook); }
    const std::vector<SeenBox>& seen() const { return seen_; }
    void clear() { seen_.clear(); }

private:
    void poll() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible() || box->property("orlune_closed").toBool()) continue;
            box->setProperty("orlune_closed", true);
            seen_.push_back({box->icon(), box->windowTitle(), box->text(), box->textFormat()});
            if (hook_) hook_(seen_.back());
            QAbstractButton* b = box->button(button_);
            if (!b) b = box->defaultButton();
            if (!b) b = box->escapeButton();
            if (b)
                b->click();
            else
                box->done(0);
        }
    }

    QTimer timer_;
    QMessageBox::StandardButton button_;
    std::vector<SeenBox> seen_;
    std::function<void(const SeenBox&)> hook_;
};

}  // namespace testing_support
