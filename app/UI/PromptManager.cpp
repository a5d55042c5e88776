/*
 * Maps each style name in PromptType::table() to its number at construction, then turns a name or
 * a clicked list item into a style selection.
 */
#include "UI/PromptManager.h"

#include <QListWidget>
#include <QListWidgetItem>

#include "Core/Log.h"

PromptManager::PromptManager(QListWidget* list, QObject* parent) : QObject(parent), prompt_list(list) {
    setObjectName("prompt_manager");
    for (const auto& style : PromptType::table())
        prompt_mapping.insert(QString::fromUtf8(style.name), style.number);
}

void PromptManager::select_prompt_type(const QString& name) {
    // An unknown name (other spelling, other case) falls back to the first style.
    const int number = prompt_mapping.value(name, 1);
    prompt_type.select_prompt_type(number);
    out::console("Selected prompt type: " + prompt_type.getCurPromp() + " (from " + name.toStdString() + ")");
}

void PromptManager::select_prompt_type(QListWidgetItem* item) {
    if (!item) return;
    // The item's label is the lookup key, so a label that differs from the table's name selects
    // style 1.
    select_prompt_type(item->text());
}
