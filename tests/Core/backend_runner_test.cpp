#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "Core/BackendWorker.h"
#include "Core/main.h"
#include "Handlers/CurrentSongFinder.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/GptHandler.h"
#include "Handlers/NowPlayingSource.h"
#include "Handlers/PromptHandler.h"
#include "Handlers/PromptType.h"
#include "TestSupport.h"
#include "tests/Handlers/engine_fakes.h"

using namespace engine_fakes;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

const SongRecord kSongA = song("id-a", "Song A", "Artist A");
const SongRecord kSongB = song("id-b", "Song B", "Artist B");
const char* kRenderedElsewhere =
    "Track changed while the image was rendering — it joins the image history under its own track.";
const char* kMissingFollowUp = "Missing required metadata or prompt context for follow-up generation.";

// Polls until `done` holds; the engine's threads give no other signal.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

size_t count_prefix(const Lines& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class BackendRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
        PromptType().select_prompt_type(1);
        tracker->play(kSongA, 10, 200);
        pacing.set_pause(1ms);
        main = std::make_shared<Main>(nullptr, feedback, "user-1", "STABLE_KEY_NAME",
                                      Main::Parts{renderer, tracker, writer, pacing.sleeper()});
    }
    void TearDown() override {
        writer->follow_up_gate.open();
        renderer->gate.open();
        if (main) main->stop_all_threads();
        std::weak_ptr<PromptHandler> loop = main ? main->prompt_handler : nullptr;
        std::weak_ptr<Main> runner = main;
        main.reset();
        // Every thread of the engine has let go once both are gone.
        EXPECT_TRUE(eventually([&] { return runner.expired() && loop.expired(); }));
    }

    std::string identity() const { return std::to_string(reinterpret_cast<std::uintptr_t>(feedback.get())); }

    testing_support::OutputCapture cap;
    testing_support::EnvGuard env;
    std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
    std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
    std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
    std::shared_ptr<FeedbackList> feedback = std::make_shared<FeedbackList>();
    CountingSleeper pacing;
    std::shared_ptr<Main> main;
};

TEST(BackendRunnerBuild, LoadsTheConfigurationAgainAndWiresTheParts) {
    testing_support::OutputCapture cap;
    testing_support::EnvGuard env;
    env.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
    auto feedback = std::make_shared<FeedbackList>();
    auto main = std::make_shared<Main>(nullptr, feedback, "user-7", "STABLE_KEY_NAME");

    EXPECT_EQ(count_prefix(cap.console(), "[ENV LOADER] Loading environment from: "), 1u);
    EXPECT_EQ(main->key_value, "STABLE_KEY_NAME");
    EXPECT_EQ(main->userID, "user-7");
    EXPECT_TRUE(main->running.load());
    EXPECT_EQ(main->user_prompt_manger, feedback);
    ASSERT_TRUE(main->generation_handler && main->current_song_finder && main->prompt_handler);
    const PromptHandler& loop = *main->prompt_handler;
    EXPECT_EQ(loop.current_song_finder, main->current_song_finder);
    EXPECT_EQ(loop.GenHandler, main->generation_handler);
    EXPECT_EQ(loop.userPromptManger, std::static_pointer_cast<FeedbackSource>(feedback));
    EXPECT_EQ(loop.user_id, "user-7");
    ASSERT_TRUE(loop.gpt_handler);
    EXPECT_TRUE(loop.running.load());
    EXPECT_FALSE(loop.prev_song_id_snapshot());
    EXPECT_TRUE(main->gui_prompts_snapshot().empty());
    EXPECT_TRUE(main->url_list_snapshot().empty());
}

