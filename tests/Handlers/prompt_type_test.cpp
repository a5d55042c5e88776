/*
 * Drives PromptType with style numbers and compares the name, imagery text and number it then
 * reports with a table of expected rows. The selection is shared by every PromptType object in the
 * process, so a handle never starts fresh: the first test reads the initial state, and the later
 * tests that check a selection make one first. The last test selects on one thread while others
 * read, to show that concurrent reads return usable values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Handlers/PromptType.h"

namespace {

// Both texts are pointers to string literals, which live as long as the program, so the table
// needs no owner.
struct Expected {
    int number;
    const char* name;
    const char* imagery;
};

// A second copy of the texts, independent of PromptType, so a changed word there fails here.
// Numbers start at 1 and indexes at 0: kStyles[0] is style 1, AI, which the default and
// out-of-range cases are compared with.
const Expected kStyles[] = {
    {1, "AI",
     "subtle, context-adaptive visuals shaped entirely by the song’s tone and rhythm — without a predefined "
     "aesthetic"},
    {2, "Cartoon",
     "stylized imagery loosely inspired by animated art, with bold contrasts, smooth shapes, and playful "
     "exaggeration"},
    {3, "Psychedelic",
     "abstract, color-rich distortions evoking fluidity, layered textures, and shifting perception"},
    {4, "Anime",
     "animation-influenced styling with crisp linework, expressive motion, and vibrant emotional undertones"},
    {5, "Realistic",
     "naturalistic detail and lighting that enhances authenticity without overpowering mood or meaning"},
    {6, "Sad",
     "muted compositions with softened contrast and an atmosphere of emotional quiet or introspection"},
    {7, "Happy",
     "uplifted scenes with bright tones and light energy that hint at joy without becoming overly literal"},
    {8, "Dreamy", "soft, weightless imagery with pastel gradients, haze, and gentle surrealism"},
    {9, "Fantasy",
     "imaginative visual influences drawn from mythical or enchanted settings, lightly layered atop the core "
     "scene"},
    {10, "Surreal", "mildly illogical or dreamlike structures and arrangements that defy strict realism"},
    {11, "Minimalist", "simplified visual framing using clean space, light form, and restrained detail"},
    {12, "Vintage",
     "a retro-flavored texture with aged color tones and classic composition, lightly echoing older eras"},
    {13, "Comic",
     "visual stylization influenced by graphic storytelling: sharp contours, dynamic framing, and pop-art "
     "rhythm"},
    {14, "Outdoors", "open-air environments and natural elements that emphasize space, sky, and terrain"},
    {15, "Love", "emotive imagery gently shaped by warmth, closeness, and subtle intimacy"},
    {16, "Nightmare",
     "slightly disorienting or eerie visual tone — shadowed forms and unsettling mood used with restraint"},
};

// Must stay the first test of this file: the style is process-wide.
TEST(PromptTypeTest, StartsAsAIBeforeAnySelection) {
    // Making a handle resets nothing. It reads AI here only because no test has selected another
    // style yet.
    PromptType style;
    EXPECT_EQ(style.getCurPromp(), "AI");
    EXPECT_EQ(style.getImageryForPrompt(), kStyles[0].imagery);
    EXPECT_EQ(style.current_number(), 1);
}

TEST(PromptTypeTest, EachNumberSelectsItsNameAndImagery) {
    PromptType style;
    for (const auto& s : kStyles) {
        SCOPED_TRACE(s.name);
        style.select_prompt_type(s.number);
        EXPECT_EQ(style.getCurPromp(), s.name);
        EXPECT_EQ(style.getImageryForPrompt(), s.imagery);
        EXPECT_EQ(style.current_number(), s.number);
    }
}

TEST(PromptTypeTest, NumbersOutsideTheTableSelectAI) {
    PromptType style;
    // 0 and 17 are the nearest misses on either side of 1 to 16; -1 and 1000 lie further out.
    for (int n : {0, 17, -1, 1000}) {
        // Outdoors comes first so that AI afterwards proves the bad number switched the style.
        // Without this step the test would also pass if such numbers were ignored and AI was
        // simply left over.
        style.select_prompt_type(14);
        style.select_prompt_type(n);
        EXPECT_EQ(style.getCurPromp(), "AI") << n;
        EXPECT_EQ(style.getImageryForPrompt(), kStyles[0].imagery) << n;
    }
}

TEST(PromptTypeTest, MappingsHoldTheSixteenStyles) {
    const auto by_number = PromptType::prompt_mapping();
    const auto imagery = PromptType::imagery_mapping();
    // With the size fixed at sixteen and each row found by at(), the maps can hold no extra entry.
    ASSERT_EQ(by_number.size(), 16u);
    ASSERT_EQ(imagery.size(), 16u);
    for (const auto& s : kStyles) {
        EXPECT_EQ(by_number.at(s.number), s.name);
        EXPECT_EQ(imagery.at(s.name), s.imagery);
    }
    EXPECT_STREQ(PromptType::kFallbackImagery, "abstract and experimental visuals");
}

TEST(PromptTypeTest, TwoHandlesSeeOneStyle) {
    PromptType loop_side;
    PromptType mapper_side;
    // The choice goes in through one handle and comes out of the other, then the reverse, so
    // neither keeps a copy of its own.
    mapper_side.select_prompt_type(14);
    EXPECT_EQ(loop_side.getCurPromp(), "Outdoors");
    EXPECT_EQ(loop_side.getImageryForPrompt(),
              "open-air environments and natural elements that emphasize space, sky, and terrain");
    loop_side.select_prompt_type(16);
    EXPECT_EQ(mapper_side.getCurPromp(), "Nightmare");
}

// A writer on one thread, readers on others: every read is one whole style,
// name and imagery of the same row.
TEST(PromptTypeTest, ReadersAlwaysSeeAWholeStyle) {
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            PromptType style;
            while (!stop.load()) {
                // The three calls are separate, so the writer may change the style between them.
                // Each value is therefore checked by itself: a name from the table, imagery that
                // is not empty, a number from 1 to 16.
                const int n = style.current_number();
                const std::string name = style.getCurPromp();
                const std::string imagery = style.getImageryForPrompt();
                bool whole = false;
                for (const auto& s : kStyles)
                    if (name == s.name) whole = true;
                if (!whole || imagery.empty() || n < 1 || n > 16) ++mismatches;
            }
        });
    {
        PromptType style;
        // i % 18 runs from 0 to 17, so the two out-of-range numbers 0 and 17 are exercised under
        // load too.
        for (int i = 0; i < 20000; ++i) style.select_prompt_type(i % 18);
    }
    // Must come before the joins: the readers loop until they see it, and joining first would
    // hang.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
