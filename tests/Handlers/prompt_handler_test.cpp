#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "Handlers/PromptHandler.h"
#include "Services/LyricsFinder.h"
#include "Handlers/PromptType.h"
#include "TestSupport.h"
#include "tests/Handlers/engine_fakes.h"

using namespace engine_fakes;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

const SongRecord kSongA = song("id-a", "Song A", "Artist A");
const SongRecord kSongB = song("id-b", "Song B", "Artist B");

const char* kImageServerText =
    "We're having trouble connecting to the image server. Images may be delayed or unavailable for "
    "now.";
const char* kGptText = "GPT is currently unavailable. Please try again shortly.";
const char* kNoSong = "No song currently playing.";
const char* kMissingFollowUp = "Missing required metadata or prompt context for follow-up generation.";

size_t count_prefix(const Lines& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class PromptHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PromptType().select_prompt_type(1);
        tracker->play(kSongA, 10, 200);
    }
    void TearDown() override {
        writer->follow_up_gate.open();
        renderer->gate.open();
        EXPECT_TRUE(handler->wait_for_follow_up(5s));
        PromptType().select_prompt_type(1);
    }

    // Ticks, each followed by the landing of a follow-up that it started.
    void step(int n = 1) {
        for (int i = 0; i < n; ++i) {
            handler->tick();
            ASSERT_TRUE(handler->wait_for_follow_up(5s));
        }
    }
    // Requests that cost: renderings and every request to the writer.
    size_t paid_requests() const { return renderer->calls().size() + writer->calls().size(); }
    std::string feedback_identity() const {
        return std::to_string(reinterpret_cast<std::uintptr_t>(feedback.get()));
    }

    testing_support::OutputCapture cap;
    std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
    std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
    std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
    std::shared_ptr<FeedbackList> feedback = std::make_shared<FeedbackList>();
    CountingSleeper pacing;
    devstack::ManualClock clock;  // the pause and pacing rules go by it
    std::shared_ptr<PromptHandler> handler = std::make_shared<PromptHandler>(
        nullptr, tracker, "user-1", renderer, feedback, writer, pacing.sleeper(), steady_clock_of(clock));
};

TEST(PromptText, OpeningAnswerKeepsEveryNonBlankLineTrimmed) {
    struct Case {
        std::string answer;
        Lines want;
    };
    const Case cases[] = {
        {"Scene one\n\nScene two\n---\nScene three", {"Scene one", "Scene two", "---", "Scene three"}},
        {"  padded  \r\n\t\n• bullet kept", {"padded", "• bullet kept"}},
        {"blue---green", {"blue---green"}},
        {"", {}},
        {"\n \n\t", {}},
        // No-break, ideographic and other Unicode spaces are white space too.
        {"Scene one\n\u00a0\n\u3000Scene two\u2009\n\u2028", {"Scene one", "Scene two"}},
    };
    for (const auto& c : cases) EXPECT_EQ(PromptHandler::split_opening_prompts(c.answer), c.want) << c.answer;
}

TEST(PromptText, FollowUpAnswerLosesBulletsAndRules) {
    struct Case {
        std::string answer;
        Lines want;
    };
    const Case cases[] = {
        {"• A burning bridge\n\n---\nRain on glass", {" A burning bridge", "", "Rain on glass"}},
        {"blue---green sky", {"bluegreen sky"}},
        {"  •Bullet•inside•  ", {"Bulletinside"}},
        {"-•--", {""}},  // bullets go first, then the rule that they were hiding
        {"\n\n  \n", {}},
        {"one\ntwo\nthree", {"one", "two", "three"}},
        {"\u00a0\n\u3000Rain\u202f\n\u2029", {"Rain"}},
        {"•\u00a0•", {"\u00a0"}},  // blank only once its bullets are gone; skipped when taken
    };
    for (const auto& c : cases)
        EXPECT_EQ(PromptHandler::clean_follow_up_prompts(c.answer), c.want) << c.answer;
}

