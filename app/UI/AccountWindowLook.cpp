#include "UI/AccountWindowLook.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace account_look {

QString style_sheet(const QString& window_name) {
    // Only the window's own widgets (its direct children): the message boxes it
    // opens are its children too, and their labels and buttons keep the
    // standard look.
    return QStringLiteral(
               "QWidget#%1 > QLabel { font-size: 18px; }"
               "QWidget#%1 > QLineEdit, QWidget#%1 > QPushButton { height: 40px; font-size: 14px; "
               "border: 2px solid #A0A0A0; border-radius: 5px; }"
               "QWidget#%1 > QPushButton { background-color: #4B0082; color: white; }"
               "QWidget#%1 > QPushButton:hover { background-color: #3A0066; }")
        .arg(window_name);
}

QLabel* title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName("title_label");
    label->setAlignment(Qt::AlignCenter);
    label->setFont(QFont(QStringLiteral("Arial"), 24, QFont::Bold));
    return label;
}

QLineEdit* line_edit(const char* object_name, const QString& placeholder, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(object_name);
    edit->setPlaceholderText(placeholder);
    return edit;
}

QPushButton* button(const QString& text, const char* object_name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(object_name);
    return b;
}

}  // namespace account_look
