// Database keys, paths and queries: a path segment decodes to exactly its
// key (and a key the database refuses never reaches a URL); a query always
// carries exactly its three parameters, each decoding to what was asked.
#include <cctype>
#include <string>
#include <vector>

#include "../FuzzCheck.h"
#include "Services/FirebaseDatabase.h"

namespace {

// Strict inverse of the URL encoding: "%2F" gives 2 * 16 + 15 = 47, a slash. Lowercase hex digits
// count as malformed. On a bad escape ok turns false and the text decoded so far is returned, so
// callers must look at ok as well as the result.
std::string decode(std::string_view s, bool& ok) {
    std::string out;
    ok = true;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // An escape needs two characters after the percent sign: "%4" has size 2, and 0 + 2 >= 2
        // rejects it, while "%41" passes.
        if (i + 2 >= s.size()) {
            ok = false;
            return out;
        }
        const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0) {
            ok = false;
            return out;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Keeps empty parts, so n separators give n + 1 parts and "a//b" gives three. The parts are views
// into s, whose characters must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = s.find(sep, start);
        parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Encoded text holds only the unreserved characters and %XX.
bool only_encoded(std::string_view s) {
    // The unsigned type matters: std::isalnum is undefined for the negative values a signed char
    // gives for bytes above 127. A lone percent sign passes here and is caught by decode.
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%')) return false;
    return true;
}

}  // namespace

FUZZ_TARGET(database_encoding) {
    if (size < 1) return;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Built once and shared by later runs. The third argument is the address the URLs must start
    // with, while the project's name is expected in the ns parameter.
    static const auto db =
        FirebaseDatabase::create("https://demo-orlune-default-rtdb.firebaseio.com", nullptr, "127.0.0.1:9000");
    const std::string prefix = "http://127.0.0.1:9000/";

    const FirebaseDatabase::Path path = {std::string(fuzz::field(in, 0)), std::string(fuzz::field(in, 1))};
    const bool keys_ok = !FirebaseDatabase::key_problem(path[0]) && !FirebaseDatabase::key_problem(path[1]);
    // The JSON writer's own strict UTF-8 check is the oracle: a key taken
    // must stay writable in every later answer that holds it.
    for (const auto& key : path) {
        if (FirebaseDatabase::key_problem(key)) continue;
        bool writable = true;
        try {
            (void)nlohmann::json(key).dump();
        } catch (const nlohmann::json::exception&) {
            writable = false;
        }
        FUZZ_CHECK(writable, "a key taken is not valid UTF-8");
    }
    auto url = db->url_for(path, "");
    // Equality checks both directions: one refused key must stop the whole path, and two accepted
    // keys must give a URL.
    FUZZ_CHECK(url.ok() == keys_ok, "a refused key reaches a URL, or a good one does not");
    if (url.ok()) {
        const std::string& u = url.value();
        FUZZ_CHECK(u.rfind(prefix, 0) == 0, "the URL leaves the database's address");
        // The question mark makes the first match the real suffix, since an encoded key cannot
        // hold a bare one. If a key did leak one, the segment checks below would see a wrongly cut
        // path.
        const size_t json_at = u.find(".json?");
        FUZZ_CHECK(json_at != std::string::npos, "the URL has no .json");
        const auto segments = split(std::string_view(u).substr(prefix.size(), json_at - prefix.size()), '/');
        FUZZ_CHECK(segments.size() == 2, "a key became more or fewer than one segment");
        for (size_t i = 0; i < 2; ++i) {
            bool ok = false;
            // The order of the operands matters: decode sets ok, and only then does the last
            // operand read it.
            FUZZ_CHECK(only_encoded(segments[i]) && decode(segments[i], ok) == path[i] && ok,
                       "a path segment does not decode to its key");
        }
    }

    const std::string order_by(fuzz::field(in, 2));
    const std::string text(fuzz::field(in, 3));
    nlohmann::json equal_to;
    // The first byte picks the JSON type compared with: string, integer, boolean or null. The size
    // is made signed before 7 is taken off, so an empty text gives -7 instead of wrapping.
    switch (data[0] % 4) {
    case 0: equal_to = text; break;
    case 1: equal_to = static_cast<long long>(text.size()) - 7; break;
    case 2: equal_to = text.size() % 2 == 0; break;
    default: equal_to = nullptr; break;
    }
    auto query = db->query_for(order_by, equal_to);
    if (!query.ok()) return;
    auto q_url = db->url_for({"users"}, query.value());
    FUZZ_CHECK(q_url.ok(), "a good query gives no URL");
    const std::string& u = q_url.value();
    // A bare ampersand left in a value would show up here as a fourth parameter.
    const auto params = split(std::string_view(u).substr(u.find('?') + 1), '&');
    FUZZ_CHECK(params.size() == 3, "a query does not carry exactly three parameters");
    const char* names[] = {"ns=", "orderBy=", "equalTo="};
    // The last two values travel as JSON text, so a string keeps its quotes: name is expected as
    // "name" with them, and null as the bare word.
    const std::string expected[] = {"demo-orlune-default-rtdb", nlohmann::json(order_by).dump(), equal_to.dump()};
    for (size_t i = 0; i < 3; ++i) {
        FUZZ_CHECK(params[i].rfind(names[i], 0) == 0, "a query parameter is misnamed or out of order");
        const std::string_view value = params[i].substr(std::string_view(names[i]).size());
        bool ok = false;
        FUZZ_CHECK(only_encoded(value) && decode(value, ok) == expected[i] && ok,
                   "a query parameter does not decode to what was asked");
    }
}
