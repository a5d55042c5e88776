/*
 * Checks how settings files and the process environment together become the variables the program
 * reads, and what is printed on the way. A test writes files, sets variables, calls
 * load_environment() for a development or a packaged run, then compares variables and console
 * lines. Loading writes into the environment of the whole test process, and a variable already
 * there wins over a file, so names are cleared before each test and again between the cases of a
 * table. The second fixture adds a user's own settings folder, whose file ranks below the
 * environment and above the shared file.
 */
#include "Core/env_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using testing_support::EnvGuard;
using testing_support::OutputCapture;
using testing_support::TempDir;

// The order matters: the report is expected to print one line for each entry in this order, and
// report() walks the list to build the same lines. The three Spotify entries come first, so their
// rows directly follow the loader line.
const std::vector<std::string> kRequired = {"SPOTIFY_CLIENT_ID",
                                            "SPOTIFY_CLIENT_SECRET",
                                            "SPOTIFY_REDIRECT_URL",
                                            "Chat_Gpt_Key",
                                            "Gpt_ID",
                                            "STABLE_DIFF_KEY_A",
                                            "FIREBASE_API_KEY",
                                            "FIREBASE_PROJECT_ID",
                                            "FIREBASE_DATABASE_URL",
                                            "FIREBASE_AUTH_DOMAIN",
                                            "FIREBASE_STORAGE_BUCKET",
                                            "FIREBASE_MESSAGING_SENDER_ID",
                                            "FIREBASE_APP_ID",
                                            "FIREBASE_SERVICE_ACCOUNT_PATH"};

// Every entry these tests may write, so that each test starts from nothing.
const std::vector<std::string> kTouched = {"FIREBASE_SERVICE_ACCOUNT_BUNDLED",
                                           "ORLUNE_GATEWAY_URL",
                                           "FIREBASE_SERVICE_ACCOUNT_ABS",
                                           "ORLUNE_T_PLAIN",
                                           "ORLUNE_T_EXPORTED",
                                           "ORLUNE_T_SINGLE",
                                           "ORLUNE_T_DOUBLE",
                                           "ORLUNE_T_COMMENTED",
                                           "ORLUNE_T_HASH",
                                           "ORLUNE_T_REF",
                                           "ORLUNE_T_AFTER",
                                           "ORLUNE_T_TWICE",
                                           "ORLUNE_T_MULTI",
                                           "ORLUNE_T_SPACED",
                                           "ORLUNE_T_EMPTY",
                                           "ORLUNE_T_CRLF",
                                           "ORLUNE_T_BAD",
                                           "ORLUNE_T_USER",
                                           "ORLUNE_GATEWAY_URL"};

// The default fallback tells a variable that is not set from one set to an empty string, which
// several tests treat as different results.
std::string getenv_or(const char* name, const char* fallback = "<unset>") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// Gives each test an empty folder and none of the listed variables. The one folder serves as the
// checkout or as the resource folder, depending on the location a test passes.
class EnvLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& k : kRequired) env_.unset(k);
        for (const auto& k : kTouched) env_.unset(k);
    }

    // The flag says whether the run is packaged. A development run gets the folder in the second
    // field, a packaged one in the third, so both look for the same envorment.env.
    RunLocation development() const { return RunLocation{false, dir_.path(), ""}; }
    RunLocation packaged() const { return RunLocation{true, "", dir_.path()}; }
    std::string env_path() const { return dir_.file("envorment.env"); }

    // The report lines for the given entries: "[ENV] key = [LOADED]/[MISSING]", then the warning.
    // Without SPOTIFY_CLIENT_ID the three Spotify entries are unused.
    std::vector<std::string> report(const std::vector<std::string>& loaded) const {
        // For a list holding just FIREBASE_SERVICE_ACCOUNT_PATH this gives 15 lines: three unused,
        // ten missing, one loaded and the warning.
        std::vector<std::string> lines;
        std::string missing;
        const auto has = [&loaded](const std::string& k) {
            return std::find(loaded.begin(), loaded.end(), k) != loaded.end();
        };
        for (const auto& k : kRequired) {
            // The early continue also keeps these entries out of the missing list, so the warning
            // does not name them.
            if (!has("SPOTIFY_CLIENT_ID") && k.rfind("SPOTIFY_", 0) == 0) {
                lines.push_back("[ENV] " + k + " = [UNUSED: Spotify is not configured; a desktop player is followed]");
                continue;
            }
            const bool ok = has(k);
            lines.push_back("[ENV] " + k + " = " + (ok ? "[LOADED]" : "[MISSING]"));
            if (!ok) missing += (missing.empty() ? "" : ", ") + k;
        }
        // With nothing missing there is no warning line at all, and the last line is then the one
        // for the last entry.
        if (!missing.empty()) lines.push_back("[ENV WARNING] Missing keys: " + missing);
        return lines;
    }

    // The list is taken by value, so the caller's copy stays as it was while the loader line is
    // put in front.
    std::vector<std::string> with_loader_line(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), "[ENV LOADER] Loading environment from: " + env_path());
        return rest;
    }

    TempDir dir_;
    EnvGuard env_;
};

