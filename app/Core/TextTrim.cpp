/*
 * Trims Unicode white space from both ends in one forward pass, decoding each character as UTF-8.
 */
#include "Core/TextTrim.h"

#include "Core/Utf8.h"

bool is_unicode_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trim_text(std::string_view text) {
    // Walk forward once, remembering where the first and after the last non-space character lie.
    size_t begin = text.size();
    // begin at text.size() and end at 0 mean that no character to keep was seen yet, so empty or
    // blank text ends up as an empty string.
    size_t end = 0;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        size_t len = utf8::decode(text, i, cp);
        const bool space = len != 0 && is_unicode_space(cp);
        // A malformed byte counts as text and moves the scan on by one, which keeps the loop from
        // standing still.
        if (len == 0) len = 1;
        if (!space) {
            if (begin == text.size()) begin = i;
            end = i + len;
        }
        i += len;
    }
    if (begin >= end) return std::string();
    return std::string(text.substr(begin, end - begin));
}

QString trim_text(const QString& text) {
    const std::string utf8 = text.toStdString();
    return QString::fromStdString(trim_text(std::string_view(utf8)));
}
