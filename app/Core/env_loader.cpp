/*
 * Fills the process environment from envorment.env files and reports which required keys are
 * there. detect_run_location chooses between the source tree and an installed layout,
 * read_env_file parses each file with parse_env_text and sets what is not yet set, and
 * load_environment puts these in order and settles the service-account path. The environment
 * itself is the shared state: later steps read back with getenv what earlier ones set, so the
 * files must be loaded before gateway mode or the unused entries are worked out.
 */
#include "Core/env_loader.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Core/Log.h"
#include "Core/Result.h"
#include "Core/Settings.h"

namespace fs = std::filesystem;

namespace {

// An entry absent from this list is loaded all the same, but not reported. A missing one leads to
// a warning and does not stop loading.
const char* const kRequiredKeys[] = {
    "SPOTIFY_CLIENT_ID",       "SPOTIFY_CLIENT_SECRET",        "SPOTIFY_REDIRECT_URL",
    "Chat_Gpt_Key",            "Gpt_ID",                       "STABLE_DIFF_KEY_A",
    "FIREBASE_API_KEY",        "FIREBASE_PROJECT_ID",          "FIREBASE_DATABASE_URL",
    "FIREBASE_AUTH_DOMAIN",    "FIREBASE_STORAGE_BUCKET",      "FIREBASE_MESSAGING_SENDER_ID",
    "FIREBASE_APP_ID",         "FIREBASE_SERVICE_ACCOUNT_PATH",
};

// Starts with a letter or underscore, then letters, digits, '_', '.' or '-'. The unsigned char
// matters: the ctype functions are undefined for negative values.
bool valid_key(const std::string& k) {
    if (k.empty() || !(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
    for (unsigned char c : k)
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-')) return false;
    return true;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// ${NAME} takes the environment's value, else an earlier entry of the file.
std::string expand(const std::string& v, const std::map<std::string, std::string>& seen) {
    // One pass, without looking again at what was inserted: a "${X}" inside an environment value
    // stays as text. An unknown name expands to nothing, and a "${" without its brace is copied as
    // it stands.
    std::string r;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '$' && i + 1 < v.size() && v[i + 1] == '{') {
            size_t close = v.find('}', i + 2);
            if (close != std::string::npos) {
                std::string name = v.substr(i + 2, close - i - 2);
                if (const char* e = std::getenv(name.c_str())) {
                    r += e;
                } else if (auto it = seen.find(name); it != seen.end()) {
                    r += it->second;
                }
                // Lands on the brace, and the loop's own step moves past it. In "a${B}c" i is 1
                // and close is 4, so the name is the one character at 3 and copying resumes at 5.
                i = close;
                continue;
            }
        }
        r += v[i];
    }
    return r;
}

using Entry = EnvEntry;

}  // namespace

// Dotenv syntax: comments, blank lines, an optional "export " prefix, single
// quotes (literal), double quotes (escapes, may span lines), inline comments
// after unquoted values. A malformed line is skipped and named, never echoed:
// it may hold a secret.
std::vector<Entry> parse_env_text(const std::string& text, const std::string& path) {
    std::vector<std::string> lines;
    {
        std::string line;
        std::istringstream in(text);
        while (std::getline(in, line)) lines.push_back(line);
    }
    // A byte order mark would otherwise become part of the first key and make it invalid.
    if (!lines.empty() && lines[0].rfind("\xEF\xBB\xBF", 0) == 0) lines[0].erase(0, 3);

    std::vector<Entry> entries;
    std::map<std::string, std::string> seen;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t line_no = i + 1;
        std::string line = lines[i];
        // getline splits at '\n' only, so files with Windows line ends leave a '\r' behind.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        // Both prefixes are 7 characters long.
        if (t.rfind("export ", 0) == 0 || t.rfind("export\t", 0) == 0) t = trim(t.substr(7));
        const size_t eq = t.find('=');
        auto malformed = [&](const char* why) {
            out::console("[ENV LOADER] Skipping malformed line " + std::to_string(line_no) + " of " +
                         path + ": " + why);
        };
        if (eq == std::string::npos) {
            malformed("expected KEY=VALUE");
            continue;
        }
        const std::string key = trim(t.substr(0, eq));
        if (!valid_key(key)) {
            malformed("invalid key");
            continue;
        }
        std::string raw = t.substr(eq + 1);
        size_t lead = raw.find_first_not_of(" \t");
        raw = lead == std::string::npos ? std::string() : raw.substr(lead);

        std::string value;
        bool ok = true;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            const char q = raw[0];
            std::string body = raw.substr(1);
            // Runs ahead on its own while i stays on the opening line, so that an unclosed quote
            // costs only that line.
            size_t j = i;
            bool closed = false;
            std::string acc;
            for (;;) {
                for (size_t k = 0; k < body.size(); ++k) {
                    char c = body[k];
                    // Escapes exist only inside double quotes. A backslash that ends the line has
                    // no partner and is kept as a character.
                    if (q == '"' && c == '\\' && k + 1 < body.size()) {
                        char n = body[++k];
                        acc += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
                    } else if (c == q) {
                        closed = true;
                        std::string rest = trim(body.substr(k + 1));
                        // After the closing quote only blanks or a comment may follow.
                        if (!rest.empty() && rest[0] != '#') ok = false;
                        break;
                    } else {
                        acc += c;
                    }
                }
                if (closed || !ok) break;
                if (++j >= lines.size()) break;
                // The line break that getline removed belongs to a value spanning lines.
                acc += '\n';
                body = lines[j];
                if (!body.empty() && body.back() == '\r') body.pop_back();
            }
            if (!closed || !ok) {
                // Only this line is dropped; the entries after it still load.
                malformed(closed ? "text after the closing quote" : "unterminated quote");
                continue;
            }
            // Skips the lines the quoted value used up; the loop then goes on with the one after
            // the closing quote.
            i = j;
            value = q == '"' ? expand(acc, seen) : acc;
        } else {
            std::string v = raw;
            // A '#' starts a comment only at the beginning or after a blank: "a#b" is kept whole,
            // while "a #b" gives "a".
            for (size_t k = 0; k < v.size(); ++k)
                if (v[k] == '#' && (k == 0 || v[k - 1] == ' ' || v[k - 1] == '\t')) {
                    v = v.substr(0, k);
                    break;
                }
            // Expansion comes last, so a '#' or outer blanks brought in by a reference survive.
            value = expand(trim(v), seen);
        }
        // seen keeps the latest value for later references, while entries lists every occurrence
        // and leaves duplicates to the caller.
        seen[key] = value;
        entries.push_back({key, value});
    }
    return entries;
}