TEST_F(PromptHandlerTest, NewTrackRendersItsOpeningPromptsOnePerTick) {
    const std::string ai_imagery = PromptType().getImageryForPrompt();
    step();
    EXPECT_TRUE(cap.console_has("🎵 New song detected: Song A by Artist A"));
    EXPECT_TRUE(cap.console_has("PromptHandler userPromptManager ID: " + feedback_identity()));
    EXPECT_TRUE(
        cap.console_has("Metadata prepared: Song A, Artist A, Unknown Album, Mood: calm, Themes: rain"));
    EXPECT_TRUE(cap.console_has("Metadata refreshed with new imagery: " + ai_imagery));
    EXPECT_TRUE(cap.log_has("INFO:root:📥 [PromptHandler] Stage: Preparing metadata for current song"));
    EXPECT_TRUE(cap.log_has("INFO:root:🧠 [PromptHandler] Stage: Generating initial prompts"));
    EXPECT_TRUE(cap.log_has("INFO:root:🎨 [PromptHandler] Stage: Processing prompt into image"));

    const auto opening = writer->calls_of("opening");
    ASSERT_EQ(opening.size(), 1u);
    EXPECT_EQ(opening[0].args, (Lines{"Song A", "Artist A", "Unknown Album", "rain", "calm", ai_imagery}));
    EXPECT_EQ(opening[0].elapsed, 10);
    EXPECT_EQ(opening[0].length, 200);

    // Prepared and first prompt rendered in the same tick.
    EXPECT_EQ(handler->prev_song_id_snapshot(), std::optional<std::string>("id-a"));
    EXPECT_EQ(handler->prompts_snapshot(), Lines{"Scene one\n"});
    EXPECT_EQ(handler->generated_list_snapshot(), Lines{"https://img.test/1.png"});
    EXPECT_EQ(handler->working_prompts_snapshot(), (Lines{"Scene two", "Scene three"}));
    EXPECT_EQ(writer->count("follow_up"), 0u);

    step(2);
    EXPECT_EQ(renderer->calls(), (std::vector<std::pair<std::string, std::string>>{
                                     {"AI", "Scene one"}, {"AI", "Scene two"}, {"AI", "Scene three"}}));
    EXPECT_EQ(handler->prompts_snapshot(), (Lines{"Scene one\n", "Scene two\n", "Scene three\n"}));
    EXPECT_EQ(handler->generated_list_snapshot().size(), 3u);

    // The tick that took the last entry started the follow-up.
    const auto follow = writer->calls_of("follow_up");
    ASSERT_EQ(follow.size(), 1u);
    EXPECT_EQ(follow[0].args, (Lines{"Scene three\n", "Song A", "Artist A", "Unknown Album", "rain", "calm",
                                     ai_imagery, ""}));
    EXPECT_EQ(handler->working_prompts_snapshot(), (Lines{"", "Next one", "Next two", "Next three", ""}));
    EXPECT_EQ(count_prefix(cap.log(), "INFO:root:🧠 [PromptHandler] Stage: Generating follow-up prompts"),
              2u);
    EXPECT_TRUE(
        cap.log_has("INFO:root:🔄 [PromptHandler] Generating follow-up prompts with time_context: "
                    "{'elapsed_time': 10, 'song_length': 200}"));
    EXPECT_EQ(writer->count("mood"), 1u);
    EXPECT_EQ(cap.console_count("🎵 New song detected: Song A by Artist A"), 1u);

    // Two tracker queries a tick, one more when a prompt is processed, one for
    // each request to the writer that needs a time context.
    EXPECT_EQ(tracker->find_calls(), 6);
    EXPECT_EQ(tracker->time_calls(), 5);
}

// With lyrics in use, a new track's look-up starts at once (title, first
// artist, album, whole seconds) and its time query is the only extra read;
// without them no query is made for it.
TEST_F(PromptHandlerTest, ANewTrackStartsItsLyricsLookUpOnlyWhenLyricsAreUsed) {
    std::mutex m;
    std::vector<LyricsQuery> asked;
    auto finder = std::make_shared<LyricsFinder>([&](const LyricsQuery& q) {
        std::lock_guard<std::mutex> lock(m);
        asked.push_back(q);
        return Lyrics::instrumental();
    });
    writer->set_lyrics_finder(finder, std::chrono::milliseconds(0));
    writer->set_opening("Scene one");
    step();
    const LyricsQuery song_a{kSongA.name, kSongA.artist, kSongA.album, 200};
    ASSERT_TRUE(finder->wait(song_a, std::chrono::seconds(60)));
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(asked[0] == song_a);
    }
    EXPECT_EQ(writer->themes_grounding(), "\n\nThis track is instrumental.");

    writer->set_lyrics_finder(nullptr);
    EXPECT_FALSE(writer->uses_lyrics());
    EXPECT_EQ(writer->themes_grounding(), "");
}

TEST_F(PromptHandlerTest, FollowUpBatchIsFramedAndTakesFiveTicks) {
    writer->set_opening("Scene one");
    writer->set_follow_up("• A burning bridge\n\n---\nRain on glass");
    step();
    EXPECT_EQ(handler->working_prompts_snapshot(), (Lines{"", " A burning bridge", "", "Rain on glass", ""}));

    step(4);
    EXPECT_EQ(writer->count("follow_up"), 1u);
    step();
    EXPECT_EQ(renderer->prompts(), (Lines{"Scene one", "A burning bridge", "Rain on glass"}));
    EXPECT_EQ(cap.console_count("Skipped empty prompt"), 3u);
    EXPECT_EQ(handler->prompts_snapshot(), (Lines{"Scene one\n", "A burning bridge\n", "Rain on glass\n"}));
    // The fifth tick emptied the queue and started the next batch from the newest prompt.
    const auto follow = writer->calls_of("follow_up");
    ASSERT_EQ(follow.size(), 2u);
    EXPECT_EQ(follow[1].args[0], "Rain on glass\n");
}

