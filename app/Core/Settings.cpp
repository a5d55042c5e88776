/*
 * Resolves service addresses from the environment, with built-in defaults, and decides whether
 * gateway mode is on. get answers for a single entry, gateway_from checks a gateway value and
 * gateway feeds it the environment's; backend_url picks between the two sources. Nothing is
 * cached, so each call sees the environment as it is then.
 */
#include "Core/Settings.h"

#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>

namespace settings {
namespace {

struct Default {
    const char* name;
    const char* value;
};

// The table also decides what counts as an address: get strips trailing slashes only from names
// listed here.
constexpr Default kDefaults[] = {
    {kSpotifyApiBaseUrl, "https://api.spotify.com/v1"},
    {kSpotifyAccountsBaseUrl, "https://accounts.spotify.com"},
    {kOpenAiBaseUrl, "https://api.openai.com/v1"},
    {kStableDiffBaseUrl, "https://modelslab.com"},
    {kAssignUrl, "https://api.orlune.app"},
    {kLeaveUrl, "https://api.orlune.app"},
    {kDownloadUrl, "https://orlune.app/download"},
    {kLrclibBaseUrl, "https://lrclib.net"},
};

bool is_address(const char* name) {
    for (const auto& d : kDefaults)
        if (std::strcmp(d.name, name) == 0) return true;
    return false;
}

bool is_ipv4_loopback(const std::string& host) {
    // 127.x.y.z as a literal, not a name that merely starts with "127."
    int parts = 0;
    size_t i = 0;
    while (i <= host.size()) {
        const size_t dot = std::min(host.find('.', i), host.size());
        const std::string part = host.substr(i, dot - i);
        // The order matters: stoi runs only on one to three digits, so it can neither throw nor
        // overflow.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        i = dot + 1;
    }
    return parts == 4;
}

}  // namespace

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string get(const char* name) {
    std::string value;
    // An empty value counts as unset here, unlike in env.
    if (const char* v = std::getenv(name); v && *v) {
        value = v;
    } else {
        for (const auto& d : kDefaults)
            if (std::strcmp(d.name, name) == 0) value = d.value;
    }
    if (is_address(name))
        while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

Gateway gateway_from(const std::string& value) {
    Gateway g;
    if (value.empty()) return g;
    std::string url = value;
    while (!url.empty() && url.back() == '/') url.pop_back();
    auto lower = [](std::string t) {
        for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    // Lower case serves the comparisons only; the url handed back keeps its spelling, since a path
    // may depend on case.
    const std::string l = lower(url);
    const bool https = l.rfind("https://", 0) == 0;
    const bool http = l.rfind("http://", 0) == 0;
    const std::string rest = l.substr(https ? 8 : http ? 7 : 0);
    // host[:port], where an IPv6 literal comes in brackets
    std::string host;
    // Brackets are handled apart because a plain host ends at its first colon: "[::1]:8080" gives
    // "::1". Without a closing bracket the host stays empty and is refused below.
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close != std::string::npos) host = rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.find_first_of(":/?#"));
        const auto at = host.find('@');
        if (at != std::string::npos) host = host.substr(at + 1);
    }
    // Looks at everything before the first slash, because host was already cut at the colon:
    // "user:pw@host" leaves only "user" there.
    const bool has_credentials = rest.substr(0, rest.find('/')).find('@') != std::string::npos;
    if ((!https && !http) || host.empty() || has_credentials) {
        g.error = "ORLUNE_GATEWAY_URL must be an https:// address (or http:// on a loopback address)";
        return g;
    }
    const bool loopback = host == "localhost" || host == "::1" || is_ipv4_loopback(host);
    if (http && !loopback) {
        g.error = "ORLUNE_GATEWAY_URL must use https:// unless it names a loopback address";
        return g;
    }
    g.on = true;
    g.url = url;
    return g;
}

Gateway gateway() {
    const auto v = env(kGatewayUrl);
    return gateway_from(v ? *v : std::string());
}

std::string backend_url(const char* entry) {
    const Gateway g = gateway();
    return g.on ? g.url : get(entry);
}

}  // namespace settings
