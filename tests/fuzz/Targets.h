/*
 * Declares ten fuzz entry functions and lists them with their names in one constexpr table. The
 * regression suite runs each row, using the name as the directory for kept inputs, so a new target
 * needs a declaration and a row.
 */
#pragma once

#include "FuzzCheck.h"

FUZZ_TARGET(env_file);
FUZZ_TARGET(spotify_answer);
FUZZ_TARGET(chat_reply);
FUZZ_TARGET(image_answer);
FUZZ_TARGET(firebase_answer);
FUZZ_TARGET(database_encoding);
FUZZ_TARGET(prompt_split);
FUZZ_TARGET(lrc);
FUZZ_TARGET(lyrics_answer);
FUZZ_TARGET(png_pixels);

namespace fuzz {
inline constexpr Target kTargets[] = {
    {"env_file", fuzz_env_file},
    {"spotify_answer", fuzz_spotify_answer},
    {"chat_reply", fuzz_chat_reply},
    {"image_answer", fuzz_image_answer},
    {"firebase_answer", fuzz_firebase_answer},
    {"database_encoding", fuzz_database_encoding},
    {"prompt_split", fuzz_prompt_split},
    {"lrc", fuzz_lrc},
    {"lyrics_answer", fuzz_lyrics_answer},
    {"png_pixels", fuzz_png_pixels},
};
}  // namespace fuzz
