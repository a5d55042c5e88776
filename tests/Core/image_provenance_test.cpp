// The record of where an image came from: its text forms, and how the loop
// records it beside each image's address and the runner hands both on from one holding.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "Core/ImageProvenance.h"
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

ImageProvenance sample_record() {
    ImageProvenance p;
    p.prompt = "A lighthouse in the rain";
    p.style = "Comic";
    p.model_id = "manga";
    p.negative_prompt = "blurry, watermark";
    p.steps = 30;
    p.guidance = 7.5;
    p.width = 1024;
    p.height = 720;
    p.track_id = "t1";
    p.title = "Sigur Rós";
    p.artist = "Band";
    p.album = "Ágætis byrjun";
    p.elapsed_s = 42;
    p.length_s = 185;
    p.mood = "calm";
    p.themes = "sea, night";
    p.feedback = {"more blue", "no people"};
    p.directive = "Lean on blue tones.";
    p.created_ms = 1797350400123;  // 2026-12-15T16:00:00.123Z
    return p;
}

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

TEST(ImageProvenance, ParametersInTheFrontEndsForm) {
    ImageProvenance p = sample_record();
    EXPECT_EQ(p.parameters_text(),
              "A lighthouse in the rain\nNegative prompt: blurry, watermark\n"
              "Steps: 30, CFG scale: 7.5, Size: 1024x720, Model: manga, Style: Comic");
    p.guidance = 7;
    EXPECT_NE(p.parameters_text().find("CFG scale: 7,"), std::string::npos);
    p.guidance = 6.8;
    EXPECT_NE(p.parameters_text().find("CFG scale: 6.8,"), std::string::npos);
}

TEST(ImageProvenance, JsonCarriesEveryFieldAndReadsBack) {
    const ImageProvenance p = sample_record();
    const auto j = nlohmann::json::parse(p.to_json("0.1.0"));
    EXPECT_EQ(j["version"], "0.1.0");
    EXPECT_EQ(j["track"]["album"], "Ágætis byrjun");
    EXPECT_EQ(j["moment"]["elapsed_s"], 42);
    EXPECT_EQ(j["feedback"], nlohmann::json({"more blue", "no people"}));
    EXPECT_EQ(j["directive"], "Lean on blue tones.");
    EXPECT_EQ(j["created"], "2026-12-15T16:00:00.123Z");
    const auto back = ImageProvenance::from_json(p.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_json(), p.to_json());
    EXPECT_FALSE(ImageProvenance::from_json("not json"));
}

// A record read back from a file is outside text: numbers that do not fit
// their field read as 0 (as a missing one does), never as whatever a cast makes of them.
TEST(ImageProvenance, NumbersOutOfRangeReadAsZero) {
    struct Row {
        const char* json;
        int steps;
        int width;
        long long elapsed_s;
        std::int64_t created_ms;
    };
    const Row rows[] = {
        {R"({"steps":30,"width":1024,"moment":{"elapsed_s":42},"created_ms":1797350400123})", 30, 1024, 42,
         1797350400123},
        {R"({"steps":30.9,"width":-7.5,"moment":{"elapsed_s":-3},"created_ms":-1})", 30, -7, -3, -1},
        {R"({"steps":2147483647,"width":-2147483648})", 2147483647, -2147483648LL, 0, 0},
        {R"({"steps":2147483648,"width":-2147483649})", 0, 0, 0, 0},
        {R"({"steps":1e300,"width":-1e300,"moment":{"elapsed_s":1e19},"created_ms":-1e19})", 0, 0, 0, 0},
        {R"({"steps":18446744073709551615,"moment":{"elapsed_s":9223372036854775807},"created_ms":9223372036854775808})",
         0, 0, 9223372036854775807LL, 0},
        {R"({"steps":"30","width":true,"moment":[1],"created_ms":null})", 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.json);
        const auto p = ImageProvenance::from_json(r.json);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->steps, r.steps);
        EXPECT_EQ(p->width, r.width);
        EXPECT_EQ(p->elapsed_s, r.elapsed_s);
        EXPECT_EQ(p->created_ms, r.created_ms);
        EXPECT_FALSE(p->parameters_text().empty());
    }
}
