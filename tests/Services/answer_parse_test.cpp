/*
 * Feeds malformed and borderline input to the helpers that parse JSON with a depth limit, shorten
 * text for a log line and read whole numbers within a range. Parsing and number reading report bad
 * input through their result, a discarded value or an empty optional, so the tests expect no
 * exceptions.
 */
#include <gtest/gtest.h>

#include <string>

#include "Services/AnswerParse.h"

namespace {

// nested(3) gives [[[1]]].
std::string nested(int levels, const std::string& inner = "1") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(AnswerParseTest, NestingBeyondTheLimitIsMalformed) {
    EXPECT_FALSE(answer::parse(nested(answer::kMaxDepth)).is_discarded());
    EXPECT_TRUE(answer::parse(nested(answer::kMaxDepth + 1)).is_discarded());
    // The object counts as a level too, so kMaxDepth arrays inside it are one too many.
    EXPECT_TRUE(answer::parse<nlohmann::ordered_json>("{\"a\":" + nested(answer::kMaxDepth) + "}").is_discarded());
    // Brackets inside strings are text, not nesting.
    EXPECT_EQ(answer::parse("{\"a\":\"" + std::string(500, '[') + "\\\"\"}")["a"], std::string(500, '[') + "\"");
    for (const char* bad : {"", "{", "nul", "{\"a\":1e999}", "[1,]", "\"\xFF\""})
        EXPECT_TRUE(answer::parse(bad).is_discarded()) << bad;
}

TEST(AnswerParseTest, LogTextIsOneScrubbedLineCutShort) {
    EXPECT_EQ(answer::for_log("a\nb\tc key-1234 key-1234", {"key-1234", "ab"}), "a b c *** ***");
    // Cut at a character boundary: "é" is two bytes.
    const std::string long_text = "x" + std::string(10, '\0') + std::string(20, 'a');
    EXPECT_EQ(answer::for_log("\xC3\xA9\xC3\xA9", {}, 3), "\xC3\xA9…");
    // The x and four NUL bytes, shown as spaces, make up the five bytes kept.
    EXPECT_EQ(answer::for_log(long_text, {}, 5), "x    …");
    // A secret cut in half by the limit is still hidden.
    EXPECT_EQ(answer::for_log("ab secret-value", {"secret-value"}, 6), "ab ***");
}

TEST(AnswerParseTest, WholeNumbersWithinRange) {
    using nlohmann::json;
    EXPECT_EQ(answer::integer_in(json(3600), 0, 10000), 3600);
    EXPECT_EQ(answer::integer_in(json("3600"), 0, 10000), 3600);
    // The fraction is cut off, not rounded.
    EXPECT_EQ(answer::integer_in(json(3600.9), 0, 10000), 3600);
    EXPECT_EQ(answer::integer_in(json("-5"), -10, 10), -5);
    for (const json& bad : {json(1e300), json(-1e300), json(9.3e18), json(18446744073709551615ULL), json("1e3"),
                            json(" 1"), json("-"), json(""), json(nullptr), json(true), json::array({1}),
                            json(10001), json(-1)})
        EXPECT_FALSE(answer::integer_in(bad, 0, 10000)) << bad.dump();
    // INT64_MAX is about 9.22e18, so this double must be refused before it is converted.
    EXPECT_EQ(answer::integer_in(json(9.3e18), 0, INT64_MAX), std::nullopt);
    EXPECT_EQ(answer::decimal_in("99999999999999999999", 0, INT64_MAX), std::nullopt);
}

}  // namespace