namespace {

// Gives an empty string when the link cannot be read; detect_run_location then takes the installed
// layout.
std::string exe_dir() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p.parent_path().string();
}

// Overwrites an entry that holds something else, unlike read_env_file, where entries already set
// win.
void set_if_different(const char* key, const std::string& value) {
    const char* cur = std::getenv(key);
    if (cur && value == cur) return;
    ::setenv(key, value.c_str(), 1);
}

// An unset or empty HOME falls back to the user database; empty when that has no answer either.
std::string home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

// Reads one settings file into the environment, entries already set winning.
// A missing file adds nothing; `skip` names a key this file may not set.
// Returns whether the file was there.
Result<bool> read_env_file(const std::string& env_path, bool print_when_missing, const char* skip = nullptr) {
    const auto unreadable = [](std::string why) { return Error{ErrorKind::Storage, 0, std::move(why), std::nullopt}; };
    std::error_code ec;
    // A file that is simply not there gives false with ec clear. ec is set when the path could not
    // be examined, for example behind a folder without access, and that is reported as a failure.
    const bool there = fs::exists(env_path, ec);
    if (ec) {
        out::console("[ENV LOADER] Loading environment from: " + env_path);
        return unreadable("cannot reach " + env_path + ": " + ec.message());
    }
    if (!there && !print_when_missing) return false;
    out::console("[ENV LOADER] Loading environment from: " + env_path);
    if (!there) return false;
    // Opening a directory for reading can succeed on Linux and fail only at the first read, so it
    // is ruled out by name first.
    if (fs::is_directory(env_path, ec)) return unreadable(env_path + " is a directory");
    std::ifstream f(env_path, std::ios::binary);
    if (!f) return unreadable("cannot read " + env_path + ": " + std::strerror(errno));
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return unreadable("error while reading " + env_path);
    // A key written twice takes its last value, the one that later
    // ${KEY} references in the file already see.
    std::map<std::string, std::string> last;
    // Keys in order of first appearance, which the map alone would lose to sorting.
    std::vector<std::string> order;
    for (auto& e : parse_env_text(ss.str(), env_path)) {
        if (skip && e.key == skip) continue;
        if (!last.count(e.key)) order.push_back(e.key);
        last[e.key] = std::move(e.value);
    }
    // Set only after the whole file is parsed, so references were resolved against the environment
    // as it was before this file. A variable that exists but is empty counts as set and is kept.
    // This rule also lets the file read first win over the next.
    for (const auto& key : order)
        if (!std::getenv(key.c_str())) ::setenv(key.c_str(), last[key].c_str(), 0);
    return true;
}

