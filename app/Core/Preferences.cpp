#include "Core/Preferences.h"

#include <QSettings>


Preferences Preferences::load() {
    QSettings s(QStringLiteral("Orlune"), QStringLiteral("Orlune"));
    Preferences p;
    p.save_folder = s.value(QStringLiteral("saving/folder")).toString();
    p.auto_save = s.value(QStringLiteral("saving/auto_save"), false).toBool();
    p.prompt_metadata = s.value(QStringLiteral("saving/prompt_metadata"), true).toBool();
    p.stream_folder = s.value(QStringLiteral("stream/folder")).toString();
    return p;
}

void Preferences::store() const {
    QSettings s(QStringLiteral("Orlune"), QStringLiteral("Orlune"));
    s.setValue(QStringLiteral("saving/folder"), save_folder);
    s.setValue(QStringLiteral("saving/auto_save"), auto_save);
    s.setValue(QStringLiteral("saving/prompt_metadata"), prompt_metadata);
    s.setValue(QStringLiteral("stream/folder"), stream_folder);
    s.sync();
}
