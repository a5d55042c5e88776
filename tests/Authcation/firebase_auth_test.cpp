#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Authcation/FirebaseAuth.h"
#include "Authcation/firebase_config.h"
#include "Services/HttpClient.h"
#include "Services/SignedInSession.h"
#include "TestSupport.h"
#include "devstack/FakeFirebaseAuth.h"
#include "devstack/FakeFirebaseDatabase.h"
#include "devstack/FakeOAuthToken.h"
#include "devstack/FakeOrluneBackend.h"

namespace {

using devstack::FakeFirebaseAuth;
using devstack::FakeFirebaseDatabase;
using devstack::FakeOAuthToken;
using devstack::FakeOrluneBackend;
using nlohmann::json;
using testing_support::EnvGuard;
using testing_support::OutputCapture;
using testing_support::TempDir;
using namespace std::chrono_literals;

// The lines from "Firebase Config:" on.
std::vector<std::string> setup_lines(const OutputCapture& capture) {
    auto all = capture.console();
    auto it = std::find(all.begin(), all.end(), "Firebase Config:");
    return std::vector<std::string>(it, all.end());
}

std::string unique_email(const std::string& who) {
    static std::atomic<int> n{0};
    return who + "." + std::to_string(::getpid()) + "." + std::to_string(++n) + "@example.com";
}

// Every test starts from a fresh Firebase set-up against the fakes
// (emulator form of both services) and a fake Orlune backend.
class AccountStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auth_fake_.start();
        db_fake_.start();
        backend_.start();
        env_.set("FIREBASE_API_KEY", "AIzaTestKey-0123456789");
        env_.set("FIREBASE_AUTH_DOMAIN", "demo-orlune.firebaseapp.com");
        env_.set("FIREBASE_DATABASE_URL", db_fake_.emulator_database_url());
        env_.set("FIREBASE_PROJECT_ID", "demo-orlune");
        env_.set("FIREBASE_STORAGE_BUCKET", "demo-orlune.appspot.com");
        env_.set("FIREBASE_MESSAGING_SENDER_ID", "000000000000");
        env_.set("FIREBASE_APP_ID", "1:000000000000:web:0000000000000000");
        env_.set("FIREBASE_AUTH_EMULATOR_HOST", auth_fake_.emulator_host());
        env_.set("FIREBASE_DATABASE_EMULATOR_HOST", db_fake_.emulator_host());
        env_.set("ORLUNE_ASSIGN_URL", backend_.base_url());
        env_.unset("FIREBASE_SERVICE_ACCOUNT_ABS");
        env_.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
        firebase_config::reset_for_tests();
    }
    void TearDown() override {
        firebase_config::reset_for_tests();
        HttpClient::close_connections();
    }

    EnvGuard env_;
    FakeFirebaseAuth auth_fake_;
    FakeFirebaseDatabase db_fake_;
    FakeOrluneBackend backend_;
};

TEST_F(AccountStoreTest, SetUpReportsEveryMemberAndBothClientsOnce) {
    OutputCapture capture;
    env_.set("FIREBASE_APP_ID", "");
    env_.unset("FIREBASE_STORAGE_BUCKET");
    FirebaseAuth store;  // runs the set-up
    const std::vector<std::string> expected = {
        "Firebase Config:",
        "apiKey: Loaded",
        "authDomain: Loaded",
        "databaseURL: Loaded",
        "projectId: Loaded",
        "storageBucket: Missing or not loaded",
        "messagingSenderId: Loaded",
        "appId: Missing or not loaded",
        "Firebase Authentication initialized successfully.",
        "Firebase Admin SDK initialized successfully.",
        "Firebase Realtime Database reference set.",
    };
    EXPECT_EQ(setup_lines(capture), expected);
    EXPECT_EQ(capture.console_count("[ENV] FIREBASE_APP_ID = [MISSING]"),
              1u);  // the configuration was loaded

    // Later account stores share the set-up: nothing more is printed.
    capture.clear();
    FirebaseAuth second;
    EXPECT_TRUE(capture.console().empty());
    EXPECT_EQ(second.auth, store.auth);

    // A set-up that finds the admin client of this process already made says so.
    firebase_config::reset_for_tests(/*keep_admin=*/true);
    FirebaseAuth third;
    EXPECT_TRUE(capture.console_has("Firebase Admin SDK already initialized."));
    EXPECT_TRUE(capture.console_has("Firebase Realtime Database reference set."));
    EXPECT_FALSE(capture.console_has("Firebase Admin SDK initialized successfully."));
}