// Whether file lies strictly below dir, with symbolic links resolved; the tail of a path need not
// exist. Whole components are compared, so /home/ab is not inside /home/a, and a folder is not
// inside itself. An empty dir or a path that cannot be resolved gives false.
bool inside(const fs::path& dir, const fs::path& file) {
    if (dir.empty()) return false;
    std::error_code ec;
    const fs::path d = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    const fs::path f = fs::weakly_canonical(file, ec);
    if (ec) return false;
    auto di = d.begin();
    auto fi = f.begin();
    for (; di != d.end(); ++di, ++fi)
        if (fi == f.end() || *di != *fi) return false;
    return fi != f.end();
}

// Once per process and file: a file of the user's that holds keys and that
// others may read.
void warn_if_readable_by_others(const std::string& path) {
    static std::mutex m;
    static std::set<std::string> warned;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Only the read bits of group and others count. A path that passes is not remembered, so it
    // can still be warned about if its mode is loosened later.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    std::lock_guard<std::mutex> lock(m);
    if (!warned.insert(path).second) return;
    out::console("[ENV WARNING] " + path + " holds keys and can be read by other users; make it private: chmod 600 " +
                 path);
}

}  // namespace

// With XDG_CONFIG_HOME unset and a home of /home/a this gives /home/a/.config/orlune. Empty when
// no home can be found, and load_environment then skips the user's file.
std::string default_user_config_dir() {
    // The XDG base directory rules: a relative XDG_CONFIG_HOME is ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path config = xdg && *xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : fs::path();
    if (config.empty()) {
        const std::string home = home_dir();
        if (home.empty()) return {};
        config = fs::path(home) / ".config";
    }
    return (config / "orlune").lexically_normal().string();
}

// equivalent asks whether both paths lead to the same folder on disk, so links and spelling do not
// matter. Any error there, such as a build folder that does not exist on this machine, means the
// installed layout.
RunLocation detect_run_location() {
    RunLocation r;
    const std::string dir = exe_dir();
    std::error_code ec;
    const bool in_build_tree =
        !dir.empty() && fs::equivalent(dir, ORLUNE_BUILD_BIN_DIR, ec) && !ec &&
        fs::exists(fs::path(ORLUNE_SOURCE_APP_DIR) / "Core");
    if (in_build_tree) {
        r.packaged = false;
        r.app_dir = ORLUNE_SOURCE_APP_DIR;
    } else {
        r.packaged = true;
        // Relative to the folder above the executable's, so the installed tree can be moved as a
        // whole: from /usr/bin it starts at /usr.
        r.resource_dir = (fs::path(dir).parent_path() / ORLUNE_INSTALL_DATA_SUBDIR).lexically_normal().string();
        r.user_config_dir = default_user_config_dir();
    }
    return r;
}

// An empty answer means no problem; an unset or empty entry is fine too.
std::string service_account_abs_problem() {
    const char* abs = std::getenv("FIREBASE_SERVICE_ACCOUNT_ABS");
    if (!abs || !*abs || fs::path(abs).is_absolute()) return {};
    return std::string("FIREBASE_SERVICE_ACCOUNT_ABS must be an absolute path, not ") + abs;
}

bool spotify_configured() {
    const char* id = std::getenv("SPOTIFY_CLIENT_ID");
    return id && *id;
}

// Reads the environment as it is now, so call it once the files are loaded.
std::vector<UnusedEntry> unused_entries() {
    std::vector<UnusedEntry> unused;
    // Without a Spotify application the run follows a desktop player instead.
    if (!spotify_configured())
        for (const char* key : {"SPOTIFY_CLIENT_ID", "SPOTIFY_CLIENT_SECRET", "SPOTIFY_REDIRECT_URL"})
            unused.push_back({key, kNoSpotifyReason});
    if (!settings::gateway().on) return unused;
    // Without a client ID the loop above has already listed the secret, and this check keeps it
    // from appearing twice.
    if (spotify_configured()) unused.push_back({"SPOTIFY_CLIENT_SECRET", "a public client needs none"});
    unused.push_back({"Chat_Gpt_Key", "held by the gateway"});
    unused.push_back({"STABLE_DIFF_KEY_A", "held by the gateway"});
    unused.push_back({"FIREBASE_SERVICE_ACCOUNT_PATH", "records are reached with the user's own ID token"});
    return unused;
}