// A runner that follows a desktop player has no Spotify client: its tracker
// reads the source it was given, nothing else is attached to that source
// (not the Spotify desktop client either), and reading it asks nobody.
TEST(BackendRunnerWithoutSpotify, ReadsItsSourceAndAsksNobody) {
    testing_support::OutputCapture cap;
    testing_support::EnvGuard env;
    env.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
    auto source = std::make_shared<NowPlayingSource>(nullptr);
    Main::Parts parts{std::make_shared<FakeRenderer>(), nullptr, std::make_shared<FakeWriter>()};
    parts.now_playing = source;
    auto main = std::make_shared<Main>(nullptr, std::make_shared<FeedbackList>(), "user-1", "KEY", std::move(parts));
    ASSERT_TRUE(main->current_song_finder && main->prompt_handler);
    EXPECT_FALSE(main->spotify_client);
    EXPECT_FALSE(main->prompt_handler->spotify_client);
    EXPECT_EQ(main->now_playing, source);
    EXPECT_FALSE(source->local_player());
    EXPECT_FALSE(main->current_song_finder->find_current_song_now());
    EXPECT_FALSE(main->current_song_finder->answer_is_old());
    EXPECT_FALSE(source->pump());  // no client: the source has nobody to ask
    EXPECT_EQ(source->requests(), 0u);
    main->stop_all_threads();
}

TEST_F(BackendRunnerTest, SnapshotPassCopiesTheHistoriesAndLogsThem) {
    main->prompt_handler->tick();
    main->snapshot_pass();
    EXPECT_FALSE(cap.console_has("Song changed. Clearing data."));
    EXPECT_EQ(main->gui_prompts_snapshot(), Lines{"Scene one\n"});
    EXPECT_EQ(main->url_list_snapshot(), Lines{"https://img.test/1.png"});
    EXPECT_TRUE(cap.log_has("INFO:root:GUI Prompts: ['Scene one\\n']"));
    EXPECT_TRUE(cap.log_has("INFO:root:Image URLs: ['https://img.test/1.png']"));

    // Nothing playing clears nothing.
    tracker->play_nothing();
    main->snapshot_pass();
    EXPECT_EQ(main->gui_prompts_snapshot(), Lines{"Scene one\n"});
    EXPECT_EQ(main->prompt_handler->working_prompts_snapshot().size(), 2u);
}

TEST_F(BackendRunnerTest, SnapshotPassClearsWhenTheTrackChanged) {
    // Before the loop has taken on any track, every pass sees a change.
    main->snapshot_pass();
    EXPECT_EQ(cap.console_count("Song changed. Clearing data."), 1u);
    EXPECT_TRUE(cap.log_has("INFO:root:GUI Prompts: []"));
    EXPECT_TRUE(cap.log_has("INFO:root:Image URLs: []"));

    main->prompt_handler->tick();
    tracker->play(kSongB, 3);
    main->snapshot_pass();
    EXPECT_EQ(cap.console_count("Song changed. Clearing data."), 2u);
    EXPECT_TRUE(main->gui_prompts_snapshot().empty());
    EXPECT_TRUE(main->url_list_snapshot().empty());
    EXPECT_TRUE(main->prompt_handler->working_prompts_snapshot().empty());
    EXPECT_EQ(main->prompt_handler->prev_song_id_snapshot(), std::optional<std::string>("id-a"));
}

TEST_F(BackendRunnerTest, ImageOfAReplacedTrackLeavesTheNewTracksHistories) {
    renderer->gate.close();
    std::thread loop([m = main] { m->prompt_handler->tick(); });
    ASSERT_TRUE(renderer->gate.wait_entered(1));

    tracker->play(kSongB, 50);
    main->snapshot_pass();  // the snapshot thread notices the new track first
    renderer->gate.open();
    loop.join();
    ASSERT_TRUE(main->prompt_handler->wait_for_follow_up(5s));

    // The tick's two queries, the snapshot pass's, and the loop's own confirmation.
    EXPECT_EQ(tracker->find_calls(), 4);
    EXPECT_TRUE(cap.console_has(kRenderedElsewhere));
    EXPECT_TRUE(main->prompt_handler->prompts_snapshot().empty());
    EXPECT_TRUE(main->prompt_handler->generated_list_snapshot().empty());
    EXPECT_FALSE(main->prompt_handler->generation_blocked_snapshot());

    main->prompt_handler->tick();
    EXPECT_EQ(main->prompt_handler->prev_song_id_snapshot(), std::optional<std::string>("id-b"));
    EXPECT_EQ(main->prompt_handler->generated_list_snapshot(), Lines{"https://img.test/2.png"});
}

