/*
 * Opens a URL by trying commands in turn until one seems to have worked. The BROWSER variable is
 * split into argument lists, xdg-open is added as the last resort, and each is started directly,
 * without a shell, under an environment stripped of secrets. A command counts as a success if it
 * exits with 0 or outlives a short watch; otherwise its error is collected and the next one is
 * tried. The detached form does all this on its own thread, because the watch blocks.
 */
#include "Core/BrowserLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "Core/Log.h"

extern char** environ;

namespace browser_launcher {
namespace {

// A browser command that fails at once (no such program, no display) ends
// within moments: it is watched this long so that the failure is reported;
// one still running after that has opened the page or will.
constexpr int kExitWatchSteps = 150;
// 150 steps of 20 ms make a watch of about 3 seconds per command.
constexpr std::chrono::milliseconds kExitWatchStep{20};

// Only `text` is upper-cased, so `suffix` must be given in capitals or it never matches.
bool ends_with_nocase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
    return true;
}

std::string value_of(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return {};
}

// The program a command names, looked up in the PATH of `env` (not ours: the
// child's environment decides what it runs). Empty when nothing is found.
std::string resolve(const std::string& command, const std::vector<std::string>& env) {
    // A command with a slash is a path already and skips the PATH search, as in a shell.
    if (command.find('/') != std::string::npos) return command;
    std::string path = value_of(env, "PATH");
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH element stands for the current directory, by the usual Unix convention.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Starts one command. One still running after a moment is taken to be the
// browser; one that ended with a failure status is not.
Status spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const std::string program = resolve(argv[0], env);
    if (program.empty()) return Error{ErrorKind::Config, 0, argv[0] + ": not found", {}};
    std::vector<char*> args;
    // posix_spawn takes non-const pointers but doesn't write through them. They point into `argv`
    // and `env`, which must stay unchanged until the spawn returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The browser may outlive us: it must not keep our sockets.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no signals blocked, whatever this thread blocks, and in a session of
    // its own, so that a Ctrl-C in our terminal doesn't reach the browser.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    // The plain form is used, not posix_spawnp, because the program was already looked up in the
    // child's PATH. The error number is the return value, not errno.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error{ErrorKind::Config, 0, argv[0] + ": " + std::strerror(rc), {}};

    for (int i = 0; i < kExitWatchSteps; ++i) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // A launcher that hands the page to a running browser exits at once with 0, so an
            // early end isn't a failure in itself. Death by a signal is reported the shell's way:
            // signal 9 gives 137.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Done{};
            return Error{ErrorKind::Config, 0,
                         argv[0] + " ended with status " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)),
                         {}};
        }
        // The child can't be waited for, so its status is unknown; it did start, and that is taken
        // as success.
        if (r < 0) return Done{};
        std::this_thread::sleep_for(kExitWatchStep);
    }
    // Someone has to collect the exit status later, or the ended browser would stay a zombie for
    // as long as this process lives.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return Done{};
}

}  // namespace

bool is_secret_name(std::string_view name) {
    static const std::string_view kNamed[] = {"SPOTIFY_CLIENT_SECRET", "Chat_Gpt_Key", "FIREBASE_API_KEY"};
    for (auto n : kNamed)
        if (name == n) return true;
    if (name.rfind("STABLE_DIFF_KEY_", 0) == 0) return true;
    return ends_with_nocase(name, "_KEY") || ends_with_nocase(name, "_SECRET") || ends_with_nocase(name, "_TOKEN");
}

std::vector<std::string> clean_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const size_t eq = entry.find('=');
        // For an entry without '=', `eq` is npos and the whole entry is tested as the name.
        if (is_secret_name(entry.substr(0, eq))) continue;
        env.emplace_back(entry);
    }
    return env;
}

Status open(const std::string& url, const std::vector<std::string>& env) {
    std::vector<std::vector<std::string>> commands;
    std::stringstream entries(value_of(env, "BROWSER"));
    std::string entry;
    while (std::getline(entries, entry, ':')) {
        std::vector<std::string> argv;
        std::stringstream words(entry);
        std::string w;
        bool placed = false;
        while (words >> w) {
            // The URL goes in after the split into words, so it stays within one argument whatever
            // it contains. "firefox --new-tab %s" becomes three arguments. Only the first "%s" of
            // a word is replaced, and quotes have no special meaning.
            if (const size_t p = w.find("%s"); p != std::string::npos) {
                w.replace(p, 2, url);
                placed = true;
            }
            argv.push_back(w);
        }
        // Empty entries, as from "a::b", are skipped; spawn() needs at least the program name.
        if (argv.empty()) continue;
        if (!placed) argv.push_back(url);
        commands.push_back(std::move(argv));
    }
    commands.push_back({"xdg-open", url});

    std::string failures;
    for (const auto& argv : commands) {
        const Status s = spawn(argv, env);
        if (s.ok()) return s;
        failures += (failures.empty() ? "" : "; ") + s.error().message;
    }
    return Error{ErrorKind::Config, 0, failures, {}};
}

void open_detached(const std::string& url) {
    // The capture is evaluated on the calling thread, before the new one starts, so the
    // environment isn't read while the caller may be changing it.
    std::thread([url, env = clean_environment()] {
        const Status s = open(url, env);
        if (!s.ok()) out::error("Could not open a web browser: " + s.error().message);
    }).detach();
}

}  // namespace browser_launcher