TEST_F(EnvLoaderTest, DevelopmentRunWithoutFileReportsSpotifyUnusedAndTheRestMissing) {
    OutputCapture cap;
    load_environment(development());
    // With no absolute path set and no file, a development run still writes a path, ".", which is
    // why the entry counts as loaded below.
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), ".");
    EXPECT_EQ(cap.console(), with_loader_line(report({"FIREBASE_SERVICE_ACCOUNT_PATH"})));
    // Spelled out in full, so that a mistake inside report() cannot hide by changing the expected
    // lines too.
    EXPECT_EQ(cap.console().back(),
              "[ENV WARNING] Missing keys: Chat_Gpt_Key, Gpt_ID, STABLE_DIFF_KEY_A, FIREBASE_API_KEY, "
              "FIREBASE_PROJECT_ID, FIREBASE_DATABASE_URL, FIREBASE_AUTH_DOMAIN, FIREBASE_STORAGE_BUCKET, "
              "FIREBASE_MESSAGING_SENDER_ID, FIREBASE_APP_ID");
}

// A run without a Spotify application follows a desktop player: the Spotify
// entries are unused, not missing, whatever else the file holds. An id that is
// set brings them back, as missing when they are not there.
TEST_F(EnvLoaderTest, SpotifyEntriesAreUnusedWithoutAClientId) {
    const std::string unused = "[UNUSED: Spotify is not configured; a desktop player is followed]";
    struct Case {
        const char* name;
        std::string file_text;
        // No value leaves the variable unset, while an empty string sets it to empty. The two
        // differ: an empty id in the environment still hides the one in the file.
        std::optional<std::string> env_id;
        std::vector<std::string> spotify_lines;  // the three Spotify rows, in order
        bool spotify_configured;
    };
    const Case cases[] = {
        {"no id anywhere", "SPOTIFY_CLIENT_SECRET=s\nSPOTIFY_REDIRECT_URL=http://127.0.0.1:8888/callback\n",
         std::nullopt, {unused, unused, unused}, false},
        {"empty id in the file", "SPOTIFY_CLIENT_ID=\n", std::nullopt, {unused, unused, unused}, false},
        {"empty id in the environment wins over the file's", "SPOTIFY_CLIENT_ID=abc\n", std::string(),
         {unused, unused, unused}, false},
        {"id alone", "SPOTIFY_CLIENT_ID=abc\n", std::nullopt, {"[LOADED]", "[MISSING]", "[MISSING]"}, true},
        {"all three", "SPOTIFY_CLIENT_ID=abc\nSPOTIFY_CLIENT_SECRET=s\nSPOTIFY_REDIRECT_URL=http://x/cb\n",
         std::nullopt, {"[LOADED]", "[LOADED]", "[LOADED]"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The load of the case before left its values in the environment, where they would win
        // over the new file. Without this, the "abc" of one case would carry into the next.
        for (const auto& k : kRequired) env_.unset(k);
        if (c.env_id) env_.set("SPOTIFY_CLIENT_ID", *c.env_id);
        dir_.write("envorment.env", c.file_text);
        OutputCapture cap;
        load_environment(development());
        const std::vector<std::string> lines = cap.console();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[1], "[ENV] SPOTIFY_CLIENT_ID = " + c.spotify_lines[0]);
        EXPECT_EQ(lines[2], "[ENV] SPOTIFY_CLIENT_SECRET = " + c.spotify_lines[1]);
        EXPECT_EQ(lines[3], "[ENV] SPOTIFY_REDIRECT_URL = " + c.spotify_lines[2]);
        // Other keys are missing in each case, so the last line is the warning. It names a Spotify
        // entry just for "id alone", where the secret and the redirect address are absent; with
        // all three present it lists the other keys.
        const bool warned_spotify = lines.back().find("SPOTIFY_") != std::string::npos;
        EXPECT_EQ(warned_spotify, c.spotify_configured && c.spotify_lines[1] == "[MISSING]") << lines.back();
        EXPECT_EQ(spotify_configured(), c.spotify_configured);
    }
}

TEST_F(EnvLoaderTest, FullFileLoadsEverythingAndPrintsNoWarning) {
    std::string text;
    // The path entry is left out because it is a result and not an input: the loader fills it from
    // FIREBASE_SERVICE_ACCOUNT_ABS, added below.
    for (const auto& k : kRequired)
        if (k != "FIREBASE_SERVICE_ACCOUNT_PATH") text += k + "=value-of-" + k + "\n";
    text += "FIREBASE_SERVICE_ACCOUNT_ABS=/secrets/sa.json\n";
    dir_.write("envorment.env", text);
    OutputCapture cap;
    load_environment(development());
    EXPECT_EQ(getenv_or("Chat_Gpt_Key"), "value-of-Chat_Gpt_Key");
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), "/secrets/sa.json");
    EXPECT_EQ(cap.console(), with_loader_line(report(kRequired)));
    // Each generated value contains this marker, so a report that printed a value instead of its
    // state would be caught.
    for (const auto& line : cap.console()) EXPECT_EQ(line.find("value-of-"), std::string::npos) << line;
}