TEST_F(BackendRunnerTest, FailedRenderingOfAReplacedTrackDoesNotBlockTheNextOne) {
    renderer->set_down(true);
    renderer->gate.close();
    std::thread loop([m = main] { m->prompt_handler->tick(); });
    ASSERT_TRUE(renderer->gate.wait_entered(1));
    tracker->play(kSongB, 50);
    main->snapshot_pass();
    renderer->gate.open();
    loop.join();
    EXPECT_FALSE(main->prompt_handler->generation_blocked_snapshot());
    EXPECT_FALSE(cap.console_has("[GEN ERROR] Image generation failed — model may be down"));
}

TEST_F(BackendRunnerTest, FollowUpOfAReplacedTrackIsDropped) {
    writer->set_opening("Scene one");
    writer->follow_up_gate.close();
    main->prompt_handler->tick();
    ASSERT_TRUE(writer->follow_up_gate.wait_entered(1));

    tracker->play(kSongB, 50);
    main->snapshot_pass();
    writer->set_opening("B one");
    main->prompt_handler->tick();  // the loop takes on Song B while the batch is being written
    writer->follow_up_gate.open();
    ASSERT_TRUE(main->prompt_handler->wait_for_follow_up(5s));
    EXPECT_TRUE(main->prompt_handler->working_prompts_snapshot().empty());
    EXPECT_TRUE(cap.console_has("Track changed while follow-up prompts were being written — dropping them."));
    EXPECT_EQ(main->prompt_handler->prompts_snapshot(), Lines{"B one\n"});
}

// Only the loop's own song switch disowns a batch: a snapshot answer naming
// another track for a moment clears the state, and the batch lands in it.
TEST_F(BackendRunnerTest, FollowUpLandsAfterAFlickerSeenBySnapshotThread) {
    writer->set_opening("Scene one");
    writer->follow_up_gate.close();
    main->prompt_handler->tick();
    ASSERT_TRUE(writer->follow_up_gate.wait_entered(1));

    tracker->script_songs({kSongB});
    main->snapshot_pass();
    EXPECT_EQ(cap.console_count("Song changed. Clearing data."), 1u);
    writer->follow_up_gate.open();
    ASSERT_TRUE(main->prompt_handler->wait_for_follow_up(5s));
    EXPECT_FALSE(cap.console_has("Track changed while follow-up prompts were being written — dropping them."));
    EXPECT_EQ(main->prompt_handler->working_prompts_snapshot(),
              (Lines{"", "Next one", "Next two", "Next three", ""}));

    main->prompt_handler->tick();
    main->prompt_handler->tick();
    EXPECT_EQ(renderer->prompts(), (Lines{"Scene one", "Next one"}));
}

// Next then Previous while a prompt of Song A renders: the snapshot thread
// hears Song B once and clears. One question of the loop's own finds Song A
// again, so the image lands in the cleared histories and generation goes on
// from it instead of resting for the rest of the track.
TEST_F(BackendRunnerTest, QuickFlipDuringARenderingKeepsItsResult) {
    renderer->gate.close();
    std::thread loop([m = main] { m->prompt_handler->tick(); });
    ASSERT_TRUE(renderer->gate.wait_entered(1));  // "Scene one" is rendering

    tracker->script_songs({kSongB});
    main->snapshot_pass();
    EXPECT_EQ(cap.console_count("Song changed. Clearing data."), 1u);
    renderer->gate.open();
    loop.join();
    ASSERT_TRUE(main->prompt_handler->wait_for_follow_up(5s));

    // Two queries of the tick, one of the snapshot pass, exactly one to confirm.
    EXPECT_EQ(tracker->find_calls(), 4);
    EXPECT_FALSE(cap.console_has(kRenderedElsewhere));
    EXPECT_EQ(main->prompt_handler->prompts_snapshot(), Lines{"Scene one\n"});
    EXPECT_EQ(main->prompt_handler->generated_list_snapshot(), Lines{"https://img.test/1.png"});
    const auto follow = writer->calls_of("follow_up");
    ASSERT_EQ(follow.size(), 1u);
    EXPECT_EQ(follow[0].args[0], "Scene one\n");

    main->prompt_handler->tick();
    main->prompt_handler->tick();
    EXPECT_EQ(tracker->find_calls(), 8);  // the doubt was settled once; later ticks ask as usual
    EXPECT_EQ(main->prompt_handler->prompts_snapshot(), (Lines{"Scene one\n", "Next one\n"}));
    EXPECT_FALSE(cap.console_has(kMissingFollowUp));
}

