/*
 * Turns a style name and a prompt into the address of one image. The name selects a member
 * function, which hands one row of the rendering table to render; the row's settings are stored in
 * the handler and read back when the JSON request is built. create_images runs the work on a
 * worker thread and waits for it, while generate_image sends, judges and retries the request.
 * Because the settings travel through members without a lock here, renderings on one handler must
 * not overlap. A failed rendering comes back as an empty optional.
 */
#include "Handlers/GenerationHandler.h"

#include <algorithm>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "Core/Log.h"
#include "Core/RenderingTable.h"
#include "Core/Settings.h"
#include "Services/AnswerParse.h"
#include "Services/Gateway.h"
#include "Services/HttpClient.h"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kPath = "/api/v1/enterprise/text2img";
constexpr const char* kBaseNegativePrompt =
    "Visible text, Characters, Words, Duplicated elements, Floating objects, Disfigured features, "
    "Extra appendages, Unrealistic proportions, blurry, distorted anatomy, watermark, logo, grain, "
    "pixelation, inconsistent lighting, shadows, flat shading, compression artifacts, oversaturated "
    "colors";

// How an absent value reads in the log.
constexpr const char* kNone = "None";

// Only a well-formed entry name is looked up: a name with '=' would make
// getenv match a different entry.
std::optional<std::string> read_key(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
    return settings::env(name.c_str());
}

// Checks the type before reading, since get<std::string>() throws on a number or an object.
// Anything but a string message gives an empty text, which read_answer takes as nothing to add.
std::string service_message(const json& answer) {
    if (answer.is_object() && answer.contains("message") && answer["message"].is_string())
        return answer["message"].get<std::string>();
    return {};
}

}  // namespace

GenerationHandler::GenerationHandler(const std::string& api_key)
    : GenerationHandler(api_key, Gateway::process()) {}

// The parameter is tested by the earlier initializers and moved from in the last one. Members are
// initialized in declaration order, so gateway_ has to stay declared after stable_diff_key and
// url.
GenerationHandler::GenerationHandler(const std::string& api_key, std::shared_ptr<Gateway> gateway)
    : stable_diff_keys(api_key),
      // The gateway holds the values: the app never reads one.
      stable_diff_key(gateway ? std::optional<std::string>(api_key) : read_key(api_key)),
      url((gateway ? gateway->url() : settings::get(settings::kStableDiffBaseUrl)) + kPath),
      negative_prompt(kBaseNegativePrompt),
      request_negative_prompt(kBaseNegativePrompt),
      gateway_(std::move(gateway)) {}

void GenerationHandler::set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