// Gateway mode: the paid keys (and the Spotify secret, which a public client
// does without, and the service account, which the records do without) are not asked for; the report marks them unused, whether the
// file holds them or not. The same file without the gateway gives the direct report.
TEST_F(EnvLoaderTest, GatewayModeMarksTheEntriesItDoesNotUse) {
    // The entries a case may put into the file. The service-account path is unused in gateway mode
    // as well, but it is handled apart below because no case writes it to the file.
    const std::vector<std::string> unused = {"SPOTIFY_CLIENT_SECRET", "Chat_Gpt_Key", "STABLE_DIFF_KEY_A"};
    struct Case {
        const char* name;
        std::string gateway_line;  // in the file
        bool keys_in_file;
        bool gateway_on;
    };
    const Case cases[] = {
        {"gateway, no keys", "ORLUNE_GATEWAY_URL=https://gateway.orlune.test\n", false, true},
        {"gateway, keys left in the file", "ORLUNE_GATEWAY_URL=http://127.0.0.1:8080/\n", true, true},
        {"direct, keys", "", true, false},
        {"unusable gateway address: direct report, the start-up refuses it", "ORLUNE_GATEWAY_URL=http://gw.example\n",
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& k : kRequired) env_.unset(k);
        env_.unset("ORLUNE_GATEWAY_URL");
        std::string text = c.gateway_line;
        // What a direct run reports as loaded: the id is in each file, and the path is filled in
        // by the loader itself. The gateway branch below checks for unused entries first, so the
        // path being listed here does no harm.
        std::vector<std::string> loaded = {"FIREBASE_SERVICE_ACCOUNT_PATH", "SPOTIFY_CLIENT_ID"};
        text += "SPOTIFY_CLIENT_ID=id\n";
        if (c.keys_in_file) {
            for (const auto& k : unused) {
                text += k + "=value-of-" + k + "\n";
                loaded.push_back(k);
            }
        }
        dir_.write("envorment.env", text);
        OutputCapture cap;
        load_environment(development());

        std::vector<std::string> want = report(loaded);
        // report() knows only the direct form, so the expected lines are built anew here. An
        // unused entry is marked before its value is considered, which is what lets keys left in
        // the file make no difference.
        if (c.gateway_on) {
            std::string missing;
            want.clear();
            for (const auto& k : kRequired) {
                const bool is_unused = std::find(unused.begin(), unused.end(), k) != unused.end() ||
                                       k == "FIREBASE_SERVICE_ACCOUNT_PATH";
                const bool ok = std::find(loaded.begin(), loaded.end(), k) != loaded.end();
                const std::string reason = k == "SPOTIFY_CLIENT_SECRET"          ? "a public client needs none"
                                           : k == "FIREBASE_SERVICE_ACCOUNT_PATH" ? "records are reached with the user's own ID token"
                                                                                  : "held by the gateway";
                want.push_back("[ENV] " + k + " = " + (is_unused ? "[UNUSED: " + reason + "]" : ok ? "[LOADED]" : "[MISSING]"));
                if (!is_unused && !ok) missing += (missing.empty() ? "" : ", ") + k;
            }
            // Needs no check for an empty list: of the 14 entries four are unused and the id is
            // loaded, so nine are missing in both gateway cases.
            want.push_back("[ENV WARNING] Missing keys: " + missing);
            EXPECT_EQ(want.back().find("Chat_Gpt_Key"), std::string::npos);
        }
        EXPECT_EQ(cap.console(), with_loader_line(want));
        for (const auto& line : cap.console()) EXPECT_EQ(line.find("value-of-"), std::string::npos) << line;
    }
}