// The loop has taken on Song B and renders its first prompt when a snapshot
// query that started after the switch still hears Song A. That is outside the
// stale-answer window, so the pass clears; the loop's own answer names Song B,
// so B's image lands and B goes on from it.
TEST_F(BackendRunnerTest, LaggingAnswerNamingTheOldTrackKeepsTheNewTracksImage) {
    main->prompt_handler->tick();  // Song A taken on, its first prompt rendered
    writer->set_opening("B one\nB two");
    tracker->play(kSongB, 5);
    renderer->gate.close();
    std::thread loop([m = main] { m->prompt_handler->tick(); });
    ASSERT_TRUE(renderer->gate.wait_entered(2));  // "B one" is rendering

    tracker->script_songs({kSongA});
    main->snapshot_pass();
    EXPECT_EQ(cap.console_count("Song changed. Clearing data."), 1u);
    renderer->gate.open();
    loop.join();
    ASSERT_TRUE(main->prompt_handler->wait_for_follow_up(5s));

    EXPECT_EQ(tracker->find_calls(), 6);  // 2 + 2 ticks' queries, the pass's, one to confirm
    EXPECT_FALSE(cap.console_has(kRenderedElsewhere));
    EXPECT_EQ(main->prompt_handler->prompts_snapshot(), Lines{"B one\n"});
    EXPECT_EQ(main->prompt_handler->generated_list_snapshot(), Lines{"https://img.test/2.png"});
    const auto follow = writer->calls_of("follow_up");
    ASSERT_EQ(follow.size(), 1u);
    EXPECT_EQ(follow[0].args[0], "B one\n");
    EXPECT_EQ(follow[0].args[1], "Song B");
    EXPECT_EQ(main->prompt_handler->working_prompts_snapshot(),
              (Lines{"", "Next one", "Next two", "Next three", ""}));
}

// The snapshot pass asks the tracker before the loop takes on a new track and
// hears back after: its answer names the old track. It clears as every pass
// with a differing id does, but the image being rendered for the track that
// plays now still lands, so generation goes on for that track.
TEST_F(BackendRunnerTest, StaleSnapshotAnswerLeavesTheCurrentTrackAlone) {
    main->prompt_handler->tick();  // Song A taken on, its first prompt rendered
    tracker->hold_next_find();
    std::thread snapshot([m = main] { m->snapshot_pass(); });
    ASSERT_TRUE(tracker->held_find.wait_entered(1));  // the pass holds the answer "Song A"

    writer->set_opening("B one\nB two");
    tracker->play(kSongB, 5);
    renderer->gate.close();
    std::thread loop([m = main] { m->prompt_handler->tick(); });
    ASSERT_TRUE(renderer->gate.wait_entered(2));  // "B one" is rendering
    tracker->held_find.open();
    snapshot.join();
    // The late "Song A" names the track the loop already left: nothing is cleared.
    EXPECT_EQ(cap.console_count("Song changed. Clearing data."), 0u);
    EXPECT_EQ(main->prompt_handler->working_prompts_snapshot(), Lines{"B two"});

    renderer->gate.open();
    loop.join();
    EXPECT_EQ(tracker->find_calls(), 5);  // a stale answer raises no doubt to confirm
    EXPECT_FALSE(cap.console_has(kRenderedElsewhere));
    EXPECT_EQ(main->prompt_handler->prompts_snapshot(), Lines{"B one\n"});
    EXPECT_EQ(main->prompt_handler->generated_list_snapshot(), Lines{"https://img.test/2.png"});
    EXPECT_EQ(main->prompt_handler->working_prompts_snapshot(), Lines{"B two"});
}

