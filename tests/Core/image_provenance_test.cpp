// The loop records where each image came from, beside its address, and the
// runner hands both on from one holding.
#include <gtest/gtest.h>

#include <chrono>

#include "Core/main.h"
#include "Handlers/PromptHandler.h"
#include "Handlers/PromptType.h"
#include "TestSupport.h"
#include "tests/Handlers/engine_fakes.h"

using namespace engine_fakes;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// Renders as the real client does as far as the loop can see: the settings of
// the style's operation stay on the client after the rendering.
class SettingsRenderer : public FakeRenderer {
public:
    std::optional<std::string> render_with_style(const std::string& style, const std::string& prompt) override {
        last_model_id = style == "Comic" ? "manga" : "dreamlike-diffusion";
        num_inference_steps = style == "Comic" ? 24 : 28;
        guidance_scale = style == "Comic" ? Guidance{9.0, false} : Guidance{7, true};
        request_negative_prompt = "neg " + style;
        return FakeRenderer::render_with_style(style, prompt);
    }
};

class ImageProvenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
        PromptType().select_prompt_type(1);
        runner = std::make_shared<Main>(nullptr, feedback, "user-1", "STABLE_KEY_NAME",
                                        Main::Parts{renderer, tracker, writer, pacing.sleeper()});
        handler = runner->prompt_handler;
        SongRecord s = song("id-a", "Song A", "Artist A");
        s.album = "Album A";
        tracker->play(s, 10, 200);
    }
    void TearDown() override {
        EXPECT_TRUE(handler->wait_for_follow_up(5s));
        PromptType().select_prompt_type(1);
    }
    void step(int n = 1) {
        for (int i = 0; i < n; ++i) {
            handler->tick();
            ASSERT_TRUE(handler->wait_for_follow_up(5s));
        }
    }

    testing_support::OutputCapture cap;
    testing_support::EnvGuard env;
    std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
    std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
    std::shared_ptr<SettingsRenderer> renderer = std::make_shared<SettingsRenderer>();
    std::shared_ptr<FeedbackList> feedback = std::make_shared<FeedbackList>();
    CountingSleeper pacing;
    std::shared_ptr<Main> runner;
    std::shared_ptr<PromptHandler> handler;
};

}  // namespace

TEST_F(ImageProvenanceTest, EachImageCarriesItsRenderingTrackMomentAndFeedback) {
    writer->set_opening("Scene one\nScene two");
    writer->set_follow_up("Later one");
    feedback->append("more blue");
    step();  // track taken on at 0:10, Scene one rendered
    tracker->set_elapsed(70);
    PromptType().select_prompt_type(13);  // Comic
    step();  // Scene two, written at 0:10, rendered in Comic; the follow-up is written at 1:10
    feedback->append("no people");
    step(3);  // new directive; framing entries and Later one

    std::vector<ImageProvenance> records;
    const Lines urls = handler->generated_list_snapshot();
    runner->snapshot_pass();
    const Main::ImageHistory history = runner->image_history_snapshot();
    ASSERT_EQ(history.urls, urls);
    ASSERT_EQ(history.provenance.size(), 3u);
    records = history.provenance;

    const ImageProvenance& first = records[0];
    EXPECT_EQ(first.prompt, "Scene one");
    EXPECT_EQ(first.style, "AI");
    EXPECT_EQ(first.model_id, "dreamlike-diffusion");
    EXPECT_EQ(first.steps, 28);
    EXPECT_EQ(first.guidance, 7);
    EXPECT_EQ(first.negative_prompt, "neg AI");
    EXPECT_EQ(first.width, 1024);
    EXPECT_EQ(first.height, 720);
    EXPECT_EQ(first.track_id, "id-a");
    EXPECT_EQ(first.title, "Song A");
    EXPECT_EQ(first.artist, "Artist A");
    EXPECT_EQ(first.album, "Album A");
    EXPECT_EQ(first.mood, "calm");
    EXPECT_EQ(first.themes, "rain");
    EXPECT_EQ(first.elapsed_s, 10);
    EXPECT_EQ(first.length_s, 200);
    EXPECT_EQ(first.feedback, Lines{"more blue"});
    EXPECT_EQ(first.directive, "Directive from 1 texts");
    EXPECT_GT(first.created_ms, 1600000000000LL);

    const ImageProvenance& second = records[1];
    EXPECT_EQ(second.prompt, "Scene two");
    EXPECT_EQ(second.style, "Comic");
    EXPECT_EQ(second.model_id, "manga");
    EXPECT_EQ(second.guidance, 9.0);
    EXPECT_EQ(second.elapsed_s, 10);  // written with the opening batch

    const ImageProvenance& third = records[2];
    EXPECT_EQ(third.prompt, "Later one");
    EXPECT_EQ(third.elapsed_s, 70);
    // The batch was written before the second feedback text arrived.
    EXPECT_EQ(third.feedback, Lines{"more blue"});
    EXPECT_EQ(third.directive, "Directive from 1 texts");

    // The prompt writer is still told no album: request texts are unchanged.
    const auto opening = writer->calls_of("opening");
    ASSERT_EQ(opening.size(), 1u);
    EXPECT_EQ(opening[0].args[2], "Unknown Album");
}

TEST_F(ImageProvenanceTest, RecordsFollowTheHistoryThroughCutsAndClearing) {
    writer->set_opening("Only scene");
    writer->set_follow_up("a\nb\nc");
    step(80);  // more renderings than the rendered images keep
    const Lines urls = handler->generated_list_snapshot();
    ASSERT_EQ(urls.size(), PromptHandler::MAX_HISTORY);
    runner->snapshot_pass();
    const Main::ImageHistory history = runner->image_history_snapshot();
    ASSERT_EQ(history.provenance.size(), history.urls.size());
    // Entry for entry: the newest record names the newest rendering's prompt.
    const auto calls = renderer->calls();
    EXPECT_EQ(history.provenance.back().prompt, calls.back().second);

    // The rendered images keep the newest renderings, record for record, and no clearing touches them.
    const Main::ImageHistory rendered = runner->rendered_images();
    ASSERT_GT(calls.size(), PromptHandler::kRenderedKept);
    ASSERT_EQ(rendered.urls.size(), PromptHandler::kRenderedKept);
    ASSERT_EQ(rendered.provenance.size(), rendered.urls.size());
    EXPECT_EQ(rendered.urls.back(), urls.back());
    EXPECT_EQ(rendered.urls.back(), "https://img.test/" + std::to_string(calls.size()) + ".png");
    EXPECT_EQ(rendered.provenance.back().prompt, calls.back().second);
    EXPECT_EQ(rendered.provenance.front().prompt, calls[calls.size() - PromptHandler::kRenderedKept].second);

    handler->clear_data();
    runner->snapshot_pass();
    EXPECT_TRUE(runner->image_history_snapshot().provenance.empty());
    EXPECT_EQ(runner->rendered_images().urls, rendered.urls);
}
