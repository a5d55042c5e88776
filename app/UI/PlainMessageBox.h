#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// A modal message box that shows its text as written. Boxes that carry
// outside text (names, titles, server answers) use it, so that markup in such
// a text is shown, never interpreted.
QMessageBox::StandardButton show_plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                           const QString& text);
