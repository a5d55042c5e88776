/*
 * Runs a one-button modal box and switches off QMessageBox's automatic rich-text detection before
 * exec() shows it.
 */
#include "UI/PlainMessageBox.h"

QMessageBox::StandardButton show_plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                           const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}
