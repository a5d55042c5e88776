/*
 * Decides which kind of lyrics a track has and turns them into text to append to a request.
 * from_texts tries the LRC text first and falls back to the plain text, cleaned by
 * normalized_plain; the state it sets decides how text and lines are read afterwards. moment works
 * on the timed lines, while themes takes the words without times and shortens them with
 * cut_at_line_end.
 */
#include "Core/Lyrics.h"

#include <algorithm>

namespace {

// In UTF-8, bytes of the form 10xxxxxx carry on a character begun earlier, so counting only the
// other bytes counts characters.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Line ends as "\n", other control characters as spaces, blanks trimmed at
// line ends and blank lines at both ends dropped.
std::string normalized_plain(const std::string& raw) {
    // Starts with one empty line so that lines.back() is valid from the first byte on.
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < raw.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            lines.emplace_back();
        } else {
            lines.back() += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
        }
    }
    for (auto& line : lines) {
        const size_t first = line.find_first_not_of(' ');
        // A line of blanks only has to be caught before substr, which throws when its start lies
        // past the end.
        line = first == std::string::npos ? std::string()
                                          : line.substr(first, line.find_last_not_of(' ') - first + 1);
    }
    size_t first = 0, last = lines.size();
    while (first < last && lines[first].empty()) ++first;
    while (last > first && lines[last - 1].empty()) --last;
    std::string out;
    for (size_t i = first; i < last; ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

// The longest start of `text` of at most max_chars characters that ends at a
// line end; a first line longer than that is cut at a character boundary.
std::string cut_at_line_end(const std::string& text, size_t max_chars) {
    size_t chars = 0;
    size_t last_line_end = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        if (continuation_byte(text[i])) continue;
        // Here max_chars characters lie before i and another one begins. With a limit of 5,
        // "ab\ncdef" goes back to "ab", while "abcde\nf" and "abcdefg" both give "abcde".
        if (chars == max_chars) {
            if (text[i] == '\n') return text.substr(0, i);
            if (last_line_end != std::string::npos) return text.substr(0, last_line_end);
            return text.substr(0, i);
        }
        if (text[i] == '\n') last_line_end = i;
        ++chars;
    }
    return text;
}

// Opens with a blank line because it is appended behind other text.
constexpr const char* kInstrumental = "\n\nThis track is instrumental.";

}  // namespace

Lyrics Lyrics::instrumental() {
    Lyrics l;
    l.state = State::Instrumental;
    return l;
}

Lyrics Lyrics::from_texts(const std::string& lrc_text, const std::string& plain) {
    Lyrics l;
    auto lines = lrc::parse(lrc_text);
    // LRC text that holds only pauses or header tags does not count as synced, so the plain text
    // still gets its turn.
    if (std::any_of(lines.begin(), lines.end(), [](const lrc::Line& line) { return !line.text.empty(); })) {
        l.state = State::Synced;
        l.text = lrc_text;
        l.lines = std::move(lines);
        return l;
    }
    std::string text = normalized_plain(plain);
    if (!text.empty()) {
        l.state = State::Plain;
        l.text = std::move(text);
    }
    return l;
}

std::string Lyrics::plain_text() const {
    switch (state) {
        case State::Plain:
            return text;
        case State::Synced:
            return lrc::plain_text(lines);
        default:
            return {};
    }
}

const char* Lyrics::state_name(State state) {
    switch (state) {
        case State::Instrumental:
            return "instrumental";
        case State::Plain:
            return "plain";
        case State::Synced:
            return "synced";
        default:
            return "none";
    }
}

namespace lyrics_grounding {

std::string moment(const Lyrics& lyrics, long long elapsed_seconds) {
    if (lyrics.state == Lyrics::State::Instrumental) return kInstrumental;
    // Plain words have no times to choose by, so they add nothing here, though themes does use
    // them.
    if (lyrics.state != Lyrics::State::Synced) return {};
    // Far beyond any track; keeps the arithmetic below from overflowing.
    const long long elapsed_ms = std::clamp(elapsed_seconds, 0LL, 1'000'000'000LL) * 1000;
    std::string listed;
    // At 60 s the window runs from 50000 to 80000 ms, both ends included.
    for (const lrc::Line& line : lyrics.lines) {
        // A pause has no words to ground anything in.
        if (line.text.empty() || line.time_ms < elapsed_ms - kBeforeMs ||
            line.time_ms > elapsed_ms + kAfterMs)
            continue;
        listed +=
            (listed.empty() ? "" : "\n") + ("[" + lrc::minutes_seconds(line.time_ms) + "] ") + line.text;
    }
    return listed.empty() ? std::string() : "\n\nLyrics around this moment:\n" + listed;
}

std::string themes(const Lyrics& lyrics) {
    if (lyrics.state == Lyrics::State::Instrumental) return kInstrumental;
    // For State::None plain_text returns an empty string, so nothing is added, not even the
    // heading.
    std::string words = cut_at_line_end(lyrics.plain_text(), kThemesMaxChars);
    while (!words.empty() && words.back() == '\n') words.pop_back();  // a cut before a blank line
    return words.empty() ? std::string() : "\n\nLyrics:\n" + words;
}

}  // namespace lyrics_grounding
