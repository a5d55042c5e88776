#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Renders one prompt into the address of one image through the hosted
// text-to-image service, with the model and sampling settings of a style.
class GenerationHandler {
public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    explicit GenerationHandler(const std::string& api_key);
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
    virtual std::optional<std::string> render_with_style(const std::string& style_name,
                                                         const std::string& prompt);

    std::optional<std::string> create_images(const std::string& prompt, const std::string& model_id);
    std::optional<std::string> generate_image(const std::string& prompt, const std::string& model_id,
                                              int attempts = 3);

    // The waits between failed attempts; tests inject one that does not sleep.
    void set_sleeper(Sleeper sleeper);
};
