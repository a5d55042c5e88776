// Username sign-in through the backend (POST /signInWithUsername) against the
// Firebase stand-ins, and the builder of the username index.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "BackendService.h"
#include "BackendTestKit.h"
#include "CommandLine.h"
#include "FirebaseWorld.h"
#include "ServiceAccountToken.h"
#include "Store.h"
#include "UsernameIndex.h"

namespace {

using namespace orlune_server;
using firebase_world::World;
using json = nlohmann::json;

class UsernameSignInTest : public ::testing::Test {
protected:
    void SetUp() override { store_ = open_store(dir_.file("assignments.db")); }

    void serve(SignInOptions sign_in = {}, bool with_account = true) {
        ServiceOptions o;
        o.log = lines_.sink();
        if (with_account) sign_in.account = ServiceAccountToken::load(world_.service_account);
        sign_in.database_url = world_.db.base_url();
        sign_in.identity_toolkit_url = world_.identity_toolkit_url();
        sign_in.api_key = firebase_world::kApiKey;
        o.sign_in = sign_in;
        service_ = std::make_unique<BackendService>(*store_, o);
        ASSERT_TRUE(service_->bind("127.0.0.1", 0));
        service_->start();
        cli_ = backend_kit::client(service_->port());
    }

    httplib::Result sign_in(const std::string& username, const std::string& password) {
        return cli_->Post("/signInWithUsername", json{{"username", username}, {"password", password}}.dump(),
                          "application/json");
    }

    void TearDown() override {
        // No password and no token in any log line.
        for (const auto& line : lines_.all()) {
            EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
            EXPECT_EQ(line.find("ya29"), std::string::npos) << line;
        }
    }

    World world_;
    testing_support::TempDir dir_;
    std::unique_ptr<Store> store_;
    backend_kit::Lines lines_;
    std::unique_ptr<BackendService> service_;
    std::unique_ptr<httplib::Client> cli_;
};

TEST_F(UsernameSignInTest, ANameInAnyLetterCaseSignsInAsItsAccount) {
    const std::string uid = world_.add("ada@example.com", "s3cret-pass", "Ada_L");
    serve();
    for (const char* typed : {"Ada_L", "ada_l", "ADA_L"}) {
        auto r = sign_in(typed, "s3cret-pass");
        ASSERT_TRUE(r) << typed;
        ASSERT_EQ(r->status, 200) << typed << " " << r->body;
        const json a = json::parse(r->body);
        EXPECT_EQ(a["localId"], uid);
        EXPECT_EQ(a["email"], "ada@example.com");
        EXPECT_TRUE(a["idToken"].is_string() && !a["idToken"].get<std::string>().empty());
        EXPECT_TRUE(a["refreshToken"].is_string());
    }
    // One token exchange serves every sign-in while it holds.
    EXPECT_EQ(world_.token.issued_count(), 1u);
}

// Whatever is wrong, the caller learns only that the pair does not sign in.
TEST_F(UsernameSignInTest, UnknownNameAndWrongPasswordAreIndistinguishable) {
    world_.add("bo@example.com", "s3cret-pass", "bo");
    world_.add("cy@example.com", "s3cret-pass", "cy", false);  // a record the index does not hold
    const std::string orphan = world_.auth.add_user("dee@example.com", "s3cret-pass", true);
    world_.db.set_data("usernames/dee", orphan);  // a name whose account has no record
    struct Case {
        const char* what;
        const char* username;
        const char* password;
    };
    const Case cases[] = {{"unknown name", "nobody", "s3cret-pass"},
                          {"wrong password", "bo", "wrong-pass"},
                          {"name not in the index", "cy", "s3cret-pass"},
                          {"name without a record", "dee", "s3cret-pass"},
                          {"not a name at all", "../users", "s3cret-pass"},
                          {"empty password", "bo", ""}};
    for (bool privacy : {true, false}) {
        world_.auth.set_email_privacy(privacy);
        world_.auth.clear_requests();
        serve();
        std::vector<std::string> bodies;
        for (const auto& c : cases) {
            auto r = sign_in(c.username, c.password);
            ASSERT_TRUE(r) << c.what;
            EXPECT_EQ(r->status, 400) << c.what;
            bodies.push_back(r->body);
            EXPECT_EQ(json::parse(r->body)["error"]["message"], "INVALID_LOGIN_CREDENTIALS") << c.what;
        }
        for (const auto& b : bodies) EXPECT_EQ(b, bodies.front());
        // A name without an account costs a password check too, so it takes as long.
        EXPECT_EQ(world_.auth.requests_to("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword").size(), 4u);
        service_.reset();
    }
}

TEST_F(UsernameSignInTest, AttemptsAreLimitedPerNameAndPerAddress) {
    world_.add("eve@example.com", "s3cret-pass", "eve");
    world_.add("fay@example.com", "s3cret-pass", "fay");
    SignInOptions o;
    o.per_name_burst = 3;
    o.per_name_per_minute = 1;
    o.per_address_burst = 5;
    o.per_address_per_minute = 1;
    serve(o);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sign_in("eve", "wrong-pass")->status, 400);
    // The name is spent: even the right password waits.
    auto limited = sign_in("EVE", "s3cret-pass");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_FALSE(limited->get_header_value("Retry-After").empty());
    // Another name still goes, until the address is spent too.
    EXPECT_EQ(sign_in("fay", "s3cret-pass")->status, 200);
    auto address = sign_in("fay", "s3cret-pass");
    EXPECT_EQ(address->status, 429);
    EXPECT_GE(std::stoi(address->get_header_value("Retry-After")), 1);
}