TEST_F(AccountStoreTest, ABrokenServiceAccountFileStopsTheAccountStoreWithTheReason) {
    TempDir dir;
    dir.write("sa.json", "{ this is not json");
    env_.unset("FIREBASE_DATABASE_EMULATOR_HOST");
    env_.set("FIREBASE_DATABASE_URL", db_fake_.base_url());
    env_.set("FIREBASE_SERVICE_ACCOUNT_ABS", dir.file("sa.json"));
    OutputCapture capture;
    try {
        FirebaseAuth store;
        FAIL() << "constructed without a database client";
    } catch (const FirebaseSetupError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Realtime Database"), std::string::npos) << what;
        EXPECT_NE(what.find(dir.file("sa.json") + " is not a JSON object"), std::string::npos) << what;
        EXPECT_EQ(what.find("Authentication"), std::string::npos) << what;
    }
    const std::vector<std::string> expected = {
        "Firebase Config:",
        "apiKey: Loaded",
        "authDomain: Loaded",
        "databaseURL: Loaded",
        "projectId: Loaded",
        "storageBucket: Loaded",
        "messagingSenderId: Loaded",
        "appId: Loaded",
        "Firebase Authentication initialized successfully.",
        "Error initializing Firebase Admin SDK: service-account file " + dir.file("sa.json") +
            " is not a JSON object",
        "Error setting Firebase Realtime Database reference: the admin database client is not initialized",
    };
    EXPECT_EQ(setup_lines(capture), expected);
    EXPECT_TRUE(db_fake_.requests().empty());
}

TEST_F(AccountStoreTest, OtherSetUpFailuresNameTheirClient) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> env;
        const char* line;
        const char* client;
    };
    const Case cases[] = {
        {"missing key file",
         {{"FIREBASE_DATABASE_EMULATOR_HOST", ""}, {"FIREBASE_SERVICE_ACCOUNT_ABS", "/nonexistent/sa.json"}},
         "Error initializing Firebase Admin SDK: cannot read the service-account file /nonexistent/sa.json",
         "Realtime Database"},
        // Never the default service-account file instead of the one the user named.
        {"relative key file path",
         {{"FIREBASE_DATABASE_EMULATOR_HOST", ""}, {"FIREBASE_SERVICE_ACCOUNT_ABS", "keys/sa.json"}},
         "Error initializing Firebase Admin SDK: FIREBASE_SERVICE_ACCOUNT_ABS must be an absolute path, not "
         "keys/sa.json",
         "Realtime Database"},
        {"relative key file path with the emulator",
         {{"FIREBASE_SERVICE_ACCOUNT_ABS", "sa.json"}},
         "Error initializing Firebase Admin SDK: FIREBASE_SERVICE_ACCOUNT_ABS must be an absolute path, not "
         "sa.json",
         "Realtime Database"},
        {"no database address",
         {{"FIREBASE_DATABASE_URL", ""}},
         "Error setting Firebase Realtime Database reference: no database address is configured "
         "(databaseURL)",
         "Realtime Database"},
        {"emulator setting that is no host:port",
         {{"FIREBASE_AUTH_EMULATOR_HOST", "http://127.0.0.1:9099/"}},
         "Error initializing Firebase Authentication: FIREBASE_AUTH_EMULATOR_HOST must be host:port",
         "Authentication"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard local;
        for (const auto& [k, v] : c.env) local.set(k, v);
        firebase_config::reset_for_tests();
        OutputCapture capture;
        bool threw = false;
        try {
            FirebaseAuth store;
        } catch (const FirebaseSetupError& e) {
            threw = true;
            EXPECT_NE(std::string(e.what()).find(c.client), std::string::npos) << e.what();
        }
        EXPECT_TRUE(threw);
        EXPECT_TRUE(capture.console_has(c.line)) << ::testing::PrintToString(capture.console());
    }
}