TEST_F(BackendRunnerTest, ResultsForTheSameTrackLandAfterStop) {
    renderer->gate.close();
    std::thread loop([m = main] { m->prompt_handler->tick(); });
    ASSERT_TRUE(renderer->gate.wait_entered(1));
    main->stop_all_threads();
    EXPECT_FALSE(main->running.load());
    EXPECT_FALSE(main->prompt_handler->running.load());
    EXPECT_TRUE(main->prompt_handler->working_prompts_snapshot().empty());

    renderer->gate.open();
    loop.join();
    EXPECT_EQ(tracker->find_calls(), 2);  // Stop raises no doubt about the track
    EXPECT_EQ(main->prompt_handler->prompts_snapshot(), Lines{"Scene one\n"});
    EXPECT_FALSE(cap.console_has(kRenderedElsewhere));
}

TEST_F(BackendRunnerTest, SnapshotsKeepTheirValuesAfterStop) {
    main->prompt_handler->tick();
    main->snapshot_pass();
    main->stop_all_threads();
    EXPECT_EQ(main->gui_prompts_snapshot(), Lines{"Scene one\n"});
    EXPECT_TRUE(main->prompt_handler->prompts_snapshot().empty());
    main->snapshot_pass();
    EXPECT_TRUE(main->gui_prompts_snapshot().empty());
}

TEST_F(BackendRunnerTest, RunStartsBothLoopsAndStopEndsThem) {
    renderer->gate.close();  // the loop's first tick stays inside the rendering
    main->run();             // returns although the loop is held
    EXPECT_TRUE(cap.console_has("Main userPromptManager ID: " + identity()));
    ASSERT_TRUE(renderer->gate.wait_entered(1));
    EXPECT_TRUE(cap.console_has("PromptHandler userPromptManager ID: " + identity()));
    renderer->gate.open();

    ASSERT_TRUE(eventually([&] { return main->url_list_snapshot().size() >= 2; }));
    EXPECT_GE(count_prefix(cap.log(), "INFO:root:GUI Prompts: ["), 1u);
    EXPECT_EQ(count_prefix(cap.log(), "INFO:root:🚀 [PromptHandler] Stage: Starting main generation loop"),
              1u);
    // Both loops pace by the same wait.
    const auto waits = pacing.waits();
    EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](auto w) { return w == 1000ms; }));

    main->stop_all_threads();
    std::weak_ptr<Main> runner = main;
    std::weak_ptr<PromptHandler> loop = main->prompt_handler;
    main.reset();
    EXPECT_TRUE(eventually([&] { return runner.expired() && loop.expired(); }));
}

TEST_F(BackendRunnerTest, DroppedRunnerLivesUntilItsLastThreadEnds) {
    writer->set_opening("Scene one");
    writer->follow_up_gate.close();
    main->run();
    ASSERT_TRUE(writer->follow_up_gate.wait_entered(1));

    main->stop_all_threads();
    std::weak_ptr<Main> runner = main;
    std::weak_ptr<PromptHandler> loop = main->prompt_handler;
    main.reset();
    EXPECT_TRUE(eventually([&] { return runner.expired(); }));  // its two loops have ended
    EXPECT_FALSE(loop.expired());                               // the follow-up still holds the loop

    writer->follow_up_gate.open();
    EXPECT_TRUE(eventually([&] { return loop.expired(); }));
}

TEST_F(BackendRunnerTest, StartAfterStopLeavesOnlyTheNewRunsLoops) {
    renderer->gate.close();
    main->run();
    ASSERT_TRUE(renderer->gate.wait_entered(1));

    // Stop and Start while the old loop is still inside its tick.
    main->prompt_handler->stop();
    main->stop_all_threads();
    main->running = true;
    main->prompt_handler->start();
    main->run();
    renderer->gate.open();

    const size_t from = pacing.waits().size();
    ASSERT_TRUE(eventually([&] { return pacing.waits().size() >= from + 60; }));
    const auto threads = pacing.threads();
    // After the old run's last passes, only the new loop and the new snapshot thread wait.
    std::set<std::thread::id> recent(threads.end() - 30, threads.end());
    EXPECT_EQ(recent.size(), 2u);
    EXPECT_EQ(count_prefix(cap.log(), "INFO:root:🚀 [PromptHandler] Stage: Starting main generation loop"),
              2u);
    EXPECT_EQ(cap.console_count("🎵 New song detected: Song A by Artist A"), 2u);  // once per Start
}