// A line of Unicode white space alone is as empty as a blank one: it never reaches the renderer.
TEST_F(PromptHandlerTest, LinesOfUnicodeSpaceAreNeverRendered) {
    writer->set_opening("Scene one\n\u00a0\n\u3000\u2028");
    writer->set_follow_up("•\u00a0•\nRain on glass");
    step();
    // The opening gave one prompt; the bullet line is a no-break space once cleaned.
    EXPECT_EQ(handler->working_prompts_snapshot(), (Lines{"", "\u00a0", "Rain on glass", ""}));
    step(3);
    EXPECT_EQ(renderer->prompts(), (Lines{"Scene one", "Rain on glass"}));
    EXPECT_EQ(cap.console_count("Skipped empty prompt"), 2u);
    EXPECT_EQ(handler->prompts_snapshot(), (Lines{"Scene one\n", "Rain on glass\n"}));
}

TEST_F(PromptHandlerTest, EmptyFollowUpAnswersAreRetriedNextTick) {
    writer->set_opening("Scene one");
    writer->script_follow_ups({{std::nullopt},
                               {std::string("")},
                               {std::string("\n  \n")},
                               {std::nullopt, true},
                               {std::string("Finally")}});
    step(5);
    EXPECT_TRUE(cap.console_has("Empty response from GPT model."));
    EXPECT_EQ(cap.console_count("Empty response from GPT model."), 2u);
    EXPECT_TRUE(cap.console_has("No valid prompts found after cleanup."));
    EXPECT_EQ(count_prefix(cap.console(), "Error generating follow-up prompts: "), 1u);
    EXPECT_EQ(writer->count("follow_up"), 5u);
    EXPECT_EQ(handler->working_prompts_snapshot(), (Lines{"", "Finally", ""}));
    EXPECT_FALSE(handler->generation_blocked_snapshot());
}

TEST_F(PromptHandlerTest, FailedOpeningRequestBlocksUntilTheNextTrack) {
    writer->set_opening(std::nullopt);
    step();
    EXPECT_EQ(count_prefix(cap.console(), "[GPT ERROR] Initial prompt generation failed: "), 1u);
    EXPECT_EQ(handler->prompts_snapshot(), Lines{kGptText});
    EXPECT_TRUE(handler->working_prompts_snapshot().empty());
    EXPECT_TRUE(handler->generation_blocked_snapshot());

    step(5);
    EXPECT_EQ(handler->prompts_snapshot(), Lines{kGptText});
    EXPECT_TRUE(renderer->calls().empty());
    EXPECT_EQ(writer->count("follow_up"), 0u);
    EXPECT_EQ(writer->count("opening"), 1u);

    writer->set_opening("B one\nB two");
    tracker->play(kSongB, 4);
    step();
    EXPECT_FALSE(handler->generation_blocked_snapshot());
    EXPECT_EQ(handler->prompts_snapshot(), Lines{"B one\n"});
    EXPECT_EQ(handler->working_prompts_snapshot(), Lines{"B two"});
}

TEST_F(PromptHandlerTest, FailedRenderingAppendsTheStatusTextAndBlocks) {
    writer->set_opening("Scene one\n\nScene two\n---\nScene three");
    step();
    EXPECT_EQ(handler->working_prompts_snapshot(), (Lines{"Scene two", "---", "Scene three"}));
    step(2);
    EXPECT_TRUE(cap.console_has("[GEN ERROR] Image generation failed — model may be down"));
    EXPECT_EQ(handler->prompts_snapshot(), (Lines{"Scene one\n", "Scene two\n", kImageServerText}));
    EXPECT_EQ(handler->working_prompts_snapshot(), Lines{"Scene three"});
    EXPECT_TRUE(handler->generation_blocked_snapshot());

    const size_t processing_records =
        count_prefix(cap.log(), "INFO:root:🎨 [PromptHandler] Stage: Processing prompt into image");
    step(5);
    EXPECT_EQ(renderer->calls().size(), 3u);
    EXPECT_EQ(writer->count("follow_up"), 0u);
    EXPECT_EQ(count_prefix(cap.log(), "INFO:root:🎨 [PromptHandler] Stage: Processing prompt into image"),
              processing_records);

    // A backwards seek clears the state but not the block.
    tracker->set_elapsed(2);
    step();
    EXPECT_TRUE(handler->generation_blocked_snapshot());
    EXPECT_TRUE(handler->prompts_snapshot().empty());

    tracker->play(kSongB, 1);
    step();
    EXPECT_FALSE(handler->generation_blocked_snapshot());
    EXPECT_EQ(renderer->calls().size(), 4u);
}

TEST_F(PromptHandlerTest, HistoriesKeepTheNewestTwentyAndTheFailureTextIsNotCut) {
    std::string answer;
    for (int i = 1; i <= 25; ++i) answer += "Prompt " + std::to_string(i) + "\n";
    writer->set_opening(answer);
    step(25);
    const Lines prompts = handler->prompts_snapshot();
    const Lines urls = handler->generated_list_snapshot();
    ASSERT_EQ(prompts.size(), 20u);
    ASSERT_EQ(urls.size(), 20u);
    EXPECT_EQ(prompts.front(), "Prompt 6\n");
    EXPECT_EQ(prompts.back(), "Prompt 25\n");
    EXPECT_EQ(urls.front(), "https://img.test/6.png");
    EXPECT_EQ(urls.back(), "https://img.test/25.png");

    step(2);  // two framing-free follow-up prompts: "", "Next one"
    renderer->set_down(true);
    step(1);
    const Lines after = handler->prompts_snapshot();
    EXPECT_EQ(after.size(), 21u);
    EXPECT_EQ(after.back(), kImageServerText);
}

