#include "Core/env_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using testing_support::EnvGuard;
using testing_support::OutputCapture;
using testing_support::TempDir;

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
                                           "ORLUNE_T_BAD"};

std::string getenv_or(const char* name, const char* fallback = "<unset>") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

class EnvLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& k : kRequired) env_.unset(k);
        for (const auto& k : kTouched) env_.unset(k);
    }

    RunLocation development() const { return RunLocation{false, dir_.path(), ""}; }
    RunLocation packaged() const { return RunLocation{true, "", dir_.path()}; }
    std::string env_path() const { return dir_.file("envorment.env"); }

    // The report lines for the given entries: "[ENV] key = [LOADED]/[MISSING]", then the warning.
    std::vector<std::string> report(const std::vector<std::string>& loaded) const {
        std::vector<std::string> lines;
        std::string missing;
        for (const auto& k : kRequired) {
            const bool ok = std::find(loaded.begin(), loaded.end(), k) != loaded.end();
            lines.push_back("[ENV] " + k + " = " + (ok ? "[LOADED]" : "[MISSING]"));
            if (!ok) missing += (missing.empty() ? "" : ", ") + k;
        }
        if (!missing.empty()) lines.push_back("[ENV WARNING] Missing keys: " + missing);
        return lines;
    }

    std::vector<std::string> with_loader_line(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), "[ENV LOADER] Loading environment from: " + env_path());
        return rest;
    }

    TempDir dir_;
    EnvGuard env_;
};

TEST_F(EnvLoaderTest, DevelopmentRunWithoutFileReportsThirteenMissing) {
    OutputCapture cap;
    load_environment(development());
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), ".");
    EXPECT_EQ(cap.console(), with_loader_line(report({"FIREBASE_SERVICE_ACCOUNT_PATH"})));
    EXPECT_EQ(cap.console().back(),
              "[ENV WARNING] Missing keys: SPOTIFY_CLIENT_ID, SPOTIFY_CLIENT_SECRET, SPOTIFY_REDIRECT_URL, "
              "Chat_Gpt_Key, Gpt_ID, STABLE_DIFF_KEY_A, FIREBASE_API_KEY, FIREBASE_PROJECT_ID, "
              "FIREBASE_DATABASE_URL, FIREBASE_AUTH_DOMAIN, FIREBASE_STORAGE_BUCKET, "
              "FIREBASE_MESSAGING_SENDER_ID, FIREBASE_APP_ID");
}

TEST_F(EnvLoaderTest, FullFileLoadsEverythingAndPrintsNoWarning) {
    std::string text;
    for (const auto& k : kRequired)
        if (k != "FIREBASE_SERVICE_ACCOUNT_PATH") text += k + "=value-of-" + k + "\n";
    text += "FIREBASE_SERVICE_ACCOUNT_ABS=/secrets/sa.json\n";
    dir_.write("envorment.env", text);
    OutputCapture cap;
    load_environment(development());
    EXPECT_EQ(getenv_or("Chat_Gpt_Key"), "value-of-Chat_Gpt_Key");
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), "/secrets/sa.json");
    EXPECT_EQ(cap.console(), with_loader_line(report(kRequired)));
    for (const auto& line : cap.console()) EXPECT_EQ(line.find("value-of-"), std::string::npos) << line;
}

TEST_F(EnvLoaderTest, PackagedRunWithoutBundledNameFailsAfterLoadingTheFile) {
    dir_.write("envorment.env", "Gpt_ID=g1\n");
    env_.set("FIREBASE_SERVICE_ACCOUNT_PATH", "/old/path.json");
    OutputCapture cap;
    load_environment(packaged());
    const auto lines = cap.console();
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
    EXPECT_EQ(lines[1].rfind("[ENV ERROR] Failed to load envorment.env: ", 0), 0u);
}

TEST_F(EnvLoaderTest, PackagedRunJoinsResourceDirectoryAndBundledName) {
    dir_.write("envorment.env", "FIREBASE_SERVICE_ACCOUNT_BUNDLED=sa.json\n");
    load_environment(packaged());
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"),
              (std::filesystem::path(dir_.path()) / "sa.json").string());
}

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

TEST_F(EnvLoaderTest, ServiceAccountPathIsAlwaysReplaced) {
    env_.set("FIREBASE_SERVICE_ACCOUNT_PATH", "/somewhere/else.json");
    load_environment(development());
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), ".");
    env_.set("FIREBASE_SERVICE_ACCOUNT_ABS", "/abs/sa.json");
    load_environment(development());
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), "/abs/sa.json");
}

TEST_F(EnvLoaderTest, RepeatedLoadsPrintTheSameReportAndChangeNothing) {
    dir_.write("envorment.env", "SPOTIFY_CLIENT_ID=abc\nFIREBASE_SERVICE_ACCOUNT_ABS=/abs/sa.json\n");
    OutputCapture first;
    load_environment(development());
    const auto once = first.console();
    first.clear();
    load_environment(development());
    EXPECT_EQ(first.console(), once);
    EXPECT_EQ(getenv_or("SPOTIFY_CLIENT_ID"), "abc");
    EXPECT_EQ(getenv_or("FIREBASE_SERVICE_ACCOUNT_PATH"), "/abs/sa.json");
}

TEST_F(EnvLoaderTest, UnreadableFileGivesTheErrorAndNoReport) {
    std::filesystem::create_directory(env_path());  // there, but not a readable file
    OutputCapture cap;
    load_environment(development());
    const auto lines = cap.console();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("[ENV ERROR] Failed to load envorment.env: ", 0), 0u);
}

TEST_F(EnvLoaderTest, DotenvSyntax) {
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

}  // namespace
