#pragma once

#include <string>
#include <vector>

// Where the configuration is looked for. A development run reads
// <app dir>/envorment.env; a packaged run reads the user's
// <user config dir>/envorment.env, then <resource dir>/envorment.env.
struct RunLocation {
    bool packaged = false;
    std::string app_dir;          // development run: the directory that holds Core
    std::string resource_dir;     // packaged run
    std::string user_config_dir;  // packaged run: $XDG_CONFIG_HOME/orlune; empty for none
};

// The location of this process, worked out from where the executable lies
// (and, for the user's folder, from XDG_CONFIG_HOME or HOME).
RunLocation detect_run_location();

// The user's settings folder: $XDG_CONFIG_HOME/orlune, else ~/.config/orlune.
std::string default_user_config_dir();

// Why FIREBASE_SERVICE_ACCOUNT_ABS as the environment now holds it cannot be
// used, or empty: a value that is set must be an absolute path. Such a value
// stops the start-up rather than letting another service-account file be used.
std::string service_account_abs_problem();

// Fills the process environment from envorment.env (entries already set win),
// writes FIREBASE_SERVICE_ACCOUNT_PATH and prints the report. Never throws.
void load_environment();
void load_environment(const RunLocation& where);

// A required entry this run does not read, and why. The report writes it as
// "[ENV] {key} = [UNUSED: {reason}]" and never counts it as missing.
struct UnusedEntry {
    std::string key;
    std::string reason;
};
// Whether SPOTIFY_CLIENT_ID is set and not empty; without it no Spotify
// connection can be made and a run follows a desktop player.
bool spotify_configured();
inline constexpr const char* kNoSpotifyReason = "Spotify is not configured; a desktop player is followed";

// As the environment holds the settings now: without SPOTIFY_CLIENT_ID the
// three Spotify entries; in gateway mode the paid keys
// (the gateway holds them) and the Spotify client secret (a public client
// needs none); nothing else in direct mode.
std::vector<UnusedEntry> unused_entries();

struct EnvEntry {
    std::string key;
    std::string value;
};

// The entries of an envorment.env text in file order; `path` names the file
// in the console line of each malformed line skipped.
std::vector<EnvEntry> parse_env_text(const std::string& text, const std::string& path);
