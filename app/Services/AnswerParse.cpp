/*
 * Checks and cleans text and numbers that come from outside answers. within_depth() scans raw text
 * before it is parsed, for_log() makes a body fit to print with the help of scrub(), and
 * integer_in() turns a JSON value into a bounded whole number, leaving texts to decimal_in(). The
 * functions share no state, and input that does not fit gives false or an empty optional.
 */
#include "Services/AnswerParse.h"

#include <charconv>
#include <cmath>

#include "Core/Utf8.h"

namespace answer {

bool within_depth(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped byte, so that \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With max_depth 2, "[[1]]" passes and "[[[1]]]" stops at its third bracket.
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Never below zero: stray closing brackets would otherwise earn room for deeper
            // nesting later.
            --depth;
        }
    }
    return true;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& s : secrets) {
        if (s.size() < 4) continue;  // too short to be told apart from ordinary text
        for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 3))
            text.replace(p, s.size(), "***");
    }
    return text;
}

std::string for_log(std::string_view body, const std::vector<std::string>& secrets, size_t max_bytes) {
    // Scrubbed whole first: a cut must not leave half a secret behind.
    std::string text = scrub(std::string(body), secrets);
    // Bytes from 0x80 up stay as they are, which keeps UTF-8 sequences whole.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    if (text.size() <= max_bytes) return text;
    std::string cut(utf8::cut(text, max_bytes));
    return cut + "…";
}

std::optional<long long> decimal_in(std::string_view text, long long min, long long max) {
    // Twenty characters fit the longest value, -9223372036854775808.
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-' && text.size() > 1))
            return std::nullopt;
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Catches digits that overflow, such as 9999999999999999999.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (v < min || v > max) return std::nullopt;
    return v;
}

std::optional<long long> integer_in(const nlohmann::json& value, long long min, long long max) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(max) || (min > 0 && u < static_cast<unsigned long long>(min)))
            return std::nullopt;
        return static_cast<long long>(u);
    }
    if (value.is_number_integer()) {
        const long long v = value.get<long long>();
        if (v < min || v > max) return std::nullopt;
        return v;
    }
    if (value.is_number_float()) {
        // 3599.9 becomes 3599, and -0.5 becomes 0.
        const double d = std::trunc(value.get<double>());
        // Compared as doubles before converting: a conversion out of range is undefined.
        if (!std::isfinite(d) || d < static_cast<double>(min) || d > static_cast<double>(max) ||
            d >= 0x1p63 || d < -0x1p63)
            return std::nullopt;
        const long long v = static_cast<long long>(d);
        // Checked again exactly, since a limit can round as a double: 9007199254740995 becomes
        // 9007199254740996, which would let that larger value through above.
        if (v < min || v > max) return std::nullopt;
        return v;
    }
    if (value.is_string()) return decimal_in(value.get_ref<const std::string&>(), min, max);
    return std::nullopt;
}

}  // namespace answer
