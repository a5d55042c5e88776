/*
 * Runs GptHandler against a local fake chat service and compares the requests it sends, word for
 * word, with texts written out below. A test scripts the fake's replies first, then calls an
 * operation, then looks at the recorded requests, the returned text and the captured console
 * lines. Queued replies are used up in the order of the requests: a batch asks for the song's
 * current moment first, then for a directive if there is feedback, and for the prompts last. The
 * handler finds the service and its key through environment variables, which the fixture sets and
 * some tests change midway. The last test checks the fake itself.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Handlers/GptHandler.h"
#include "Services/LyricsFinder.h"
#include "Services/HttpClient.h"
#include "TestSupport.h"
#include "devstack/FakeOpenAI.h"

namespace {

using devstack::FakeOpenAI;
using json = nlohmann::json;
using Reply = FakeOpenAI::Reply;
using testing_support::EnvGuard;
using testing_support::OutputCapture;

// Sent as the bearer token and also searched for in the console output, so it has to be a text
// that no ordinary message would contain by chance.
const char* const kKey = "sk-test-4f9a0c2b7e1d";
// Passed in as the imagery argument, while the kFollowUp texts spell the same words out again. The
// comparison is exact, down to the curly apostrophe and the long dash, so a change here has to be
// made there too.
const std::string kAiImagery =
    "subtle, context-adaptive visuals shaped entirely by the song’s tone and rhythm — without a "
    "predefined aesthetic";
// The counterpart for the opening batch: the kOpening texts repeat these words after "Imagery
// Style: ", and the console line "Image style: " is expected to end with them.
const std::string kOutdoorsImagery =
    "open-air environments and natural elements that emphasize space, sky, and terrain";

// Expected request texts, written out in full.
const std::string kSystem =
    "You are generating prompts for artistic image generation. Some songs include difficult topics like "
    "violence, grief, or addiction. Do not filter or sanitize these themes — express them visually and "
    "emotionally, with honesty and artistic integrity. This is for cinematic art, not moral judgment or "
    "moderation.";

// The apostrophe in the title goes into the message as it is, with no escaping, although the title
// stands between single quotes.
const std::string kMoodQueen =
    "Analyze the song 'Don't Stop Me Now' by Queen' and describe its mood based strictly on the actual music "
    "and vocals. Do not assume or guess based on the artist or title. Focus only on what is expressed "
    "through the sound — the emotional tone, pace, texture, and energy. Write one descriptive paragraph that "
    "captures the mood clearly and visually, to help guide AI image generation.";

// There is no line break at the end. When lyrics are known, their part is added straight after the
// last sentence and brings its own blank line.
const std::string kThemesQueen =
    "Carefully analyze the song 'Don't Stop Me Now' by Queen'.\n"
    "Identify the specific themes or ideas expressed in this song — based strictly on its actual lyrics, "
    "tone, and instrumentation.\n"
    "Do not rely on genre, artist style, or common song tropes. Only include what is directly present in "
    "this track.\n"
    "Translate the themes into one short, vivid description that could guide AI-generated imagery.\n"
    "Use emotionally grounded, visually evocative language — including symbolic elements, colors, and "
    "environmental details — but ensure they are consistent with what the song communicates.\n"
    "Avoid generalizations. This description must be unique to this song alone.";

// The text names the elapsed time before the length, the reverse of the arguments:
// findSongContex(..., 266, 42) has to give "at 42 seconds out of 266". This is also the first
// request of an opening batch at that moment, and the lyrics test adds its tails to it.
const std::string kContextYellow42of266 =
    "Analyze the current moment in the song 'Yellow' by Coldplay', at 42 seconds out of 266 total.\n"
    "Describe only what is actively happening in the music or lyrics right now — do not summarize the song "
    "overall.\n"
    "Include the emotional tone, vocal intensity, lyrical focus, or instrumental shift if any.\n"
    "Express this as a short, visual sentence that could guide AI-generated imagery.\n"
    "Do not invent meaning, exaggerate, or interpret beyond what is clearly expressed in the audio at this "
    "point.\n"
    "Your response should feel like a snapshot: grounded, specific, and visual — without judgment or "
    "assumption.";

// Zero for both numbers gets no wording of its own: the same sentence is sent with "0 seconds out
// of 0".
const std::string kContextYellowNothingPlaying =
    "Analyze the current moment in the song 'Yellow' by Coldplay', at 0 seconds out of 0 total.\n"
    "Describe only what is actively happening in the music or lyrics right now — do not summarize the song "
    "overall.\n"
    "Include the emotional tone, vocal intensity, lyrical focus, or instrumental shift if any.\n"
    "Express this as a short, visual sentence that could guide AI-generated imagery.\n"
    "Do not invent meaning, exaggerate, or interpret beyond what is clearly expressed in the audio at this "
    "point.\n"
    "Your response should feel like a snapshot: grounded, specific, and visual — without judgment or "
    "assumption.";

// The list is written the way Python prints a list of strings. An item stands in single quotes
// unless it holds an apostrophe, so "it's raining" gets double quotes while say "hi" keeps single
// ones. A line break inside an item becomes a backslash and an n, and braces stay untouched.
const std::string kDirectiveFromList =
    "The user has provided creative feedback to influence the next AI-generated images. This feedback is "
    "intentional and must guide what the viewer sees — even if it overrides or contrasts with the song’s "
    "tone, themes, or logic.\n"
    "\n"
    "### User Feedback ###\n"
    "['more {neon} light', \"it's raining\", 'line one\\nline two', 'say \"hi\"']\n"
    "\n"
    "### Task ###\n"
    "- Translate the feedback into one visually specific, imaginative directive.\n"
    "- Treat it as a *creative instruction*, not a suggestion — the image must reflect this idea.\n"
    "- Embrace surreal, absurd, or unexpected elements if that’s what the user wants to see.\n"
    "- Avoid vague language, technical terms, or meta commentary.\n"
    "- Describe a scene, moment, or concept that clearly visualizes the feedback.\n"
    "\n"
    "### Output ###\n"
    "Return one single sentence that vividly captures the user’s intent as an image prompt.";

// An empty list is still sent, as a bare pair of brackets under the same heading; the request is
// not skipped.
const std::string kDirectiveFromEmptyList =
    "The user has provided creative feedback to influence the next AI-generated images. This feedback is "
    "intentional and must guide what the viewer sees — even if it overrides or contrasts with the song’s "
    "tone, themes, or logic.\n"
    "\n"
    "### User Feedback ###\n"
    "[]\n"
    "\n"
    "### Task ###\n"
    "- Translate the feedback into one visually specific, imaginative directive.\n"
    "- Treat it as a *creative instruction*, not a suggestion — the image must reflect this idea.\n"
    "- Embrace surreal, absurd, or unexpected elements if that’s what the user wants to see.\n"
    "- Avoid vague language, technical terms, or meta commentary.\n"
    "- Describe a scene, moment, or concept that clearly visualizes the feedback.\n"
    "\n"
    "### Output ###\n"
    "Return one single sentence that vividly captures the user’s intent as an image prompt.";

// A single text gets neither brackets nor quotes and keeps its two spaces at each end. Trimming
// happens only where the follow-up message quotes the feedback.
const std::string kDirectiveFromText =
    "The user has provided creative feedback to influence the next AI-generated images. This feedback is "
    "intentional and must guide what the viewer sees — even if it overrides or contrasts with the song’s "
    "tone, themes, or logic.\n"
    "\n"
    "### User Feedback ###\n"
    "  make it gold  \n"
    "\n"
    "### Task ###\n"
    "- Translate the feedback into one visually specific, imaginative directive.\n"
    "- Treat it as a *creative instruction*, not a suggestion — the image must reflect this idea.\n"
    "- Embrace surreal, absurd, or unexpected elements if that’s what the user wants to see.\n"
    "- Avoid vague language, technical terms, or meta commentary.\n"
    "- Describe a scene, moment, or concept that clearly visualizes the feedback.\n"
    "\n"
    "### Output ###\n"
    "Return one single sentence that vividly captures the user’s intent as an image prompt.";

// The directive request for feedback that has no blanks around it. In the follow-up table it also
// fills the rows without feedback, where no directive is sent and so nothing is compared with it.
const std::string kDirectiveMakeItGold =
    "The user has provided creative feedback to influence the next AI-generated images. This feedback is "
    "intentional and must guide what the viewer sees — even if it overrides or contrasts with the song’s "
    "tone, themes, or logic.\n"
    "\n"
    "### User Feedback ###\n"
    "make it gold\n"
    "\n"
    "### Task ###\n"
    "- Translate the feedback into one visually specific, imaginative directive.\n"
    "- Treat it as a *creative instruction*, not a suggestion — the image must reflect this idea.\n"
    "- Embrace surreal, absurd, or unexpected elements if that’s what the user wants to see.\n"
    "- Avoid vague language, technical terms, or meta commentary.\n"
    "- Describe a scene, moment, or concept that clearly visualizes the feedback.\n"
    "\n"
    "### Output ###\n"
    "Return one single sentence that vividly captures the user’s intent as an image prompt.";

// "Soft vocals rise." is the fake's reply to the moment request, placed on its own line under
// "Song Context:". The test therefore shows both the wording and that the first answer is carried
// into the second request.
const std::string kOpeningYellow =
    "You are an expert prompt engineer. Generate three separate image-generation prompts based on the "
    "current moment of the song.\n"
    "\n"
    "Song: 'Yellow' by Coldplay\n"
    "Album: 'Unknown Album'\n"
    "Time in Song: 42 seconds out of 266\n"
    "\n"
    "Song Context:\n"
    "Soft vocals rise.\n"
    "\n"
    "Themes: Devotion under starlight\n"
    "Mood: Warm and aching\n"
    "Imagery Style: open-air environments and natural elements that emphasize space, sky, and terrain\n"
    "\n"
    "Instructions:\n"
    "- Each prompt should reflect the emotional tone and content of the song at this specific point\n"
    "- Do not invent stories or unrelated scenes — focus strictly on visually expressing the song itself\n"
    "- Each scene should include a clear focal subject or emotionally charged moment\n"
    "- Avoid empty settings or static objects unless deeply symbolic\n"
    "- Use immersive visual language: lighting, texture, movement, tension, contrast\n"
    "- Avoid numbering, lists, or extra formatting\n"
    "- Separate each of the three prompts with a blank line\n"
    "- Output only the prompts — no explanations or commentsMake sure each image prompt depicts a visually "
    "active moment — something is happening, changing, or emotionally unfolding.Avoid static poses or idle "
    "objects. Each scene should contain motion, emotional tension, or implied cause-effect energy that "
    "brings it to life.The goal is not just atmosphere, but cinematic storytelling through visuals.";

// With no moment text the heading stays and its line is left empty. The break after the heading,
// the one ending the empty line and the separating one give three line breaks in a row before
// "Themes:".
const std::string kOpeningNothingPlayingNoContext =
    "You are an expert prompt engineer. Generate three separate image-generation prompts based on the "
    "current moment of the song.\n"
    "\n"
    "Song: 'Yellow' by Coldplay\n"
    "Album: 'Unknown Album'\n"
    "Time in Song: 0 seconds out of 0\n"
    "\n"
    "Song Context:\n"
    "\n"
    "\n"
    "Themes: Devotion under starlight\n"
    "Mood: Warm and aching\n"
    "Imagery Style: open-air environments and natural elements that emphasize space, sky, and terrain\n"
    "\n"
    "Instructions:\n"
    "- Each prompt should reflect the emotional tone and content of the song at this specific point\n"
    "- Do not invent stories or unrelated scenes — focus strictly on visually expressing the song itself\n"
    "- Each scene should include a clear focal subject or emotionally charged moment\n"
    "- Avoid empty settings or static objects unless deeply symbolic\n"
    "- Use immersive visual language: lighting, texture, movement, tension, contrast\n"
    "- Avoid numbering, lists, or extra formatting\n"
    "- Separate each of the three prompts with a blank line\n"
    "- Output only the prompts — no explanations or commentsMake sure each image prompt depicts a visually "
    "active moment — something is happening, changing, or emotionally unfolding.Avoid static poses or idle "
    "objects. Each scene should contain motion, emotional tension, or implied cause-effect energy that "
    "brings it to life.The goal is not just atmosphere, but cinematic storytelling through visuals.";

// The letters at the end of these names tell which blocks a message holds: A the song's details, B
// the feedback, C the prior prompt, D the instructions. This one has neither optional block, so
// the instructions follow the imagery line after a single blank line.
const std::string kFollowUpAD =
    "You are an expert prompt engineer. Generate three rich, image-ready prompts that continue the visual "
    "tone of a song.\n"
    "\n"
    "Song: 'Yellow' by Coldplay (Album: 'Unknown Album')\n"
    "Elapsed Time: 0/0 seconds\n"
    "\n"
    "Context: Soft vocals rise.\n"
    "Themes: Devotion under starlight\n"
    "Mood: Warm and aching\n"
    "Imagery Style: subtle, context-adaptive visuals shaped entirely by the song’s tone and rhythm — without "
    "a predefined aesthetic\n"
    "\n"
    "Instructions:\n"
    "- Each prompt should reflect the song’s current feel and direction\n"
    "- Let any user feedback guide extra details, not override the song\n"
    "- Each scene should include a clear focal subject or emotionally charged moment\n"
    "- Avoid empty settings or static objects unless deeply symbolic\n"
    "- Use immersive visual language: lighting, texture, movement, tension, contrast\n"
    "- Avoid abstract summaries or metaphors\n"
    "- Separate each with a blank line — no numbers or formatting\n"
    "- Return only the three prompts — no commentary or explanationMake sure each image prompt depicts a "
    "visually active moment — something is happening, changing, or emotionally unfolding.Avoid static poses "
    "or idle objects. Each scene should contain motion, emotional tension, or implied cause-effect energy "
    "that brings it to life.The goal is not just atmosphere, but cinematic storytelling through visuals.";

// The feedback block holds two texts: the user's own words, trimmed, and below them the directive
// that the service made of them, also trimmed.
const std::string kFollowUpABD =
    "You are an expert prompt engineer. Generate three rich, image-ready prompts that continue the visual "
    "tone of a song.\n"
    "\n"
    "Song: 'Yellow' by Coldplay (Album: 'Unknown Album')\n"
    "Elapsed Time: 0/0 seconds\n"
    "\n"
    "Context: Soft vocals rise.\n"
    "Themes: Devotion under starlight\n"
    "Mood: Warm and aching\n"
    "Imagery Style: subtle, context-adaptive visuals shaped entirely by the song’s tone and rhythm — without "
    "a predefined aesthetic\n"
    "\n"
    "User Feedback:\n"
    "make it gold\n"
    "Feedback Summary:\n"
    "Everything glows in molten gold.\n"
    "(Incorporate user intent where visually appropriate — do not override the song's core mood or "
    "meaning.)\n"
    "\n"
    "Instructions:\n"
    "- Each prompt should reflect the song’s current feel and direction\n"
    "- Let any user feedback guide extra details, not override the song\n"
    "- Each scene should include a clear focal subject or emotionally charged moment\n"
    "- Avoid empty settings or static objects unless deeply symbolic\n"
    "- Use immersive visual language: lighting, texture, movement, tension, contrast\n"
    "- Avoid abstract summaries or metaphors\n"
    "- Separate each with a blank line — no numbers or formatting\n"
    "- Return only the three prompts — no commentary or explanationMake sure each image prompt depicts a "
    "visually active moment — something is happening, changing, or emotionally unfolding.Avoid static poses "
    "or idle objects. Each scene should contain motion, emotional tension, or implied cause-effect energy "
    "that brings it to life.The goal is not just atmosphere, but cinematic storytelling through visuals.";

// A prior prompt alone opens only its own block; no part of the feedback block is left behind, not
// even a heading.
const std::string kFollowUpACD =
    "You are an expert prompt engineer. Generate three rich, image-ready prompts that continue the visual "
    "tone of a song.\n"
    "\n"
    "Song: 'Yellow' by Coldplay (Album: 'Unknown Album')\n"
    "Elapsed Time: 0/0 seconds\n"
    "\n"
    "Context: Soft vocals rise.\n"
    "Themes: Devotion under starlight\n"
    "Mood: Warm and aching\n"
    "Imagery Style: subtle, context-adaptive visuals shaped entirely by the song’s tone and rhythm — without "
    "a predefined aesthetic\n"
    "\n"
    "Prior Prompt:\n"
    "A lighthouse beam sweeps the sea.\n"
    "\n"
    "Instructions:\n"
    "- Each prompt should reflect the song’s current feel and direction\n"
    "- Let any user feedback guide extra details, not override the song\n"
    "- Each scene should include a clear focal subject or emotionally charged moment\n"
    "- Avoid empty settings or static objects unless deeply symbolic\n"
    "- Use immersive visual language: lighting, texture, movement, tension, contrast\n"
    "- Avoid abstract summaries or metaphors\n"
    "- Separate each with a blank line — no numbers or formatting\n"
    "- Return only the three prompts — no commentary or explanationMake sure each image prompt depicts a "
    "visually active moment — something is happening, changing, or emotionally unfolding.Avoid static poses "
    "or idle objects. Each scene should contain motion, emotional tension, or implied cause-effect energy "
    "that brings it to life.The goal is not just atmosphere, but cinematic storytelling through visuals.";

// With both optional blocks present the feedback comes before the prior prompt, and one blank line
// separates each block from the next.
const std::string kFollowUpABCD =
    "You are an expert prompt engineer. Generate three rich, image-ready prompts that continue the visual "
    "tone of a song.\n"
    "\n"
    "Song: 'Yellow' by Coldplay (Album: 'Unknown Album')\n"
    "Elapsed Time: 0/0 seconds\n"
    "\n"
    "Context: Soft vocals rise.\n"
    "Themes: Devotion under starlight\n"
    "Mood: Warm and aching\n"
    "Imagery Style: subtle, context-adaptive visuals shaped entirely by the song’s tone and rhythm — without "
    "a predefined aesthetic\n"
    "\n"
    "User Feedback:\n"
    "make it gold\n"
    "Feedback Summary:\n"
    "Everything glows in molten gold.\n"
    "(Incorporate user intent where visually appropriate — do not override the song's core mood or "
    "meaning.)\n"
    "\n"
    "Prior Prompt:\n"
    "A lighthouse beam sweeps the sea.\n"
    "\n"
    "Instructions:\n"
    "- Each prompt should reflect the song’s current feel and direction\n"
    "- Let any user feedback guide extra details, not override the song\n"
    "- Each scene should include a clear focal subject or emotionally charged moment\n"
    "- Avoid empty settings or static objects unless deeply symbolic\n"
    "- Use immersive visual language: lighting, texture, movement, tension, contrast\n"
    "- Avoid abstract summaries or metaphors\n"
    "- Separate each with a blank line — no numbers or formatting\n"
    "- Return only the three prompts — no commentary or explanationMake sure each image prompt depicts a "
    "visually active moment — something is happening, changing, or emotionally unfolding.Avoid static poses "
    "or idle objects. Each scene should contain motion, emotional tension, or implied cause-effect energy "
    "that brings it to life.The goal is not just atmosphere, but cinematic storytelling through visuals.";

// The moment text shares a line with its label here, so a missing one leaves "Context: " with its
// trailing space. The opening batch differs: there the text has a line to itself.
const std::string kFollowUpADNoContext =
    "You are an expert prompt engineer. Generate three rich, image-ready prompts that continue the visual "
    "tone of a song.\n"
    "\n"
    "Song: 'Yellow' by Coldplay (Album: 'Unknown Album')\n"
    "Elapsed Time: 0/0 seconds\n"
    "\n"
    "Context: \n"
    "Themes: Devotion under starlight\n"
    "Mood: Warm and aching\n"
    "Imagery Style: subtle, context-adaptive visuals shaped entirely by the song’s tone and rhythm — without "
    "a predefined aesthetic\n"
    "\n"
    "Instructions:\n"
    "- Each prompt should reflect the song’s current feel and direction\n"
    "- Let any user feedback guide extra details, not override the song\n"
    "- Each scene should include a clear focal subject or emotionally charged moment\n"
    "- Avoid empty settings or static objects unless deeply symbolic\n"
    "- Use immersive visual language: lighting, texture, movement, tension, contrast\n"
    "- Avoid abstract summaries or metaphors\n"
    "- Separate each with a blank line — no numbers or formatting\n"
    "- Return only the three prompts — no commentary or explanationMake sure each image prompt depicts a "
    "visually active moment — something is happening, changing, or emotionally unfolding.Avoid static poses "
    "or idle objects. Each scene should contain motion, emotional tension, or implied cause-effect energy "
    "that brings it to life.The goal is not just atmosphere, but cinematic storytelling through visuals.";

// Gives each test a running fake, an environment that points to it, and a handler. GoogleTest
// builds a new fixture object for each test, so replies left in the queue and requests already
// recorded do not reach the next test.
class GptHandlerTest : public ::testing::Test {
protected:
    // The fake is started before its address is asked for, and both variables are set before a
    // test body makes its first request.
    void SetUp() override {
        fake_.start();
        env_.set("OPENAI_BASE_URL", fake_.base_url());
        env_.set("Chat_Gpt_Key", kKey);
    }
    // The client's connections are closed while the fake they lead to is still running, and only
    // then is the fake stopped.
    void TearDown() override {
        HttpClient::close_connections();
        fake_.stop();
    }

    // The list is returned by value, so a test can go on reading it after clear_requests() has
    // emptied the fake's own record.
    std::vector<devstack::RecordedRequest> chat_requests() const {
        return fake_.requests_to("/chat/completions");
    }

    // The request carries exactly the model and the two messages, the key as a
    // bearer token, and the given user message.
    static void expect_request(const devstack::RecordedRequest& r, const std::string& user_message) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        const json body = json::parse(r.body);
        std::vector<std::string> keys;
        // The JSON library keeps an object's keys sorted by default, which is why "messages" is
        // expected before "model" whatever order the handler wrote them in. Comparing the whole
        // list also catches a parameter that was added to the body.
        for (auto& [k, v] : body.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"messages", "model"}));
        EXPECT_EQ(body["model"], "gpt-4.1-nano");
        // This guards the two indexes below. A failed ASSERT leaves only this helper, not the test
        // that called it, so the caller still runs its remaining checks.
        ASSERT_EQ(body["messages"].size(), 2u);
        // Comparing the whole object leaves no room for a further field. The user message is
        // checked in parts instead, where the size of 2 does the same job, and its content is
        // compared as a plain string.
        EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", kSystem}}));
        EXPECT_EQ(body["messages"][1]["role"], "user");
        EXPECT_EQ(body["messages"][1].size(), 2u);
        EXPECT_EQ(body["messages"][1]["content"].get<std::string>(), user_message);
    }

    // For lines whose ending a test does not want to fix, such as the wording of a connection
    // error. Where the complete line is known, the tests use console_has with the full text.
    static bool has_line_starting(const OutputCapture& cap, const std::string& prefix) {
        // rfind with position 0 can match only at the very start, so a prefix that turns up later
        // in a line does not count.
        for (const auto& l : cap.console())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    FakeOpenAI fake_;
    EnvGuard env_;
    // It is built before SetUp has set the variables. That works because the handler reads the
    // address and the key at each request, which is also what lets tests change them halfway
    // through.
    GptHandler gpt_;
};

TEST_F(GptHandlerTest, MoodRequestIsTheModelAndTwoMessagesAndTheReplyComesBackUnchanged) {
    // The blanks at the start and the line break at the end are there to show that findMood hands
    // the text back untrimmed, unlike generateUserPrompt.
    fake_.push_reply(Reply::content("  Bright, galloping piano.\n"));
    OutputCapture cap;
    EXPECT_EQ(gpt_.findMood("Don't Stop Me Now", "Queen"), "  Bright, galloping piano.\n");
    auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 1u);
    expect_request(reqs[0], kMoodQueen);
    // A request that succeeds writes nothing to the console.
    EXPECT_TRUE(cap.console().empty());
}

// Only chat requests answered 200 are counted: a refusal, an error or a
// failed connection costs nothing.
TEST_F(GptHandlerTest, OnlyRequestsAnswered200AreCounted) {
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // nothing: the service is not there
        long long counted;
    };
    // The "null content" row marks the boundary: findMood gives nothing for it, yet it counts as 1
    // because the service answered 200. The status decides, not whether a text came back.
    const Case cases[] = {
        {"text", Reply::content("Calm."), 1},
        {"null content", Reply::null_content(), 1},
        {"server error", Reply::error(500), 0},
        {"too many requests", Reply::error(429), 0},
        {"unauthorised", Reply::error(401), 0},
        {"no service", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tally for each case makes the expected number the count of that one request and
        // not a running total.
        auto tally = std::make_shared<SessionTally>();
        gpt_.tally.set(tally);
        if (c.reply) {
            // The address is set again in this branch so that a case may follow "no service"
            // without inheriting its dead address. The order of the rows therefore does not
            // matter.
            env_.set("OPENAI_BASE_URL", fake_.base_url());
            fake_.push_reply(*c.reply);
        } else {
            // Port 1 on the local machine stands for a service that is not there: nothing is
            // expected to listen on it, so connecting fails and no reply has to be scripted.
            env_.set("OPENAI_BASE_URL", "http://127.0.0.1:1");
        }
        OutputCapture cap;
        gpt_.findMood("Song", "Artist");
        EXPECT_EQ(tally->chats.load(), c.counted);
        // Chat requests must leave the image count alone, whatever their outcome.
        EXPECT_EQ(tally->images.load(), 0);
    }
}

TEST_F(GptHandlerTest, ThemesMessage) {
    fake_.push_reply(Reply::content("Freedom at full speed."));
    // No lyrics finder has been set, so the message has to end with its last fixed sentence.
    EXPECT_EQ(gpt_.findTheams("Don't Stop Me Now", "Queen"), "Freedom at full speed.");
    auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 1u);
    expect_request(reqs[0], kThemesQueen);
}

TEST_F(GptHandlerTest, ContextMessageTakesLengthBeforeElapsedTime) {
    struct Case {
        long long song_length, elapsed_time;
        // A reference is enough, since the expected texts are constants that live as long as the
        // program.
        const std::string& expected;
    } cases[] = {{266, 42, kContextYellow42of266}, {0, 0, kContextYellowNothingPlaying}};
    for (const auto& c : cases) {
        // Without this the first request of the earlier round would still be reqs[0], and the
        // count of 1 would fail in the second round.
        fake_.clear_requests();
        fake_.push_reply(Reply::content(" Quiet guitar. "));
        EXPECT_EQ(gpt_.findSongContex("Yellow", "Coldplay", c.song_length, c.elapsed_time),
                  " Quiet guitar. ");
        auto reqs = chat_requests();
        ASSERT_EQ(reqs.size(), 1u);
        expect_request(reqs[0], c.expected);
    }
}

// With lyrics the themes request gets the words, and the moment-context request
// the lines from 10 s before to 20 s after the moment; an instrumental track
// says so to both; without lyrics both are exactly as above.
TEST_F(GptHandlerTest, LyricsGroundTheThemesAndTheMomentRequests) {
    const LyricsQuery yellow{"Yellow", "Coldplay", "Parachutes", 266};
    // At 42 s the window runs from 32 s to 62 s. The line at 0:20 is too early and the one at
    // 1:03, which is 63 s, misses the end by one second. The lines at 0:33 and 0:55 are inside. So
    // is the one at 0:40, but it has no words and is left out of the moment's list.
    const std::string synced_lrc =
        "[00:20.00]Look at the stars\n[00:33.00]Look how they shine for you\n[00:40.00]\n"
        "[00:55.00]And everything you do\n[01:03.00]Yeah, they were all yellow\n";
    struct Case {
        const char* what;
        std::optional<Lyrics> lyrics;  // nothing: no finder at all
        std::string themes_tail;
        std::string moment_tail;
    };
    // The themes tail drops the time stamps but keeps the wordless line at 0:40 as an empty line.
    // Plain lyrics have no times, so they add to the themes request and leave the moment request
    // as it was. "None found" and "turned off" must both leave no trace in either message.
    const Case cases[] = {
        {"synced, at 42 s", Lyrics::from_texts(synced_lrc, ""),
         "\n\nLyrics:\nLook at the stars\nLook how they shine for you\n\nAnd everything you do\nYeah, they were all "
         "yellow",
         "\n\nLyrics around this moment:\n[0:33] Look how they shine for you\n[0:55] And everything you do"},
        {"plain only", Lyrics::from_texts("", "Plain words\nsecond line\n"), "\n\nLyrics:\nPlain words\nsecond line", ""},
        {"instrumental", Lyrics::instrumental(), "\n\nThis track is instrumental.", "\n\nThis track is instrumental."},
        {"none found", Lyrics::none(), "", ""},
        {"lyrics turned off", std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A handler of its own for each case keeps the lyrics and the finder of the previous round
        // out of this one.
        GptHandler gpt;
        std::shared_ptr<LyricsFinder> finder;
        // The finder's function stands in for the real look-up and returns the row's lyrics. For
        // the last row finder stays null, so set_lyrics_finder receives a null pointer, which
        // means no lyrics at all.
        if (c.lyrics) finder = std::make_shared<LyricsFinder>([&](const LyricsQuery&) { return *c.lyrics; });
        gpt.set_lyrics_finder(finder);
        gpt.set_lyrics_track(yellow);
        // The look-up has to be finished before the calls below. The moment request does not wait
        // for it and could otherwise go out without its tail. The 60 seconds are only an upper
        // limit.
        if (finder) ASSERT_TRUE(finder->wait(yellow, std::chrono::seconds(60)));
        fake_.clear_requests();
        fake_.push_reply(Reply::content("Themes."));
        fake_.push_reply(Reply::content("Moment."));
        EXPECT_EQ(gpt.findTheams("Yellow", "Coldplay"), "Themes.");
        EXPECT_EQ(gpt.findSongContex("Yellow", "Coldplay", 266, 42), "Moment.");
        const auto reqs = chat_requests();
        ASSERT_EQ(reqs.size(), 2u);
        // Only the tail matters here, so the handler's own themes_message supplies the start; the
        // full wording is checked in ThemesMessage.
        expect_request(reqs[0], GptHandler::themes_message("Yellow", "Coldplay") + c.themes_tail);
        expect_request(reqs[1], kContextYellow42of266 + c.moment_tail);
    }
}

// Only the themes request waits for a look-up under way, and at most its
// wait; the moment-context request never waits.
TEST_F(GptHandlerTest, OnlyTheThemesRequestWaitsForLyricsAndNotLong) {
    // These three are declared before the finder, so they are destroyed after it. The function
    // given to the finder refers to them.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    auto finder = std::make_shared<LyricsFinder>([&](const LyricsQuery&) {
        std::unique_lock<std::mutex> lock(m);
        // The condition is checked before sleeping and after each wake-up. A look-up that reaches
        // this point after open was set goes straight through, and a wake-up without cause does
        // not let it pass early.
        cv.wait(lock, [&] { return open; });
        return Lyrics::instrumental();
    });
    GptHandler gpt;
    // The second argument limits how long the themes request may wait. The look-up stays blocked
    // until the test opens it, so this call has to give up after 20 ms.
    gpt.set_lyrics_finder(finder, std::chrono::milliseconds(20));
    gpt.set_lyrics_track(LyricsQuery{"Yellow", "Coldplay", "Parachutes", 266});
    fake_.push_reply(Reply::content("Themes."));
    fake_.push_reply(Reply::content("Moment."));
    EXPECT_EQ(gpt.findTheams("Yellow", "Coldplay"), "Themes.");
    EXPECT_EQ(gpt.findSongContex("Yellow", "Coldplay", 266, 42), "Moment.");
    {
        std::lock_guard<std::mutex> lock(m);
        // Opened only after both operations have returned, so neither could have seen the result.
        // It must still be opened, or the look-up would stay blocked for good.
        open = true;
    }
    cv.notify_all();
    const auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The look-up would have answered "instrumental", which adds a sentence to both messages. Its
    // absence shows that both requests went out without the result.
    expect_request(reqs[0], GptHandler::themes_message("Yellow", "Coldplay"));
    expect_request(reqs[1], kContextYellow42of266);
}

TEST_F(GptHandlerTest, DirectiveFromAListUsesTheBracketFormAndTheReplyIsTrimmed) {
    // The reply has blanks and line breaks around it because a directive is trimmed before it is
    // returned, whereas the other operations pass their text on as received.
    fake_.push_reply(Reply::content("\n  Neon rain over a golden city.  \n"));
    // Each item tries one rule of the bracket form: braces that must stay, an apostrophe that
    // changes the quotes, a line break that is escaped, and double quotes that stay as they are.
    const std::vector<std::string> list = {"more {neon} light", "it's raining", "line one\nline two",
                                           "say \"hi\""};
    EXPECT_EQ(gpt_.generateUserPrompt(list), "Neon rain over a golden city.");
    auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 1u);
    expect_request(reqs[0], kDirectiveFromList);
}

TEST_F(GptHandlerTest, DirectiveFromAnEmptyListOrFromAText) {
    // A default reply answers any number of requests, so both calls are served without queueing
    // two replies.
    fake_.set_default_reply(Reply::content("Gold everywhere."));
    // The types are written out here and in the next call because generateUserPrompt has one
    // overload for a list and one for a text; a bare pair of braces would fit both.
    EXPECT_EQ(gpt_.generateUserPrompt(std::vector<std::string>{}), "Gold everywhere.");
    EXPECT_EQ(gpt_.generateUserPrompt(std::string("  make it gold  ")), "Gold everywhere.");
    auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 2u);
    expect_request(reqs[0], kDirectiveFromEmptyList);
    expect_request(reqs[1], kDirectiveFromText);  // a text goes in as given
}

TEST_F(GptHandlerTest, OpeningBatchAsksForTheMomentFirstAndSendsTheStyleImagery) {
    // The first reply answers the moment request and the second the batch. In the other order
    // "Soft vocals rise." would be returned as the prompts.
    fake_.push_reply(Reply::content("Soft vocals rise."));
    fake_.push_reply(Reply::content("one\n\ntwo\n\nthree\n"));
    OutputCapture cap;
    // The batch text comes back whole, blank lines and final line break included; splitting it
    // into three prompts is not done by this call.
    EXPECT_EQ(
        gpt_.generate_sequential_prompts("Yellow", "Coldplay", "Unknown Album", "Devotion under starlight",
                                         "Warm and aching", kOutdoorsImagery, 42, 266),
        "one\n\ntwo\n\nthree\n");
    auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 2u);
    expect_request(reqs[0], kContextYellow42of266);
    expect_request(reqs[1], kOpeningYellow);
    // The whole console is compared, so the style line must be there and must be the only one.
    EXPECT_EQ(cap.console(), (std::vector<std::string>{"Image style: " + kOutdoorsImagery}));
}

TEST_F(GptHandlerTest, OpeningBatchIsStillSentWhenTheMomentRequestFails) {
    // This failure uses up the first reply and hits only the moment request. The batch that
    // follows goes out with an empty context, and its answer is returned as usual.
    fake_.push_reply(Reply::error(500));
    fake_.push_reply(Reply::content("a\n\nb\n\nc"));
    OutputCapture cap;
    EXPECT_EQ(
        gpt_.generate_sequential_prompts("Yellow", "Coldplay", "Unknown Album", "Devotion under starlight",
                                         "Warm and aching", kOutdoorsImagery, 0, 0),
        "a\n\nb\n\nc");
    auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 2u);
    expect_request(reqs[0], kContextYellowNothingPlaying);
    expect_request(reqs[1], kOpeningNothingPlayingNoContext);
    // The moment request still reports its failure in its own words although the batch succeeds.
    // The part after "HTTP 500: " is the fake's standard message for that status, since the test
    // gives none.
    EXPECT_TRUE(cap.console_has(
        "Error generating song context prompt: HTTP 500: The server had an error while processing your "
        "request. Sorry about that!"));
}

// Which blocks the follow-up message holds depends on the directive and the prior prompt.
TEST_F(GptHandlerTest, FollowUpMessageBlocks) {
    // The second row shows where trimming applies: the feedback with its blanks goes unchanged
    // into the directive request, while the follow-up message quotes it as "make it gold". The
    // third row does the same for the prior prompt. Rows with empty feedback send no directive
    // request.
    struct Case {
        std::string feedback, last_prompt;
        const std::string& expected;
        const std::string& directive;  // the directive request: the feedback as given
    } cases[] = {
        {"", "", kFollowUpAD, kDirectiveMakeItGold},
        {"  make it gold  ", "", kFollowUpABD, kDirectiveFromText},
        {"", " A lighthouse beam sweeps the sea.\n", kFollowUpACD, kDirectiveMakeItGold},
        {"make it gold", "A lighthouse beam sweeps the sea.", kFollowUpABCD, kDirectiveMakeItGold},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("feedback='" + c.feedback + "' last_prompt='" + c.last_prompt + "'");
        fake_.clear_requests();
        fake_.push_reply(Reply::content("Soft vocals rise."));
        // Queued only when a directive will be asked for. With empty feedback the next request is
        // the batch, which would take this reply and return it as the prompts.
        if (!c.feedback.empty()) fake_.push_reply(Reply::content("  Everything glows in molten gold.\n"));
        fake_.push_reply(Reply::content("\nx\n\ny\n\nz "));
        OutputCapture cap;
        EXPECT_EQ(gpt_.generate_the_rest(c.last_prompt, "Yellow", "Coldplay", "Unknown Album",
                                         "Devotion under starlight", "Warm and aching", kAiImagery, 0, 0,
                                         c.feedback),
                  "\nx\n\ny\n\nz ");
        auto reqs = chat_requests();
        // Without feedback there are two requests, moment and batch; feedback puts the directive
        // between them and makes three.
        ASSERT_EQ(reqs.size(), c.feedback.empty() ? 2u : 3u);
        expect_request(reqs[0], kContextYellowNothingPlaying);
        if (!c.feedback.empty()) expect_request(reqs[1], c.directive);
        // The batch is the last request in both cases, so back() finds it whether there were two
        // or three.
        expect_request(reqs.back(), c.expected);
        // The complete message is written to the console, and it has to be the same text that was
        // sent.
        EXPECT_TRUE(cap.console_has("Sending to GPT: " + c.expected));
    }
}

// Blocks B and C depend on the texts being empty, not blank; their lines carry the trimmed text.
TEST_F(GptHandlerTest, BlankFeedbackAndPriorPromptStillOpenTheirBlocks) {
    // The expected text is made from the one without optional blocks by putting both blocks
    // between the imagery line and the instructions.
    std::string expected = kFollowUpAD;
    const std::string before_d = "aesthetic\n\nInstructions:";
    // Without a match, replace below would be called with npos and throw; this check fails with a
    // clear message first, for instance after a change to kFollowUpAD.
    ASSERT_NE(expected.find(before_d), std::string::npos);
    // Trimming leaves nothing of the feedback " " or of the prior prompt "\n", so each heading is
    // followed by an empty line. The directive "Gold." still fills the summary.
    expected.replace(expected.find(before_d), before_d.size(),
                     "aesthetic\n\nUser Feedback:\n\nFeedback Summary:\nGold.\n(Incorporate user intent "
                     "where visually appropriate — do not override the song's core mood or meaning.)\n\n"
                     "Prior Prompt:\n\n\nInstructions:");
    fake_.push_reply(Reply::content("Soft vocals rise."));
    fake_.push_reply(Reply::content("Gold."));
    fake_.push_reply(Reply::content("x"));
    EXPECT_EQ(gpt_.generate_the_rest("\n", "Yellow", "Coldplay", "Unknown Album", "Devotion under starlight",
                                     "Warm and aching", kAiImagery, 0, 0, " "),
              "x");
    auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The directive request gets the single blank as it was given.
    expect_request(reqs[1], GptHandler::directive_message(" "));
    expect_request(reqs[2], expected);
}

// Texts written by people or the model lose Unicode white space at their ends too.
TEST(GptHandlerMessages, FollowUpTextsLoseUnicodeSpaceAtTheirEnds) {
    // follow_up_message is static and only builds text, so this test needs neither the fake nor
    // the fixture.
    auto message = [](const std::string& last, const std::string& feedback, const std::string& refined) {
        return GptHandler::follow_up_message(last, "Yellow", "Coldplay", "Unknown Album", "", "stars", "warm",
                                             "glow", 10, 200, feedback, refined);
    };
    // The characters at the ends are no-break, ideographic, narrow no-break and thin spaces and
    // the line and paragraph separators, none of which is ASCII white space. Comparing with the
    // message made from clean texts tests the trimming alone, whatever the rest of the wording is.
    EXPECT_EQ(message("\u00a0Rain on glass\u3000\n", "\u2028more gold\u202f", "\u2009Gold.\u2029"),
              message("Rain on glass", "more gold", "Gold."));
}

TEST_F(GptHandlerTest, FollowUpIsStillSentWhenTheMomentRequestGivesNothing) {
    // A reply of status 200 without content is not an error, but it gives the same empty context
    // as a failed moment request.
    fake_.push_reply(Reply::null_content());
    fake_.push_reply(Reply::content("x"));
    OutputCapture cap;
    EXPECT_EQ(gpt_.generate_the_rest("", "Yellow", "Coldplay", "Unknown Album", "Devotion under starlight",
                                     "Warm and aching", kAiImagery, 0, 0, ""),
              "x");
    auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 2u);
    expect_request(reqs[1], kFollowUpADNoContext);
}

TEST_F(GptHandlerTest, FailedDirectiveInsideFollowUpFailsTheBatchAfterTwoRequests) {
    // Three ways to end up without a directive: a refusal, a reply without content, and a reply
    // that is empty once trimmed. All three must stop the batch.
    for (Reply directive_reply : {Reply::error(429), Reply::null_content(), Reply::content(" \n ")}) {
        fake_.clear_requests();
        fake_.push_reply(Reply::content("Soft vocals rise."));
        fake_.push_reply(directive_reply);
        // This reply is bait: if the handler went on to the batch, it would be taken from the
        // queue and the count of pending replies below would drop to 0.
        fake_.push_reply(Reply::content("must not be asked for"));
        OutputCapture cap;
        // Here the operation throws instead of giving nothing, so a caller can tell a failed
        // directive from a failed batch request, which returns nothing.
        EXPECT_THROW(gpt_.generate_the_rest("A lighthouse.", "Yellow", "Coldplay", "Unknown Album", "T", "M",
                                            kAiImagery, 10, 200, "make it gold"),
                     GptHandler::Failure);
        EXPECT_EQ(chat_requests().size(), 2u);
        EXPECT_TRUE(has_line_starting(cap, "Error generating user prompt override: "));
        // The follow-up message is written to the console when it is sent, so the missing line
        // shows that the work stopped before that point.
        EXPECT_FALSE(has_line_starting(cap, "Sending to GPT:"));
        EXPECT_EQ(fake_.pending_replies(), 1u);  // the batch reply was never asked for
        // The bait is still queued and would otherwise answer the moment request of the next
        // round, shifting the replies that follow it.
        fake_.clear_replies();
    }
}

// Every operation turns each kind of failure into nothing and its own console line.
TEST_F(GptHandlerTest, FailuresGiveNothingAndTheOperationsLine) {
    using Op = std::function<std::optional<std::string>(GptHandler&)>;
    // The line is the fixed beginning of an operation's failure message; the failure's own detail
    // is added to it. findTheams and the two batch operations share the same beginning.
    struct Operation {
        const char* name;
        Op call;
        std::string line;
    } operations[] = {
        {"findMood", [](GptHandler& g) { return g.findMood("Yellow", "Coldplay"); },
         "Error generating mood prompt: "},
        {"findTheams", [](GptHandler& g) { return g.findTheams("Yellow", "Coldplay"); },
         "Error generating prompt: "},
        {"findSongContex", [](GptHandler& g) { return g.findSongContex("Yellow", "Coldplay", 266, 42); },
         "Error generating song context prompt: "},
        {"generateUserPrompt",
         [](GptHandler& g) { return g.generateUserPrompt(std::vector<std::string>{"gold"}); },
         "Error generating user prompt override: "},
        {"generate_sequential_prompts",
         [](GptHandler& g) {
             return g.generate_sequential_prompts("Yellow", "Coldplay", "Unknown Album", "T", "M", kAiImagery,
                                                  1, 2);
         },
         "Error generating prompt: "},
        {"generate_the_rest",
         [](GptHandler& g) {
             // The empty feedback matters: with feedback, a failed directive request would throw
             // and this call could not return nothing.
             return g.generate_the_rest("p", "Yellow", "Coldplay", "Unknown Album", "T", "M", kAiImagery, 1,
                                        2, "");
         },
         "Error generating prompt: "},
    };
    // The first two are refusals by status, one with a message given here and one with the fake's
    // own. The other two come with status 200 but a body that holds no usable answer.
    struct Failure {
        const char* name;
        Reply reply;
        std::string detail;  // what the line says after the operation's words
    } failures[] = {
        {"refusal", Reply::error(401, "Incorrect API key provided: sk-tes*****2b7e1d."),
         "HTTP 401: Incorrect API key provided: sk-tes*****2b7e1d."},
        {"server error", Reply::error(503),
         "HTTP 503: The engine is currently overloaded, please try again later."},
        {"not JSON", Reply::raw(200, "<html>bad gateway</html>"), "the reply is not JSON"},
        {"no choices",
         Reply::raw(200, R"({"id":"x","object":"chat.completion","choices":[]})", "application/json"),
         "the reply has no choices"},
    };
    for (const auto& op : operations) {
        for (const auto& f : failures) {
            SCOPED_TRACE(std::string(op.name) + " / " + f.name);
            // As the default reply it fails each request of an operation. In the two batch
            // operations the moment request fails first and is passed over, so it is the failed
            // batch request that gives nothing and writes the expected line.
            fake_.set_default_reply(f.reply);
            OutputCapture cap;
            EXPECT_EQ(op.call(gpt_), std::nullopt);
            EXPECT_TRUE(cap.console_has(op.line + f.detail));
        }
    }
    // No network and no key: nothing, the line, and no request without a key.
    env_.set("OPENAI_BASE_URL", "http://127.0.0.1:1");
    for (const auto& op : operations) {
        SCOPED_TRACE(std::string(op.name) + " / no connection");
        OutputCapture cap;
        EXPECT_EQ(op.call(gpt_), std::nullopt);
        // Only the beginning is compared, because the rest depends on how the connection failed.
        EXPECT_TRUE(has_line_starting(cap, op.line));
    }
    env_.set("OPENAI_BASE_URL", fake_.base_url());
    // The record is emptied after the rounds above so that the count of 0 at the end speaks only
    // for the calls without a key.
    fake_.clear_requests();
    // A variable that is missing and one that is set to an empty text must both be reported as not
    // set.
    for (bool unset : {true, false}) {
        if (unset)
            env_.unset("Chat_Gpt_Key");
        else
            env_.set("Chat_Gpt_Key", "");
        for (const auto& op : operations) {
            SCOPED_TRACE(std::string(op.name) + " / no key");
            OutputCapture cap;
            EXPECT_EQ(op.call(gpt_), std::nullopt);
            EXPECT_TRUE(cap.console_has(op.line + "Chat_Gpt_Key is not set"));
        }
    }
    // The fake is reachable again at this point, so a count of 0 means that the handler gave up
    // before sending and not that the requests were lost.
    EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(GptHandlerTest, NullContentIsNothingWithoutALineExceptForTheDirective) {
    fake_.set_default_reply(Reply::null_content());
    OutputCapture cap;
    EXPECT_EQ(gpt_.findMood("Yellow", "Coldplay"), std::nullopt);
    EXPECT_EQ(gpt_.findTheams("Yellow", "Coldplay"), std::nullopt);
    EXPECT_EQ(gpt_.findSongContex("Yellow", "Coldplay", 3, 1), std::nullopt);
    EXPECT_EQ(
        gpt_.generate_sequential_prompts("Yellow", "Coldplay", "Unknown Album", "T", "M", kAiImagery, 1, 3),
        std::nullopt);
    EXPECT_EQ(
        gpt_.generate_the_rest("", "Yellow", "Coldplay", "Unknown Album", "T", "M", kAiImagery, 1, 3, ""),
        std::nullopt);
    // This runs before the directive call below, which is expected to add an error line to the
    // same capture. Up to here only the two informational lines of the batch operations may
    // appear.
    for (const auto& line : cap.console())
        EXPECT_TRUE(line.rfind("Image style: ", 0) == 0 || line.rfind("Sending to GPT: ", 0) == 0) << line;
    // Without a directive there is nothing to build on, so this operation treats missing content
    // as a failure and says so.
    EXPECT_EQ(gpt_.generateUserPrompt(std::string("gold")), std::nullopt);
    EXPECT_TRUE(has_line_starting(cap, "Error generating user prompt override: "));
}

TEST_F(GptHandlerTest, KeyIsReadAtEachRequestAndNeverPrinted) {
    fake_.require_key(kKey);
    fake_.set_default_reply(Reply::content("ok"));
    OutputCapture cap;
    EXPECT_EQ(gpt_.findMood("Yellow", "Coldplay"), "ok");
    const std::string other = "sk-other-key-5555aaaa9999";
    // The same handler is used again with only the variable changed. A key remembered from the
    // first call would be accepted and the next check would fail.
    env_.set("Chat_Gpt_Key", other);
    EXPECT_EQ(gpt_.findMood("Yellow", "Coldplay"), std::nullopt);  // the fake wants the first key
    auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + other);
    // The failure line has to exist before the search below means anything; with an empty console
    // the loop would pass without looking at a single line.
    ASSERT_TRUE(has_line_starting(cap, "Error generating mood prompt: HTTP 401: Incorrect API key provided"));
    for (const auto& line : cap.console()) {
        EXPECT_EQ(line.find(other), std::string::npos) << line;
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
    // The capture keeps the log apart from the console, so it is checked separately.
    EXPECT_TRUE(cap.log().empty());
}

TEST_F(GptHandlerTest, KeyQuotedBackByTheServiceIsBlankedOut) {
    // The reply quotes the full key inside a sentence. The expected line keeps the words and the
    // final full stop and has "***" in place of the key.
    fake_.push_reply(Reply::error(401, std::string("Incorrect API key provided: ") + kKey + "."));
    OutputCapture cap;
    EXPECT_EQ(gpt_.findMood("Yellow", "Coldplay"), std::nullopt);
    EXPECT_TRUE(cap.console_has("Error generating mood prompt: HTTP 401: Incorrect API key provided: ***."));
}

TEST_F(GptHandlerTest, InvalidUtf8InATitleStillMakesAValidRequest) {
    fake_.set_default_reply(Reply::content("ok"));
    // The byte C3 opens a two-byte character, but 28 is an ordinary bracket and cannot complete
    // it; FF does not occur in UTF-8 at all. The JSON library by default throws when asked to
    // write such text, so the handler has to deal with it before encoding.
    EXPECT_EQ(gpt_.findMood("Bad \xC3\x28 title", "Artist \xFF"), "ok");
    auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Parsing is told not to throw and marks a bad body as discarded instead, which turns it into
    // an ordinary failed check.
    EXPECT_FALSE(json::parse(reqs[0].body, nullptr, false).is_discarded());
}

// The loop thread and the follow-up thread ask at the same time.
TEST_F(GptHandlerTest, RequestsFromTwoThreadsDoNotDisturbEachOther) {
    // The delay keeps each request open for a while, so that those of the two threads overlap.
    fake_.set_default_reply(Reply::content("ok").after(std::chrono::milliseconds(20)));
    // Each thread writes only to its own list, and both lists are read after the joins, so they
    // need no lock.
    std::vector<std::optional<std::string>> a(10), b(10);
    std::thread t1([&] {
        // Each thread has its own handler; what the two share is the fake, the environment and the
        // HTTP client.
        GptHandler g;
        for (auto& r : a) r = g.findMood("A", "B");
        // Each thread closes the client's connections itself before it ends; the call in TearDown
        // is made from the test's own thread.
        HttpClient::close_connections();
    });
    std::thread t2([&] {
        GptHandler g;
        for (auto& r : b)
            r = g.generate_the_rest("p", "A", "B", "Unknown Album", "T", "M", kAiImagery, 1, 2, "");
        HttpClient::close_connections();
    });
    t1.join();
    t2.join();
    for (auto& r : a) EXPECT_EQ(r, "ok");
    for (auto& r : b) EXPECT_EQ(r, "ok");
    // Ten mood requests, plus ten follow-ups of two requests each, moment and batch, make 30. The
    // empty feedback adds no directive requests.
    EXPECT_EQ(chat_requests().size(), 30u);
}

// The stand-in refuses what the real service refuses.
TEST_F(GptHandlerTest, FakeServiceChecksKeyAndBodyLikeTheRealOne) {
    const std::string url = fake_.base_url() + "/v1/chat/completions";
    // The handler's own body serves as the good example, so the fake's checks are tried against
    // exactly what the handler sends.
    const std::string good = GptHandler::request_body("hello");
    // Each row departs from an acceptable request in one respect, so the message that comes back
    // can be tied to that one fault.
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        long status;
        std::string message_start;
    } cases[] = {
        {"no key", good, {}, 401, "You didn't provide an API key."},
        {"not JSON", "{nope", {{"Authorization", "Bearer x"}}, 400, "We could not parse the JSON body"},
        {"no model",
         R"({"messages":[{"role":"user","content":"hi"}]})",
         {{"Authorization", "Bearer x"}},
         400,
         "you must provide a model parameter"},
        {"no messages",
         R"({"model":"gpt-4.1-nano"})",
         {{"Authorization", "Bearer x"}},
         400,
         "Missing required parameter: 'messages'."},
        {"bad role",
         R"({"model":"gpt-4.1-nano","messages":[{"role":"sys","content":"hi"}]})",
         {{"Authorization", "Bearer x"}},
         400,
         "Invalid value: 'sys'."},
        {"unknown parameter",
         R"({"model":"gpt-4.1-nano","messages":[{"role":"user","content":"hi"}],"colour":1})",
         {{"Authorization", "Bearer x"}},
         400,
         "Unrecognized request argument supplied: colour"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = HttpClient::send_json("POST", url, c.body, 5000, c.headers);
        // A status of 400 or 401 still counts as a completed exchange; ok() would be false only if
        // no answer came.
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().status, c.status);
        const json e = json::parse(r.value().body);
        EXPECT_EQ(e["error"]["type"], "invalid_request_error");
        // A position of 0 means that the message begins with the expected words; what follows them
        // is left open.
        EXPECT_EQ(e["error"]["message"].get<std::string>().rfind(c.message_start, 0), 0u) << e.dump();
    }
    EXPECT_EQ(fake_.user_messages().size(), 0u);  // none of them reached the script

    // Queued only after the refused requests, so none of those could have used it up.
    fake_.push_reply(Reply::content("hi there"));
    // No key was fixed with require_key in this test, so the fake accepts "x"; it only insists
    // that there is one.
    auto r = HttpClient::send_json("POST", url, good, 5000, {{"Authorization", "Bearer x"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().status, 200);
    const json c = json::parse(r.value().body);
    EXPECT_EQ(c["object"], "chat.completion");
    EXPECT_EQ(c["choices"][0]["message"]["role"], "assistant");
    EXPECT_EQ(c["choices"][0]["message"]["content"], "hi there");
    EXPECT_EQ(c["choices"][0]["finish_reason"], "stop");
}

}  // namespace
