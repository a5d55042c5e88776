#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading the answers of outside services, none of which we control: a
// misbehaving or hostile one must not crash us or make us print its secrets.
namespace answer {

// Deeper nesting is a malformed answer. Keeps every later recursive walk of
// a parsed answer (dump, comparison, copying into a message) shallow.
inline constexpr int kMaxDepth = 64;
// The longest lifetime of a token taken from an answer (ten years); beyond
// it the renewal time would be meaningless or overflow.
inline constexpr long long kMaxLifetimeSeconds = 10LL * 366 * 24 * 3600;
// How much of an answer's text a log line or an error text shows.
inline constexpr size_t kLogBytes = 2000;

// Whether no array or object in the text opens deeper than max_depth levels.
// Looks at brackets outside strings only; says nothing else about the text.
bool within_depth(std::string_view text, int max_depth = kMaxDepth);

// The answer's JSON, or a discarded value (is_discarded()) when it is not
// JSON or nests deeper than kMaxDepth. Never throws on bad input.
template <class Json = nlohmann::json>
Json parse(std::string_view body) {
    if (!within_depth(body)) return Json(Json::value_t::discarded);
    try {
        return Json::parse(body.begin(), body.end(), nullptr, false);
    } catch (const nlohmann::json::exception&) {
        return Json(Json::value_t::discarded);
    }
}

// An answer's text as it may appear in a log line or an error text: each
// secret (of at least 4 bytes) replaced by "***", control characters by
// spaces, cut to at most max_bytes (never inside a UTF-8 sequence, "…" added).
std::string for_log(std::string_view body, const std::vector<std::string>& secrets = {},
                    size_t max_bytes = kLogBytes);

// Replaces every occurrence of each secret (of at least 4 bytes) by "***".
std::string scrub(std::string text, const std::vector<std::string>& secrets);

// A whole number from an answer: a JSON integer, a finite JSON number (cut
// toward zero) or a text of decimal digits with an optional '-', within
// [min, max]; nothing for anything else.
std::optional<long long> integer_in(const nlohmann::json& value, long long min, long long max);
std::optional<long long> decimal_in(std::string_view text, long long min, long long max);

}  // namespace answer
