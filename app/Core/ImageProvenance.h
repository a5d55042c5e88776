#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Where one image came from: what was asked of the renderer, for which moment
// of which track, under which feedback. Recorded by the generation loop when
// the rendering returns and carried beside the image's address.
struct ImageProvenance {
    std::string prompt;
    std::string style;
    std::string model_id;
    std::string negative_prompt;
    int steps = 0;
    double guidance = 0;
    int width = 0;
    int height = 0;

    std::string track_id;
    std::string title;
    std::string artist;
    std::string album;  // from the player's answer; empty when it named none
    long long elapsed_s = 0;  // the moment of the track the prompt was written for
    long long length_s = 0;
    std::string mood;
    std::string themes;
    std::vector<std::string> feedback;  // the Feedback list in effect for its batch
    std::string directive;              // the directive made from it
    std::int64_t created_ms = 0;        // milliseconds since the epoch, UTC

    // One JSON object with every field; `version` is added when not empty.
    std::string to_json(const std::string& version = {}) const;
    // The same object parsed back; nothing when the text is not one.
    static std::optional<ImageProvenance> from_json(const std::string& text);

    // The three-part text image-generation front ends write and read:
    // the prompt, "Negative prompt: …", then "Steps: …, CFG scale: …, Size: WxH, Model: …, Style: …".
    std::string parameters_text() const;
    // "2026-12-15T14:03:41.123Z"
    std::string created_iso() const;
    // "7.5", "7", "6.8": the shortest text that reads back as the value.
    static std::string number_text(double value);
};
