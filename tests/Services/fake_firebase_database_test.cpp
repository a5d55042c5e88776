#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Services/HttpClient.h"
#include "TestSupport.h"
#include "devstack/FakeFirebaseDatabase.h"

namespace {

using devstack::FakeFirebaseDatabase;
using nlohmann::json;

// The stand-in must refuse what the real database refuses, or tests against
// it prove nothing.
class FakeFirebaseDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { fake_.start(); }
    void TearDown() override { HttpClient::close_connections(); }

    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                      const std::string& auth = "Bearer owner") {
        HttpRequest req;
        req.method = method;
        req.url = fake_.base_url() + target;
        req.body = body;
        req.timeout_ms = 5000;
        if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
        auto r = HttpClient::perform(req);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.value() : HttpResponse{};
    }

    FakeFirebaseDatabase fake_;
};

TEST_F(FakeFirebaseDatabaseTest, CredentialsAreChecked) {
    EXPECT_EQ(call("GET", "/users.json", "", "").status, 401);
    auto wrong = call("GET", "/users.json", "", "Bearer some-token");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(json::parse(wrong.body), json({{"error", "Unauthorized request."}}));
    fake_.set_token_check([](const std::string& t) { return t == "some-token"; });
    EXPECT_EQ(call("GET", "/users.json", "", "Bearer some-token").status, 200);
}