struct BackwardsCase {
    const char* name;
    long long elapsed;
    long long length;
};

class BackwardsCheck : public PromptHandlerTest, public ::testing::WithParamInterface<BackwardsCase> {};

TEST_P(BackwardsCheck, ClearsTheStateAndRests) {
    step();
    ASSERT_EQ(handler->working_prompts_snapshot().size(), 2u);
    tracker->play(kSongA, GetParam().elapsed, GetParam().length);
    step();
    EXPECT_TRUE(cap.console_has("🔁 Detected repeat or manual restart — clearing prompt state."));
    EXPECT_TRUE(handler->prompts_snapshot().empty());
    EXPECT_TRUE(handler->working_prompts_snapshot().empty());
    EXPECT_TRUE(handler->generated_list_snapshot().empty());
    EXPECT_EQ(handler->prev_song_id_snapshot(), std::optional<std::string>("id-a"));
    EXPECT_FALSE(handler->generation_blocked_snapshot());

    step(3);
    EXPECT_EQ(cap.console_count(kMissingFollowUp), 4u);
    EXPECT_EQ(renderer->calls().size(), 1u);
    EXPECT_EQ(writer->count("follow_up"), 0u);
    EXPECT_EQ(writer->count("opening"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Seek, BackwardsCheck,
                         ::testing::Values(BackwardsCase{"SeekBack", 3, 200}, BackwardsCase{"Repeat", 0, 200},
                                           BackwardsCase{"TrackerFailureValue", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PromptHandlerTest, FollowUpInFlightAtASeekStillLands) {
    writer->set_opening("Scene one");
    writer->follow_up_gate.close();
    handler->tick();
    ASSERT_TRUE(writer->follow_up_gate.wait_entered(1));

    tracker->set_elapsed(3);
    handler->tick();
    EXPECT_TRUE(handler->prompts_snapshot().empty());
    for (int i = 0; i < 5; ++i) handler->tick();
    EXPECT_EQ(writer->count("follow_up"), 1u);  // never two in flight

    writer->follow_up_gate.open();
    ASSERT_TRUE(handler->wait_for_follow_up(5s));
    EXPECT_EQ(handler->working_prompts_snapshot(), (Lines{"", "Next one", "Next two", "Next three", ""}));
    step(2);
    EXPECT_EQ(handler->prompts_snapshot(), Lines{"Next one\n"});
}

TEST_F(PromptHandlerTest, TrackChangeBeforeTheProcessingStepClearsAndRendersNothing) {
    step();
    tracker->play(kSongB, 50);        // later than the old track's position: no backwards clearing
    tracker->script_songs({kSongA});  // the tick's first query still sees the old track
    step();
    EXPECT_TRUE(cap.console_has("Song changed while processing prompts. Exiting."));
    EXPECT_TRUE(handler->working_prompts_snapshot().empty());
    EXPECT_TRUE(handler->prompts_snapshot().empty());
    EXPECT_EQ(renderer->calls().size(), 1u);

    step();
    EXPECT_TRUE(cap.console_has("🎵 New song detected: Song B by Artist B"));
    EXPECT_EQ(handler->prev_song_id_snapshot(), std::optional<std::string>("id-b"));
    EXPECT_EQ(renderer->calls().size(), 2u);
}

TEST_F(PromptHandlerTest, FollowUpBatchForAReplacedTrackIsDropped) {
    writer->set_opening("Scene one");
    writer->follow_up_gate.close();
    handler->tick();
    ASSERT_TRUE(writer->follow_up_gate.wait_entered(1));

    writer->set_opening("B one\nB two");
    tracker->play(kSongB, 5);
    handler->tick();
    EXPECT_EQ(handler->working_prompts_snapshot(), Lines{"B two"});

    writer->follow_up_gate.open();
    ASSERT_TRUE(handler->wait_for_follow_up(5s));
    EXPECT_EQ(handler->working_prompts_snapshot(), Lines{"B two"});
    EXPECT_TRUE(cap.console_has("Track changed while follow-up prompts were being written — dropping them."));
    EXPECT_EQ(handler->prompts_snapshot(), Lines{"B one\n"});
}

TEST_F(PromptHandlerTest, FeedbackChangesMakeOneDirectiveEach) {
    step(3);
    EXPECT_EQ(writer->count("directive"), 0u);  // an empty list equals the initial copy

    feedback->append("more red");
    tracker->play(kSongB, 1);
    step();
    const auto calls = writer->calls();
    const auto directive_at =
        std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.kind == "directive"; });
    const auto mood_at = std::find_if(calls.rbegin(), calls.rend(), [](auto& c) { return c.kind == "mood"; });
    ASSERT_NE(directive_at, calls.end());
    EXPECT_LT(directive_at - calls.begin(), calls.rend() - mood_at - 1);  // before the new track
    EXPECT_EQ(directive_at->args, Lines{"more red"});
    EXPECT_TRUE(cap.console_has("Prompted feedback: ['more red']"));
    EXPECT_EQ(handler->feedback_prompt_snapshot(), std::optional<std::string>("Directive from 1 texts"));

    step(3);
    EXPECT_EQ(writer->count("directive"), 1u);
    const auto follow = writer->calls_of("follow_up");
    ASSERT_FALSE(follow.empty());
    EXPECT_EQ(follow.back().args[7], "Directive from 1 texts");

    feedback->append("it's night");
    step();
    EXPECT_EQ(writer->count("directive"), 2u);
    EXPECT_TRUE(cap.console_has("Prompted feedback: ['more red', \"it's night\"]"));

    feedback->clear();
    step(2);
    EXPECT_EQ(writer->count("directive"), 3u);
    EXPECT_EQ(writer->calls_of("directive").back().args, Lines{});
    EXPECT_TRUE(cap.console_has("Prompted feedback: []"));
}

TEST_F(PromptHandlerTest, NothingPlayingKeepsTwentyNoSongEntries) {
    writer->set_opening("Scene one");
    writer->set_follow_up(std::nullopt);
    step();
    ASSERT_EQ(handler->prompts_snapshot(), Lines{"Scene one\n"});

    tracker->play_nothing();
    step(30);
    EXPECT_EQ(cap.console_count("No song currently playing. Retrying..."), 30u);
    EXPECT_EQ(handler->prompts_snapshot(), Lines(20, kNoSong));
    EXPECT_EQ(tracker->time_calls(), 3);  // no time query while nothing plays

    writer->set_follow_up("After the silence");
    tracker->play(kSongA, 40);
    step();
    const auto follow = writer->calls_of("follow_up");
    ASSERT_EQ(follow.size(), 2u);
    EXPECT_EQ(follow.back().args[0], kNoSong);
    EXPECT_EQ(cap.console_count("🎵 New song detected: Song A by Artist A"), 1u);
}

// Stop cleared the track's prompts; the next run takes the track on afresh,
// as the first run did, and renders in its first tick. A track that the
// writer could not serve is tried again too.
TEST_F(PromptHandlerTest, StopAndStartOnTheSameTrackTakesItOnAfresh) {
    struct Case {
        const char* what;
        bool opening_fails;
    };
    for (const Case c : {Case{"rendering", false}, Case{"blocked", true}}) {
        SCOPED_TRACE(c.what);
        cap.clear();
        handler = std::make_shared<PromptHandler>(nullptr, tracker, "user-1", renderer, feedback, writer,
                                                  pacing.sleeper());
        const size_t renders_before = renderer->calls().size();
        const size_t moods_before = writer->count("mood");
        writer->set_opening(c.opening_fails ? std::nullopt : std::optional<std::string>("Scene one\nScene two"));
        tracker->play(kSongA, 10);
        handler->begin_run();
        step();
        EXPECT_EQ(handler->generation_blocked_snapshot(), c.opening_fails);

        // Stop, as the window does it, then Start.
        handler->stop();
        handler->clear_data();
        EXPECT_FALSE(handler->running.load());
        writer->set_opening("Scene one\nScene two");
        tracker->set_elapsed(12);
        handler->start();
        handler->begin_run();
        EXPECT_TRUE(handler->running.load());
        step();

        EXPECT_EQ(cap.console_count("🎵 New song detected: Song A by Artist A"), 2u);
        EXPECT_EQ(writer->count("mood") - moods_before, 2u);
        EXPECT_EQ(writer->calls_of("opening").back().elapsed, 12);
        EXPECT_FALSE(handler->generation_blocked_snapshot());
        EXPECT_EQ(handler->prompts_snapshot(), Lines{"Scene one\n"});
        EXPECT_EQ(renderer->calls().size() - renders_before, c.opening_fails ? 1u : 2u);
        EXPECT_EQ(renderer->prompts().back(), "Scene one");
        EXPECT_EQ(cap.console_count(kMissingFollowUp), 0u);
    }
}

TEST_F(PromptHandlerTest, StyleIsReadAnewForEveryPrompt) {
    step();
    PromptType().select_prompt_type(13);  // Comic
    step(2);
    const auto calls = renderer->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, "AI");
    EXPECT_EQ(calls[1].first, "Comic");
    EXPECT_EQ(calls[2].first, "Comic");
    const std::string comic_imagery = PromptType().getImageryForPrompt();
    EXPECT_TRUE(cap.console_has("Metadata refreshed with new imagery: " + comic_imagery));
    EXPECT_EQ(writer->calls_of("follow_up").at(0).args[6], comic_imagery);
}

TEST_F(PromptHandlerTest, MissingMoodLeavesTheTrackResting) {
    writer->set_mood(std::nullopt);
    step();
    const std::string imagery = PromptType().getImageryForPrompt();
    EXPECT_TRUE(cap.console_has("Missing required metadata fields for prompt generation."));
    EXPECT_TRUE(cap.console_has("Song A Artist A None rain " + imagery));
    EXPECT_TRUE(
        cap.console_has("Metadata prepared: Song A, Artist A, Unknown Album, Mood: None, Themes: rain"));
    EXPECT_EQ(writer->count("opening"), 0u);
    EXPECT_TRUE(handler->prompts_snapshot().empty());
    EXPECT_FALSE(handler->generation_blocked_snapshot());
    step(2);
    EXPECT_EQ(cap.console_count(kMissingFollowUp), 3u);
}

TEST_F(PromptHandlerTest, FailuresInsideATickAreContained) {
    step();
    renderer->throw_next("connection reset");
    step();
    EXPECT_TRUE(cap.console_has("Error processing prompt: connection reset"));
    EXPECT_EQ(handler->working_prompts_snapshot(), Lines{"Scene three"});  // "Scene two" is lost
    step();
    EXPECT_EQ(handler->prompts_snapshot(), (Lines{"Scene one\n", "Scene three\n"}));
}

TEST(PromptHandlerFailures, FeedbackFailureEndsTheTickEarly) {
    testing_support::OutputCapture cap;
    auto tracker = std::make_shared<FakeTracker>();
    auto writer = std::make_shared<FakeWriter>();
    auto renderer = std::make_shared<FakeRenderer>();
    tracker->play(kSongA, 10);
    auto handler = std::make_shared<PromptHandler>(nullptr, tracker, "u", renderer,
                                                   std::make_shared<ThrowingFeedback>(), writer);
    handler->tick();
    EXPECT_TRUE(cap.console_has("Unexpected error in prompt loop: feedback pane is gone"));
    EXPECT_FALSE(handler->prev_song_id_snapshot().has_value());
    EXPECT_TRUE(renderer->calls().empty());
    EXPECT_FALSE(handler->follow_up_in_flight());
}

TEST(PromptHandlerFailures, HandlerNotSharedCannotStartAFollowUp) {
    testing_support::OutputCapture cap;
    auto tracker = std::make_shared<FakeTracker>();
    auto writer = std::make_shared<FakeWriter>();
    writer->set_opening("Only one");
    tracker->play(kSongA, 10);
    PromptHandler handler(nullptr, tracker, "u", std::make_shared<FakeRenderer>(),
                          std::make_shared<FeedbackList>(), writer);
    handler.tick();
    EXPECT_EQ(count_prefix(cap.console(), "Error starting follow-up prompts thread: "), 1u);
    EXPECT_FALSE(handler.follow_up_in_flight());
    handler.tick();
    EXPECT_EQ(count_prefix(cap.console(), "Error starting follow-up prompts thread: "), 2u);
}

// --- The loop on its own thread -------------------------------------------

TEST_F(PromptHandlerTest, LoopRunsAHundredTicksWithoutRealWaits) {
    writer->set_opening("Scene one");
    pacing.set_pause(1ms);  // room for the follow-up threads to land
    pacing.stop_after(100, [this] { handler->stop(); });
    const auto started = std::chrono::steady_clock::now();
    auto run = handler->begin_run();
    std::thread loop([h = handler, run] { h->prompt(run); });
    loop.join();
    const auto took = std::chrono::steady_clock::now() - started;

    // A hundred real one-second waits would take 100 s; the bound leaves room for a loaded machine.
    EXPECT_LT(took, 20s);
    const auto waits = pacing.waits();
    ASSERT_EQ(waits.size(), 100u);
    EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](auto w) { return w == 1000ms; }));
    EXPECT_EQ(count_prefix(cap.log(), "INFO:root:🚀 [PromptHandler] Stage: Starting main generation loop"),
              1u);
    EXPECT_EQ(cap.console_count("🎵 New song detected: Song A by Artist A"), 1u);
    EXPECT_GE(renderer->calls().size(), 2u);
}