TEST_F(EnvLoaderTest, PackagedRunWithoutBundledNameFailsAfterLoadingTheFile) {
    // The file has no FIREBASE_SERVICE_ACCOUNT_BUNDLED, which a packaged run outside gateway mode
    // needs when no absolute path is given.
    dir_.write("envorment.env", "Gpt_ID=g1\n");
    env_.set("FIREBASE_SERVICE_ACCOUNT_PATH", "/old/path.json");
    OutputCapture cap;
    load_environment(packaged());
    const auto lines = cap.console();
    // The loader line and the error, with no report after them. The values of the file are
    // nevertheless in place, as Gpt_ID shows, because the failure comes after they are written.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[ENV LOADER] Loading environment from: " + env_path());
    EXPECT_EQ(lines[1].rfind("[ENV ERROR] Failed to load envorment.env: ", 0), 0u) << lines[1];
    EXPECT_EQ(getenv_or("Gpt_ID"), "g1");
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), "/old/path.json");  // not written
}

TEST_F(EnvLoaderTest, PackagedRunWithoutFileAndBundledNamePrintsOnlyTheError) {
    OutputCapture cap;
    load_environment(packaged());
    const auto lines = cap.console();
    ASSERT_EQ(lines.size(), 2u);
    // Just the start of the line is compared, so the reason after the colon can be worded freely.
    EXPECT_EQ(lines[1].rfind("[ENV ERROR] Failed to load envorment.env: ", 0), 0u);
}

// Gateway mode reads no service-account file: a packaged run needs no bundled
// name, and the report says the entry is not used rather than missing.
TEST_F(EnvLoaderTest, GatewayModeNeedsNoServiceAccount) {
    for (const bool is_packaged : {true, false}) {
        // The file names an absolute service-account path on purpose: in gateway mode it must not
        // be copied to FIREBASE_SERVICE_ACCOUNT_PATH.
        dir_.write("envorment.env", "ORLUNE_GATEWAY_URL=https://gateway.example\nFIREBASE_SERVICE_ACCOUNT_ABS=/k/sa.json\n");
        env_.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
        // The first round loaded these two from the file; unset, they have to come from the file
        // again in the second round.
        env_.unset("ORLUNE_GATEWAY_URL");
        env_.unset("FIREBASE_SERVICE_ACCOUNT_ABS");
        OutputCapture cap;
        load_environment(is_packaged ? packaged() : development());
        const auto lines = cap.console();
        for (const auto& line : lines) EXPECT_EQ(line.find("[ENV ERROR]"), std::string::npos) << line;
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "[ENV] FIREBASE_SERVICE_ACCOUNT_PATH = [UNUSED: records are reached with the user's own ID token]"),
                  lines.end());
        EXPECT_EQ(lines.back().find("FIREBASE_SERVICE_ACCOUNT_PATH"), std::string::npos) << lines.back();
        // Not even the "." of a direct development run is written.
        EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), "<unset>");
    }
}

TEST_F(EnvLoaderTest, PackagedRunJoinsResourceDirectoryAndBundledName) {
    dir_.write("envorment.env", "FIREBASE_SERVICE_ACCOUNT_BUNDLED=sa.json\n");
    load_environment(packaged());
    // Built with the same path type as a join, so the separator is right whether or not the folder
    // name ends in one.
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"),
              (std::filesystem::path(dir_.path()) / "sa.json").string());
}

// A variable that is set but empty counts as set, so the file does not replace it, yet the report
// calls it missing because it has no value. Gpt_ID shows both halves: it stays "" although the
// file says "from-file".
TEST_F(EnvLoaderTest, EnvironmentWinsOverTheFileEvenWhenEmpty) {
    dir_.write("envorment.env", "Chat_Gpt_Key=from-file\nGpt_ID=from-file\nFIREBASE_APP_ID=\n");
    env_.set("Chat_Gpt_Key", "from-env");
    env_.set("Gpt_ID", "");
    OutputCapture cap;
    load_environment(development());
    EXPECT_EQ(getenv_or("Chat_Gpt_Key"), "from-env");
    EXPECT_EQ(getenv_or("Gpt_ID"), "");
    EXPECT_EQ(getenv_or("FIREBASE_APP_ID"), "");
    EXPECT_TRUE(cap.console_has("[ENV] Chat_Gpt_Key = [LOADED]"));
    EXPECT_TRUE(cap.console_has("[ENV] Gpt_ID = [MISSING]"));           // empty in the environment
    EXPECT_TRUE(cap.console_has("[ENV] FIREBASE_APP_ID = [MISSING]"));  // empty in the file
}

