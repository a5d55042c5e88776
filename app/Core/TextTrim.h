#pragma once

#include <QString>
#include <string>
#include <string_view>

// Trimming for text that people or the language model write: every Unicode
// White_Space character counts (no-break space, ideographic space, line and
// paragraph separators, ...). Protocol parsers keep their own ASCII rules.
bool is_unicode_space(char32_t c);

// UTF-8 in, UTF-8 out. Bytes that are not valid UTF-8 are never taken for space.
std::string trim_text(std::string_view text);
QString trim_text(const QString& text);