TEST(PromptHandlerLoop, StopCutsARealWaitShort) {
    testing_support::OutputCapture cap;
    auto tracker = std::make_shared<FakeTracker>();
    tracker->play_nothing();
    auto handler =
        std::make_shared<PromptHandler>(nullptr, tracker, "u", std::make_shared<FakeRenderer>(),
                                        std::make_shared<FeedbackList>(), std::make_shared<FakeWriter>());
    auto done = std::async(std::launch::async, [handler] { handler->prompt(); });
    while (tracker->find_calls() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // now inside the one-second wait
    const auto stopped_at = std::chrono::steady_clock::now();
    handler->stop();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    // Well under the rest of the one-second wait, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 800ms);
    EXPECT_EQ(tracker->find_calls(), 1);
}

TEST_F(PromptHandlerTest, NewRunWaitsForTheLastTickOfTheRunBefore) {
    renderer->gate.close();
    auto first = handler->begin_run();
    std::thread old_loop([h = handler, first] { h->prompt(first); });
    ASSERT_TRUE(renderer->gate.wait_entered(1));  // the old run is inside its first tick

    // A new run before the old loop noticed anything: the old flag goes down and
    // the new loop's first tick waits for the old tick to end.
    auto second = handler->begin_run();
    EXPECT_FALSE(first->up());
    pacing.stop_after(5, [this] { handler->stop(); });
    std::thread new_loop([h = handler, second] { h->prompt(second); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(renderer->gate.entered(), 1);
    EXPECT_EQ(tracker->find_calls(), 2);

    renderer->gate.open();
    old_loop.join();
    new_loop.join();
    // Every wait came from the new loop: the old one ended after its tick.
    const auto threads = pacing.threads();
    ASSERT_EQ(threads.size(), 5u);
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 1u);
    EXPECT_EQ(count_prefix(cap.log(), "INFO:root:🚀 [PromptHandler] Stage: Starting main generation loop"),
              2u);
}

TEST_F(PromptHandlerTest, FollowUpThreadKeepsTheLoopAlive) {
    writer->set_opening("Scene one");
    writer->follow_up_gate.close();
    handler->tick();
    ASSERT_TRUE(writer->follow_up_gate.wait_entered(1));
    std::weak_ptr<PromptHandler> watch = handler;
    auto keep = handler;
    handler.reset();
    keep.reset();
    EXPECT_FALSE(watch.expired());
    writer->follow_up_gate.open();
    for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(watch.expired());
    // TearDown needs a handler to wait on.
    handler = std::make_shared<PromptHandler>(nullptr, tracker, "u", renderer, feedback, writer);
}

// --- What the loop spends: nothing for a track paused long, at most one rendering per chosen gap,
// no more images than the sign-in allows.

// A pause shorter than the grace changes nothing; a longer one stops every
// request (renderings, follow-ups, the feedback directive) unless the user
// keeps painting while paused. Playing on resumes the same track where it was.
TEST_F(PromptHandlerTest, PausedTrack) {
    struct Case {
        const char* what;
        std::chrono::milliseconds paused_for;
        std::chrono::milliseconds grace;
        bool keep_painting;
        bool work_goes_on;
    };
    const Case cases[] = {
        {"short pause", 30s, PromptHandler::kPausedGrace, false, true},
        {"just under the grace", 59999ms, PromptHandler::kPausedGrace, false, true},
        {"long pause", 61s, PromptHandler::kPausedGrace, false, false},
        {"exactly the grace", 60s, PromptHandler::kPausedGrace, false, false},
        {"long pause, keep painting", 10min, PromptHandler::kPausedGrace, true, true},
        {"shorter grace", 6s, 5s, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cap.clear();
        tracker->play(kSongA, 10, 200);
        handler = std::make_shared<PromptHandler>(nullptr, tracker, "user-1", renderer, feedback, writer,
                                                  pacing.sleeper(), steady_clock_of(clock));
        handler->paused_grace = c.grace;
        handler->paint_while_paused = c.keep_painting;
        handler->begin_run();
        const size_t themes_before = writer->count("themes");
        step();  // takes the track on and renders "Scene one"
        ASSERT_EQ(renderer->prompts().back(), "Scene one");

        tracker->set_playing(false);
        step();  // the first paused tick: the pause starts here; "Scene two" is rendered
        EXPECT_EQ(renderer->prompts().back(), "Scene two");
        clock.advance(c.paused_for);
        feedback->append("warmer colours");  // a directive would be asked for in a working tick
        const size_t before = paid_requests();
        step(4);
        EXPECT_EQ(paid_requests() > before, c.work_goes_on);
        EXPECT_EQ(cap.console_count("Paused for " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.grace).count()) +
                                    " s: no prompt or image requests until playback goes on."),
                  c.work_goes_on ? 0u : 1u);

        // Playing on is the same track at the same moment: no new themes, no new opening.
        tracker->set_playing(true);
        const size_t renders = renderer->calls().size();
        step();
        EXPECT_EQ(writer->count("themes") - themes_before, 1u);
        EXPECT_EQ(cap.console_count("🎵 New song detected: Song A by Artist A"), 1u);
        EXPECT_EQ(handler->prev_song_id_snapshot(), std::optional<std::string>("id-a"));
        if (!c.work_goes_on) {
            EXPECT_EQ(renderer->prompts().back(), "Scene three");
            EXPECT_EQ(renderer->calls().size(), renders + 1);
            EXPECT_TRUE(cap.console_has("Playback goes on: so do prompts and images."));
        }
        feedback->clear();
        ASSERT_TRUE(handler->wait_for_follow_up(5s));
    }
}

// The pause began after the last tick that saw the track playing, so a tick
// held up in between does not stretch it; a long hold counts only the look-back.
TEST_F(PromptHandlerTest, PauseIsDatedFromTheLastTickThatSawItPlaying) {
    struct Case {
        std::chrono::milliseconds playing_seen_before;  // from the tick that saw it playing to the first paused one
        std::chrono::milliseconds rests_after;          // from the first paused tick
    };
    for (const Case c : {Case{0ms, 60s}, Case{3s, 57s}, Case{30s, 55s}}) {
        SCOPED_TRACE(c.playing_seen_before.count());
        tracker->play(kSongA, 10, 200);
        handler = std::make_shared<PromptHandler>(nullptr, tracker, "user-1", renderer, feedback, writer,
                                                  pacing.sleeper(), steady_clock_of(clock));
        handler->begin_run();
        step();  // sees it playing
        clock.advance(c.playing_seen_before);
        tracker->set_playing(false);
        step();  // the first paused tick
        clock.advance(c.rests_after - 1ms);
        size_t before = paid_requests();
        step();
        EXPECT_GT(paid_requests(), before);
        clock.advance(1ms);
        before = paid_requests();
        step(2);
        EXPECT_EQ(paid_requests(), before);
    }
}

// A tick that began just inside the grace spends nothing once the grace has
// passed during it: the directive it was asking for goes, no rendering or
// follow-up comes after.
TEST_F(PromptHandlerTest, TickOutlivingTheGraceSpendsNothingAfterIt) {
    step();
    tracker->set_playing(false);
    step();
    clock.advance(PromptHandler::kPausedGrace - 1s);
    writer->on_directive = [this] { clock.advance(2s); };
    feedback->append("warmer colours");
    const size_t renders = renderer->calls().size();
    const size_t writes = writer->calls().size();
    step();
    EXPECT_EQ(writer->count("directive"), 1u);
    EXPECT_EQ(writer->calls().size(), writes + 1);
    EXPECT_EQ(renderer->calls().size(), renders);
    writer->on_directive = nullptr;
}

// Nothing playing is not a pause: the no-song entries go on as before, and a
// paused track found afterwards counts its pause from then.
TEST_F(PromptHandlerTest, NothingPlayingIsNotAPause) {
    step();
    tracker->set_playing(false);
    step();
    tracker->play_nothing();
    clock.advance(10min);
    step(3);
    EXPECT_EQ(cap.console_count("No song currently playing. Retrying..."), 3u);
    const Lines history = handler->prompts_snapshot();
    ASSERT_GE(history.size(), 3u);
    EXPECT_EQ(Lines(history.end() - 3, history.end()), Lines(3, PromptHandler::kNoSongText));

    tracker->play(kSongA, 40, 200);
    tracker->set_playing(false);
    const size_t before = paid_requests();
    step();  // the pause starts being counted now: work goes on
    EXPECT_GT(paid_requests(), before);
    clock.advance(PromptHandler::kPausedGrace);
    const size_t later = paid_requests();
    step(3);
    EXPECT_EQ(paid_requests(), later);
}

// With a gap of N seconds a rendering never starts sooner than N seconds
// after the one before; the prompts wait in the queue meanwhile.
TEST_F(PromptHandlerTest, PacingKeepsRenderingsApart) {
    struct Case {
        int gap_s;
        size_t renderings;  // over 30 ticks a second apart
    };
    // Gap 0: the batches' framing entries alone space them; 5: an empty entry is due with
    // the next rendering, so the one after it comes a tick later.
    for (const Case c : {Case{0, 19}, Case{5, 6}, Case{10, 3}, Case{40, 1}}) {
        SCOPED_TRACE(c.gap_s);
        handler = std::make_shared<PromptHandler>(nullptr, tracker, "user-1", renderer, feedback, writer,
                                                  pacing.sleeper(), steady_clock_of(clock));
        handler->min_image_gap_s = c.gap_s;
        handler->begin_run();
        const size_t before = renderer->calls().size();
        std::vector<long long> starts;
        for (int t = 0; t < 30; ++t) {
            const size_t n = renderer->calls().size();
            step();
            if (renderer->calls().size() > n) starts.push_back(t);
            clock.advance(1s);
        }
        EXPECT_EQ(renderer->calls().size() - before, c.renderings);
        for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], c.gap_s);
    }
}

