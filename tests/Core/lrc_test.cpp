/*
 * Checks the parsing of timed lyrics and the helpers that work on the parsed lines. One
 * parameterised test body runs three tables of cases, for accepted forms, the offset tag and
 * rejected lines, where a row pairs an input with the full list of lines expected from it. Plain
 * tests then cover joining the texts, showing a time as minutes and seconds, and finding the line
 * that a playback position falls in.
 */
#include "Core/Lrc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lrc {
// Failures show lines as {time, "text"}.
inline void PrintTo(const Line& l, std::ostream* os) { *os << "{" << l.time_ms << ", \"" << l.text << "\"}"; }
}  // namespace lrc

namespace {

using namespace std::string_literals;
using lrc::Line;
using Lines = std::vector<Line>;

// The name becomes the last part of the test's name, so within one table it must be unique and
// hold just letters, digits and underscores.
struct ParseCase {
    const char* name;
    std::string input;
    Lines expected;
};

class LrcParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LrcParse, GivesTheTimedLines) {
    const ParseCase& c = GetParam();
    const Lines got = lrc::parse(c.input);
    // A fatal check, because the loop indexes the expected lines by the parsed count and could
    // otherwise read past their end.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].time_ms, c.expected[i].time_ms) << "line " << i;
        EXPECT_EQ(got[i].text, c.expected[i].text) << "line " << i;
    }
}

