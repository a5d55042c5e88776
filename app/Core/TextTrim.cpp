#include "Core/TextTrim.h"

namespace {

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, 0 when malformed.
size_t decode(std::string_view text, size_t i, char32_t& out) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        out = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    out = cp;
    return len;
}

}  // namespace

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
    size_t end = 0;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        size_t len = decode(text, i, cp);
        const bool space = len != 0 && is_unicode_space(cp);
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