// Reaching the sign-in's image limit ends the run as Stop does and says so
// once; Start after raising it goes on, and the count carries over.
TEST_F(PromptHandlerTest, SessionImageLimitStopsTheRun) {
    auto tally = std::make_shared<SessionTally>();
    renderer->tally.set(tally);
    handler->tally.set(tally);
    handler->session_image_limit = 2;
    std::vector<long long> reported;
    handler->set_on_session_limit([&reported](long long limit) { reported.push_back(limit); });

    step(5);
    EXPECT_EQ(tally->images.load(), 2);
    EXPECT_EQ(renderer->calls().size(), 2u);
    EXPECT_FALSE(handler->running.load());
    EXPECT_EQ(reported, std::vector<long long>{2});
    EXPECT_EQ(cap.console_count("Stopped after 2 images this session (Preferences)."), 1u);
    // The follow-up that the second rendering would have started was never asked for.
    EXPECT_EQ(writer->count("follow_up"), 0u);

    // Start again without raising it: stopped at once, said again for the new run.
    handler->start();
    handler->begin_run();
    step();
    EXPECT_EQ(renderer->calls().size(), 2u);
    EXPECT_EQ(reported, (std::vector<long long>{2, 2}));

    // Raised to 3 (or switched off), the next Start renders on.
    for (const long long limit : {3LL, 0LL}) {
        SCOPED_TRACE(limit);
        handler->session_image_limit = limit;
        handler->start();
        handler->begin_run();
        step(2);
        EXPECT_GT(tally->images.load(), 2);
    }
    EXPECT_EQ(reported, (std::vector<long long>{2, 2, 3}));
}

}  // namespace
