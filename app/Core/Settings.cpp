#include "Core/Settings.h"

#include <cstdlib>
#include <cstring>

namespace settings {
namespace {

struct Default {
    const char* name;
    const char* value;
};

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

}  // namespace

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string get(const char* name) {
    std::string value;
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

}  // namespace settings
