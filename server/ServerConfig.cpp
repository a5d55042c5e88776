/*
 * Turns the JSON server list into a ServerConfig, or throws ConfigError at the first fault, so a
 * caller never gets a partly filled list. load_server_config reads the file and hands its text to
 * parse_server_config, which checks the entries in order and appends each one after its id, key
 * name and capacity have passed.
 */
#include "ServerConfig.h"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace orlune_server {

namespace {

constexpr size_t kMaxIdBytes = 128;
constexpr long long kMaxCapacity = 1'000'000'000;

// Accepts 0x21 to 0x7e, which leaves out space, control characters and bytes of non-ASCII text. An
// empty string passes, so the caller tests for that itself.
bool printable_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// The key name becomes an environment entry name on the user's machine.
bool valid_key_name(const std::string& s) {
    // The prefix alone is refused: at least one character must follow it.
    if (s.rfind(kKeyNamePrefix, 0) != 0 || s.size() == std::string(kKeyNamePrefix).size()) return false;
    for (unsigned char c : s)
        if (!(std::isupper(c) || std::isdigit(c) || c == '_')) return false;
    return true;
}

}  // namespace

ServerConfig parse_server_config(const std::string& text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw ConfigError(std::string("not valid JSON (") + e.what() + ")");
    }
    // The order matters: contains() and the lookup by name are reached only when doc is an object.
    if (!doc.is_object() || !doc.contains("servers") || !doc["servers"].is_array())
        throw ConfigError("expected an object with a \"servers\" list");
    const auto& list = doc["servers"];
    if (list.empty()) throw ConfigError("\"servers\" lists no server");

    ServerConfig config;
    std::set<std::string> ids;
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& item = list[i];
        const std::string where = "servers[" + std::to_string(i) + "]";
        if (!item.is_object()) throw ConfigError(where + " is not an object");

        ServerEntry entry;
        auto id = item.find("server_id");
        if (id == item.end() || !id->is_string() || id->get<std::string>().empty())
            throw ConfigError(where + ": \"server_id\" must be a non-empty text");
        entry.server_id = id->get<std::string>();
        if (entry.server_id.size() > kMaxIdBytes || !printable_ascii(entry.server_id))
            throw ConfigError(where + ": \"server_id\" must be at most 128 printable ASCII characters");
        // insert() reports false for an id already seen. The comparison is exact, so ids that
        // differ in case are two servers.
        if (!ids.insert(entry.server_id).second)
            throw ConfigError(where + ": \"server_id\" \"" + entry.server_id + "\" appears twice");

        auto key = item.find("api_key");
        if (key == item.end() || !key->is_string() || !valid_key_name(key->get<std::string>()))
            throw ConfigError(where +
                              ": \"api_key\" must be a key name such as STABLE_DIFF_KEY_A "
                              "(upper-case letters, digits and _ after " +
                              kKeyNamePrefix + ")");
        entry.api_key = key->get<std::string>();
        if (entry.api_key.size() > kMaxIdBytes) throw ConfigError(where + ": \"api_key\" is too long");

        auto cap = item.find("capacity");
        // 10.0 is refused because JSON stores it as a floating-point number. An unsigned value too
        // big for long long turns negative in the conversion and fails the lower bound:
        // 18446744073709551615 becomes -1. A capacity of 0 is valid.
        if (cap == item.end() || !cap->is_number_integer() || cap->get<long long>() < 0 ||
            cap->get<long long>() > kMaxCapacity)
            throw ConfigError(where + ": \"capacity\" must be a whole number from 0 to 1000000000");
        entry.capacity = cap->get<long long>();

        config.servers.push_back(std::move(entry));
    }
    return config;
}

ServerConfig load_server_config(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file is no read error; its empty text goes on to the parser, which rejects it as
    // invalid JSON.
    if (in.bad()) throw ConfigError("cannot read " + path);
    try {
        return parse_server_config(text.str());
    } catch (const ConfigError& e) {
        // Puts the path before the parser's message, giving "<path>: servers[0] is not an object".
        throw ConfigError(path + ": " + e.what());
    }
}

}  // namespace orlune_server
