#pragma once

#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// The look the login and account-creation windows share.
namespace account_look {

// The style sheet of the window named `window_name`, for its own widgets only.
QString style_sheet(const QString& window_name);
// The centred title in Arial, 24 points, bold.
QLabel* title(const QString& text, QWidget* parent);
QLineEdit* line_edit(const char* object_name, const QString& placeholder, QWidget* parent);
QPushButton* button(const QString& text, const char* object_name, QWidget* parent);

}  // namespace account_look
