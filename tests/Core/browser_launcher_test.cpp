/*
 * Checks which variable names count as secret, what environment is left once they are taken out,
 * and how a link reaches the browser command. The opening tests run real processes: a small shell
 * script named in BROWSER writes its argument and environment to files, which the test reads back.
 * That process runs on its own, so a test waits for the file before it looks inside. Variables are
 * set first, because both the filtered environment and the command lookup follow from them.
 */
#include "Core/BrowserLauncher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;

// A file that cannot be opened gives an empty string, so a check that some text is absent would
// pass on a missing file; callers wait for the file first.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A line break at the end adds no empty line: "a\nb\n" gives "a" and "b". An empty line in the
// middle is kept, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// A browser still running after a moment counts as started: its files may come later.
bool wait_for_file(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asked again after the loop, which ends either on the file or on the deadline.
    return std::filesystem::exists(path);
}

// A BROWSER that writes its environment to "env" and its argument to "arg", then ends.
std::string env_printing_browser(const TempDir& dir) {
    const std::string script = dir.file("browser.sh");
    // Both files are written under other names and then renamed, so a reader never sees half of
    // one. "arg" is moved before "env": once "env" exists, "arg" is complete too. The stream is a
    // temporary that closes at the semicolon, since a script still open for writing may be refused
    // when it is run.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << dir.file("arg.tmp") << "'\nenv > '"
                          << dir.file("env.tmp") << "'\nmv '" << dir.file("arg.tmp") << "' '" << dir.file("arg")
                          << "'\nmv '" << dir.file("env.tmp") << "' '" << dir.file("env") << "'\n";
    ::chmod(script.c_str(), 0700);
    return script;
}

// KEY, TOKEN and SECRET count in upper or lower case, but as whole words between underscores:
// STABLE_DIFF_KEY_B2 is secret, KEYBOARD and TOKENIZER are not.
TEST(BrowserLauncher, SecretNames) {
    struct Case {
        const char* name;
        bool secret;
    } cases[] = {
        {"SPOTIFY_CLIENT_SECRET", true},  {"Chat_Gpt_Key", true},        {"STABLE_DIFF_KEY_A", true},
        {"STABLE_DIFF_KEY_B2", true},     {"FIREBASE_API_KEY", true},    {"GITHUB_TOKEN", true},
        {"AWS_SECRET", true},             {"some_key", true},            {"My_Token", true},
        {"PATH", false},                  {"HOME", false},               {"DISPLAY", false},
        {"BROWSER", false},               {"SPOTIFY_CLIENT_ID", false},  {"SPOTIFY_REDIRECT_URL", false},
        {"FIREBASE_PROJECT_ID", false},   {"STABLE_DIFF_BASE_URL", false}, {"KEYBOARD", false},
        {"TOKENIZER", false},             {"SECRETARY", false},          {"XDG_RUNTIME_DIR", false},
    };
    for (const auto& c : cases) EXPECT_EQ(browser_launcher::is_secret_name(c.name), c.secret) << c.name;
}

TEST(BrowserLauncher, CleanEnvironmentLeavesOutEverySecretAndKeepsTheRest) {
    EnvGuard env;
    const std::vector<std::string> secrets = {"SPOTIFY_CLIENT_SECRET", "Chat_Gpt_Key", "STABLE_DIFF_KEY_A",
                                              "STABLE_DIFF_KEY_Q", "FIREBASE_API_KEY", "ORLUNE_T_TOKEN"};
    // The values share one marker, so a single search over the entries finds a leak under whatever
    // name.
    for (const auto& s : secrets) env.set(s, "secret-of-" + s);
    env.set("ORLUNE_T_PLAIN", "kept");
    const auto clean = browser_launcher::clean_environment();
    for (const auto& e : clean) EXPECT_EQ(e.find("secret-of-"), std::string::npos) << e;
    EXPECT_NE(std::find(clean.begin(), clean.end(), "ORLUNE_T_PLAIN=kept"), clean.end());
    EXPECT_NE(std::find_if(clean.begin(), clean.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
              clean.end());
}

// What a browser started for a link gets: the URL as one argument, no shell,
// and none of our keys.
TEST(BrowserLauncher, TheBrowserGetsTheUrlAndNoSecrets) {
    TempDir dir;
    EnvGuard env;
    env.set("SPOTIFY_CLIENT_SECRET", "secret-1");
    env.set("Chat_Gpt_Key", "secret-2");
    env.set("STABLE_DIFF_KEY_A", "secret-3");
    env.set("FIREBASE_API_KEY", "secret-4");
    env.set("SOME_SERVICE_TOKEN", "secret-5");
    env.set("ORLUNE_T_PLAIN", "kept");
    // "false" ends with a failure, so the script is reached only if the next entry after the colon
    // is tried.
    env.set("BROWSER", "false:" + env_printing_browser(dir) + " %s");
    // A shell would cut this at "&" and run the touch, which would leave the file "pwned" behind.
    const std::string url = "https://open.example/track/1?a=1&b=$(touch " + dir.file("pwned") + ");c";

    const Status s = browser_launcher::open(url, browser_launcher::clean_environment());
    ASSERT_TRUE(s.ok()) << s.error().message;
    ASSERT_TRUE(wait_for_file(dir.file("env")));
    EXPECT_EQ(read_all(dir.file("arg")), url);
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
    const auto seen = lines_of(read_all(dir.file("env")));
    // With no lines the loop below would pass without checking anything.
    ASSERT_FALSE(seen.empty());
    for (const auto& line : seen) EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
    EXPECT_NE(std::find(seen.begin(), seen.end(), "ORLUNE_T_PLAIN=kept"), seen.end());
}

// The GUI's way: returns at once, the browser still gets a clean environment.
TEST(BrowserLauncher, DetachedOpenAlsoLeavesTheSecretsOut) {
    TempDir dir;
    EnvGuard env;
    env.set("Chat_Gpt_Key", "secret-2");
    env.set("BROWSER", env_printing_browser(dir));
    browser_launcher::open_detached("https://open.example/artist/2");
    ASSERT_TRUE(wait_for_file(dir.file("env")));
    EXPECT_EQ(read_all(dir.file("env")).find("secret-2"), std::string::npos);
}

TEST(BrowserLauncher, NothingThatCanOpenItIsAFailureNamingEachCommand) {
    TempDir dir;
    EnvGuard env;
    env.set("BROWSER", dir.file("no-such-browser"));
    // The folder is empty, so no installed opener can be found. This must come before
    // clean_environment(), whose result carries PATH to open().
    env.set("PATH", dir.path());
    const Status s = browser_launcher::open("https://open.example/", browser_launcher::clean_environment());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message.find("no-such-browser"), std::string::npos) << s.error().message;
    EXPECT_NE(s.error().message.find("xdg-open"), std::string::npos) << s.error().message;
}

}  // namespace
