#include "UI/AccountWindowLook.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace account_look {

QString style_sheet() {
    return QStringLiteral(
        "QLabel { font-size: 18px; }"
        "QLineEdit, QPushButton { height: 40px; font-size: 14px; border: 2px solid #A0A0A0; border-radius: 5px; }"
        "QPushButton { background-color: #4B0082; color: white; }"
        "QPushButton:hover { background-color: #3A0066; }");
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