TEST_F(UsernameSignInTest, AThrottledIdentityToolkitAsksTheCallerToWait) {
    world_.add("gus@example.com", "s3cret-pass", "gus");
    SignInOptions o;
    o.throttled_retry_after_seconds = 42;
    serve(o);
    world_.auth.failures().fail_next(400);  // TOO_MANY_ATTEMPTS_TRY_LATER, as Google says it
    auto r = sign_in("gus", "s3cret-pass");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429) << r->body;
    EXPECT_EQ(r->get_header_value("Retry-After"), "42");
    EXPECT_EQ(sign_in("gus", "s3cret-pass")->status, 200);
}

TEST_F(UsernameSignInTest, UnreachableServicesAndMissingSetUpAreNotCredentialsRefusals) {
    world_.add("hal@example.com", "s3cret-pass", "hal");
    serve({}, false);
    auto none = sign_in("hal", "s3cret-pass");
    EXPECT_EQ(none->status, 503);
    service_.reset();
    serve();
    world_.db.failures().fail_next(500);
    EXPECT_EQ(sign_in("hal", "s3cret-pass")->status, 503);
    EXPECT_EQ(sign_in("hal", "s3cret-pass")->status, 200);
    auto bad = cli_->Post("/signInWithUsername", "{\"username\": 1}", "application/json");
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(cli_->Get("/signInWithUsername")->status, 405);
}

TEST(ServiceAccountFile, IsRefusedWhenOthersCanReadItAndNeverNamesTheKey) {
    World world;
    ::chmod(world.service_account.c_str(), 0640);
    try {
        ServiceAccountToken::load(world.service_account);
        FAIL() << "a readable key file was taken";
    } catch (const ServiceAccountError& e) {
        EXPECT_NE(std::string(e.what()).find("chmod 600"), std::string::npos);
    }
    ::chmod(world.service_account.c_str(), 0600);
    EXPECT_NO_THROW(ServiceAccountToken::load(world.service_account));
    world.dir.write("broken.json", R"({"client_email": "x", "private_key": "-----BEGIN PRIVATE KEY-----\nAAAA",
        "token_uri": "http://127.0.0.1:9/token"})");
    ::chmod(world.dir.file("broken.json").c_str(), 0600);
    try {
        ServiceAccountToken::load(world.dir.file("broken.json"));
        FAIL() << "a broken key was taken";
    } catch (const ServiceAccountError& e) {
        EXPECT_EQ(std::string(e.what()).find("AAAA"), std::string::npos) << e.what();
    }
}

