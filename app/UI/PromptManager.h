#pragma once

#include <QMap>
#include <QObject>
#include <QString>

#include "Handlers/PromptType.h"

class QListWidget;
class QListWidgetItem;

// The window's side of the style choice: turns a clicked style name into the
// style's number and makes that style current for the whole process.
class PromptManager : public QObject {
    Q_OBJECT
public:
    explicit PromptManager(QListWidget* prompt_list, QObject* parent = nullptr);

    QListWidget* prompt_list = nullptr;  // the control panel's style list; not owned
    PromptType prompt_type;
    QMap<QString, int> prompt_mapping;  // name -> number, matched exactly

public slots:
    void select_prompt_type(const QString& name);
    void select_prompt_type(QListWidgetItem* item);  // a null item is ignored
};
