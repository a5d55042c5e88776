#include "Core/ImageProvenance.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace {
using json = nlohmann::ordered_json;
constexpr auto kReplace = json::error_handler_t::replace;
}  // namespace

std::string ImageProvenance::number_text(double value) {
    char buffer[32];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    return buffer;
}

std::string ImageProvenance::created_iso() const {
    const std::time_t seconds = static_cast<std::time_t>(created_ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(((created_ms % 1000) + 1000) % 1000));
    return buffer;
}

std::string ImageProvenance::to_json(const std::string& version) const {
    json j;
    j["prompt"] = prompt;
    j["negative_prompt"] = negative_prompt;
    j["style"] = style;
    j["model_id"] = model_id;
    j["steps"] = steps;
    j["guidance"] = guidance;
    j["width"] = width;
    j["height"] = height;
    j["track"] = {{"id", track_id}, {"title", title}, {"artist", artist}, {"album", album}};
    j["moment"] = {{"elapsed_s", elapsed_s}, {"length_s", length_s}};
    j["mood"] = mood;
    j["themes"] = themes;
    j["feedback"] = feedback;
    j["directive"] = directive;
    j["created"] = created_iso();
    j["created_ms"] = created_ms;
    if (!version.empty()) j["version"] = version;
    return j.dump(-1, ' ', false, kReplace);
}

std::optional<ImageProvenance> ImageProvenance::from_json(const std::string& text) {
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    ImageProvenance p;
    auto str = [](const json& o, const char* key) {
        return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
    };
    auto num = [](const json& o, const char* key) {
        return o.is_object() && o.contains(key) && o[key].is_number() ? o[key].get<double>() : 0.0;
    };
    p.prompt = str(j, "prompt");
    p.negative_prompt = str(j, "negative_prompt");
    p.style = str(j, "style");
    p.model_id = str(j, "model_id");
    p.steps = static_cast<int>(num(j, "steps"));
    p.guidance = num(j, "guidance");
    p.width = static_cast<int>(num(j, "width"));
    p.height = static_cast<int>(num(j, "height"));
    const json track = j.contains("track") ? j["track"] : json();
    p.track_id = str(track, "id");
    p.title = str(track, "title");
    p.artist = str(track, "artist");
    p.album = str(track, "album");
    const json moment = j.contains("moment") ? j["moment"] : json();
    p.elapsed_s = static_cast<long long>(num(moment, "elapsed_s"));
    p.length_s = static_cast<long long>(num(moment, "length_s"));
    p.mood = str(j, "mood");
    p.themes = str(j, "themes");
    if (j.contains("feedback") && j["feedback"].is_array())
        for (const json& f : j["feedback"])
            if (f.is_string()) p.feedback.push_back(f.get<std::string>());
    p.directive = str(j, "directive");
    p.created_ms = static_cast<std::int64_t>(num(j, "created_ms"));
    return p;
}

std::string ImageProvenance::parameters_text() const {
    return prompt + "\nNegative prompt: " + negative_prompt + "\nSteps: " + std::to_string(steps) +
           ", CFG scale: " + number_text(guidance) + ", Size: " + std::to_string(width) + "x" +
           std::to_string(height) + ", Model: " + model_id + ", Style: " + style;
}
