// Synced lyrics from the lyrics service and what is made of them: lines
// sorted, never before the start, one line each without control characters;
// valid UTF-8 stays valid; the texts added to the prompt requests keep their
// shape and size.
#include "Core/Lrc.h"

#include <string>

#include "../FuzzCheck.h"
#include "Core/Lyrics.h"
#include "Core/Utf8.h"

namespace {

size_t characters(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

}  // namespace

FUZZ_TARGET(lrc) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto lines = lrc::parse(input);
    for (size_t i = 0; i < lines.size(); ++i) {
        FUZZ_CHECK(lines[i].time_ms >= 0, "a line before the start");
        FUZZ_CHECK(i == 0 || lines[i - 1].time_ms <= lines[i].time_ms, "lines out of order");
        FUZZ_CHECK(!fuzz::holds_control(lines[i].text), "a text holds a control character");
        FUZZ_CHECK(lines[i].text.empty() || (lines[i].text.front() != ' ' && lines[i].text.back() != ' '),
                   "a text is not trimmed");
        if (utf8::valid(input)) FUZZ_CHECK(utf8::valid(lines[i].text), "valid UTF-8 broken");
        FUZZ_CHECK(lrc::current_index(lines, lines[i].time_ms) != lrc::npos &&
                       lines[lrc::current_index(lines, lines[i].time_ms)].time_ms == lines[i].time_ms,
                   "the current line at a line's time is not of that time");
    }
    FUZZ_CHECK(lrc::parse(input) == lines, "parsing is not repeatable");

    // The same bytes as synced and as plain lyrics, at a moment taken from the input.
    const std::string text(input);
    const Lyrics lyrics = Lyrics::from_texts(text, text);
    const long long elapsed = size > 0 ? static_cast<long long>(data[0]) * 3 : 0;
    const std::string moment = lyrics_grounding::moment(lyrics, elapsed);
    FUZZ_CHECK(moment.empty() || (lyrics.state == Lyrics::State::Synced &&
                                  starts_with(moment, "\n\nLyrics around this moment:\n[")),
               "a moment text of the wrong shape");
    const std::string themes = lyrics_grounding::themes(lyrics);
    if (lyrics.state == Lyrics::State::None) FUZZ_CHECK(themes.empty(), "themes added without lyrics");
    if (!themes.empty()) {
        FUZZ_CHECK(starts_with(themes, "\n\nLyrics:\n"), "a themes text of the wrong shape");
        FUZZ_CHECK(characters(themes) <= characters("\n\nLyrics:\n") + lyrics_grounding::kThemesMaxChars,
                   "a themes text too long");
        if (utf8::valid(input)) FUZZ_CHECK(utf8::valid(themes), "a themes text cut inside a character");
    }
}
