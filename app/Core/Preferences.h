#pragma once

#include <QString>

// The user's choices about keeping images, stored with QSettings under the
// organisation and application "Orlune".
struct Preferences {
    QString save_folder;          // empty: <Pictures>/Orlune
    bool auto_save = false;       // save every new image
    bool prompt_metadata = true;  // write the prompt and its record into saved images
    QString stream_folder;        // empty: no stream files

    static Preferences load();
    void store() const;

    bool operator==(const Preferences& o) const {
        return save_folder == o.save_folder && auto_save == o.auto_save && prompt_metadata == o.prompt_metadata &&
               stream_folder == o.stream_folder;
    }
    bool operator!=(const Preferences& o) const { return !(*this == o); }
};