// Fraction digits count as decimals of a second, so .5 is 500 ms and [01:02.5] gives 60000 + 2000
// + 500 = 62500. A line with several time tags yields one entry per tag, and the result is sorted
// by time, with equal times left in input order.
INSTANTIATE_TEST_SUITE_P(
    Forms, LrcParse,
    ::testing::Values(
        ParseCase{"two_fraction_digits", "[00:12.34]Hello there", {{12340, "Hello there"}}},
        ParseCase{"one_fraction_digit", "[01:02.5]x", {{62500, "x"}}},
        ParseCase{"three_fraction_digits", "[00:12.345]x", {{12345, "x"}}},
        ParseCase{"no_fraction", "[02:03]x", {{123000, "x"}}},
        ParseCase{"colon_form", "[00:12:34]x", {{12340, "x"}}},
        ParseCase{"minutes_past_an_hour", "[75:00.00]x", {{4500000, "x"}}},
        ParseCase{"several_time_tags",
                  "[00:30.00][00:10.00]chorus\n[00:20.00]verse",
                  {{10000, "chorus"}, {20000, "verse"}, {30000, "chorus"}}},
        ParseCase{
            "time_tags_with_blanks_between", "[00:01.00] [00:02.00] both", {{1000, "both"}, {2000, "both"}}},
        ParseCase{"sorted_by_time_same_time_keeps_order",
                  "[00:05.00]c\n[00:01.00]a\n[00:05.00]d\n[00:03.00]b",
                  {{1000, "a"}, {3000, "b"}, {5000, "c"}, {5000, "d"}}},
        ParseCase{"word_tags_removed",
                  "[00:01.00]<00:01.00>Pink <00:01.40>light <00:01:80>runs<00:02.10>",
                  {{1000, "Pink light runs"}}},
        ParseCase{"word_tags_between_blanks_leave_one_blank", "[00:01.00]a <00:01.50> b", {{1000, "a b"}}},
        ParseCase{"angle_text_that_is_not_a_word_tag_kept", "[00:01.00]<3 you <b>", {{1000, "<3 you <b>"}}},
        ParseCase{"empty_lines_kept_as_pauses",
                  "[00:01.00]a\n[00:04.00]\n[00:06.00]   \n[00:08.00]b",
                  {{1000, "a"}, {4000, ""}, {6000, ""}, {8000, "b"}}},
        ParseCase{"header_tags_ignored",
                  "[ar:Artist]\n[ti:Title]\n[al:Album]\n[length: 03:18]\n[by:me]\n[au:Writer]\n[re:Tool]\n"
                  "[ve:1.0]\n[#:comment]\n[00:01.00]x",
                  {{1000, "x"}}},
        ParseCase{"a_tag_after_the_times_is_text", "[00:01.00][Chorus] la la", {{1000, "[Chorus] la la"}}},
        ParseCase{"line_ends_crlf_cr_lf",
                  "[00:01.00]a\r\n[00:02.00]b\r[00:03.00]c\n",
                  {{1000, "a"}, {2000, "b"}, {3000, "c"}}},
        ParseCase{
            "control_characters_and_runs_of_blanks", "  [00:01.00]  a\t\tb \x01 c\x7f  ", {{1000, "a b c"}}},
        ParseCase{"utf8_text_untouched", "[00:01.00]café — naïve", {{1000, "café — naïve"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The offset is subtracted: 10000 - 500 = 9500, and 10000 + 1500 = 11500 for a negative one. Since
// the tag may follow the lines, the shift is not settled until the whole text is read. Times stop
// at 0, yet a (1000) still precedes b (3000) once both are clamped; ordering by the clamped times
// alone would leave b first, as in the input.
INSTANTIATE_TEST_SUITE_P(
    Offset, LrcParse,
    ::testing::Values(
        // A positive offset makes the lines come earlier, a negative one later; it applies to every line.
        ParseCase{"positive_earlier", "[offset:+500]\n[00:10.00]a\n[00:20.00]b", {{9500, "a"}, {19500, "b"}}},
        ParseCase{"unsigned_is_positive", "[offset:500]\n[00:10.00]a", {{9500, "a"}}},
        ParseCase{"negative_later", "[offset:-1500]\n[00:10.00]a", {{11500, "a"}}},
        ParseCase{"after_the_lines_still_applies", "[00:10.00]a\n[offset:+250]", {{9750, "a"}}},
        ParseCase{"any_case_and_blanks", "[OFFSET: +100 ]\n[00:10.00]a", {{9900, "a"}}},
        ParseCase{"never_before_the_start",
                  "[offset:+5000]\n[00:03.00]b\n[00:01.00]a\n[00:09.00]c",
                  {{0, "a"}, {0, "b"}, {4000, "c"}}},
        ParseCase{"unreadable_offset_ignored",
                  "[offset:+5x]\n[offset:]\n[offset:1234567890123]\n[00:10.00]a",
                  {{10000, "a"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A malformed line is dropped without affecting its neighbours, which the trailing ok lines show.
// The last row needs the s suffix: a plain literal would end at the NUL, and the later lines would
// never reach the parser.
INSTANTIATE_TEST_SUITE_P(
    BadLines, LrcParse,
    ::testing::Values(ParseCase{"nothing", "", {}},
                      ParseCase{"plain_text_only", "just words\nmore words", {}},
                      ParseCase{"seconds_past_59", "[00:60.00]x\n[00:01.00]ok", {{1000, "ok"}}},
                      ParseCase{"four_fraction_digits", "[00:01.1234]x\n[00:01.00]ok", {{1000, "ok"}}},
                      ParseCase{
                          "letters_in_the_time", "[aa:bb.cc]x\n[0a:01.00]x\n[00:01.00]ok", {{1000, "ok"}}},
                      ParseCase{"unclosed_tag", "[00:01.00\n[00:01.00]ok", {{1000, "ok"}}},
                      ParseCase{"no_minutes_or_seconds", "[:01.00]x\n[01:.00]x\n[01:]x\n[00:01.]x\n[]x", {}},
                      ParseCase{"six_minute_digits", "[000001:00.00]x", {}},
                      ParseCase{"time_tag_not_at_the_start", "words [00:01.00]x", {}},
                      ParseCase{"lone_brackets_and_nul", "[\0]]]][[[\n]\n[00:01.00]ok"s, {{1000, "ok"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty lines are trimmed at both ends only; the one between a and b stays as a blank line.
TEST(Lrc, PlainTextIsTheLineTextsWithoutBlankEnds) {
    EXPECT_EQ(lrc::plain_text({{0, ""}, {1, "a"}, {2, ""}, {3, "b"}, {4, ""}, {5, ""}}), "a\n\nb");
    EXPECT_EQ(lrc::plain_text({}), "");
    EXPECT_EQ(lrc::plain_text({{0, ""}}), "");
}

// Minutes run past 59 instead of turning into hours, and a negative time shows as zero.
TEST(Lrc, MinutesSecondsRoundsDown) {
    const std::vector<std::pair<long long, std::string>> cases = {
        {0, "0:00"},      {999, "0:00"},        {9'999, "0:09"}, {60'000, "1:00"},
        {61'500, "1:01"}, {4'500'000, "75:00"}, {-5, "0:00"}};
    for (const auto& [ms, text] : cases) EXPECT_EQ(lrc::minutes_seconds(ms), text) << ms;
}

// When lines share a time the later one wins, so 3000 gives index 2. Before the first line the
// answer is npos, and the last line stays current however far the position runs.
TEST(Lrc, CurrentLineIsTheLastBegun) {
    const Lines lines = {{1000, "a"}, {3000, "b"}, {3000, "c"}, {8000, ""}};
    const std::vector<std::pair<long long, size_t>> cases = {
        {0, lrc::npos}, {999, lrc::npos}, {1000, 0}, {2999, 0}, {3000, 2}, {7999, 2}, {8000, 3}, {99'000, 3}};
    for (const auto& [position, index] : cases)
        EXPECT_EQ(lrc::current_index(lines, position), index) << position;
    EXPECT_EQ(lrc::current_index({}, 5000), lrc::npos);
}

}  // namespace