std::string GenerationHandler::request_body(const std::string& prompt, const std::string& model_id) const {
    json body;
    // A key that was not found goes out as JSON null, so the field is present either way.
    body["key"] = stable_diff_key ? json(*stable_diff_key) : json(nullptr);
    body["model_id"] = model_id;
    body["prompt"] = prompt;
    body["negative_prompt"] = request_negative_prompt;
    body["width"] = width;
    body["height"] = height;
    body["samples"] = samples;
    body["num_inference_steps"] = num_inference_steps;
    // The row's integer flag decides how the number is written: 7 flagged as integer goes out as
    // 7, while 7.5 without the flag goes out as 7.5.
    body["guidance_scale"] = guidance_scale.integer ? json(static_cast<long long>(guidance_scale.value))
                                                    : json(guidance_scale.value);
    // With the replace handler, invalid UTF-8 in a prompt becomes the replacement character; the
    // default handler would throw instead.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Stores the row's settings before calling create_images, because request_body reads them from the
// members rather than from arguments.
std::optional<std::string> GenerationHandler::render(const std::string& prompt, const rendering::Row& row) {
    num_inference_steps = row.steps;
    guidance_scale = {row.guidance, row.guidance_integer};
    // One suffix per request: always built from the unchanged base text.
    request_negative_prompt = negative_prompt + row.negative_suffix;
    last_model_id = row.model_id;
    return create_images(prompt, row.model_id);
}

// Each style operation is tied to its row by position, so reordering or inserting rows in
// rendering::kRows changes what the styles render with unless these indices move too.
std::optional<std::string> GenerationHandler::create_ai(const std::string& prompt) {
    return render(prompt, rendering::kRows[0]);
}

std::optional<std::string> GenerationHandler::create_cartoon(const std::string& prompt) {
    return render(prompt, rendering::kRows[1]);
}

std::optional<std::string> GenerationHandler::create_psychedelic(const std::string& prompt) {
    return render(prompt, rendering::kRows[2]);
}

std::optional<std::string> GenerationHandler::create_anime(const std::string& prompt) {
    return render(prompt, rendering::kRows[3]);
}

std::optional<std::string> GenerationHandler::create_realistic(const std::string& prompt) {
    return render(prompt, rendering::kRows[4]);
}

std::optional<std::string> GenerationHandler::create_sad(const std::string& prompt) {
    return render(prompt, rendering::kRows[5]);
}

std::optional<std::string> GenerationHandler::create_happy(const std::string& prompt) {
    return render(prompt, rendering::kRows[6]);
}

std::optional<std::string> GenerationHandler::create_dreamy(const std::string& prompt) {
    return render(prompt, rendering::kRows[7]);
}

std::optional<std::string> GenerationHandler::create_fantasy(const std::string& prompt) {
    return render(prompt, rendering::kRows[8]);
}

std::optional<std::string> GenerationHandler::create_surreal(const std::string& prompt) {
    return render(prompt, rendering::kRows[9]);
}

std::optional<std::string> GenerationHandler::create_minimalist(const std::string& prompt) {
    return render(prompt, rendering::kRows[10]);
}

std::optional<std::string> GenerationHandler::create_vintage(const std::string& prompt) {
    return render(prompt, rendering::kRows[11]);
}

std::optional<std::string> GenerationHandler::create_comic(const std::string& prompt) {
    return render(prompt, rendering::kRows[12]);
}

// The style table below lists this operation under the name "Outdoors", with an s.
std::optional<std::string> GenerationHandler::create_outdoor(const std::string& prompt) {
    return render(prompt, rendering::kRows[13]);
}

std::optional<std::string> GenerationHandler::create_love(const std::string& prompt) {
    return render(prompt, rendering::kRows[14]);
}

// Uses the highest index of the operations, so the table needs at least sixteen rows.
std::optional<std::string> GenerationHandler::create_nightmare(const std::string& prompt) {
    return render(prompt, rendering::kRows[15]);
}

std::optional<std::string> GenerationHandler::render_with_style(const std::string& style_name,
                                                                const std::string& prompt) {
    using Operation = std::optional<std::string> (GenerationHandler::*)(const std::string&);
    // A constant table, not a static map: detached loop threads may still
    // render while the process exits and destroys function-local statics.
    struct Entry {
        const char* name;
        // A pointer to member, so the call below needs an object: (this->*e.op)(prompt).
        Operation op;
    };
    static constexpr Entry operations[] = {
        {"AI", &GenerationHandler::create_ai},
        {"Cartoon", &GenerationHandler::create_cartoon},
        {"Psychedelic", &GenerationHandler::create_psychedelic},
        {"Anime", &GenerationHandler::create_anime},
        {"Realistic", &GenerationHandler::create_realistic},
        {"Sad", &GenerationHandler::create_sad},
        {"Happy", &GenerationHandler::create_happy},
        {"Dreamy", &GenerationHandler::create_dreamy},
        {"Fantasy", &GenerationHandler::create_fantasy},
        {"Surreal", &GenerationHandler::create_surreal},
        {"Minimalist", &GenerationHandler::create_minimalist},
        {"Vintage", &GenerationHandler::create_vintage},
        {"Comic", &GenerationHandler::create_comic},
        {"Outdoors", &GenerationHandler::create_outdoor},
        {"Love", &GenerationHandler::create_love},
        {"Nightmare", &GenerationHandler::create_nightmare},
    };
    // The comparison is exact and case-sensitive: "Comic" finds its operation, while "comic" falls
    // through to AI.
    for (const Entry& e : operations)
        if (style_name == e.name) return (this->*e.op)(prompt);
    return create_ai(prompt);
}

std::optional<std::string> GenerationHandler::create_images(const std::string& prompt,
                                                            const std::string& model_id) {
    out::info("[CREATE_IMAGES] Starting image generation for prompt: '" + prompt +
              "' | Model ID: " + model_id);
    const auto start = std::chrono::steady_clock::now();

    std::optional<std::string> image_url;
    try {
        // A pool of its own for this call (one worker), closed before returning.
        std::packaged_task<std::optional<std::string>()> task(
            [this, &prompt, &model_id] { return generate_image(prompt, model_id); });
        // The future has to be taken before the task is moved into the thread.
        std::future<std::optional<std::string>> result = task.get_future();
        std::thread worker(std::move(task));
        // The task captures the arguments by reference, so the worker must finish before this
        // function returns.
        worker.join();
        // An exception thrown in the worker is kept by the packaged task and rethrown here, so the
        // catch below handles it together with a failure to start the thread.
        image_url = result.get();
    } catch (const std::exception& e) {
        out::console(std::string("Error generating image: ") + e.what() + ": " + prompt);
        image_url.reset();
    }

    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // Whole units, each taken from what the larger one leaves: 125,340,000 microseconds give 2
    // minutes, 5 seconds and 340 milliseconds.
    const long long minutes = us / 60'000'000;
    const long long seconds = (us / 1'000'000) % 60;
    const long long millis = (us % 1'000'000) / 1000;
    out::info("[CREATE_IMAGES] Time taken: " + std::to_string(minutes) + "m:" + std::to_string(seconds) +
              "s:" + std::to_string(millis) + "ms");
    out::info("[CREATE_IMAGES] Returned image URL: " + image_url.value_or(kNone));
    return image_url;
}

std::optional<std::string> GenerationHandler::generate_image(const std::string& prompt,
                                                             const std::string& model_id, int attempts) {
    out::info("[GENERATE_IMAGE] Sending prompt to API: " + prompt + " | Model ID: " + model_id);
    if (prompt == "---") return std::nullopt;  // a separator, not a prompt

    // Built once, so each attempt sends the same settings and prompt.
    const std::string body = request_body(prompt, model_id);
    // In direct mode the key's value is part of the request, and an answer or error could echo it;
    // the log helpers get it here so that they can remove it.
    const std::vector<std::string> secrets = {gateway_ ? std::string() : stable_diff_key.value_or("")};
    for (int n = 1; n <= attempts; ++n) {
        std::string error;
        auto result = gateway_ ? gateway_->post(Gateway::Kind::Images, kPath, body, settings::timeout_ms::kTextToImage,
                                                settings::max_body_bytes::kTextToImage)
                               : HttpClient::send_json("POST", url, body, settings::timeout_ms::kTextToImage, {},
                                                       settings::max_body_bytes::kTextToImage);
        // The image limit is a wait, not a failed attempt: no retry; the loop keeps the prompt.
        if (gateway_ && (result.ok() ? result.value().status : result.error().status) == 429) return std::nullopt;
        // A refused account gets nothing more; the loop ends the run.
        if (gateway_ && gateway_->refused()) return std::nullopt;
        if (!result.ok()) {
            error = answer::scrub(result.error().describe(), secrets);
        } else {
            // A completed exchange may still carry a failing HTTP status, so read_answer judges
            // the status as well as the body.
            const ImageAnswer a = read_answer(result.value().status, result.value().body, secrets);
            // Counted before the address is checked: an answer with status "success" counts even
            // when no usable address follows.
            if (a.success)
                if (const auto counted = tally.get()) ++counted->images;
            if (a.error) {
                error = *a.error;
            } else {
                out::info("[GENERATE_IMAGE] API Response: " + a.log_text);
                out::info("[GENERATE_IMAGE] Extracted image URL: " + a.address.value_or(kNone));
                // An empty string is treated like a missing address.
                if (a.address && !a.address->empty()) return a.address;
                out::error("No image URL found in response. Attempt " + std::to_string(n) +
                           ". Full response:");
                out::console(a.log_text);
                continue;  // an answer without an address is retried at once
            }
        }
        out::console("Error generating image on attempt " + std::to_string(n) + ": " + error + ": " + prompt);
        // The wait doubles with each failed attempt: 1000 ms after the first, 2000 after the
        // second, 4000 after the third. Capping the shift at 20 keeps the value within range for a
        // large `attempts`.
        const std::chrono::milliseconds wait(1000LL << std::min(n - 1, 20));
        if (sleeper_)
            sleeper_(wait);
        else
            std::this_thread::sleep_for(wait);
    }
    // Reached once the attempts are used up, or at once when `attempts` is zero or less.
    return std::nullopt;
}

// Checks run from the outside in: HTTP status, JSON, object, then output. Each later branch relies
// on the earlier ones, and an error text is set in every branch but the last.
GenerationHandler::ImageAnswer GenerationHandler::read_answer(long status, const std::string& body,
                                                              const std::vector<std::string>& secrets) {
    ImageAnswer a;
    const json reply = answer::parse<json>(body);
    const bool has_output = reply.is_object() && reply.contains("output");
    std::string error;
    // Tested first, so a failing status is reported even when its body is not JSON;
    // service_message then adds nothing.
    if (status < 200 || status >= 300) {
        error = "HTTP " + std::to_string(status);
        if (const std::string m = service_message(reply); !m.empty()) error += ": " + answer::for_log(m);
    } else if (reply.is_discarded()) {
        error = "the answer is not JSON";
    } else if (!reply.is_object()) {
        error = "the answer is not a JSON object";
    } else if (has_output && (reply["output"].is_null() ||
                              (reply["output"].is_array() && reply["output"].empty()))) {
        // A null or empty list means no image yet or none at all. For
        // {"status":"processing","output":[]} the error also carries the status "processing".
        // Catching the empty list here is what makes index 0 valid further down.
        error = "the answer holds no image";
        if (reply.contains("status") && reply["status"].is_string())
            error += " (status " + answer::for_log(reply["status"].get<std::string>(), {}, 200) + ")";
    } else if (has_output && !reply["output"].is_array()) {
        error = "the answer's output is not a list";
    } else {
        // By now output is either absent or a list with at least one element. If it is absent, or
        // its first element is not a string, the address stays unset without an error, and
        // generate_image retries without waiting.
        if (has_output && reply["output"][0].is_string()) a.address = reply["output"][0].get<std::string>();
        // The contains test has to come first: reading a missing key of a const JSON object is
        // undefined behavior.
        a.success = reply.contains("status") && reply["status"] == "success";
        // The text as received, never the parsed value written out again.
        a.log_text = answer::for_log(body, secrets);
        return a;
    }
    // The error branches meet here, so one scrub covers the status line, the service's own message
    // and the fixed texts.
    a.error = answer::scrub(std::move(error), secrets);
    return a;
}