// Here the rule that the environment wins does not hold, since this variable is the loader's
// output. The second load replaces the "." written by the first, once an absolute path is set.
TEST_F(EnvLoaderTest, ServiceAccountPathIsAlwaysReplaced) {
    env_.set("FIREBASE_SERVICE_ACCOUNT_PATH", "/somewhere/else.json");
    load_environment(development());
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), ".");
    env_.set("FIREBASE_SERVICE_ACCOUNT_ABS", "/abs/sa.json");
    load_environment(development());
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), "/abs/sa.json");
}

// A service-account path that is set must be absolute, in the environment or
// in the file: a relative one is an error, and no path is written for it.
TEST_F(EnvLoaderTest, RelativeServiceAccountPathIsAnError) {
    struct Case {
        const char* what;
        std::optional<std::string> env_abs;
        std::string file_text;
    } cases[] = {
        {"environment", std::string("keys/sa.json"), ""},
        {"file", std::nullopt, "FIREBASE_SERVICE_ACCOUNT_ABS=keys/sa.json\n"},
        {"dot", std::string("./sa.json"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The list includes FIREBASE_SERVICE_ACCOUNT_ABS, which the "file" case loads into the
        // environment; left there, it would decide the next case.
        for (const auto& k : kTouched) env_.unset(k);
        env_.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
        if (c.env_abs) env_.set("FIREBASE_SERVICE_ACCOUNT_ABS", *c.env_abs);
        dir_.write("envorment.env", c.file_text);
        OutputCapture cap;
        load_environment(development());
        // The message ends with the path as it was given. It is read back from the environment, so
        // the "file" case also expects the value of the file to be there by the time the error is
        // printed.
        EXPECT_EQ(cap.console().back(), "[ENV ERROR] Failed to load envorment.env: FIREBASE_SERVICE_ACCOUNT_ABS must be "
                                        "an absolute path, not " +
                                            getenv_or("FIREBASE_SERVICE_ACCOUNT_ABS"));
        EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), "<unset>");
        EXPECT_FALSE(service_account_abs_problem().empty());
    }
    // An absolute path and an empty one both give no problem text. No load happens in between: the
    // function sees the change to the variable directly.
    env_.set("FIREBASE_SERVICE_ACCOUNT_ABS", "/abs/sa.json");
    EXPECT_EQ(service_account_abs_problem(), "");
    env_.set("FIREBASE_SERVICE_ACCOUNT_ABS", "");
    EXPECT_EQ(service_account_abs_problem(), "");
}

// The second load finds the values of the first already in the environment, so they no longer come
// from the file; neither the values nor the printed lines may show that.
TEST_F(EnvLoaderTest, RepeatedLoadsPrintTheSameReportAndChangeNothing) {
    dir_.write("envorment.env", "SPOTIFY_CLIENT_ID=abc\nFIREBASE_SERVICE_ACCOUNT_ABS=/abs/sa.json\n");
    OutputCapture first;
    load_environment(development());
    const auto once = first.console();
    // Drops the first report, so that the comparison sees the second one alone.
    first.clear();
    load_environment(development());
    EXPECT_EQ(first.console(), once);
    EXPECT_EQ(getenv_or("SPOTIFY_CLIENT_ID"), "abc");
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), "/abs/sa.json");
}

TEST_F(EnvLoaderTest, UnreadableFileGivesTheErrorAndNoReport) {
    // A folder of that name fails to read even for root, which file permissions would not stop.
    std::filesystem::create_directory(env_path());  // there, but not a readable file
    OutputCapture cap;
    load_environment(development());
    const auto lines = cap.console();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("[ENV ERROR] Failed to load envorment.env: ", 0), 0u);
}

