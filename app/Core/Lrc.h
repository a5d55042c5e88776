#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Synced lyrics in the LRC form that lyrics services hand out. The text comes
// from outside, so anything unreadable is skipped, never fatal.
namespace lrc {

struct Line {
    long long time_ms = 0;  // from the start of the track, never negative
    std::string text;       // one line, without tags; empty for a pause

    bool operator==(const Line& other) const { return time_ms == other.time_ms && text == other.text; }
};

// The timed lines of an LRC text, sorted by time (lines of the same time keep
// their order). Takes "[mm:ss.xx]" with 1 to 3 fraction digits, "[mm:ss:xx]"
// and "[mm:ss]", several of them ahead of one text, and "[offset:±N]" (a
// positive N makes every line come N ms earlier). Word tags "<mm:ss.xx>" are
// removed from the text; any other tag, and any line without a time tag in
// front, is ignored. Control characters in a text become spaces, runs of
// blanks one space, and texts are trimmed.
std::vector<Line> parse(std::string_view text);

// The texts of the lines, in order, one per line, without blank lines at the
// start or end.
std::string plain_text(const std::vector<Line>& lines);

// "m:ss" of a time (whole seconds, rounded down; minutes go past 59).
std::string minutes_seconds(long long time_ms);

// The index of the line being sung at `position_ms` (the last one that has
// begun), or npos before the first line.
inline constexpr size_t npos = static_cast<size_t>(-1);
size_t current_index(const std::vector<Line>& lines, long long position_ms);

}  // namespace lrc
