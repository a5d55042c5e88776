/*
 * Checks how out::bracket quotes and escapes a list of strings, and that console, info and error
 * lines reach the captured output, the latter two with a level prefix.
 */
#include <gtest/gtest.h>

#include "Core/Log.h"
#include "TestSupport.h"

TEST(BracketForm, QuotesEachEntry) {
    struct Case {
        std::vector<std::string> in;
        std::string want;
    };
    // An apostrophe alone switches the entry to double quotes; with both kinds present, single
    // quotes stay and the apostrophe is escaped.
    const Case cases[] = {
        {{}, "[]"},
        {{"a"}, "['a']"},
        {{"a", "b c"}, "['a', 'b c']"},
        {{"it's"}, "[\"it's\"]"},
        {{"say \"hi\""}, "['say \"hi\"']"},
        {{"both ' and \""}, "['both \\' and \"']"},
        {{"line\nbreak"}, "['line\\nbreak']"},
        {{"back\\slash"}, "['back\\\\slash']"},
    };
    for (const auto& c : cases) EXPECT_EQ(out::bracket(c.in), c.want);
}

TEST(Output, LinesReachTheirStreamsWithTheLevelPrefix) {
    testing_support::OutputCapture cap;
    out::console("hello ✅");
    out::info("Spotify cache cleared at startup.");
    out::error("Backend error: x");
    EXPECT_TRUE(cap.console_has("hello ✅"));
    EXPECT_TRUE(cap.log_has("INFO:root:Spotify cache cleared at startup."));
    EXPECT_TRUE(cap.log_has("ERROR:root:Backend error: x"));
}
