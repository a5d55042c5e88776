/*
 * Feeds DemoWriter the very request texts that GptHandler builds and checks the answers with the
 * parsers in PromptHandler, so the writer is held to what the app sends and reads. A table has one
 * case per kind of request; each case is written several times with one input changed, and the
 * number of distinct answers shows which inputs matter. The second test looks for particular words
 * in the answers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Handlers/GptHandler.h"
#include "Handlers/PromptHandler.h"
#include "devstack/DemoWriter.h"

namespace {

using devstack::DemoWriter;
using Kind = DemoWriter::Kind;

// One request per kind, built by the app's own request texts.
struct Case {
    // Shown in the failure trace to tell which row of the table was running.
    const char* name;
    Kind kind;
    // All builders share this signature so that one loop can drive them; a builder ignores the
    // inputs its request does not carry.
    std::function<std::string(const std::string& song, const std::string& artist, long long elapsed,
                              const std::string& feedback)>
        message;
};

// Built on the first call and kept for the whole run, so the returned reference stays valid.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"mood", Kind::Mood,
         [](auto& s, auto& a, long long, auto&) { return GptHandler::mood_message(s, a); }},
        {"themes", Kind::Themes,
         [](auto& s, auto& a, long long, auto&) { return GptHandler::themes_message(s, a); }},
        {"context", Kind::Context,
         [](auto& s, auto& a, long long e, auto&) { return GptHandler::context_message(s, a, 200, e); }},
        {"directive", Kind::Directive,
         [](auto&, auto&, long long, auto& f) {
             // The feedback is one of two wishes in the list, so an answer can change with it
             // while the second wish stays the same.
             return GptHandler::directive_message(GptHandler::bracket_form({f, "a purple sky"}));
         }},
        {"opening", Kind::Opening,
         [](auto& s, auto& a, long long e, auto&) {
             // Mind the argument order: here and in the follow-up the elapsed seconds come before
             // the 200, while context_message takes them after it.
             return GptHandler::opening_message(s, a, "Some Album", "Drums kick in.", "hope", "warm", "Anime",
                                                e, 200);
         }},
        {"follow-up", Kind::FollowUp,
         [](auto& s, auto& a, long long e, auto& f) {
             // The feedback goes in twice, once as the bare wish and once inside a directive
             // sentence.
             return GptHandler::follow_up_message("A prior prompt.", s, a, "Some Album", "Drums kick in.",
                                                  "hope", "warm", "Anime", e, 200, f, "Show " + f + ".");
         }},
    };
    return all;
}

// Counts a stop, exclamation or question mark only before a space or at the end of the text. "It
// runs 1.5 times. Good." gives 2, because the point inside 1.5 is skipped, and an ellipsis counts
// once.
size_t count_sentences(const std::string& text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if ((text[i] == '.' || text[i] == '!' || text[i] == '?') &&
            (i + 1 == text.size() || text[i + 1] == ' '))
            ++n;
    return n;
}

// An ASSERT that fails here leaves this function only; the calling test goes on with its next
// check. The trace puts the whole answer into each failure message.
void expect_shape(Kind kind, const std::string& answer, const std::string& what) {
    SCOPED_TRACE(what + ": " + answer);
    ASSERT_FALSE(answer.empty());
    switch (kind) {
        case Kind::Opening:
        case Kind::FollowUp: {
            // Three prompts, one per line, blank lines between, no numbering.
            EXPECT_EQ(PromptHandler::split_opening_prompts(answer).size(), 3u);
            EXPECT_EQ(PromptHandler::clean_follow_up_prompts(answer).size(), 3u);
            std::istringstream in(answer);
            std::string line;
            std::vector<std::string> lines;
            while (std::getline(in, line)) lines.push_back(line);
            // Three prompts and two blank lines between them make five lines. This has to be an
            // ASSERT, because the checks below index up to lines[4].
            ASSERT_EQ(lines.size(), 5u);
            EXPECT_TRUE(lines[1].empty());
            EXPECT_TRUE(lines[3].empty());
            for (size_t i : {0u, 2u, 4u}) {
                EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(lines[i][0])));
                EXPECT_NE(lines[i][0], '-');
                EXPECT_GT(lines[i].size(), 60u);
            }
            break;
        }
        case Kind::Directive:
        case Kind::Context:
        case Kind::Themes:
            EXPECT_EQ(answer.find('\n'), std::string::npos);
            EXPECT_EQ(count_sentences(answer), 1u);
            break;
        case Kind::Mood:
            EXPECT_EQ(answer.find('\n'), std::string::npos);  // one paragraph
            EXPECT_GE(count_sentences(answer), 2u);
            break;
        case Kind::Other:
            break;
    }
}

TEST(DemoWriter, AnswersEachKindInTheShapeTheAppReadsAndVariesWithTrackAndMoment) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string a = c.message("Neon Rain", "The Paper Lanterns", 42, "more cats");
        // The kind must be recognised from the message text alone, as nothing else is passed
        // along.
        EXPECT_EQ(DemoWriter::kind_of(a), c.kind);
        const std::string answer = DemoWriter::write(a);
        expect_shape(c.kind, answer, c.name);

        // Another track, another moment, other feedback: another text, same shape.
        std::set<std::string> answers = {answer};
        // Each row changes one thing against the first request: the track, then the moment, then
        // the feedback.
        for (const auto& [song, artist, elapsed, feedback] :
             std::vector<std::tuple<std::string, std::string, long long, std::string>>{
                 {"Glass Orchard", "Mira Vale", 42, "more cats"},
                 {"Neon Rain", "The Paper Lanterns", 150, "more cats"},
                 {"Neon Rain", "The Paper Lanterns", 42, "giant jellyfish"}}) {
            const std::string other = DemoWriter::write(c.message(song, artist, elapsed, feedback));
            expect_shape(c.kind, other, c.name);
            answers.insert(other);
        }
        // What each request carries: mood and themes the track, the directive
        // the feedback, context and opening track and moment, follow-ups all three.
        const size_t expected = (c.kind == Kind::Mood || c.kind == Kind::Themes || c.kind == Kind::Directive)
                                    ? 2u
                                : c.kind == Kind::FollowUp ? 4u
                                                           : 3u;
        // Equal answers collapse in the set. For the context request the new track and the new
        // moment each add one text and the new feedback adds none, which makes 3 with the first
        // answer. A smaller number means that an input was ignored, a larger one that equal
        // requests got different answers.
        EXPECT_EQ(answers.size(), expected);
        // Same request, same answer.
        EXPECT_EQ(DemoWriter::write(a), answer);
    }
}

TEST(DemoWriter, NamesTheSongAndMomentAndFollowsTheFeedback) {
    EXPECT_NE(DemoWriter::write(GptHandler::mood_message("Neon Rain", "The Paper Lanterns"))
                  .find("'Neon Rain' by The Paper Lanterns"),
              std::string::npos);
    // The moment is the last argument: 75 seconds must be written as 1:15.
    EXPECT_NE(DemoWriter::write(GptHandler::context_message("Neon Rain", "X", 198, 75)).find("At 1:15"),
              std::string::npos);
    const std::string opening = DemoWriter::write(
        GptHandler::opening_message("Salt and Ember", "Cass", "Ember", "", "t", "m", "Vintage", 10, 205));
    EXPECT_NE(opening.find("'Salt and Ember'"), std::string::npos);
    // The style is passed as "Vintage" but is expected in lower case in the prompt.
    EXPECT_NE(opening.find("vintage style"), std::string::npos);
    const std::string follow = DemoWriter::write(
        GptHandler::follow_up_message("", "Neon Rain", "X", "A", "", "t", "m", "AI", 30, 198,
                                      "giant jellyfish", "Giant jellyfish drift overhead."));
    // The directive is expected without its capital letter, since it continues a sentence instead
    // of starting one.
    EXPECT_NE(follow.find("giant jellyfish drift overhead"), std::string::npos);
    // The list mixes both quote styles. The apostrophe in "it's" must not end the item, and the
    // two items are joined with "and".
    EXPECT_NE(DemoWriter::write(GptHandler::directive_message("['more cats', \"it's raining\"]"))
                  .find("more cats and it's raining"),
              std::string::npos);
}

}  // namespace
