/*
 * Checks trim_text on raw UTF-8 strings and on QString. The byte cases show that white space is
 * recognised by whole, valid sequences: U+3000 goes as three bytes together, while a stray,
 * cut-off or overlong sequence counts as text and stays.
 */
#include "Core/TextTrim.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

TEST(TextTrim, StripsEveryUnicodeSpaceAtBothEndsOnly) {
    // Some literals are split, as in "\xC2\xA0" "a", because a hex escape takes in the hex digits
    // that follow and would swallow the a.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"ascii", " \t\r\n a b \v\f", "a b"},
        {"no-break space only", "\xC2\xA0", ""},
        {"ideographic space", "\xE3\x80\x80prompt\xE3\x80\x80", "prompt"},
        {"em space and narrow nbsp", "\xE2\x80\x83x\xE2\x80\xAF", "x"},
        {"line and paragraph separators", "\xE2\x80\xA8y\xE2\x80\xA9", "y"},
        {"next line U+0085", "\xC2\x85z", "z"},
        {"ogham space", "\xE1\x9A\x80w", "w"},
        {"inner spaces kept", "\xC2\xA0" "a\xC2\xA0" "b\xC2\xA0", "a\xC2\xA0" "b"},
        {"zero-width space is not white space", "\xE2\x80\x8B", "\xE2\x80\x8B"},
        {"byte-order mark is not white space", "\xEF\xBB\xBFq", "\xEF\xBB\xBFq"},
        {"non-space multibyte kept whole", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
        {"invalid byte is text", "\xA0 x \xFF", "\xA0 x \xFF"},
        {"truncated sequence is text", " \xE3\x80", "\xE3\x80"},
        {"overlong space is text", "\xC0\xA0", "\xC0\xA0"},
    };
    // The name goes into the failure message, as most of these strings can't be read when printed.
    for (const auto& c : cases) EXPECT_EQ(trim_text(std::string_view(c.in)), c.out) << c.name;
}

TEST(TextTrim, QStringFormAgrees) {
    EXPECT_EQ(trim_text(QString::fromUtf8("\xE3\x80\x80 h\xC3\xA9 \xC2\xA0")), QString::fromUtf8("h\xC3\xA9"));
    EXPECT_TRUE(trim_text(QString::fromUtf8("\xE2\x80\x85\xE2\x80\xA9")).isEmpty());
}

}  // namespace