TEST_F(FakeFirebaseDatabaseTest, BadQueriesAndPathsAre400) {
    struct Case {
        const char* target;
        const char* error;
    };
    const Case cases[] = {
        {"/users.json?equalTo=%22a%22", "orderBy must be defined when other query parameters are defined"},
        {"/users.json?orderBy=email&equalTo=%22a%22", "orderBy must be a valid JSON encoded path"},
        {"/users.json?orderBy=%22email%22&equalTo=a", "Constraint index field must be a JSON primitive"},
        {"/users.json?orderBy=%22email%22&equalTo=%7B%7D", "Constraint index field must be a JSON primitive"},
        {"/users/a.b.json", "Invalid path: Invalid token in path"},
        {"/users/%5Bx%5D.json", "Invalid path: Invalid token in path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = call("GET", c.target);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(json::parse(r.body), json({{"error", c.error}}));
    }
}

TEST_F(FakeFirebaseDatabaseTest, PutPatchAndDeleteFollowTheDatabase) {
    auto put = call("PUT", "/users/u1.json", R"({"email":"a@x","age":null,"prefs":{}})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(json::parse(call("GET", "/users/u1.json").body), json({{"email", "a@x"}}));
    EXPECT_EQ(call("PUT", "/users/u1.json", "{bad").status, 400);
    EXPECT_EQ(call("PUT", "/users/u1.json", R"({"a.b":1})").status, 400);
    EXPECT_EQ(call("PATCH", "/users/u1.json", "[1]").status, 400);

    EXPECT_EQ(call("PATCH", "/users/u1.json", R"({"age":30,"name/first":"Al"})").status, 200);
    EXPECT_EQ(fake_.data("users/u1"), json({{"email", "a@x"}, {"age", 30}, {"name", {{"first", "Al"}}}}));
    EXPECT_EQ(call("PATCH", "/users/u1.json", R"({"age":null,"name/first":null})").status, 200);
    EXPECT_EQ(fake_.data("users/u1"), json({{"email", "a@x"}}));

    EXPECT_EQ(call("DELETE", "/users/u1.json").body, "null");
    EXPECT_EQ(call("GET", "/users.json").body, "null");  // empty parents vanish
    EXPECT_EQ(call("PUT", "/users/u2.json?print=silent", R"({"email":"b@x"})").status, 204);
}

TEST_F(FakeFirebaseDatabaseTest, NamespacesAreSeparate) {
    call("PUT", "/users/u1.json?ns=one", R"({"email":"a@x"})");
    EXPECT_EQ(call("GET", "/users/u1.json?ns=two").body, "null");
    EXPECT_EQ(call("GET", "/users/u1.json").body, "null");  // the default namespace
    EXPECT_EQ(fake_.data("users/u1", "one"), json({{"email", "a@x"}}));
}

TEST_F(FakeFirebaseDatabaseTest, OrderedQueriesCompareExactly) {
    fake_.set_data("users", {{"u1", {{"email", "a@x"}, {"age", 30}}},
                             {"u2", {{"email", "A@x"}}},
                             {"u3", {{"email", "a@x"}, {"age", 30.0}}}});
    auto r = json::parse(call("GET", "/users.json?orderBy=%22email%22&equalTo=%22a%40x%22").body);
    EXPECT_EQ(r.size(), 2u);
    EXPECT_FALSE(r.contains("u2"));
    r = json::parse(call("GET", "/users.json?orderBy=%22age%22&equalTo=30").body);
    EXPECT_EQ(r.size(), 2u);
    r = json::parse(call("GET", "/users.json?orderBy=%22age%22&equalTo=null").body);
    EXPECT_EQ(r.size(), 1u);  // the child without an age
    r = json::parse(call("GET", "/users.json?orderBy=%22%24key%22&equalTo=%22u2%22").body);
    EXPECT_EQ(r, json({{"u2", {{"email", "A@x"}}}}));
    r = json::parse(call("GET", "/nothing.json?orderBy=%22email%22&equalTo=%22a%22").body);
    EXPECT_EQ(r, json::object());
}

// The service answers an ordered query only on an indexed child; the emulator
// (the "owner" credential) answers any.
TEST_F(FakeFirebaseDatabaseTest, ServiceQueriesNeedAnIndex) {
    fake_.set_token_check([](const std::string& t) { return t == "access-token"; });
    fake_.set_data("users", {{"u1", {{"email", "a@x"}, {"user_id", "al"}, {"first_name", "Al"}}}});
    const std::string token = "Bearer access-token";
    struct Case {
        const char* target;
        const char* auth;
        int status;
        const char* error;  // for a 400
    };
    const Case cases[] = {
        {"/users.json?orderBy=%22email%22&equalTo=%22a%40x%22", "Bearer access-token", 200, ""},
        {"/users.json?orderBy=%22user_id%22&equalTo=%22al%22", "Bearer access-token", 200, ""},
        {"/users.json?orderBy=%22%24key%22&equalTo=%22u1%22", "Bearer access-token", 200, ""},
        {"/users.json?orderBy=%22first_name%22&equalTo=%22Al%22", "Bearer access-token", 400,
         R"(Index not defined, add ".indexOn": "first_name", for path "/users", to the rules)"},
        {"/users.json?orderBy=%22%24value%22&equalTo=1", "Bearer access-token", 400,
         R"(Index not defined, add ".indexOn": ".value", for path "/users", to the rules)"},
        {"/.json?orderBy=%22email%22&equalTo=%22a%40x%22", "Bearer access-token", 400,
         R"(Index not defined, add ".indexOn": "email", for path "/", to the rules)"},
        {"/users.json?orderBy=%22first_name%22&equalTo=%22Al%22", "Bearer owner", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.auth);
        auto r = call("GET", c.target, "", c.auth);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200)
            EXPECT_EQ(json::parse(r.body).size(), 1u);
        else
            EXPECT_EQ(json::parse(r.body), json({{"error", c.error}}));
    }
    fake_.set_indexes({{"/users/", {"first_name"}}});
    EXPECT_EQ(call("GET", "/users.json?orderBy=%22first_name%22&equalTo=%22Al%22", "", token).status, 200);
    EXPECT_EQ(call("GET", "/users.json?orderBy=%22email%22&equalTo=%22a%40x%22", "", token).status, 400);
}

TEST_F(FakeFirebaseDatabaseTest, KeysThatAreNotUtf8AreRefusedAndStoreNothing) {
    call("PUT", "/users/u1.json", R"({"email":"a@x"})");
    EXPECT_EQ(call("PUT", "/users/%FF%FE.json", R"({"email":"b@x"})").status, 400);
    EXPECT_EQ(call("PATCH", "/users.json", "{\"ok\":1}").status, 200);
    auto all = call("GET", "/users.json");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(json::parse(all.body), json({{"u1", {{"email", "a@x"}}}, {"ok", 1}}));
}

// The indexes come from the project's rules file, which must declare the two
// ordered queries of the account windows and give clients no access.
TEST_F(FakeFirebaseDatabaseTest, IndexesComeFromTheProjectsRulesFile) {
    using Indexes = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(fake_.indexes(), (Indexes{{"users", {"email", "user_id"}}}));

    std::ifstream in(FakeFirebaseDatabase::project_rules_path());
    ASSERT_TRUE(in) << FakeFirebaseDatabase::project_rules_path();
    const json rules = json::parse(in, nullptr, false, true);
    ASSERT_TRUE(rules.is_object());
    EXPECT_EQ(rules.at("rules").at(".read"), false);
    EXPECT_EQ(rules.at("rules").at(".write"), false);

    testing_support::TempDir dir;
    dir.write("rules.json", R"({
      // comments are allowed, as the Firebase CLI allows them
      "rules": {
        ".read": false,
        "users": {".indexOn": "first_name", "$uid": {"scores": {".indexOn": [".value"]}}},
        "tracks": {".indexOn": ["artist", "name"]}
      }
    })");
    std::string error;
    ASSERT_TRUE(fake_.load_rules(dir.file("rules.json"), &error)) << error;
    EXPECT_EQ(fake_.indexes(), (Indexes{{"users", {"first_name"}},
                                        {"users/$uid/scores", {".value"}},
                                        {"tracks", {"artist", "name"}}}));
    fake_.set_token_check([](const std::string& t) { return t == "access-token"; });
    fake_.set_data("users", {{"u1", {{"email", "a@x"}, {"first_name", "Al"}}}});
    EXPECT_EQ(call("GET", "/users.json?orderBy=%22first_name%22&equalTo=%22Al%22", "", "Bearer access-token")
                  .status,
              200);
    EXPECT_EQ(
        call("GET", "/users.json?orderBy=%22email%22&equalTo=%22a%40x%22", "", "Bearer access-token").status,
        400);

    const std::pair<const char*, const char*> broken[] = {
        {"not json", "{"},
        {"no rules member", R"({"users": {}})"},
        {"index of a number", R"({"rules": {"users": {".indexOn": 5}}})"},
    };
    for (const auto& [what, text] : broken) {
        SCOPED_TRACE(what);
        dir.write("bad.json", text);
        EXPECT_FALSE(fake_.load_rules(dir.file("bad.json"), &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(fake_.indexes().count("tracks"), 1u);  // left as they were
    }
    EXPECT_FALSE(fake_.load_rules(dir.file("missing.json"), &error));
}

}  // namespace
