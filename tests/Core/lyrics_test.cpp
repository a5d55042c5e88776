#include "Core/Lyrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* kSynced =
    "[ti:Song]\n"
    "[00:05.00]First line\n"
    "[00:20.00]Second line\n"
    "[00:30.00]\n"  // a pause
    "[00:45.00]Third line\n"
    "[00:50.00]Fourth line\n"
    "[00:50.001]Just too late\n"
    "[01:10.00]Fifth line\n";

TEST(Lyrics, StateFollowsWhatTheTextsHold) {
    struct Case {
        const char* name;
        std::string lrc, plain;
        Lyrics::State state;
    };
    const std::vector<Case> cases = {
        {"synced_wins", "[00:01.00]a", "a", Lyrics::State::Synced},
        {"synced_of_pauses_only_falls_back_to_plain", "[00:01.00]\n[00:02.00]", "a", Lyrics::State::Plain},
        {"header_only_lrc_falls_back_to_plain", "[ti:x]", "words", Lyrics::State::Plain},
        {"plain_only", "", "words", Lyrics::State::Plain},
        {"blank_plain_is_none", "", " \r\n\t\n", Lyrics::State::None},
        {"nothing", "", "", Lyrics::State::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Lyrics l = Lyrics::from_texts(c.lrc, c.plain);
        EXPECT_EQ(l.state, c.state);
        EXPECT_EQ(l.lines.empty(), c.state != Lyrics::State::Synced);
    }
    EXPECT_EQ(Lyrics::from_texts(kSynced, "").text, kSynced);  // kept as received, for the cache
}

TEST(Lyrics, PlainTextIsNormalised) {
    const Lyrics l = Lyrics::from_texts("", "\r\n  \nVerse one  \r\nline\ttwo\r\rChorus\n\n");
    EXPECT_EQ(l.text, "Verse one\nline two\n\nChorus");
    EXPECT_EQ(l.plain_text(), l.text);
    EXPECT_EQ(Lyrics::from_texts(kSynced, "ignored").plain_text(),
              "First line\nSecond line\n\nThird line\nFourth line\nJust too late\nFifth line");
}

TEST(LyricsGrounding, MomentListsTheLinesFrom10sBeforeTo20sAfter) {
    const Lyrics synced = Lyrics::from_texts(kSynced, "");
    struct Case {
        long long elapsed;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // 20..50 s: both ends belong to the window; the pause at 30 s has no words to list.
        {30, "\n\nLyrics around this moment:\n[0:20] Second line\n[0:45] Third line\n[0:50] Fourth line"},
        {0, "\n\nLyrics around this moment:\n[0:05] First line\n[0:20] Second line"},
        {15, "\n\nLyrics around this moment:\n[0:05] First line\n[0:20] Second line"},
        {16, "\n\nLyrics around this moment:\n[0:20] Second line"},
        {60, "\n\nLyrics around this moment:\n[0:50] Fourth line\n[0:50] Just too late\n[1:10] Fifth line"},
        {81, ""},   // the last line was 11 s ago
        {500, ""},  // past the end
    };
    for (const Case& c : cases)
        EXPECT_EQ(lyrics_grounding::moment(synced, c.elapsed), c.expected) << c.elapsed;
}

TEST(LyricsGrounding, WithoutSyncedLinesTheMomentGetsNothingButInstrumental) {
    EXPECT_EQ(lyrics_grounding::moment(Lyrics::none(), 30), "");
    EXPECT_EQ(lyrics_grounding::moment(Lyrics::from_texts("", "plain words"), 30), "");
    EXPECT_EQ(lyrics_grounding::moment(Lyrics::instrumental(), 30), "\n\nThis track is instrumental.");
}

TEST(LyricsGrounding, ThemesGetTheWordsOrInstrumentalOrNothing) {
    EXPECT_EQ(lyrics_grounding::themes(Lyrics::from_texts("", "One\nTwo")), "\n\nLyrics:\nOne\nTwo");
    EXPECT_EQ(lyrics_grounding::themes(Lyrics::from_texts("[00:01.00]One\n[00:02.00]\n[00:03.00]Two", "x")),
              "\n\nLyrics:\nOne\n\nTwo");
    EXPECT_EQ(lyrics_grounding::themes(Lyrics::instrumental()), "\n\nThis track is instrumental.");
    EXPECT_EQ(lyrics_grounding::themes(Lyrics::none()), "");
}

TEST(LyricsGrounding, ThemesAreCutAtALineEndWithin4000Characters) {
    // 100 two-byte characters a line: a count of bytes would cut twice as early.
    std::string line;
    for (int i = 0; i < 100; ++i) line += "é";
    const auto lines_of = [&](int n, const std::string& between) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? between : "") + line;
        return s;
    };
    // 40 lines are 4,039 characters with their line ends; 39 lines, 3,938, fit.
    EXPECT_EQ(lyrics_grounding::themes(Lyrics::from_texts("", lines_of(40, "\n"))),
              "\n\nLyrics:\n" + lines_of(39, "\n"));
    // A cut that lands before a blank line leaves no line end behind.
    EXPECT_EQ(lyrics_grounding::themes(Lyrics::from_texts("", lines_of(40, "\n\n"))),
              "\n\nLyrics:\n" + lines_of(39, "\n\n"));
    // Exactly 4,000 characters stay whole.
    const std::string exact = lines_of(39, "\n") + "\n" + std::string(61, 'x');
    EXPECT_EQ(lyrics_grounding::themes(Lyrics::from_texts("", exact)), "\n\nLyrics:\n" + exact);
    // One line longer than that has no line end to cut at: cut between characters.
    const std::string one_line = lines_of(41, "");
    EXPECT_EQ(lyrics_grounding::themes(Lyrics::from_texts("", one_line)),
              "\n\nLyrics:\n" + one_line.substr(0, 4000 * 2));
}

}  // namespace
