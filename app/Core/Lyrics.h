#pragma once

#include <string>
#include <vector>

#include "Core/Lrc.h"

// What is known of a track's words: timed lines, plain text, that it has no
// words at all, or nothing.
struct Lyrics {
    enum class State { None, Instrumental, Plain, Synced };

    State state = State::None;
    // Synced: the LRC text as received; Plain: the text (line ends "\n").
    std::string text;
    // Synced: the parsed lines, sorted by time; empty otherwise.
    std::vector<lrc::Line> lines;

    static Lyrics none() { return {}; }
    static Lyrics instrumental();
    // Synced when `lrc_text` holds a line with words, else Plain when
    // `plain` holds any words, else None.
    static Lyrics from_texts(const std::string& lrc_text, const std::string& plain);

    // The words without times: Plain's text, or Synced's line texts.
    std::string plain_text() const;

    // "none", "instrumental", "plain", "synced".
    static const char* state_name(State state);

    bool operator==(const Lyrics& other) const {
        return state == other.state && text == other.text && lines == other.lines;
    }
};

// What the language-model requests add after their own text to ground them in
// the words of the track. Empty when there is nothing to add.
namespace lyrics_grounding {

inline constexpr long long kBeforeMs = 10'000;  // lines already sung that still matter
inline constexpr long long kAfterMs = 20'000;   // images appear some seconds after their moment
inline constexpr size_t kThemesMaxChars = 4000;

// For the moment-context request at `elapsed_seconds`: every line from 10 s
// before to 20 s after, "[m:ss] text" each, oldest first.
std::string moment(const Lyrics& lyrics, long long elapsed_seconds);

// For the themes request: the words, at most 4,000 characters, cut at a line end.
std::string themes(const Lyrics& lyrics);

}  // namespace lyrics_grounding
