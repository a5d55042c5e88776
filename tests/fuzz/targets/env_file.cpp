// The environment-file parser: every entry has a well-formed key, and a
// skipped line is named by its number only, never echoed (it may hold a secret).
#include <cctype>
#include <string>
#include <vector>

#include "../FuzzCheck.h"
#include "Core/Log.h"
#include "Core/env_loader.h"

namespace {

// The first character must be a letter or underscore; later ones may also be digits, dots or
// hyphens. So "_a.b-1" passes and "1a" does not.
bool well_formed_key(const std::string& k) {
    if (k.empty() || !(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
    for (unsigned char c : k)
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-')) return false;
    return true;
}

// Matches the whole line: the fixed head, at least one digit, then exactly one of four reasons.
// Anything appended, such as a piece of the skipped line, fails. Rewording the loader's message
// means changing these strings too.
bool is_skip_line(const std::string& line) {
    const std::string head = "[ENV LOADER] Skipping malformed line ";
    if (line.rfind(head, 0) != 0) return false;
    size_t i = head.size();
    const size_t digits = i;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == digits) return false;
    const std::string rest = line.substr(i);
    for (const char* why : {"expected KEY=VALUE", "invalid key", "text after the closing quote", "unterminated quote"})
        if (rest == std::string(" of envorment.env: ") + why) return true;
    return false;
}

}  // namespace

FUZZ_TARGET(env_file) {
    std::vector<std::string> lines;
    out::set_sink([&](out::Stream, const std::string& line) { lines.push_back(line); });
    const auto entries = parse_env_text(std::string(reinterpret_cast<const char*>(data), size), "envorment.env");
    // The sink holds a reference to the local lines vector, so it is removed before this function
    // returns and the vector is gone.
    out::set_sink(nullptr);
    for (const auto& e : entries) FUZZ_CHECK(well_formed_key(e.key), "an entry has a malformed key");
    for (const auto& l : lines) FUZZ_CHECK(is_skip_line(l), "a console line echoes the file");
}
