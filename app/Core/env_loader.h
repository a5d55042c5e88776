#pragma once

#include <string>
#include <vector>

// Where the configuration is looked for. A development run reads
// <app dir>/envorment.env; a packaged run reads <resource dir>/envorment.env.
struct RunLocation {
    bool packaged = false;
    std::string app_dir;       // development run: the directory that holds Core
    std::string resource_dir;  // packaged run
};

// The location of this process, worked out from where the executable lies.
RunLocation detect_run_location();

// Fills the process environment from envorment.env (entries already set win),
// writes FIREBASE_SERVICE_ACCOUNT_PATH and prints the report. Never throws.
void load_environment();
void load_environment(const RunLocation& where);

struct EnvEntry {
    std::string key;
    std::string value;
};

// The entries of an envorment.env text in file order; `path` names the file
// in the console line of each malformed line skipped.
std::vector<EnvEntry> parse_env_text(const std::string& text, const std::string& path);
