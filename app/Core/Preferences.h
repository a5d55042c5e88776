#pragma once

#include <QString>

#include "Handlers/DesktopPlayers.h"

// The user's choices about keeping images and about lyrics, stored with
// QSettings under the organisation and application "Orlune".
struct Preferences {
    QString save_folder;          // empty: <Pictures>/Orlune
    bool auto_save = false;       // save every new image
    bool prompt_metadata = true;  // write the prompt and its record into saved images
    QString stream_folder;        // empty: no stream files
    bool use_lyrics = true;             // look lyrics up and ground the prompts in them
    int lyrics_offset_ms = 0;           // positive: every lyric line shows this much earlier
    bool full_screen_lyric_line = false;  // the line being sung under the full screen's now-playing line
    bool follow_without_asking = false;   // Start follows a desktop player when Spotify is not connected
    DesktopPlayers::Choice players;       // which desktop players may be followed
    bool paint_while_paused = false;  // a track paused for a minute still gets prompts and images
    int min_image_gap_s = 0;          // at most one new image every this many seconds; 0: as the service allows
    int session_image_limit = 0;      // the run stops after this many images since sign-in; 0: no limit

    static constexpr int kMaxLyricsOffsetMs = 10'000;
    static constexpr int kMaxImageGapS = 3600;
    static constexpr int kMaxSessionImages = 100'000;

    static Preferences load();
    void store() const;

    bool operator==(const Preferences& o) const {
        return save_folder == o.save_folder && auto_save == o.auto_save && prompt_metadata == o.prompt_metadata &&
               stream_folder == o.stream_folder && use_lyrics == o.use_lyrics &&
               lyrics_offset_ms == o.lyrics_offset_ms && full_screen_lyric_line == o.full_screen_lyric_line &&
               follow_without_asking == o.follow_without_asking && players == o.players &&
               paint_while_paused == o.paint_while_paused && min_image_gap_s == o.min_image_gap_s &&
               session_image_limit == o.session_image_limit;
    }
    bool operator!=(const Preferences& o) const { return !(*this == o); }
};
