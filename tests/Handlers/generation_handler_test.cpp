/*
 * Drives a GenerationHandler against a fake image service and checks the requests it sends, the
 * retries it makes, the lines it prints and the counts it keeps. The fixture starts the service,
 * points the environment at it and only then builds the handler, because the handler takes its
 * address and key at construction. A test queues the answers it wants, calls a style operation,
 * then reads back the recorded requests, the recorded waits and the captured output. With nothing
 * queued the service judges the request itself and answers a valid one with an image address.
 * Queued answers are used up in order, so a test that loops over cases checks that none are left
 * for the next one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Handlers/GenerationHandler.h"
#include "Services/HttpClient.h"
#include "TestSupport.h"
#include "devstack/FakeImageService.h"

namespace {

using devstack::FakeImageService;
using Answer = FakeImageService::Answer;
using json = nlohmann::ordered_json;
using testing_support::EnvGuard;
using testing_support::OutputCapture;
using namespace std::chrono_literals;

// Name of the environment variable, not the key itself; the handler gets this name and looks the
// value up.
const char* const kKeyName = "STABLE_DIFF_KEY_TEST";
// Set in the environment and required by the fake service. The key test also searches the output
// for this text, so it must not occur there for another reason.
const char* const kKey = "sdk-9a8b7c6d5e4f3210";
// The handler's negative_prompt must equal this text before and after every style. What a request
// carries is this text with the style's suffix directly behind it.
const std::string kBaseNegative =
    "Visible text, Characters, Words, Duplicated elements, Floating objects, Disfigured features, Extra "
    "appendages, Unrealistic proportions, blurry, distorted anatomy, watermark, logo, grain, pixelation, "
    "inconsistent lighting, shadows, flat shading, compression artifacts, oversaturated colors";

// What one style must send. The operation is a member pointer, so one loop can run every style
// through the same checks.
struct Row {
    const char* style;
    std::optional<std::string> (GenerationHandler::*operation)(const std::string&);
    const char* model_id;
    int steps;
    const char* guidance;  // as it must appear in the JSON text
    // Separates 7, sent without a decimal point, from 8.0, sent with one. As doubles the two forms
    // would compare equal, so the kind of number is checked on its own.
    bool guidance_is_integer;
    // Starts with a comma and a space, since it is appended to the base text with nothing in
    // between.
    const char* negative_suffix;
};

// The first row is also the expected fallback for unknown style names, so AI must stay at the top.
// A model id does not identify a row: AI and Dreamy share one, as do Fantasy and Love, and only
// steps, guidance or suffix tell them apart.
const Row kRows[] = {
    {"AI", &GenerationHandler::create_ai, "dreamlike-diffusion", 24, "7", true,
     ", realistic face, photo artifacts, extra limbs, floating body parts, distorted symmetry"},
    {"Cartoon", &GenerationHandler::create_cartoon, "dreamshaper-v8", 25, "9", true,
     ", grayscale, high contrast, shadows, dull colors, low detail, photo elements"},
    {"Psychedelic", &GenerationHandler::create_psychedelic, "redream", 24, "6.8", false,
     ", flat colors, realism, dull background, low color variation, sharp lines"},
    {"Anime", &GenerationHandler::create_anime, "anything-v5", 26, "6.5", false,
     ", western cartoon, distorted anatomy, grayscale, photo artifacts"},
    {"Realistic", &GenerationHandler::create_realistic, "realistic-vision-v51", 28, "7.5", false,
     ", cartoon, drawing, overexposed, underexposed"},
    {"Sad", &GenerationHandler::create_sad, "dark-appfactory", 25, "8.2", false,
     ", bright colors, happy expressions, joyful background, vibrant lighting"},
    {"Happy", &GenerationHandler::create_happy, "protovision-xl", 24, "8.0", false,
     ", sad face, darkness, gloomy sky, muted tones, grayscale"},
    {"Dreamy", &GenerationHandler::create_dreamy, "dreamlike-diffusion", 28, "7", true,
     ", sharp lines, harsh light, photo realism, logic"},
    {"Fantasy", &GenerationHandler::create_fantasy, "perfect-world-v6", 30, "8.5", false,
     ", modern setting, photorealism, flat background, logos"},
    {"Surreal", &GenerationHandler::create_surreal, "colorfulsurrealismai", 28, "5.5", false,
     ", photo clarity, realism, literal objects, obvious symmetry, normal"},
    {"Minimalist", &GenerationHandler::create_minimalist, "absolutereality-v181", 24, "6.2", false,
     ", detailed background, intricate design, excessive elements, vibrant colors"},
    {"Vintage", &GenerationHandler::create_vintage, "chilloutmix", 26, "8", true,
     ", modern, neon, sharp lines, clean textures, HD"},
    {"Comic", &GenerationHandler::create_comic, "manga", 24, "9.0", false,
     ", photo, realism, low color contrast, dull edges, real skin texture"},
    {"Outdoors", &GenerationHandler::create_outdoor, "realismstableyogixl", 30, "9.0", false,
     ", indoor, grayscale, human face close-up, poor lighting"},
    {"Love", &GenerationHandler::create_love, "perfect-world-v6", 28, "8.5", false,
     ", anger, dull tones, empty background, cold colors, grayscale"},
    {"Nightmare", &GenerationHandler::create_nightmare, "drood-ghostmix", 32, "7.2", false,
     ", bright light, cheerful, cartoon, happy expression, flat lighting"},
};

// Records the waits instead of sleeping, and the thread that waited.
struct RecordingSleeper {
    // Guards both vectors, because the handler calls the sleeper from a worker thread. The tests
    // read them without the lock, after the render call has returned.
    std::mutex mutex;
    std::vector<long long> waits_ms;
    std::vector<std::thread::id> threads;
    GenerationHandler::Sleeper sleeper() {
        // The lambda keeps a pointer to this recorder, so the recorder has to outlive every
        // handler that was given it.
        return [this](std::chrono::milliseconds d) {
            std::lock_guard<std::mutex> lock(mutex);
            waits_ms.push_back(d.count());
            threads.push_back(std::this_thread::get_id());
        };
    }
};

class GenerationHandlerTest : public ::testing::Test {
protected:
    // The order matters: the service must run before its address is known, and both variables must
    // be set before the handler is built, as it does not pick up later changes to them.
    void SetUp() override {
        service_.start();
        env_.set("STABLE_DIFF_BASE_URL", service_.base_url());
        env_.set(kKeyName, kKey);
        service_.require_key(kKey);
        handler_ = std::make_unique<GenerationHandler>(kKeyName);
        // Without this, each test with failing answers would spend the back-off time for real,
        // seven seconds for three failures in a row.
        handler_->set_sleeper(sleeper_.sleeper());
    }
    void TearDown() override { service_.stop(); }

    std::vector<devstack::RecordedRequest> renders() const {
        return service_.requests_to(FakeImageService::kPath);
    }

    // ordered_json keeps the keys in the order of the text, so the result also shows the order in
    // which the request was written.
    static std::vector<std::string> keys_of(const json& j) {
        std::vector<std::string> keys;
        for (auto& [k, v] : j.items()) keys.push_back(k);
        return keys;
    }

    // Looks through console and log alike, so a text reported as absent is absent from both.
    static bool any_line_holds(const OutputCapture& cap, const std::string& text) {
        for (const auto& l : cap.console())
            if (l.find(text) != std::string::npos) return true;
        for (const auto& l : cap.log())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    static size_t lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
        size_t n = 0;
        // rfind with position 0 can only match at the start of the line; the comparison adds 1 for
        // a match and 0 otherwise.
        for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    // Members are destroyed in reverse order, so handler_ goes first, while the recorder its
    // sleeper points to still exists. Keep handler_ below sleeper_.
    FakeImageService service_;
    EnvGuard env_;
    RecordingSleeper sleeper_;
    std::unique_ptr<GenerationHandler> handler_;
};

// Checks the state before any style has run. The 20 steps occur in no row of the table, so they
// can only be the initial value.
TEST_F(GenerationHandlerTest, StartsWithTheDocumentedFields) {
    EXPECT_EQ(handler_->stable_diff_keys, kKeyName);
    EXPECT_EQ(handler_->stable_diff_key, std::optional<std::string>(kKey));
    EXPECT_EQ(handler_->url, service_.base_url() + "/api/v1/enterprise/text2img");
    EXPECT_EQ(handler_->negative_prompt, kBaseNegative);
    EXPECT_EQ(handler_->width, 1024);
    EXPECT_EQ(handler_->height, 720);
    EXPECT_EQ(handler_->samples, 1);
    EXPECT_EQ(handler_->num_inference_steps, 20);
    EXPECT_EQ(handler_->guidance_scale, (GenerationHandler::Guidance{7.5, false}));
}

// Every row of the rendering table, each after another style ran first: the
// request carries that row's model and settings and only that row's suffix.
TEST_F(GenerationHandlerTest, EveryStyleSendsItsRow) {
    const size_t n = std::size(kRows);
    for (size_t i = 0; i < n; ++i) {
        const Row& row = kRows[i];
        // Picks a different style to run first, wrapping at the end: with 16 rows, AI (0) follows
        // Sad (5), and Vintage (11) follows AI, as 16 % 16 is 0. Settings left over from that
        // style would show up in the second request.
        const Row& before = kRows[(i + 5) % n];
        SCOPED_TRACE(std::string(row.style) + " after " + before.style);
        service_.clear_requests();
        // unique_ptr has no ->* operator, hence get(). The outer parentheses are needed because a
        // call binds tighter than ->*.
        ASSERT_TRUE((handler_.get()->*before.operation)("warm-up prompt"));
        const auto url = (handler_.get()->*row.operation)("A lighthouse in a storm");
        ASSERT_TRUE(url.has_value());
        EXPECT_NE(url->find("/generations/"), std::string::npos);

        auto reqs = renders();
        // The warm-up request is at index 0 and the one under test at index 1.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
        const json body = json::parse(reqs[1].body);
        // Compares names and order. guidance_scale has to come last, which the text search further
        // down relies on.
        EXPECT_EQ(keys_of(body),
                  (std::vector<std::string>{"key", "model_id", "prompt", "negative_prompt", "width", "height",
                                            "samples", "num_inference_steps", "guidance_scale"}));
        EXPECT_EQ(body["key"], kKey);
        EXPECT_EQ(body["model_id"], row.model_id);
        EXPECT_EQ(body["prompt"], "A lighthouse in a storm");
        EXPECT_EQ(body["negative_prompt"], kBaseNegative + row.negative_suffix);
        EXPECT_TRUE(body["width"].is_number_integer());
        EXPECT_EQ(body["width"], 1024);
        EXPECT_TRUE(body["height"].is_number_integer());
        EXPECT_EQ(body["height"], 720);
        EXPECT_TRUE(body["samples"].is_number_integer());
        EXPECT_EQ(body["samples"], 1);
        EXPECT_TRUE(body["num_inference_steps"].is_number_integer());
        EXPECT_EQ(body["num_inference_steps"], row.steps);
        EXPECT_EQ(body["guidance_scale"].is_number_integer(), row.guidance_is_integer);
        EXPECT_EQ(body["guidance_scale"].get<double>(), std::stod(row.guidance));
        // Searches the raw text, because parsing would lose the spelling of the number. The
        // closing brace ends the match: a guidance of 7 must appear as 7} and so cannot match 7.0
        // or 7.5.
        EXPECT_NE(reqs[1].body.find(std::string("\"guidance_scale\":") + row.guidance + "}"),
                  std::string::npos)
            << reqs[1].body;
        // The settings stay those of the last style.
        EXPECT_EQ(handler_->num_inference_steps, row.steps);
        // The suffix goes into the request only. If it were added to the field, the suffixes of
        // successive styles would pile up.
        EXPECT_EQ(handler_->negative_prompt, kBaseNegative);
    }
    EXPECT_TRUE(sleeper_.waits_ms.empty());
}

TEST_F(GenerationHandlerTest, RenderWithStyleDispatchesByExactName) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.style);
        service_.clear_requests();
        ASSERT_TRUE(handler_->render_with_style(row.style, "p"));
        auto reqs = renders();
        ASSERT_EQ(reqs.size(), 1u);
        const json body = json::parse(reqs[0].body);
        EXPECT_EQ(body["model_id"], row.model_id);
        EXPECT_EQ(body["num_inference_steps"], row.steps);
        EXPECT_EQ(body["negative_prompt"], kBaseNegative + row.negative_suffix);
    }
    // Unknown names are not an error; they render with the AI row. "comic" shows that the match is
    // case-sensitive, and the empty string takes the same path.
    for (const char* unknown : {"Watercolor", "comic", ""}) {
        SCOPED_TRACE(unknown);
        service_.clear_requests();
        // Leaves the handler on 32 steps, so the 24 expected below must come from the fallback and
        // not from the previous style.
        handler_->render_with_style("Nightmare", "p");
        service_.clear_requests();
        ASSERT_TRUE(handler_->render_with_style(unknown, "p"));
        const json body = json::parse(renders().at(0).body);
        EXPECT_EQ(body["model_id"], "dreamlike-diffusion");
        EXPECT_EQ(body["num_inference_steps"], 24);
        EXPECT_EQ(body["negative_prompt"], kBaseNegative + kRows[0].negative_suffix);
    }
}

// How many requests and which waits each kind of failure costs.
TEST_F(GenerationHandlerTest, RetryRules) {
    // There are at most three attempts. A bad status, an unreadable body or an output that is
    // empty or null costs a wait; an answer with no output field or with an empty address is
    // retried at once.
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        size_t requests;
        // Expected waits in milliseconds. The wait after attempt n is 1000 doubled n - 1 times,
        // and it also follows the third and last attempt.
        std::vector<long long> waits;
        bool gives_url;
    };
    // Sent with status 200, so that only the failed parse, and not the status, can cause the
    // retry.
    const std::string html = "<html><body>502 Bad Gateway</body></html>";
    // The last case shows that the wait depends on the attempt number and not on the number of
    // waits so far: attempt 1 waits 1000, attempt 2 has no address and does not wait, attempt 3
    // waits 4000 and not 2000.
    const Case cases[] = {
        {"error status",
         {Answer::http_status(500), Answer::http_status(502), Answer::http_status(429)},
         3,
         {1000, 2000, 4000},
         false},
        {"not JSON",
         {Answer::raw(200, html), Answer::raw(200, html), Answer::raw(200, html)},
         3,
         {1000, 2000, 4000},
         false},
        {"empty output",
         {Answer::empty_output(), Answer::empty_output(), Answer::empty_output()},
         3,
         {1000, 2000, 4000},
         false},
        {"null output",
         {Answer::null_output(), Answer::null_output(), Answer::null_output()},
         3,
         {1000, 2000, 4000},
         false},
        {"missing output",
         {Answer::missing_output(), Answer::missing_output(), Answer::missing_output()},
         3,
         {},
         false},
        {"empty address", {Answer::images({""}), Answer::images({""}), Answer::images({""})}, 3, {}, false},
        {"error then image",
         {Answer::http_status(503), Answer::images({"http://cdn.test/a.png"})},
         2,
         {1000},
         true},
        {"no address then image",
         {Answer::missing_output(), Answer::images({"http://cdn.test/a.png"})},
         2,
         {},
         true},
        {"empty, no address, error",
         {Answer::empty_output(), Answer::missing_output(), Answer::http_status(500)},
         3,
         {1000, 4000},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_.clear_requests();
        // The recorder lives as long as the test, so waits of the previous case must be dropped
        // first.
        sleeper_.waits_ms.clear();
        for (const auto& a : c.answers) service_.push_answer(a);
        OutputCapture cap;
        const auto url = handler_->create_ai("A lighthouse in a storm");
        EXPECT_EQ(url.has_value(), c.gives_url);
        // Reading an empty optional is undefined, so the address is compared only where one is
        // expected.
        if (c.gives_url) {
            EXPECT_EQ(*url, "http://cdn.test/a.png");
        }
        EXPECT_EQ(renders().size(), c.requests);
        EXPECT_EQ(sleeper_.waits_ms, c.waits);
        // The error line and the wait go together: an attempt that is retried at once prints no
        // such line.
        EXPECT_EQ(lines_starting(cap.console(), "Error generating image on attempt "), c.waits.size());
        // An answer left in the queue would be served to the next case and spoil its result.
        EXPECT_EQ(service_.pending_answers(), 0u);
    }
}

// The sign-in's count takes the answers the service charges for: status "success", also one whose
// address is empty; never a refusal, a failure or an image still processing.
TEST_F(GenerationHandlerTest, OnlySuccessAnswersAreCounted) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        // Counts answers, not renders: an empty address followed by an image is one render but
        // counts 2, because both answers have status "success".
        long long counted;
    };
    const Case cases[] = {
        {"image", {Answer::images({"http://cdn.test/a.png"})}, 1},
        {"error then image", {Answer::http_status(500), Answer::images({"http://cdn.test/a.png"})}, 1},
        {"empty address then image", {Answer::images({""}), Answer::images({"http://cdn.test/a.png"})}, 2},
        {"processing, null, missing",
         {Answer::empty_output(), Answer::null_output(), Answer::missing_output()},
         0},
        {"not JSON, refused", {Answer::raw(200, "<html></html>"), Answer::http_status(401), Answer::http_status(429)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tally for each case, so the counts do not add up across cases.
        auto tally = std::make_shared<SessionTally>();
        handler_->tally.set(tally);
        for (const auto& a : c.answers) service_.push_answer(a);
        OutputCapture cap;
        handler_->create_ai("A lighthouse in a storm");
        EXPECT_EQ(tally->images.load(), c.counted);
        // Rendering must leave the chat count of the same tally alone.
        EXPECT_EQ(tally->chats.load(), 0);
        EXPECT_EQ(service_.pending_answers(), 0u);
    }
    // Without a tally nothing is counted, and rendering works as before.
    handler_->tally.set(nullptr);
    // The handler no longer has a tally here, so this render also covers the path with nothing to
    // count into.
    service_.push_answer(Answer::images({"http://cdn.test/b.png"}));
    EXPECT_EQ(handler_->create_ai("A lighthouse"), std::optional<std::string>("http://cdn.test/b.png"));
}

// Each line holds the attempt, the reason and the prompt, in that order. The three answers fail at
// different stages: the status, the parse, and the search for an image in valid JSON.
TEST_F(GenerationHandlerTest, FailedAttemptLinesNameTheAttemptAndThePrompt) {
    service_.push_answer(Answer::http_status(500));
    service_.push_answer(Answer::raw(200, "not json"));
    service_.push_answer(Answer::empty_output());
    OutputCapture cap;
    EXPECT_FALSE(handler_->create_cartoon("A fox"));
    const auto c = cap.console();
    // Asserted, not just expected, because the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], "Error generating image on attempt 1: HTTP 500: Request failed with status 500.: A fox");
    EXPECT_EQ(c[1], "Error generating image on attempt 2: the answer is not JSON: A fox");
    EXPECT_EQ(c[2],
              "Error generating image on attempt 3: the answer holds no image (status processing): A fox");
}

TEST_F(GenerationHandlerTest, AnswerWithoutAddressIsLoggedAndShownAndRetriedAtOnce) {
    service_.push_answer(Answer::missing_output("Server is busy"));
    service_.push_answer(Answer::images({"http://cdn.test/b.png"}));
    OutputCapture cap;
    EXPECT_EQ(handler_->create_ai("p"), "http://cdn.test/b.png");
    EXPECT_TRUE(cap.log_has("ERROR:root:No image URL found in response. Attempt 1. Full response:"));
    // A missing address is written as None in the log.
    EXPECT_TRUE(cap.log_has("INFO:root:[GENERATE_IMAGE] Extracted image URL: None"));
    // The log line checked above ends in "Full response:"; the answer itself is looked for on the
    // console, as compact JSON.
    EXPECT_TRUE(cap.console_has(R"({"message":"Server is busy","status":"error"})"));
    EXPECT_TRUE(sleeper_.waits_ms.empty());
}

TEST_F(GenerationHandlerTest, TransportFailureIsRetriedWithWaits) {
    // Nothing is expected to listen on this port, so connecting fails. A second handler is needed
    // because the fixture's one already holds the address of the fake service.
    env_.set("STABLE_DIFF_BASE_URL", "http://127.0.0.1:1");
    GenerationHandler h(kKeyName);
    h.set_sleeper(sleeper_.sleeper());
    OutputCapture cap;
    EXPECT_EQ(h.create_love("p"), std::nullopt);
    EXPECT_EQ(sleeper_.waits_ms, (std::vector<long long>{1000, 2000, 4000}));
    // Only the start of each line is checked, since the reason behind it depends on the transport
    // error.
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(
            lines_starting(cap.console(), "Error generating image on attempt " + std::to_string(n) + ": "),
            1u);
}

// A prompt of exactly three dashes gives no image and no request. The log still has its start,
// send, time and result lines, but none for a response or an extracted address.
TEST_F(GenerationHandlerTest, SeparatorPromptMakesNoRequest) {
    OutputCapture cap;
    EXPECT_EQ(handler_->create_ai("---"), std::nullopt);
    EXPECT_EQ(renders().size(), 0u);
    EXPECT_TRUE(sleeper_.waits_ms.empty());
    const auto log = cap.log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0],
              "INFO:root:[CREATE_IMAGES] Starting image generation for prompt: '---' | Model ID: "
              "dreamlike-diffusion");
    EXPECT_EQ(log[1],
              "INFO:root:[GENERATE_IMAGE] Sending prompt to API: --- | Model ID: dreamlike-diffusion");
    EXPECT_TRUE(
        std::regex_match(log[2], std::regex(R"(INFO:root:\[CREATE_IMAGES\] Time taken: 0m:0s:\d+ms)")))
        << log[2];
    EXPECT_EQ(log[3], "INFO:root:[CREATE_IMAGES] Returned image URL: None");

    // Near misses that must be rendered: the comparison is with the whole prompt and without
    // trimming. The check on the body shows that the spaces around the dashes are sent too.
    for (const char* prompt : {" --- ", "--- a storm", "----"}) {
        service_.clear_requests();
        EXPECT_TRUE(handler_->create_ai(prompt)) << prompt;
        ASSERT_EQ(renders().size(), 1u);
        EXPECT_EQ(json::parse(renders()[0].body)["prompt"], prompt);
    }
}

TEST_F(GenerationHandlerTest, LogRecordsOfARender) {
    // The delay of 1100 ms pushes the elapsed time past one second, so the log must split it into
    // 1s and a rest of up to three digits.
    service_.push_answer(Answer::images({"http://cdn.test/c.png"}).after(1100ms));
    OutputCapture cap;
    EXPECT_EQ(handler_->create_outdoor("Hills at dawn"), "http://cdn.test/c.png");
    const auto log = cap.log();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0],
              "INFO:root:[CREATE_IMAGES] Starting image generation for prompt: 'Hills at dawn' | Model ID: "
              "realismstableyogixl");
    EXPECT_EQ(
        log[1],
        "INFO:root:[GENERATE_IMAGE] Sending prompt to API: Hills at dawn | Model ID: realismstableyogixl");
    ASSERT_EQ(log[2].rfind("INFO:root:[GENERATE_IMAGE] API Response: {", 0), 0u) << log[2];
    // Cuts off the fixed prefix; what remains must parse as the complete JSON answer.
    const json answer =
        json::parse(log[2].substr(std::string("INFO:root:[GENERATE_IMAGE] API Response: ").size()));
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(answer["output"][0], "http://cdn.test/c.png");
    EXPECT_EQ(log[3], "INFO:root:[GENERATE_IMAGE] Extracted image URL: http://cdn.test/c.png");
    EXPECT_TRUE(
        std::regex_match(log[4], std::regex(R"(INFO:root:\[CREATE_IMAGES\] Time taken: 0m:1s:\d{1,3}ms)")))
        << log[4];
    EXPECT_EQ(log[5], "INFO:root:[CREATE_IMAGES] Returned image URL: http://cdn.test/c.png");
    // A render that succeeds at the first attempt writes to the log only.
    EXPECT_TRUE(cap.console().empty());
}

TEST_F(GenerationHandlerTest, KeyIsReadOnceAndNeverPrinted) {
    // Changed after the handler was built, so the requests below must still carry the first value.
    env_.set(kKeyName, "a-later-key-value");
    // An answer that repeats the key. It is served once with status 401 and once as a 200 without
    // output, which covers both the error line and the dump of the full response.
    const std::string echo = std::string(R"({"status":"error","message":"bad key )") + kKey + R"("})";
    service_.push_answer(Answer::http_status(401, echo));
    service_.push_answer(Answer::raw(200, echo, "application/json"));
    service_.push_answer(Answer::images());
    OutputCapture cap;
    EXPECT_TRUE(handler_->create_sad("p"));
    auto reqs = renders();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) EXPECT_EQ(json::parse(r.body)["key"], kKey);
    EXPECT_FALSE(any_line_holds(cap, kKey));
    // Shows that the message was printed with the key masked; the check above would also pass if
    // nothing had been printed.
    EXPECT_TRUE(any_line_holds(cap, "bad key ***"));
}

// A variable that is not set gives an empty optional and not an error. The service then refuses
// with status 200 and no output, so the handler treats it as an answer without an address and does
// not wait.
TEST_F(GenerationHandlerTest, MissingKeyEntrySendsNullAndTheRefusalIsRetriedAtOnce) {
    env_.unset("STABLE_DIFF_KEY_NOT_THERE");
    GenerationHandler h("STABLE_DIFF_KEY_NOT_THERE");
    h.set_sleeper(sleeper_.sleeper());
    EXPECT_EQ(h.stable_diff_key, std::nullopt);
    OutputCapture cap;
    EXPECT_EQ(h.create_ai("p"), std::nullopt);
    auto reqs = renders();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(json::parse(reqs[0].body)["key"].is_null());
    // The key must be sent as an explicit null in first place, not left out.
    EXPECT_NE(reqs[0].body.find(R"({"key":null,)"), std::string::npos);
    EXPECT_TRUE(sleeper_.waits_ms.empty());
    EXPECT_TRUE(cap.log_has("ERROR:root:No image URL found in response. Attempt 3. Full response:"));
}

TEST_F(GenerationHandlerTest, RequestRunsOnAWorkerThread) {
    // One failure is needed, because the sleeper is what records the thread and it runs only after
    // a failed attempt.
    service_.push_answer(Answer::http_status(500));
    EXPECT_TRUE(handler_->create_anime("p"));
    ASSERT_EQ(sleeper_.threads.size(), 1u);
    EXPECT_NE(sleeper_.threads[0], std::this_thread::get_id());
}

TEST_F(GenerationHandlerTest, TheDefaultSleeperReallyWaits) {
    // A null sleeper makes the handler really sleep, replacing the recorder set in SetUp.
    handler_->set_sleeper(nullptr);
    service_.push_answer(Answer::http_status(500));
    const auto start = std::chrono::steady_clock::now();
    // The last argument limits the call to one attempt. The wait follows even though no retry
    // comes after it, so the call takes at least 1000 ms.
    EXPECT_EQ(handler_->generate_image("p", "manga", 1), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(renders().size(), 1u);
}

// The stand-in answers as the real service does.
TEST_F(GenerationHandlerTest, FakeServiceRefusesWhatTheRealOneRefuses) {
    const std::string url = service_.base_url() + FakeImageService::kPath;
    auto post = [&](const std::string& body) {
        auto r = HttpClient::send_json("POST", url, body, 5000);
        // ok() tells whether an answer arrived at all, not whether it was a good one: the 400
        // further down passes here as well.
        EXPECT_TRUE(r.ok());
        return r.value();
    };
    // Starts from a body the handler builds itself, so each refusal below is due to the one field
    // that was changed.
    const json good = json::parse(handler_->request_body("p", "manga"));
    struct Case {
        const char* name;
        json change;
        std::string message_start;
    } cases[] = {
        {"null key", {{"key", nullptr}}, "Invalid API key"},
        {"wrong key", {{"key", "nope"}}, "Invalid API key"},
        {"no prompt", {{"prompt", ""}}, "The prompt field is required."},
        {"too many steps", {{"num_inference_steps", 500}}, "The num inference steps must be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case; update overwrites the named field and would otherwise carry
        // earlier changes along.
        json body = good;
        body.update(c.change);
        auto r = post(body.dump());
        // A refusal comes with status 200 and is visible only in the body, which is why the
        // handler cannot go by the HTTP status alone.
        EXPECT_EQ(r.status, 200);
        const json a = json::parse(r.body);
        EXPECT_EQ(a["status"], "error");
        EXPECT_FALSE(a.contains("output"));
        EXPECT_EQ(a["message"].get<std::string>().rfind(c.message_start, 0), 0u) << a.dump();
    }
    json no_key = good;
    no_key.erase("key");
    EXPECT_EQ(json::parse(post(no_key.dump()).body)["status"], "error");
    // A body that is not JSON is the one refusal here that shows in the HTTP status.
    EXPECT_EQ(post("{not json").status, 400);

    // The unchanged body is accepted, which proves that the refusals above came from the changes.
    auto r = post(good.dump());
    EXPECT_EQ(r.status, 200);
    const json a = json::parse(r.body);
    EXPECT_EQ(a["status"], "success");
    ASSERT_EQ(a["output"].size(), 1u);
    EXPECT_EQ(a["output"][0].get<std::string>().rfind(service_.base_url() + "/generations/", 0), 0u);
    // The meta part of the answer must not give the key back.
    EXPECT_FALSE(a["meta"].contains("key"));
}

}  // namespace
