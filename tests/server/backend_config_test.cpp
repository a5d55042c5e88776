/*
 * Checks how the backend turns outside input into settings or refusals: the JSON server list, the
 * command line, the connection cap and the body of a user request. The functions are called
 * directly, with no process or socket in between. The config and command-line parsers refuse by
 * throwing ConfigError or UsageError, and the tables look for a fragment of the message. The
 * request parser throws nothing here: it returns a result with either user_id or error, and that
 * error text is compared whole. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "BackendService.h"
#include "CommandLine.h"
#include "OpenFileLimit.h"
#include "ServerConfig.h"
#include "TestSupport.h"

using namespace orlune_server;

// The list keeps the order of the file, not the order of the ids: srv-2 stands first and must stay
// at index 0. A capacity of 0 is valid, and an unknown field such as note is passed over rather
// than refused.
TEST(BackendConfig, ReadsServersInFileOrder) {
    auto c = parse_server_config(R"({"servers": [
        {"server_id": "srv-2", "api_key": "STABLE_DIFF_KEY_B", "capacity": 0},
        {"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A1", "capacity": 50, "note": "ignored"}]})");
    ASSERT_EQ(c.servers.size(), 2u);
    EXPECT_EQ(c.servers[0].server_id, "srv-2");
    EXPECT_EQ(c.servers[0].capacity, 0);
    EXPECT_EQ(c.servers[1].api_key, "STABLE_DIFF_KEY_A1");
    EXPECT_EQ(c.servers[1].capacity, 50);
}

// Each text must throw a ConfigError that names its fault. The boundaries matter: a key name needs
// at least one character after STABLE_DIFF_KEY_ and none like the semicolon, a space in server_id
// is refused, and capacity must be a whole number of 0 or more, so 1.5, -1 and the text "9" all
// fail. The last case repeats an id with different keys, which shows that server_id alone decides
// what a duplicate is.
TEST(BackendConfig, RefusesEveryFaultWithItsReason) {
    struct Case {
        const char* text;
        const char* reason;  // a part of the message
    } cases[] = {
        {"", "not valid JSON"},
        {"{\"servers\": [", "not valid JSON"},
        {"[]", "\"servers\" list"},
        {R"({"servers": {}})", "\"servers\" list"},
        {R"({"servers": []})", "lists no server"},
        {R"({"servers": [7]})", "servers[0] is not an object"},
        {R"({"servers": [{"api_key": "STABLE_DIFF_KEY_A", "capacity": 1}]})", "server_id"},
        {R"({"servers": [{"server_id": "", "api_key": "STABLE_DIFF_KEY_A", "capacity": 1}]})", "server_id"},
        {R"({"servers": [{"server_id": "a b", "api_key": "STABLE_DIFF_KEY_A", "capacity": 1}]})",
         "printable"},
        {R"({"servers": [{"server_id": "a", "api_key": "OPENAI_KEY", "capacity": 1}]})", "api_key"},
        {R"({"servers": [{"server_id": "a", "api_key": "STABLE_DIFF_KEY_", "capacity": 1}]})", "api_key"},
        {R"({"servers": [{"server_id": "a", "api_key": "STABLE_DIFF_KEY_a;rm", "capacity": 1}]})", "api_key"},
        {R"({"servers": [{"server_id": "a", "api_key": 5, "capacity": 1}]})", "api_key"},
        {R"({"servers": [{"server_id": "a", "api_key": "STABLE_DIFF_KEY_A"}]})", "capacity"},
        {R"({"servers": [{"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": -1}]})", "capacity"},
        {R"({"servers": [{"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 1.5}]})", "capacity"},
        {R"({"servers": [{"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": "9"}]})", "capacity"},
        {R"({"servers": [{"server_id": "a", "api_key": "STABLE_DIFF_KEY_A", "capacity": 1},
                         {"server_id": "a", "api_key": "STABLE_DIFF_KEY_B", "capacity": 1}]})",
         "appears twice"},
    };
    for (const auto& c : cases) {
        try {
            parse_server_config(c.text);
            // Reached only when the parser returned normally. An exception of another type is not
            // caught here, so it fails the test as well.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
                << c.text << " -> " << e.what();
        }
    }
}

// A file that cannot be read raises the same error type as one with bad content, so a caller needs
// only one handler. For bad content the message must carry the path, which parse_server_config
// cannot know because it is given only the text.
TEST(BackendConfig, LoadNamesTheFile) {
    testing_support::TempDir dir;
    EXPECT_THROW(load_server_config(dir.file("missing.json")), ConfigError);
    dir.write("bad.json", "{");
    try {
        load_server_config(dir.file("bad.json"));
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(dir.file("bad.json")), std::string::npos);
    }
}

// Sets the options together to values other than their defaults, so a value that was parsed but
// not stored would show up. The defaults are then read from the shortest command line accepted
// here: a config path plus one choice about how callers are verified.
TEST(BackendCommandLine, ReadsEveryOption) {
    auto cl = parse_command_line({"--listen", "0.0.0.0:9000", "--config", "s.json", "--db", "postgresql://u@h/db",
                                  "--threads", "8", "--firebase-project", "my-proj", "--certs-url",
                                  "http://127.0.0.1:1/certs", "--trust-proxy", "127.0.0.1", "--no-limits"});
    EXPECT_EQ(cl.host, "0.0.0.0");
    EXPECT_EQ(cl.port, 9000);
    EXPECT_EQ(cl.config_path, "s.json");
    EXPECT_EQ(cl.store, "postgresql://u@h/db");
    EXPECT_EQ(cl.threads, 8);
    EXPECT_EQ(cl.firebase_project, "my-proj");
    EXPECT_EQ(cl.certs_url, "http://127.0.0.1:1/certs");
    EXPECT_EQ(cl.trust_proxy, "127.0.0.1");
    EXPECT_FALSE(cl.limits);
    EXPECT_FALSE(cl.no_auth);
    // Tested on its own line because --no-auth cannot stand beside the --firebase-project used
    // above.
    EXPECT_EQ(parse_command_line({"--config", "c", "--no-auth", "--relay-connections", "2100"}).relay_connections, 2100);

    auto defaults = parse_command_line({"--config", "s.json", "--no-auth"});
    EXPECT_EQ(defaults.host, "127.0.0.1");  // loopback unless told otherwise
    EXPECT_EQ(defaults.port, 8080);
    EXPECT_EQ(defaults.store, "orlune-backend.db");
    EXPECT_EQ(defaults.lease_hours, 24);
    EXPECT_TRUE(defaults.limits);
    EXPECT_EQ(parse_command_line({"--config", "c", "--no-auth", "--lease-hours", "72"}).lease_hours, 72);

    // An IPv6 address is written in brackets to keep its colons apart from the one before the
    // port, and host holds it without them. Port 0 is accepted.
    EXPECT_EQ(parse_command_line({"--listen", "[::1]:0", "--config", "c", "--no-auth"}).host, "::1");
}

// The first three cases lack something: the config path, the value after --config, and a choice
// between --no-auth and --firebase-project. The next names both of those, which is refused as
// well. The rest hold one bad value each, such as port 70000, which is above the highest TCP port,
// 65535, or an option that does not exist.
TEST(BackendCommandLine, RefusesBadArguments) {
    // Each case is valid but for one fault.
    const std::vector<std::vector<std::string>> cases = {
        {"--no-auth"},
        {"--config"},
        {"--config", "c"},
        {"--config", "c", "--no-auth", "--firebase-project", "p"},
        {"--config", "c", "--firebase-project", "Not_A_Project"},
        {"--config", "c", "--firebase-project", "p", "--certs-url", "file:///etc/passwd"},
        {"--config", "c", "--no-auth", "--trust-proxy", "proxy.example"},
        {"--config", "c", "--no-auth", "--listen", "9000"},
        {"--config", "c", "--no-auth", "--listen", ":9000"},
        {"--config", "c", "--no-auth", "--listen", "127.0.0.1:70000"},
        {"--config", "c", "--no-auth", "--listen", "127.0.0.1:x"},
        {"--config", "c", "--no-auth", "--threads", "0"},
        {"--config", "c", "--no-auth", "--lease-hours", "0"},
        {"--config", "c", "--no-auth", "--lease-hours", "1.5"},
        {"--config", "c", "--no-auth", "--db", ""},
        {"--config", "c", "--no-auth", "--relay-connections", "0"},
        {"--config", "c", "--no-auth", "--verbose"},
    };
    for (const auto& args : cases)
        EXPECT_THROW(parse_command_line(args), UsageError) << ::testing::PrintToString(args);
}

// Who may go unchecked. A proxy in front publishes the loopback listener, so
// --trust-proxy rules out both ways of letting callers in unverified; the
// emulator's unsigned tokens are only for its demo-* projects.
TEST(BackendCommandLine, TheFlagTable) {
    const std::string proxy = "--trust-proxy";
    const std::string emulator = "--accept-emulator-tokens";
    struct Case {
        // Only the flags that differ between cases; the loop puts the required --config in front.
        std::vector<std::string> args;
        const char* refusal;  // a part of the message; nullptr: accepted
    } cases[] = {
        {{"--firebase-project", "my-proj"}, nullptr},
        {{"--firebase-project", "my-proj", proxy, "127.0.0.1"}, nullptr},
        {{"--no-auth"}, nullptr},
        {{"--no-auth", proxy, "127.0.0.1"}, "--no-auth is refused with --trust-proxy"},
        {{proxy, "::1", "--no-auth"}, "--no-auth is refused with --trust-proxy"},
        {{"--firebase-project", "demo-orlune", emulator}, nullptr},
        {{"--firebase-project", "demo-orlune", emulator, proxy, "127.0.0.1"},
         "--accept-emulator-tokens is refused with --trust-proxy"},
        {{proxy, "10.0.0.1", emulator, "--firebase-project", "demo-x"},
         "--accept-emulator-tokens is refused with --trust-proxy"},
        {{"--firebase-project", "my-proj", emulator}, "begins with demo-"},
        {{"--firebase-project", "my-demo-proj", emulator}, "begins with demo-"},
        {{"--firebase-project", "demo", emulator}, "begins with demo-"},
        {{"--no-auth", emulator}, "begins with demo-"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--config", "c"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string name = ::testing::PrintToString(c.args);
        try {
            const CommandLine cl = parse_command_line(args);
            EXPECT_EQ(c.refusal, nullptr) << name << " was accepted";
            // On acceptance the setting must mirror the flag: true when it was given, false when
            // it was left out.
            EXPECT_EQ(cl.accept_emulator_tokens, std::find(args.begin(), args.end(), emulator) != args.end())
                << name;
        } catch (const UsageError& e) {
            // This has to be an ASSERT: a null refusal must end the test here, because the next
            // line hands it to find(), which needs a real string.
            ASSERT_NE(c.refusal, nullptr) << name << " was refused: " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << name << ": " << e.what();
        }
    }
}

// Connections past the open-file limit would make accept() fail for everyone:
// the cap comes down to fit, leaving room for the backend's own descriptors.
TEST(BackendOpenFiles, TheConnectionCapFitsTheOpenFileLimit) {
    // The cap is the smaller of wanted and open_files less 64. With 10064 files, 10000 just fits;
    // with 10063 it drops to 9999; with 65 a single connection is left. UINT64_MAX checks that a
    // huge limit does not wrap round to a small cap.
    struct Case {
        size_t wanted;
        std::uint64_t open_files;
        size_t cap;
    } cases[] = {
        {10000, 65536, 10000}, {10000, 10064, 10000}, {10000, 10063, 9999},       {10000, 1024, 960},
        {100, 1024, 100},      {10000, 65, 1},        {10000, UINT64_MAX, 10000},
    };
    for (const auto& c : cases) {
        const ConnectionCap cap = fit_connections(c.wanted, c.open_files);
        EXPECT_EQ(cap.max_connections, c.cap) << c.wanted << " in " << c.open_files;
        // The note doubles as the signal that the cap was lowered, so it must be empty exactly
        // when the wanted number was granted.
        EXPECT_EQ(cap.note.empty(), c.cap == c.wanted) << c.wanted << " in " << c.open_files;
    }
    EXPECT_EQ(fit_connections(10000, 1024).note,
              "--max-connections 10000 does not fit the open-file limit of 1024: serving at most 960 "
              "connections (raise LimitNOFILE or ulimit -n)");
}

// The second argument is the largest body accepted, in bytes. Unknown fields are ignored,
// non-ASCII text comes back unchanged, and an id of exactly 256 bytes still passes, while the
// table below refuses 257.
TEST(BackendRequestBody, AcceptsAUserIdAndRefusesEverythingElse) {
    auto ok = parse_user_id_request(R"({"userId": "Xk9fQ2", "extra": [1, 2]})", 4096);
    ASSERT_TRUE(ok.user_id);
    EXPECT_EQ(*ok.user_id, "Xk9fQ2");
    EXPECT_EQ(*parse_user_id_request(R"({"userId": "Zoë ✨"})", 4096).user_id, "Zoë ✨");
    EXPECT_TRUE(parse_user_id_request("{\"userId\": \"" + std::string(256, 'a') + "\"}", 4096).user_id);

    // Some refusals are not obvious. The byte 0xff is not valid UTF-8, so it counts as bad JSON.
    // Twenty nested arrays are balanced, yet refused with the same text, so nesting depth is
    // limited. Field names are case-sensitive, which makes userid a missing field. The JSON
    // escapes for NUL and newline are judged after decoding. The last body has a good userId but,
    // with 5000 bytes of padding, exceeds 4096.
    struct Case {
        std::string body;
        const char* error;
    } cases[] = {
        {"", "request body is not valid JSON"},
        {"userId=abc", "request body is not valid JSON"},
        {"{\"userId\": \"abc\"", "request body is not valid JSON"},
        {"{\"userId\": \"\xff\"}", "request body is not valid JSON"},
        {std::string(20, '[') + std::string(20, ']'), "request body is not valid JSON"},
        {"[\"abc\"]", "request body must be a JSON object"},
        {"\"abc\"", "request body must be a JSON object"},
        {"{}", "userId is missing"},
        {R"({"userid": "abc"})", "userId is missing"},
        {R"({"userId": null})", "userId must be a text"},
        {R"({"userId": 42})", "userId must be a text"},
        {R"({"userId": ["abc"]})", "userId must be a text"},
        {R"({"userId": ""})", "userId must not be empty"},
        {"{\"userId\": \"" + std::string(257, 'a') + "\"}", "userId is longer than 256 bytes"},
        {R"({"userId": "a\u0000b"})", "userId must not contain control characters"},
        {R"({"userId": "a\nb"})", "userId must not contain control characters"},
        {"{\"userId\": \"a\", \"pad\": \"" + std::string(5000, 'x') + "\"}", "request body is too large"},
    };
    for (const auto& c : cases) {
        auto r = parse_user_id_request(c.body, 4096);
        EXPECT_FALSE(r.user_id) << c.body.substr(0, 60);
        EXPECT_EQ(r.error, c.error) << c.body.substr(0, 60);
    }
}
