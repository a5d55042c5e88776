// What the generation loop spends: nothing for a track paused long, at most
// one rendering per chosen gap, and no more images than the sign-in allows.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Handlers/PromptHandler.h"
#include "Handlers/PromptType.h"
#include "TestSupport.h"
#include "tests/Handlers/engine_fakes.h"

using namespace engine_fakes;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

const SongRecord kSong = song("id-a", "Song A", "Artist A");

class SpendingTest : public ::testing::Test {
protected:
    void SetUp() override {
        PromptType().select_prompt_type(1);
        tracker->play(kSong, 10, 200);
        handler->begin_run();
    }
    void TearDown() override { EXPECT_TRUE(handler->wait_for_follow_up(5s)); }

    // Ticks, each followed by the landing of a follow-up that it started, and
    // `apart` of the loop's time between two ticks.
    void step(int n = 1, std::chrono::milliseconds apart = 0ms) {
        for (int i = 0; i < n; ++i) {
            handler->tick();
            ASSERT_TRUE(handler->wait_for_follow_up(5s));
            clock.advance(apart);
        }
    }
    size_t paid_requests() const { return renderer->calls().size() + writer->calls().size(); }

    testing_support::OutputCapture cap;
    ManualClock clock;
    std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
    std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
    std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
    std::shared_ptr<FeedbackList> feedback = std::make_shared<FeedbackList>();
    CountingSleeper pacing;
    std::shared_ptr<PromptHandler> handler = std::make_shared<PromptHandler>(
        nullptr, tracker, "user-1", renderer, feedback, writer, pacing.sleeper(), clock.clock());
};

// A pause shorter than the grace changes nothing; a longer one stops every
// request (renderings, follow-ups, the feedback directive) unless the user
// keeps painting while paused. Playing on resumes the same track where it was.
TEST_F(SpendingTest, PausedTrack) {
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
        tracker->play(kSong, 10, 200);
        handler = std::make_shared<PromptHandler>(nullptr, tracker, "user-1", renderer, feedback, writer,
                                                  pacing.sleeper(), clock.clock());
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

// Nothing playing is not a pause: the no-song entries go on as before, and a
// paused track found afterwards counts its pause from then.
TEST_F(SpendingTest, NothingPlayingIsNotAPause) {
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

    tracker->play(kSong, 40, 200);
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
TEST_F(SpendingTest, PacingKeepsRenderingsApart) {
    struct Case {
        int gap_s;
        size_t renderings;  // over 30 ticks a second apart
    };
    // Gap 0: the batches' framing entries alone space them; 5: an empty entry is due with
    // the next rendering, so the one after it comes a tick later.
    for (const Case c : {Case{0, 19}, Case{5, 6}, Case{10, 3}, Case{40, 1}}) {
        SCOPED_TRACE(c.gap_s);
        handler = std::make_shared<PromptHandler>(nullptr, tracker, "user-1", renderer, feedback, writer,
                                                  pacing.sleeper(), clock.clock());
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
TEST_F(SpendingTest, SessionImageLimitStopsTheRun) {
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
