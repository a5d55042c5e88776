/*
 * Converts the record of how an image was made to JSON and back, and to a short readable text.
 * Writing keeps a fixed member order and doesn't fail on broken UTF-8. Reading is lenient: text
 * that isn't a JSON object gives no record, while a missing or mistyped member just takes an empty
 * or zero value.
 */
#include "Core/ImageProvenance.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <type_traits>
#include <nlohmann/json.hpp>

namespace {
using json = nlohmann::ordered_json;
constexpr auto kReplace = json::error_handler_t::replace;

// The member `key` of `o` as a whole number of type T: an integer within T's
// range as it is, a finite fraction within it cut toward zero. Anything else
// (out of range, not a number, absent) reads as 0, as a missing member does:
// a record from a file is outside text.
template <typename T>
T whole_number(const json& o, const char* key) {
    static_assert(std::is_signed_v<T>, "signed targets only");
    if (!o.is_object()) return 0;
    const auto it = o.find(key);
    if (it == o.end()) return 0;
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // Compared as unsigned, since a value past the signed range would turn negative if
        // converted first.
        return v <= static_cast<std::uint64_t>(hi) ? static_cast<T>(v) : 0;
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v >= lo && v <= hi ? static_cast<T>(v) : 0;
    }
    if (it->is_number_float()) {
        // lo is -2^n, exact as a double; -lo is 2^n, the first value past hi.
        const double d = it->get<double>();
        // For a 32-bit int, 2147483647.9 is accepted and cut to 2147483647, while 2147483648.0
        // reads as 0. The upper bound is -lo because the 64-bit maximum has no exact double and
        // would round up to 2^63, letting an overflowing cast through.
        return std::isfinite(d) && d >= static_cast<double>(lo) && d < -static_cast<double>(lo) ? static_cast<T>(d)
                                                                                                : 0;
    }
    return 0;
}

}  // namespace

// Finds the shortest text that reads back as the same double: 7.5 gives "8" with one digit, which
// differs, then "7.5" with two. Seventeen digits are enough for any finite double; a NaN never
// compares equal and simply runs to the end of the loop.
std::string ImageProvenance::number_text(double value) {
    char buffer[32];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    return buffer;
}

// Formats UTC with milliseconds: 1700000000123 becomes "2023-11-14T22:13:20.123Z".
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
    // The ordered JSON type writes members in the order they are assigned here, so moving a line
    // changes the output.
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
    // Gives one compact line. Invalid UTF-8, possible in titles or prompts, is replaced; the
    // default handler would throw.
    return j.dump(-1, ' ', false, kReplace);
}

std::optional<ImageProvenance> ImageProvenance::from_json(const std::string& text) {
    // With exceptions turned off, a syntax error yields a discarded value, which isn't an object
    // and so ends at the next line.
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    ImageProvenance p;
    auto str = [](const json& o, const char* key) {
        // The contains() test must come first: reading an absent key of a const object with [] is
        // undefined.
        return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
    };
    auto num = [](const json& o, const char* key) {
        return o.is_object() && o.contains(key) && o[key].is_number() ? o[key].get<double>() : 0.0;
    };
    p.prompt = str(j, "prompt");
    p.negative_prompt = str(j, "negative_prompt");
    p.style = str(j, "style");
    p.model_id = str(j, "model_id");
    p.steps = whole_number<int>(j, "steps");
    p.guidance = num(j, "guidance");
    p.width = whole_number<int>(j, "width");
    p.height = whole_number<int>(j, "height");
    // An absent group becomes null, and the helpers read each member of a null or other non-object
    // value as empty or 0, so no separate check is needed.
    const json track = j.contains("track") ? j["track"] : json();
    p.track_id = str(track, "id");
    p.title = str(track, "title");
    p.artist = str(track, "artist");
    p.album = str(track, "album");
    const json moment = j.contains("moment") ? j["moment"] : json();
    p.elapsed_s = whole_number<long long>(moment, "elapsed_s");
    p.length_s = whole_number<long long>(moment, "length_s");
    p.mood = str(j, "mood");
    p.themes = str(j, "themes");
    // Entries that aren't strings are left out and the rest keep their order.
    if (j.contains("feedback") && j["feedback"].is_array())
        for (const json& f : j["feedback"])
            if (f.is_string()) p.feedback.push_back(f.get<std::string>());
    p.directive = str(j, "directive");
    // The time comes from this number alone; the "created" text and "version" are not read back.
    p.created_ms = whole_number<std::int64_t>(j, "created_ms");
    return p;
}

// Lays out the prompt, the negative prompt and one line of settings; guidance goes through
// number_text, so 7.5 shows as "7.5" and not "7.500000".
std::string ImageProvenance::parameters_text() const {
    return prompt + "\nNegative prompt: " + negative_prompt + "\nSteps: " + std::to_string(steps) +
           ", CFG scale: " + number_text(guidance) + ", Size: " + std::to_string(width) + "x" +
           std::to_string(height) + ", Model: " + model_id + ", Style: " + style;
}