TEST_F(EnvLoaderTest, DotenvSyntax) {
    // The text begins with a UTF-8 byte order mark, which must not spoil the first line. Single
    // quotes keep "${...}" and "#" as they are, while double quotes turn \" and \n into a quote
    // and a line break and may run over two lines. Without quotes, "#" starts a comment after a
    // space but not inside "abc#def", and "${ORLUNE_T_PLAIN}!" becomes "plain value!" from the
    // entry further up.
    dir_.write("envorment.env",
               "\xEF\xBB\xBF# a comment line\n"
               "\n"
               "ORLUNE_T_PLAIN=plain value\n"
               "export ORLUNE_T_EXPORTED=exported\n"
               "ORLUNE_T_SINGLE='single ${ORLUNE_T_PLAIN} # kept'\n"
               "ORLUNE_T_DOUBLE=\"double \\\"quoted\\\"\\nline\"\n"
               "ORLUNE_T_COMMENTED=value # trailing comment\n"
               "ORLUNE_T_HASH=abc#def\n"
               "ORLUNE_T_REF=${ORLUNE_T_PLAIN}!\n"
               "ORLUNE_T_MULTI=\"first\n"
               "second\"\n"
               "  ORLUNE_T_SPACED  =  spaced  \n"
               "ORLUNE_T_EMPTY=\n"
               "ORLUNE_T_CRLF=crlf\r\n"
               "ORLUNE_T_TWICE=one\n"
               "ORLUNE_T_TWICE=two\n");
    OutputCapture cap;
    load_environment(development());
    EXPECT_EQ(getenv_or("ORLUNE_T_PLAIN"), "plain value");
    EXPECT_EQ(getenv_or("ORLUNE_T_EXPORTED"), "exported");
    EXPECT_EQ(getenv_or("ORLUNE_T_SINGLE"), "single ${ORLUNE_T_PLAIN} # kept");
    EXPECT_EQ(getenv_or("ORLUNE_T_DOUBLE"), "double \"quoted\"\nline");
    EXPECT_EQ(getenv_or("ORLUNE_T_COMMENTED"), "value");
    EXPECT_EQ(getenv_or("ORLUNE_T_HASH"), "abc#def");
    EXPECT_EQ(getenv_or("ORLUNE_T_REF"), "plain value!");
    EXPECT_EQ(getenv_or("ORLUNE_T_MULTI"), "first\nsecond");
    EXPECT_EQ(getenv_or("ORLUNE_T_SPACED"), "spaced");
    EXPECT_EQ(getenv_or("ORLUNE_T_EMPTY"), "");
    EXPECT_EQ(getenv_or("ORLUNE_T_CRLF"), "crlf");
    EXPECT_EQ(getenv_or("ORLUNE_T_TWICE"), "two");  // the last one, as dotenv tools do
    // Comments, the blank line and the second half of the quoted value must not be taken for
    // malformed lines.
    for (const auto& line : cap.console()) EXPECT_EQ(line.find("Skipping"), std::string::npos) << line;
}

TEST_F(EnvLoaderTest, MalformedLinesAreSkippedNamedAndNeverEchoed) {
    dir_.write("envorment.env",
               "ORLUNE_T_PLAIN=before\n"
               "this line has no equals sk-SECRET-1\n"
               "=sk-SECRET-2\n"
               "BAD KEY=sk-SECRET-3\n"
               "ORLUNE_T_BAD=\"closed\" trailing sk-SECRET-4\n"
               "ORLUNE_T_DOUBLE=\"never closed sk-SECRET-5\n"
               "ORLUNE_T_AFTER=after\n"
               "Chat_Gpt_Key=k\n");
    OutputCapture cap;
    load_environment(development());
    EXPECT_EQ(getenv_or("ORLUNE_T_PLAIN"), "before");
    EXPECT_EQ(getenv_or("ORLUNE_T_BAD"), "<unset>");
    EXPECT_EQ(getenv_or("ORLUNE_T_DOUBLE"), "<unset>");
    // A broken line loses only itself.
    EXPECT_EQ(getenv_or("ORLUNE_T_AFTER"), "after");
    EXPECT_EQ(getenv_or("Chat_Gpt_Key"), "k");
    // Lines count from 1. The start of the message, up to the colon, is fixed; the reason after it
    // is not.
    for (int line : {2, 3, 4, 5, 6}) {
        const std::string start =
            "[ENV LOADER] Skipping malformed line " + std::to_string(line) + " of " + env_path() + ": ";
        bool found = false;
        for (const auto& l : cap.console()) found |= l.rfind(start, 0) == 0;
        EXPECT_TRUE(found) << start;
    }
    for (const auto& l : cap.console()) EXPECT_EQ(l.find("sk-SECRET"), std::string::npos) << l;
    EXPECT_TRUE(cap.console_has("[ENV] Chat_Gpt_Key = [LOADED]"));
}

// A packaged run with a user's settings folder beside the shared resource folder.
class UserSettingsTest : public EnvLoaderTest {
protected:
    // This replaces the base method, so it has to call it, or the variables would not be cleared.
    // The folder must exist before write_user(), as opening a stream creates no folders.
    void SetUp() override {
        EnvLoaderTest::SetUp();
        env_.set("HOME", home_.path());
        std::filesystem::create_directories(user_dir());
    }
    std::string user_dir() const { return home_.file(".config/orlune"); }
    std::string user_file() const { return user_dir() + "/envorment.env"; }
    // Replaces the file if there is one. The stream closes at the end of its statement, and the
    // mode is then set explicitly, so the result does not depend on the umask of the machine.
    void write_user(const std::string& text, mode_t mode = 0600) const {
        std::ofstream(user_file()) << text;
        ::chmod(user_file().c_str(), mode);
    }
    // The fourth field names the user's folder; packaged() and development() leave it out, and
    // their runs are not given one.
    RunLocation packaged_with_user() const { return RunLocation{true, "", dir_.path(), user_dir()}; }
    static std::vector<std::string> loader_lines(const std::vector<std::string>& console) {
        std::vector<std::string> lines;
        for (const auto& l : console)
            if (l.rfind("[ENV LOADER] Loading environment from: ", 0) == 0) lines.push_back(l);
        return lines;
    }
    // Counts whole lines that match exactly, so a test can tell one warning from a repeated one.
    size_t readable_warnings(const std::vector<std::string>& console, const std::string& path) const {
        const std::string line = "[ENV WARNING] " + path +
                                 " holds keys and can be read by other users; make it private: chmod 600 " + path;
        return static_cast<size_t>(std::count(console.begin(), console.end(), line));
    }

