#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/RenderingTable.h"
#include "Handlers/SessionTally.h"

class Gateway;

// Renders one prompt into the address of one image through the hosted
// text-to-image service, with the model and sampling settings of a style.
// In gateway mode the request goes through the gateway with the user's ID
// token, and its `key` names the assigned key: the gateway puts the value in.
class GenerationHandler {
public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    // A guidance value as the style table writes it: 7 goes out as the JSON
    // integer 7, 8.0 as the number 8.0.
    struct Guidance {
        double value = 7.5;
        bool integer = false;
        bool operator==(const Guidance& o) const { return value == o.value && integer == o.integer; }
    };

    // Gateway mode when ORLUNE_GATEWAY_URL is usable, else direct.
    explicit GenerationHandler(const std::string& api_key);
    // Through the given gateway; null: direct, with the key's value.
    GenerationHandler(const std::string& api_key, std::shared_ptr<Gateway> gateway);
    virtual ~GenerationHandler() = default;

    // The sixteen style operations.
    std::optional<std::string> create_ai(const std::string& prompt);
    std::optional<std::string> create_cartoon(const std::string& prompt);
    std::optional<std::string> create_psychedelic(const std::string& prompt);
    std::optional<std::string> create_anime(const std::string& prompt);
    std::optional<std::string> create_realistic(const std::string& prompt);
    std::optional<std::string> create_sad(const std::string& prompt);
    std::optional<std::string> create_happy(const std::string& prompt);
    std::optional<std::string> create_dreamy(const std::string& prompt);
    std::optional<std::string> create_fantasy(const std::string& prompt);
    std::optional<std::string> create_surreal(const std::string& prompt);
    std::optional<std::string> create_minimalist(const std::string& prompt);
    std::optional<std::string> create_vintage(const std::string& prompt);
    std::optional<std::string> create_comic(const std::string& prompt);
    std::optional<std::string> create_outdoor(const std::string& prompt);
    std::optional<std::string> create_love(const std::string& prompt);
    std::optional<std::string> create_nightmare(const std::string& prompt);

    // The operation of the named style (one of the sixteen names); the
    // generation loop renders through this. Virtual for the engine's tests.
    // An unknown name renders as AI.
    virtual std::optional<std::string> render_with_style(const std::string& style_name,
                                                         const std::string& prompt);

    std::optional<std::string> create_images(const std::string& prompt, const std::string& model_id);
    std::optional<std::string> generate_image(const std::string& prompt, const std::string& model_id,
                                              int attempts = 3);

    // The waits between failed attempts; tests inject one that does not sleep.
    // An empty sleeper restores the real one.
    void set_sleeper(Sleeper sleeper);

    // The JSON request for one prompt with the current settings. Carries the
    // key (direct mode): never write it to the console or the log.
    std::string request_body(const std::string& prompt, const std::string& model_id) const;

    // What one answer of the service gave: a failure to wait on and retry,
    // or a readable answer (its text for the log, and the image's address
    // when it names one). No text holds a secret.
    struct ImageAnswer {
        std::optional<std::string> error;
        std::optional<std::string> address;
        std::string log_text;
        bool success = false;  // the answer's status is "success": an image the service charges for
    };
    static ImageAnswer read_answer(long status, const std::string& body, const std::vector<std::string>& secrets);

    std::string stable_diff_keys;                // name of the environment entry
    std::optional<std::string> stable_diff_key;  // its value at construction (direct mode); never printed
    std::string url;
    const std::string negative_prompt;  // the base text, never changed
    int width = rendering::kWidth;
    int height = rendering::kHeight;
    int samples = rendering::kSamples;
    int num_inference_steps = 20;
    Guidance guidance_scale{7.5, false};
    std::string request_negative_prompt;  // base text plus the last style's suffix
    std::string last_model_id;            // model of the last rendering
    // Where the answers with status "success" are counted (null: nowhere).
    TallySlot tally;

private:
    std::optional<std::string> render(const std::string& prompt, const rendering::Row& row);

    Sleeper sleeper_;
    std::shared_ptr<Gateway> gateway_;
};
