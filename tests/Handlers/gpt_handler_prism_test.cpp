// The prompt writer's requests against a mock that validates them with
// OpenAI's published API document: a request the document refuses gets 422,
// which the writer reports as a failure line and nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Handlers/GptHandler.h"
#include "Services/HttpClient.h"
#include "TestSupport.h"

namespace {

using testing_support::EnvGuard;
using testing_support::OutputCapture;

class GptHandlerPrismTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loop below takes trailing slashes off the address, because the second test appends
        // "/chat/completions" itself: a value ending in "v1//" is cut to "v1" and the joined path
        // keeps one slash. The check for empty comes first, since back() on an empty string is
        // undefined.
        ORLUNE_PEER_OR_SKIP(peer_, "ORLUNE_PEER_OPENAI_URL");
        while (!peer_.empty() && peer_.back() == '/') peer_.pop_back();
        env_.set("OPENAI_BASE_URL", peer_);
        env_.set("Chat_Gpt_Key", "sk-test-prism-0000");
    }
    void TearDown() override { HttpClient::close_connections(); }

    std::string peer_;
    EnvGuard env_;
};

TEST_F(GptHandlerPrismTest, EveryOperationIsAcceptedAndGivesAText) {
    GptHandler gpt;
    const std::string imagery =
        "open-air environments and natural elements that emphasize space, sky, and terrain";
    OutputCapture cap;
    struct Outcome {
        const char* operation;
        std::optional<std::string> text;
    };
    std::vector<Outcome> outcomes;
    outcomes.push_back({"findMood", gpt.findMood("Don't Stop Me Now", "Queen")});
    outcomes.push_back({"findTheams", gpt.findTheams("Don't Stop Me Now", "Queen")});
    // The song length, 305, goes before the elapsed time, 0.
    outcomes.push_back({"findSongContex", gpt.findSongContex("Jóga", "Björk", 305, 0)});
    // Double quotes, an apostrophe and a line break have to come through both the list form and
    // the JSON encoding.
    outcomes.push_back({"generateUserPrompt(list)", gpt.generateUserPrompt(std::vector<std::string>{
                                                        "more \"neon\"", "it's raining\nhard"})});
    outcomes.push_back({"generateUserPrompt(text)", gpt.generateUserPrompt(std::string("make it gold"))});
    outcomes.push_back(
        {"generate_sequential_prompts", gpt.generate_sequential_prompts("Yellow", "Coldplay", "Unknown Album",
                                                                        "Devotion", "Warm", imagery, 0, 0)});
    std::optional<std::string> rest;
    // A failed directive request makes generate_the_rest throw instead of giving nothing. Caught
    // here, it leaves rest empty, so the loop below names the operation as well.
    EXPECT_NO_THROW(rest = gpt.generate_the_rest("A lighthouse beam sweeps the sea.", "Yellow", "Coldplay",
                                                 "Unknown Album", "Devotion", "Warm", imagery, 42, 266,
                                                 "Everything glows in molten gold."));
    outcomes.push_back({"generate_the_rest", rest});

    for (const auto& o : outcomes) {
        // Nothing and an empty text count as the same failure. EXPECT rather than ASSERT lets the
        // remaining operations be reported too.
        EXPECT_FALSE(o.text.value_or("").empty()) << o.operation;
    }
    for (const auto& line : cap.console()) EXPECT_EQ(line.rfind("Error", 0), std::string::npos) << line;
}

// The peer does refuse what its document does not allow, so the test above means something.
TEST_F(GptHandlerPrismTest, PeerRefusesABodyTheDocumentForbids) {
    // The body is sent without GptHandler, whose requests have no place for a bad role such as
    // "sys".
    auto r = HttpClient::send_json("POST", peer_ + "/chat/completions",
                                   R"({"model":"gpt-4.1-nano","messages":[{"role":"sys","content":"x"}]})",
                                   30000, {{"Authorization", "Bearer sk-test-prism-0000"}});
    // ok() only says that an answer arrived; a refusal is still an answer, and its status is
    // checked next.
    ASSERT_TRUE(r.ok()) << r.error().describe();
    EXPECT_EQ(r.value().status, 422);
}

}  // namespace