// Every wait of the loops lasts until Stop, so each run gets one tick: each
// Start on the same track must render in its first tick, as the first does.
TEST_F(BackendRunnerTest, StopThenStartOnOneTrackRendersInTheFirstTickAgain) {
    pacing.set_pause(1h);
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        const size_t before = renderer->calls().size();
        main->running = true;
        main->prompt_handler->start();
        main->run();
        ASSERT_TRUE(eventually([&] { return renderer->calls().size() > before; }));
        EXPECT_EQ(renderer->prompts().back(), "Scene one");
        // Stop, as the window does it.
        main->stop_all_threads();
        main->prompt_handler->stop();
    }
    EXPECT_EQ(cap.console_count("🎵 New song detected: Song A by Artist A"), 3u);
    EXPECT_FALSE(cap.console_has(kMissingFollowUp));
}

// Every rendering that succeeded reaches the rendered images that the window
// takes its images from, each record naming its own track: one that a change
// of track cleared from the histories before anyone looked, one still
// rendering when the track changed, one landing just before Stop and one
// still rendering at Stop.
TEST_F(BackendRunnerTest, EveryRenderingReachesTheRenderedImagesUnderItsOwnTrack) {
    std::mutex told_mutex;
    std::vector<size_t> told;  // how many images each notice listed
    main->prompt_handler->set_on_rendered([&](const ImageHistory& images) {
        std::lock_guard<std::mutex> lock(told_mutex);
        told.push_back(images.urls.size());
    });
    PromptHandler& loop = *main->prompt_handler;
    const auto render_held = [&](const std::function<void()>& meanwhile) {
        renderer->gate.close();
        const int entered = renderer->gate.entered();
        std::thread tick([&loop] { loop.tick(); });
        const bool held = renderer->gate.wait_entered(entered + 1);
        if (held) meanwhile();
        renderer->gate.open();
        tick.join();
        EXPECT_TRUE(loop.wait_for_follow_up(5s));
        ASSERT_TRUE(held);
    };

    loop.tick();  // Song A: "Scene one"
    render_held([&] {  // Song A: "Scene two", while the track changes
        tracker->play(kSongB, 3);
        main->snapshot_pass();
    });
    EXPECT_TRUE(main->url_list_snapshot().empty());
    EXPECT_TRUE(loop.generated_list_snapshot().empty());
    EXPECT_TRUE(cap.console_has(kRenderedElsewhere));
    loop.tick();  // Song B: "Scene one"
    render_held([&] { main->stop_all_threads(); });  // Song B: "Scene two", while Stop comes

    const ImageHistory images = main->rendered_images();
    EXPECT_EQ(images.urls, (Lines{"https://img.test/1.png", "https://img.test/2.png", "https://img.test/3.png",
                                  "https://img.test/4.png"}));
    ASSERT_EQ(images.provenance.size(), 4u);
    const std::vector<std::tuple<std::string, std::string, std::string>> want = {
        {"id-a", "Song A", "Scene one"}, {"id-a", "Song A", "Scene two"},
        {"id-b", "Song B", "Scene one"}, {"id-b", "Song B", "Scene two"}};
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const ImageProvenance& p = images.provenance[i];
        EXPECT_EQ(std::make_tuple(p.track_id, p.title, p.prompt), want[i]);
        EXPECT_EQ(p.artist, i < 2 ? "Artist A" : "Artist B");
        EXPECT_GT(p.created_ms, 0);
    }
    std::lock_guard<std::mutex> lock(told_mutex);
    EXPECT_EQ(told, (std::vector<size_t>{1, 2, 3, 4}));
}

// --- The worker ------------------------------------------------------------

struct WorkerLog {
    std::mutex m;
    std::vector<std::string> events;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
};

void watch(BackendWorker& worker, WorkerLog& log) {
    QObject::connect(&worker, &BackendWorker::error,
                     [&log](const QString& text) { log.add("error:" + text.toStdString()); });
    QObject::connect(&worker, &BackendWorker::finished, [&log] { log.add("finished"); });
}

TEST_F(BackendRunnerTest, WorkerRunsTheRunnerThenFinishes) {
    BackendWorker worker(main);
    WorkerLog log;
    watch(worker, log);
    worker.run();
    EXPECT_EQ(log.get(), Lines{"finished"});
    EXPECT_TRUE(eventually([&] { return !renderer->calls().empty(); }));
}