TEST(UsernameCommandLine, SignInAndIndexOptions) {
    const auto base = std::vector<std::string>{"--config", "c.json", "--no-auth"};
    auto with = [&](std::vector<std::string> extra) {
        auto args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return parse_command_line(args);
    };
    const CommandLine c = with({"--service-account", "/sa.json", "--database-url", "http://127.0.0.1:9/",
                                "--firebase-api-key", "AIza", "--identity-toolkit", "http://127.0.0.1:8/x/"});
    EXPECT_EQ(c.service_account_path, "/sa.json");
    EXPECT_EQ(c.database_url, "http://127.0.0.1:9");
    EXPECT_EQ(c.identity_toolkit, "http://127.0.0.1:8/x");
    const CommandLine index = parse_command_line(
        {"--build-username-index", "--service-account", "/sa.json", "--database-url", "https://db.example"});
    EXPECT_TRUE(index.build_username_index);
    for (const auto& bad : std::vector<std::vector<std::string>>{{"--service-account", "/sa.json"},
                                                                  {"--database-url", "ftp://x"},
                                                                  {"--identity-toolkit", "x"}})
        EXPECT_THROW(with(bad), UsageError) << bad[0];
    EXPECT_THROW(parse_command_line({"--build-username-index", "--service-account", "/sa.json"}), UsageError);
}

// --- the index builder ---

TEST(UsernameIndexPlan, TheOldestAccountKeepsANameSharedInAnotherCase) {
    const json users = {{"u1", {{"user_id", "Zed"}}},   {"u2", {{"user_id", "zed"}}},
                        {"u3", {{"user_id", "ZED"}}},   {"u4", {{"user_id", "solo"}}},
                        {"u5", {{"user_id", ""}}},      {"u6", {{"user_id", "bad name"}}},
                        {"u7", {{"user_id", "Held"}}},  {"u8", {{"user_id", "held"}}},
                        {"u9", {{"first_name", "x"}}}, {"u10", "not a record"}};
    const json existing = {{"held", "u8"}};
    EXPECT_EQ(uids_to_date(users, existing), (std::vector<std::string>{"u1", "u2", "u3"}));
    const IndexPlan plan = plan_username_index(users, existing, {{"u1", 300}, {"u2", 100}, {"u3", 200}});
    EXPECT_EQ(plan.claims, (std::map<std::string, std::string>{{"solo", "u4"}, {"zed", "u2"}}));
    std::vector<std::string> left;
    for (const auto& l : plan.left) left.push_back(l.uid + ":" + l.user_id + ":" + l.kept_by);
    EXPECT_EQ(left, (std::vector<std::string>{"u7:Held:u8", "u1:Zed:u2", "u3:ZED:u2"}));
    // An account of unknown age counts as the newest.
    EXPECT_EQ(plan_username_index(users, existing, {{"u3", 5}}).claims.at("zed"), "u3");
}

TEST(UsernameIndexBuilder, FillsTheIndexFromTheRecordsAndListsTheOthers) {
    World world;
    const std::string first = world.add("a1@example.com", "s3cret-pass", "Mia", false);
    const std::string second = world.add("a2@example.com", "s3cret-pass", "mia", false);
    const std::string third = world.add("a3@example.com", "s3cret-pass", "MIA", false);
    const std::string lone = world.add("a4@example.com", "s3cret-pass", "Lone", false);
    world.auth.set_created_at(first, 3000);
    world.auth.set_created_at(second, 1000);
    world.auth.set_created_at(third, 2000);
    const json records_before = world.db.data("users");
    IndexOptions o;
    o.service_account_path = world.service_account;
    o.database_url = world.db.base_url();
    o.identity_toolkit_url = world.identity_toolkit_url();
    std::ostringstream out, err;
    ASSERT_EQ(build_username_index(o, out, err), 0) << err.str();
    EXPECT_EQ(world.db.data("usernames"), (json{{"lone", lone}, {"mia", second}}));
    EXPECT_EQ(world.db.data("users"), records_before);
    std::string listed = out.str();
    EXPECT_NE(listed.find(first + "\tMia\tkept by " + second + "\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find(third + "\tMIA\tkept by " + second + "\n"), std::string::npos) << listed;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2);
    // Run again: nothing new, the same list.
    std::ostringstream again, err2;
    ASSERT_EQ(build_username_index(o, again, err2), 0) << err2.str();
    EXPECT_EQ(again.str(), listed);
    // A database that refuses ends it with a reason.
    world.db.failures().fail_next(500);
    std::ostringstream out3, err3;
    EXPECT_EQ(build_username_index(o, out3, err3), 2);
    EXPECT_NE(err3.str().find("GET users"), std::string::npos) << err3.str();
}

}  // namespace