    // Apart from dir_, the shared resource folder, so the same file name can exist in one place
    // and not in the other.
    TempDir home_;
};

TEST(UserConfigDir, FollowsXdgConfigHomeElseHome) {
    EnvGuard env;
    env.set("HOME", "/home/ann");
    env.set("XDG_CONFIG_HOME", "/srv/cfg");
    EXPECT_EQ(default_user_config_dir(), "/srv/cfg/orlune");
    env.set("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(default_user_config_dir(), "/home/ann/.config/orlune");
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(default_user_config_dir(), "/home/ann/.config/orlune");
}

// Each entry shows one step of the order: Chat_Gpt_Key is in both files and the user's wins,
// Gpt_ID comes from the shared file as the user's lacks it, and SPOTIFY_CLIENT_ID keeps its value
// from the environment.
TEST_F(UserSettingsTest, UsersFileComesFirstAndTheEnvironmentBeforeBoth) {
    write_user("Chat_Gpt_Key=from-user\nORLUNE_T_USER=user-only\nFIREBASE_SERVICE_ACCOUNT_BUNDLED=sa.json\n");
    dir_.write("envorment.env", "Chat_Gpt_Key=from-shared\nGpt_ID=from-shared\nSPOTIFY_CLIENT_ID=from-shared\n");
    env_.set("SPOTIFY_CLIENT_ID", "from-env");
    OutputCapture cap;
    load_environment(packaged_with_user());
    EXPECT_EQ(getenv_or("Chat_Gpt_Key"), "from-user");
    EXPECT_EQ(getenv_or("ORLUNE_T_USER"), "user-only");
    EXPECT_EQ(getenv_or("Gpt_ID"), "from-shared");
    EXPECT_EQ(getenv_or("SPOTIFY_CLIENT_ID"), "from-env");
    // The bundled name comes from the user's file, yet it is joined to the resource folder and not
    // to the user's.
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), (std::filesystem::path(dir_.path()) / "sa.json").string());
    const std::vector<std::string> expected = {"[ENV LOADER] Loading environment from: " + user_file(),
                                               "[ENV LOADER] Loading environment from: " + env_path()};
    EXPECT_EQ(loader_lines(cap.console()), expected);
    EXPECT_EQ(cap.console()[0], expected[0]);
    EXPECT_TRUE(cap.console_has("[ENV] Gpt_ID = [LOADED]"));
}

// A user's file that is absent is no error and is not mentioned, whereas one that exists but
// cannot be read stops the load, as the next test shows.
TEST_F(UserSettingsTest, WithoutAUsersFileOnlyTheSharedFileIsNamed) {
    dir_.write("envorment.env", "FIREBASE_SERVICE_ACCOUNT_BUNDLED=sa.json\n");
    OutputCapture cap;
    load_environment(packaged_with_user());
    EXPECT_EQ(loader_lines(cap.console()),
              std::vector<std::string>{"[ENV LOADER] Loading environment from: " + env_path()});
}

TEST_F(UserSettingsTest, AUsersFileThatCannotBeReadGivesTheError) {
    std::filesystem::create_directory(user_file());
    dir_.write("envorment.env", "FIREBASE_SERVICE_ACCOUNT_BUNDLED=sa.json\n");
    OutputCapture cap;
    load_environment(packaged_with_user());
    const auto lines = cap.console();
    // There is no loader line for the shared file, so the load ends at the user's file instead of
    // going on without it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[ENV LOADER] Loading environment from: " + user_file());
    EXPECT_EQ(lines[1].rfind("[ENV ERROR] Failed to load envorment.env: ", 0), 0u);
}