void load_environment() { load_environment(detect_run_location()); }

// Reads the files, settles FIREBASE_SERVICE_ACCOUNT_PATH, then reports each required key by name
// and state. A failure is logged and ends the call early; entries set until then stay in the
// environment, and the caller is not told.
void load_environment(const RunLocation& where) {
    // Returns nothing, so "return failed(...)" logs the reason and leaves in one statement.
    const auto failed = [](const std::string& why) {
        out::console("[ENV ERROR] Failed to load envorment.env: " + why);
    };
    // What is left to catch is the file system's own failures (std::filesystem throws).
    try {
        auto file_in = [](const std::string& dir) {
            return fs::absolute(fs::path(dir) / "envorment.env").lexically_normal().string();
        };
        // Files of the user's that hold keys, for the check of who may read them.
        std::vector<std::string> private_files;
        const std::string home = home_dir();

        if (where.packaged) {
            // The user's own file first: its entries win over the shared one's.
            if (!where.user_config_dir.empty()) {
                const std::string user_path = file_in(where.user_config_dir);
                const Result<bool> read = read_env_file(user_path, false);
                if (!read) return failed(read.error().describe());
                if (read.value()) private_files.push_back(user_path);
            }
            // The shared file cannot name a service-account file outside the
            // resource folder: only the environment and the user's file can.
            const Result<bool> read = read_env_file(file_in(where.resource_dir), true, "FIREBASE_SERVICE_ACCOUNT_ABS");
            if (!read) return failed(read.error().describe());
        } else {
            const std::string dev_path = file_in(where.app_dir);
            const Result<bool> read = read_env_file(dev_path, true);
            if (!read) return failed(read.error().describe());
            // Outside the home folder the development file is not checked for other readers.
            if (read.value() && inside(home, dev_path)) private_files.push_back(dev_path);
        }

        // Gateway mode reads no service-account file: the records take the user's own ID token.
        const bool gateway = settings::gateway().on;
        std::string sa_path;
        const char* abs = std::getenv("FIREBASE_SERVICE_ACCOUNT_ABS");
        // Checked before the mode is looked at, so a relative path ends loading in gateway mode as
        // well.
        if (const std::string problem = service_account_abs_problem(); !problem.empty()) return failed(problem);
        if (gateway) {
            sa_path.clear();
        } else if (where.packaged && abs && *abs) {
            // In an installed copy the absolute path, when given, wins over the bundled file name,
            // which is then not required.
            sa_path = abs;
        } else if (where.packaged) {
            const char* bundled = std::getenv("FIREBASE_SERVICE_ACCOUNT_BUNDLED");
            if (!bundled || !*bundled) return failed("FIREBASE_SERVICE_ACCOUNT_BUNDLED is not set");
            sa_path = (fs::path(where.resource_dir) / bundled).string();
        } else {
            // "." marks that no file was named in a development run, and the check of readable
            // files below passes over it.
            sa_path = (abs && *abs) ? std::string(abs) : std::string(".");
        }
        // Replaces whatever the environment or a file gave for this key, so outside gateway mode
        // the path is chosen only through the entries above.
        if (!gateway) set_if_different("FIREBASE_SERVICE_ACCOUNT_PATH", sa_path);
        if (!gateway && sa_path != "." && (inside(home, sa_path) || inside(where.user_config_dir, sa_path)))
            private_files.push_back(sa_path);

        const std::vector<UnusedEntry> unused = unused_entries();
        std::string missing;
        for (const char* key : kRequiredKeys) {
            const auto u = std::find_if(unused.begin(), unused.end(), [&](const UnusedEntry& e) { return e.key == key; });
            if (u != unused.end()) {
                out::console(std::string("[ENV] ") + key + " = [UNUSED: " + u->reason + "]");
                continue;
            }
            const char* v = std::getenv(key);
            // Set but empty counts as missing. The log gets the state and not the value, since
            // many of these are secrets.
            const bool loaded = v && *v;
            out::console(std::string("[ENV] ") + key + " = " + (loaded ? "[LOADED]" : "[MISSING]"));
            // The separator goes in front of every name but the first, giving "A, B".
            if (!loaded) missing += (missing.empty() ? "" : ", ") + std::string(key);
        }
        if (!missing.empty()) out::console("[ENV WARNING] Missing keys: " + missing);
        for (const auto& path : private_files) warn_if_readable_by_others(path);
    } catch (const std::exception& e) {
        // Logs and returns normally, so a file system failure does not reach the caller as an
        // exception.
        failed(e.what());
    }
}