TEST_F(AccountStoreTest, UniquenessIsTheDatabasesExactComparisonAndAFailedQueryCountsAsTaken) {
    FirebaseAuth store;
    db_fake_.set_data("users/u1", {{"email", "a@example.com"}, {"user_id", "alice"}});
    EXPECT_FALSE(store.is_value_unique("user_id", "alice"));
    EXPECT_TRUE(store.is_value_unique("user_id", "Alice"));
    EXPECT_FALSE(store.is_value_unique("email", "a@example.com"));
    EXPECT_TRUE(store.is_value_unique("email", "b@example.com"));

    OutputCapture capture;
    db_fake_.failures().fail_next(500);
    EXPECT_FALSE(store.is_value_unique("user_id", "nobody"));
    ASSERT_EQ(capture.console().size(), 1u);
    EXPECT_EQ(capture.console()[0].rfind("Error checking uniqueness for user_id: ", 0), 0u);
}

// Usernames compare as the login compares them: letter case aside.
TEST_F(AccountStoreTest, UsernameIsFreeUnlessAnotherRecordHoldsItInAnyCase) {
    FirebaseAuth store;
    db_fake_.set_data("users/u1", {{"email", "a@example.com"}, {"user_id", "Alice"}});
    db_fake_.set_data("users/u2", {{"email", "b@example.com"}, {"user_id", ""}});
    db_fake_.set_data("users/u3", {{"email", "c@example.com"}, {"user_id", 7}});
    struct Case {
        const char* username;
        const char* own;
        bool free;
    } cases[] = {
        {"alice", "", false},  {"ALICE", "", false},  {"Alice", "", false}, {"alice", "u1", true},
        {"ALICE", "u2", false}, {"alice_2", "", true}, {"7", "", true},     {"alic", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store.is_username_free(c.username, c.own), c.free) << c.username << " for " << c.own;
    EXPECT_EQ(db_fake_.data("users/u1").value("user_id", ""), "Alice");  // records keep their form

    OutputCapture capture;
    db_fake_.failures().fail_next(500);
    EXPECT_FALSE(store.is_username_free("nobody", "u1"));
    ASSERT_EQ(capture.console().size(), 1u);
    EXPECT_EQ(capture.console()[0].rfind("Error checking uniqueness for user_id: ", 0), 0u);

    db_fake_.clear();
    EXPECT_TRUE(store.is_username_free("alice", ""));  // no records at all
}

TEST_F(AccountStoreTest, AssignServerAnswerTable) {
    FirebaseAuth store;
    store.set_assign_timeout_ms(300);
    using A = FakeOrluneBackend::Answer;
    struct Case {
        const char* what;
        A answer;
        std::vector<std::string> lines;  // exact; a trailing '*' matches any rest
        bool assigned;
    };
    const std::string html = FakeOrluneBackend::not_json_body();
    const Case cases[] = {
        {"assigned", A::Normal, {"✅ Assigned to server server-1 (API key: STABLE_DIFF_KEY_A)"}, true},
        {"200 not JSON", A::NotJson, {"❌ Server responded with non-JSON content:", html}, false},
        {"200 without api_key",
         A::LacksApiKey,
         {"❌ Error calling assignServer: the answer has no api_key"},
         false},
        {"200 without server_id",
         A::LacksServerId,
         {"❌ Error calling assignServer: the answer has no server_id"},
         false},
        {"503 with error", A::Unavailable, {"❌ Failed to assign server: No servers available"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend_.set_assign_answer(c.answer);
        OutputCapture capture;
        const auto [server_id, api_key] = store.assign_server("uid-1");
        EXPECT_EQ(capture.console(), c.lines);
        EXPECT_EQ(server_id.has_value(), c.assigned);
        EXPECT_EQ(api_key.has_value(), c.assigned);
        if (c.assigned) {
            EXPECT_EQ(*server_id, "server-1");
            EXPECT_EQ(*api_key, "STABLE_DIFF_KEY_A");
        }
    }
    const auto sent = backend_.requests_to("/assignServer");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(json::parse(sent[0].body), json({{"userId", "uid-1"}}));
    EXPECT_NE(sent[0].header("Content-Type").find("application/json"), std::string::npos);
}

TEST_F(AccountStoreTest, AssignServerReadsTheBodyBeforeTheStatusAndGivesUpAtItsTimeOut) {
    FirebaseAuth store;
    store.set_assign_timeout_ms(300);
    {
        // A refusal whose body is not JSON is reported as non-JSON content.
        OutputCapture capture;
        backend_.failures().fail_next(502, 1, "Bad Gateway");
        const auto r = store.assign_server("uid-1");
        EXPECT_FALSE(r.first || r.second);
        EXPECT_EQ(capture.console(),
                  (std::vector<std::string>{"❌ Server responded with non-JSON content:", "Bad Gateway"}));
    }
    {
        OutputCapture capture;
        backend_.set_delay(10s);  // the fake's wait ends when it stops
        const auto started = std::chrono::steady_clock::now();
        const auto r = store.assign_server("uid-1");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_FALSE(r.first || r.second);
        ASSERT_EQ(capture.console().size(), 1u);
        EXPECT_EQ(capture.console()[0].rfind("❌ Error calling assignServer: ", 0), 0u)
            << capture.console()[0];
        backend_.set_delay(0ms);
    }
    {
        OutputCapture capture;
        env_.set("ORLUNE_ASSIGN_URL", "http://127.0.0.1:1");  // nothing listens there
        const auto r = store.assign_server("uid-1");
        EXPECT_FALSE(r.first || r.second);
        ASSERT_EQ(capture.console().size(), 1u);
        EXPECT_EQ(capture.console()[0].rfind("❌ Error calling assignServer: ", 0), 0u);
    }
}

// Sign-in and account creation start the session whose ID token proves the
// caller to the backend; a failed sign-in leaves the session as it was.
TEST_F(AccountStoreTest, TheSignInPathsFillTheSessionThatAssignServerProvesTheCallerWith) {
    SignedInSession& session = SignedInSession::instance();
    session.end();
    FirebaseAuth store;
    store.set_assign_timeout_ms(2000);
    backend_.set_require_token(true);
    OutputCapture capture;

    // Nobody signed in: no header, and a backend that wants one refuses.
    EXPECT_FALSE(store.assign_server("uid-1").first);
    EXPECT_TRUE(capture.console_has("❌ Failed to assign server: Missing or malformed Authorization header"));

    const std::string email = unique_email("session");
    const auto created = store.create_user(email, "s3cret-pass");
    ASSERT_TRUE(created.has_value());
    const std::string uid = created->at("localId").get<std::string>();
    ASSERT_TRUE(session.tokens());
    EXPECT_EQ(session.tokens()->uid, uid);
    EXPECT_EQ(session.id_token(), created->at("idToken").get<std::string>());
    EXPECT_EQ(session.tokens()->refresh_token, created->at("refreshToken").get<std::string>());
    EXPECT_TRUE(store.assign_server(uid).first);

    session.end();  // so that what follows shows the sign-in filling it
    const auto signed_in = store.login_user(email, "s3cret-pass");
    ASSERT_TRUE(signed_in.has_value());
    const std::string login_token = signed_in->at("idToken").get<std::string>();
    EXPECT_EQ(session.id_token(), login_token);
    EXPECT_EQ(session.tokens()->uid, uid);

    EXPECT_FALSE(store.login_user(email, "wrong-pass").has_value());
    EXPECT_EQ(session.id_token(), login_token);
    EXPECT_TRUE(store.assign_server(uid).first);

    EXPECT_EQ(backend_.bearer_tokens("/assignServer"),
              (std::vector<std::string>{"", created->at("idToken").get<std::string>(), login_token}));
    for (const auto& line : capture.console()) {
        EXPECT_EQ(line.find(login_token), std::string::npos) << line;
        EXPECT_EQ(line.find(created->at("idToken").get<std::string>()), std::string::npos) << line;
    }
    session.end();
}

// The Authentication parts against our fake and against the Firebase
// Authentication emulator; the database is the fake in both.
enum class AuthBackend { Fake, Emulator };

class AccountStoreAuthTest : public AccountStoreTest, public ::testing::WithParamInterface<AuthBackend> {
protected:
    void SetUp() override {
        AccountStoreTest::SetUp();
        if (GetParam() == AuthBackend::Emulator) {
            std::string host;
            ORLUNE_PEER_OR_SKIP(host, "ORLUNE_PEER_FIREBASE_AUTH_HOST");
            env_.set("FIREBASE_AUTH_EMULATOR_HOST", host);
        }
    }
};

TEST_P(AccountStoreAuthTest, CreateUserGivesTheWholeResultOrNothing) {
    FirebaseAuth store;
    const std::string email = unique_email("create");
    const auto created = store.create_user(email, "s3cret-pass");
    ASSERT_TRUE(created.has_value());
    for (const char* key : {"idToken", "refreshToken", "localId"})
        EXPECT_FALSE(created->value(key, "").empty()) << key;

    OutputCapture capture;
    EXPECT_FALSE(store.create_user(email, "s3cret-pass").has_value());
    EXPECT_EQ(capture.console(), std::vector<std::string>{"Error creating user: HTTP 400: EMAIL_EXISTS"});
}

TEST_P(AccountStoreAuthTest, FirstSignInCreatesTheRecordAndTheSecondLeavesItAlone) {
    FirebaseAuth store;
    const std::string email = unique_email("first");
    const auto created = store.create_user(email, "s3cret-pass");
    ASSERT_TRUE(created.has_value());
    const std::string uid = created->at("localId");
    ASSERT_TRUE(db_fake_.data("users/" + uid).is_null());

    OutputCapture capture;
    const auto first = store.login_user(email, "s3cret-pass");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->at("user_id"), uid);
    EXPECT_EQ(db_fake_.data("users/" + uid),
              json({{"email", email}, {"first_name", ""}, {"last_name", ""}, {"user_id", ""}}));
    EXPECT_EQ(capture.console(), std::vector<std::string>{"User " + email + " synced to DB."});

    // The user edits the record; the next sign-in must keep it as it is.
    db_fake_.set_data("users/" + uid + "/user_id", "alice");
    db_fake_.set_data("users/" + uid + "/age", 31);
    const json edited = db_fake_.data("users/" + uid);
    capture.clear();
    const auto second = store.login_user(email, "s3cret-pass");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->at("user_id"), uid);
    EXPECT_EQ(db_fake_.data("users/" + uid), edited);
    EXPECT_TRUE(capture.console().empty());
    EXPECT_EQ(db_fake_.requests_to("/users/" + uid + ".json").back().method, "GET");

    // An empty record counts as none.
    db_fake_.set_data("users/" + uid, json::object());
    ASSERT_TRUE(store.login_user(email, "s3cret-pass").has_value());
    EXPECT_EQ(db_fake_.data("users/" + uid).at("email"), email);
}

TEST_P(AccountStoreAuthTest, EveryLoginFailureGivesNothingWithOneLine) {
    FirebaseAuth store;
    const std::string email = unique_email("fail");
    ASSERT_TRUE(store.create_user(email, "s3cret-pass").has_value());
    OutputCapture capture;
    EXPECT_FALSE(store.login_user(email, "wrong-pass").has_value());
    EXPECT_FALSE(store.login_user(unique_email("nobody"), "whatever").has_value());
    db_fake_.failures().fail_next(500);
    EXPECT_FALSE(store.login_user(email, "s3cret-pass").has_value());
    const auto lines = capture.console();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("Error logging in user: ", 0), 0u) << line;
        EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountStoreAuthTest,
                         ::testing::Values(AuthBackend::Fake, AuthBackend::Emulator),
                         [](const ::testing::TestParamInfo<AuthBackend>& info) {
                             return info.param == AuthBackend::Fake ? "Fake" : "Emulator";
                         });