// Where the service-account file of a packaged run comes from.
TEST_F(UserSettingsTest, AbsoluteServiceAccountPathOfTheUserWinsOverTheBundledOne) {
    const std::string joined = (std::filesystem::path(dir_.path()) / "sa.json").string();
    struct Case {
        const char* what;
        std::string user_text;
        std::string shared_text;
        std::optional<std::string> env_abs;
        std::string expected;  // empty: the [ENV ERROR] line
    } cases[] = {
        {"user's file", "FIREBASE_SERVICE_ACCOUNT_ABS=/keys/mine.json\n", "FIREBASE_SERVICE_ACCOUNT_BUNDLED=sa.json\n",
         std::nullopt, "/keys/mine.json"},
        {"user's file, no bundled name", "FIREBASE_SERVICE_ACCOUNT_ABS=/keys/mine.json\n", "", std::nullopt,
         "/keys/mine.json"},
        {"environment", "", "FIREBASE_SERVICE_ACCOUNT_BUNDLED=sa.json\n", std::string("/env/sa.json"),
         "/env/sa.json"},
        {"shared file only: the join", "",
         "FIREBASE_SERVICE_ACCOUNT_BUNDLED=sa.json\nFIREBASE_SERVICE_ACCOUNT_ABS=/path/to/placeholder.json\n",
         std::nullopt, joined},
        {"empty in the user's file: the join", "FIREBASE_SERVICE_ACCOUNT_ABS=\n",
         "FIREBASE_SERVICE_ACCOUNT_BUNDLED=sa.json\n", std::nullopt, joined},
        {"relative: refused", "FIREBASE_SERVICE_ACCOUNT_ABS=keys/mine.json\n",
         "FIREBASE_SERVICE_ACCOUNT_BUNDLED=sa.json\n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the absolute path and the bundled name that the load before took from the files,
        // so each case depends on its own texts.
        for (const auto& k : kTouched) env_.unset(k);
        env_.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
        if (c.env_abs) env_.set("FIREBASE_SERVICE_ACCOUNT_ABS", *c.env_abs);
        write_user(c.user_text);
        dir_.write("envorment.env", c.shared_text);
        OutputCapture cap;
        load_environment(packaged_with_user());
        if (c.expected.empty()) {
            EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), "<unset>");
            EXPECT_EQ(cap.console().back().rfind("[ENV ERROR] Failed to load envorment.env: ", 0), 0u);
        } else {
            EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), c.expected);
        }
    }
}

TEST_F(UserSettingsTest, KeyFilesInTheHomeThatOthersCanReadAreNamedOnce) {
    const std::string sa = home_.file("sa.json");
    std::ofstream(sa) << "{}";
    ::chmod(sa.c_str(), 0644);
    // Two files hold keys here: the settings file, readable by its group, and the service-account
    // file it points to, readable by everyone. Each needs its own warning.
    write_user("FIREBASE_SERVICE_ACCOUNT_ABS=" + sa + "\n", 0640);
    dir_.write("envorment.env", "Gpt_ID=shared\n");
    ::chmod(env_path().c_str(), 0644);  // the shared file is shared by design
    OutputCapture cap;
    load_environment(packaged_with_user());
    // The console holds the output of both loads, so a count of one means the second load did not
    // repeat the warning.
    load_environment(packaged_with_user());
    EXPECT_EQ(readable_warnings(cap.console(), user_file()), 1u);
    EXPECT_EQ(readable_warnings(cap.console(), sa), 1u);
    EXPECT_EQ(readable_warnings(cap.console(), env_path()), 0u);
}

// The counterpart of the test above: the same two files with mode 0600. It searches for a part of
// the warning, so a line for some other path would be caught too.
TEST_F(UserSettingsTest, PrivateKeyFilesGiveNoWarning) {
    const std::string sa = home_.file("private-sa.json");
    std::ofstream(sa) << "{}";
    ::chmod(sa.c_str(), 0600);
    write_user("FIREBASE_SERVICE_ACCOUNT_ABS=" + sa + "\n", 0600);
    OutputCapture cap;
    load_environment(packaged_with_user());
    for (const auto& line : cap.console()) EXPECT_EQ(line.find("can be read by other users"), std::string::npos) << line;
}

TEST_F(UserSettingsTest, DevelopmentRunReadsOnlyTheCheckoutsFile) {
    // The file exists and is readable by others, but development() names no user's folder, so its
    // entry must stay unset and the checkout's file is the one named.
    write_user("ORLUNE_T_USER=user-only\n", 0644);
    OutputCapture cap;
    load_environment(development());
    EXPECT_EQ(getenv_or("ORLUNE_T_USER"), "<unset>");
    EXPECT_EQ(loader_lines(cap.console()),
              std::vector<std::string>{"[ENV LOADER] Loading environment from: " + env_path()});
}

}  // namespace