TEST_F(BackendRunnerTest, WorkerReportsAFailureWithItsTraceThenFinishes) {
    auto loop = main->prompt_handler;
    main->prompt_handler.reset();
    BackendWorker worker(main);
    WorkerLog log;
    watch(worker, log);
    worker.run();
    EXPECT_EQ(log.get(), (Lines{"error:the runner has no generation loop\n\nTraceback:\n"
                                "  in BackendWorker::run\n"
                                "  in Main::run (looking up the generation loop)\n"
                                "std::logic_error: the runner has no generation loop",
                                "finished"}));
    main->prompt_handler = loop;
}

TEST_F(BackendRunnerTest, WorkerReportsARunnerThatIsNotShared) {
    auto owned = std::make_unique<Main>(nullptr, feedback, "user-1", "STABLE_KEY_NAME",
                                        Main::Parts{renderer, tracker, writer, pacing.sleeper()});
    BackendWorker worker(std::shared_ptr<Main>(std::shared_ptr<Main>(), owned.get()));
    WorkerLog log;
    watch(worker, log);
    worker.run();
    EXPECT_EQ(log.get(), (Lines{"error:bad_weak_ptr\n\nTraceback:\n"
                                "  in BackendWorker::run\n"
                                "  in Main::run (taking a shared reference to the runner)\n"
                                "std::bad_weak_ptr: bad_weak_ptr",
                                "finished"}));
    EXPECT_EQ(tracker->find_calls(), 0);  // no thread was started
}

TEST(BackendWorkerText, NestedFailuresBecomeTheTrace) {
    try {
        try {
            throw std::out_of_range("index 7");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("Main::run (raising the loop's run flag)"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(BackendWorker::error_text(e, "BackendWorker::run"),
                  "index 7\n\nTraceback:\n  in BackendWorker::run\n"
                  "  in Main::run (raising the loop's run flag)\nstd::out_of_range: index 7");
    }
    EXPECT_EQ(BackendWorker::error_text(std::runtime_error("plain"), "BackendWorker::run"),
              "plain\n\nTraceback:\n  in BackendWorker::run\nstd::runtime_error: plain");
}

TEST_F(BackendRunnerTest, WorkerOnAQThreadStartsTheBackendOnce) {
    int argc = 1;
    char name[] = "backend_runner_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    QThread thread;
    auto* worker = new BackendWorker(main);
    WorkerLog log;
    watch(*worker, log);
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, worker, &BackendWorker::run);
    QObject::connect(worker, &BackendWorker::finished, &thread, &QThread::quit);
    QObject::connect(worker, &BackendWorker::finished, worker, &QObject::deleteLater);
    thread.start();
    // finished reaches the thread object through the GUI thread's event loop, as in the window.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!thread.wait(5) && std::chrono::steady_clock::now() < until) QCoreApplication::processEvents();
    ASSERT_TRUE(thread.isFinished());
    EXPECT_EQ(log.get(), Lines{"finished"});
    EXPECT_TRUE(eventually([&] { return main->url_list_snapshot().size() >= 1; }));
    EXPECT_EQ(count_prefix(cap.log(), "INFO:root:🚀 [PromptHandler] Stage: Starting main generation loop"),
              1u);
}

}  // namespace

namespace {

// The process ends through exit() while the loop is inside a rendering, the
// snapshot thread keeps passing and a follow-up may be under way: the detached
// threads touch only what they co-own, so the exit is clean.
TEST(BackendRunnerExit, ProcessExitsWhileTheBackendIsMidRequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto tracker = std::make_shared<FakeTracker>();
            tracker->play(kSongA, 10, 200);
            auto writer = std::make_shared<FakeWriter>();
            auto renderer = std::make_shared<FakeRenderer>();
            auto* pacing = new CountingSleeper;  // threads use it until the very end
            pacing->set_pause(1ms);
            auto main = std::make_shared<Main>(nullptr, std::make_shared<FeedbackList>(), "user-1", "K",
                                               Main::Parts{renderer, tracker, writer, pacing->sleeper()});
            renderer->gate.close();
            main->run();
            main.reset();
            renderer->gate.wait_entered(1);
            std::this_thread::sleep_for(20ms);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