// The real database form: the service account's access token, and ordered
// queries that the database answers only on the indexes of the project's rules.
TEST_F(AccountStoreTest, WorksAgainstTheServiceWithTheServiceAccount) {
    const auto key = testing_support::make_rsa_key_pair();
    FakeOAuthToken oauth;
    oauth.start();
    const std::string account = "orlune-db@demo-orlune.iam.gserviceaccount.com";
    ASSERT_TRUE(oauth.trust(account, key.public_pem));
    db_fake_.set_token_check([&](const std::string& t) { return oauth.is_valid(t); });
    TempDir dir;
    dir.write("sa.json", json{{"type", "service_account"},
                              {"client_email", account},
                              {"private_key", key.private_pem},
                              {"token_uri", oauth.token_uri()}}
                             .dump());
    env_.unset("FIREBASE_DATABASE_EMULATOR_HOST");
    env_.set("FIREBASE_DATABASE_URL", db_fake_.base_url());
    env_.set("FIREBASE_SERVICE_ACCOUNT_ABS", dir.file("sa.json"));

    FirebaseAuth store;
    const std::string email = unique_email("service");
    ASSERT_TRUE(store.create_user(email, "s3cret-pass").has_value());
    const auto signed_in = store.login_user(email, "s3cret-pass");
    ASSERT_TRUE(signed_in.has_value());
    EXPECT_FALSE(store.is_value_unique("email", email));
    EXPECT_TRUE(store.is_value_unique("user_id", "nobody"));
    for (const auto& r : db_fake_.requests())
        EXPECT_EQ(r.header("Authorization").rfind("Bearer ya29.", 0), 0u) << r.path;
}

}  // namespace
