/*
 * Turns LRC text into timed lines and answers questions about them. parse splits the text into
 * lines, reads the leading tags with tag_at, time_of and offset_of, and passes the rest through
 * clean_text. A helper that cannot read its input returns nothing, which its caller takes as "not
 * such a tag" rather than as an error. current_index relies on the order parse leaves behind; no
 * state is kept between calls.
 */
#include "Core/Lrc.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace lrc {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 to max_digits digits at text[i], moving i past them.
std::optional<long long> number(std::string_view text, size_t& i, size_t max_digits) {
    const size_t start = i;
    long long value = 0;
    while (i < text.size() && digit(text[i]) && i - start < max_digits)
        value = value * 10 + (text[i++] - '0');
    // A digit still standing here means the number is longer than max_digits. That fails instead
    // of being split: "123" with a limit of 2 gives nothing.
    if (i == start || (i < text.size() && digit(text[i]))) return std::nullopt;
    return value;
}

// "mm:ss", "mm:ss.f" (1-3 fraction digits) or "mm:ss:xx", the whole of `tag`.
std::optional<long long> time_of(std::string_view tag) {
    size_t i = 0;
    const auto minutes = number(tag, i, 5);
    if (!minutes || i >= tag.size() || tag[i] != ':') return std::nullopt;
    ++i;
    const auto seconds = number(tag, i, 2);
    if (!seconds || *seconds >= 60) return std::nullopt;
    long long ms = *minutes * 60'000 + *seconds * 1000;
    if (i == tag.size()) return ms;
    if (tag[i] != '.' && tag[i] != ':') return std::nullopt;
    ++i;
    const size_t fraction_start = i;
    const auto fraction = number(tag, i, 3);
    if (!fraction || i != tag.size()) return std::nullopt;
    // Indexed by the count of fraction digits, so that ".5" is 500 ms, ".05" is 50 ms and ".005"
    // is 5 ms. Entry 0 is never reached, as number needs at least one digit.
    static const long long kScale[] = {0, 100, 10, 1};
    return ms + *fraction * kScale[i - fraction_start];
}

// "offset:±N" (any case, blanks around N): N in ms.
std::optional<long long> offset_of(std::string_view tag) {
    static constexpr std::string_view kName = "offset:";
    if (tag.size() < kName.size()) return std::nullopt;
    // Only the tag is folded to lower case, so kName itself must stay in lower case.
    for (size_t k = 0; k < kName.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(tag[k])) != kName[k]) return std::nullopt;
    size_t i = kName.size();
    while (i < tag.size() && tag[i] == ' ') ++i;
    bool negative = false;
    if (i < tag.size() && (tag[i] == '+' || tag[i] == '-')) negative = tag[i++] == '-';
    // More than nine digits (over eleven days) is not a real offset.
    const auto n = number(tag, i, 9);
    while (i < tag.size() && tag[i] == ' ') ++i;
    if (!n || i != tag.size()) return std::nullopt;
    return negative ? -*n : *n;
}

// The tag "[...]" at text[i], without its brackets; nothing when text[i] opens none.
std::optional<std::string_view> tag_at(std::string_view text, size_t i) {
    if (i >= text.size() || text[i] != '[') return std::nullopt;
    const size_t close = text.find(']', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return text.substr(i + 1, close - i - 1);
}

// Word tags out, control characters blanked, blanks collapsed, ends trimmed.
std::string clean_text(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    bool pending_blank = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '<') {
            const size_t close = raw.find('>', i + 1);
            if (close != std::string_view::npos && time_of(raw.substr(i + 1, close - i - 1))) {
                // The loop's own ++i then steps over the '>'. A '<' that opens no time tag falls
                // through and stays in the text.
                i = close;
                continue;
            }
        }
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20 || c == 0x7F || c == ' ') {
            // A blank is only noted here and written before the next visible character, so those
            // at either end vanish and those around a removed word tag merge into one.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

std::vector<Line> parse(std::string_view text) {
    std::vector<Line> lines;
    long long offset_ms = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view raw = text.substr(start, end - start);
        // An "\r\n" yields one extra empty line, which is skipped below. When no break is left,
        // start becomes size() + 1 and ends the loop.
        start = end + 1;

        size_t i = raw.find_first_not_of(" \t");
        if (i == std::string_view::npos) continue;
        std::vector<long long> times;
        size_t text_start = i;
        for (;;) {
            const auto tag = tag_at(raw, i);
            if (!tag) break;
            if (const auto t = time_of(*tag)) {
                times.push_back(*t);
                i += tag->size() + 2;
                text_start = i;
                while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
                continue;
            }
            if (times.empty()) {
                // The last offset read wins and, being applied after the loop, also moves lines
                // that stand above its tag.
                if (const auto o = offset_of(*tag)) offset_ms = *o;
            }
            break;
        }
        if (times.empty()) continue;  // a header tag ([ar:], [ti:], [length:], ...) or not LRC
        const std::string line_text = clean_text(raw.substr(text_start));
        // A repeated line is written once with several times: "[00:10.00][01:10.00]la" gives
        // entries at 10000 and 70000 ms.
        for (long long t : times) lines.push_back(Line{t, line_text});
    }
    // Sorted before the offset moves them, so that lines it pushes to the start keep their order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return a.time_ms < b.time_ms; });
    // With an offset of 500, a line at 12000 ms moves to 11500 and one at 300 ms to 0. Shifting
    // all by the same amount and clamping keeps the sorted order.
    for (Line& line : lines) line.time_ms = std::max(0LL, line.time_ms - offset_ms);
    return lines;
}

std::string plain_text(const std::vector<Line>& lines) {
    // Empty texts between the first and last words stay as blank lines. When every text is empty
    // the two ends meet and the result is an empty string.
    size_t first = 0, last = lines.size();
    while (first < last && lines[first].text.empty()) ++first;
    while (last > first && lines[last - 1].text.empty()) --last;
    std::string out;
    for (size_t i = first; i < last; ++i) {
        if (i > first) out += '\n';
        out += lines[i].text;
    }
    return out;
}

std::string minutes_seconds(long long time_ms) {
    // 125900 ms is 125 whole seconds and gives "2:05"; a negative time counts as 0.
    const long long seconds = std::max(0LL, time_ms) / 1000;
    std::string ss = std::to_string(seconds % 60);
    if (ss.size() < 2) ss.insert(0, 1, '0');
    return std::to_string(seconds / 60) + ":" + ss;
}

size_t current_index(const std::vector<Line>& lines, long long position_ms) {
    // Finds the first line that starts after the position, then steps back one, so lines must be
    // sorted by time. A line starting exactly at the position has begun, and among lines of the
    // same time the last one is chosen.
    const auto after = std::upper_bound(lines.begin(), lines.end(), position_ms,
                                        [](long long p, const Line& l) { return p < l.time_ms; });
    return after == lines.begin() ? npos : static_cast<size_t>(after - lines.begin() - 1);
}

}  // namespace lrc
