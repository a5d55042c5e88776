#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Services/HttpClient.h"
#include "TestSupport.h"
#include "devstack/Base64.h"
#include "devstack/FakeFirebaseAuth.h"
#include "devstack/FakeFirebaseDatabase.h"
#include "devstack/TokenSigner.h"

namespace {

using devstack::FakeFirebaseDatabase;
using nlohmann::json;

// The stand-in must refuse what the real database refuses, or tests against
// it prove nothing.
class FakeFirebaseDatabaseTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each has its own server, and no
    // data, index or token check carries over.
    void SetUp() override { fake_.start(); }
    // Runs before fake_ is destroyed, so the client's open connections are closed while the server
    // still exists.
    void TearDown() override { HttpClient::close_connections(); }

    // Returns the response whatever its status, since 400 and 401 are ordinary results here; only
    // a failed transfer fails the test, and the caller then gets a default response. The target is
    // appended as it stands, so callers percent-encode it themselves. An empty auth sends no
    // Authorization header at all, and leaving the argument out means the owner.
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
    // The check is given the bare token, without "Bearer ", and the token refused above now
    // passes.
    fake_.set_token_check([](const std::string& t) { return t == "some-token"; });
    EXPECT_EQ(call("GET", "/users.json", "", "Bearer some-token").status, 200);
}

TEST_F(FakeFirebaseDatabaseTest, BadQueriesAndPathsAre400) {
    struct Case {
        const char* target;
        const char* error;
    };
    // %22 is a double quote. Without it, email and a are not valid JSON, which the second and
    // third rows rely on. %7B%7D is {}, valid JSON but not a primitive. The last two rows put a
    // dot and square brackets into a key.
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
    // Null members and empty objects are not stored, so age and prefs vanish and the read below
    // finds only the email.
    auto put = call("PUT", "/users/u1.json", R"({"email":"a@x","age":null,"prefs":{}})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(json::parse(call("GET", "/users/u1.json").body), json({{"email", "a@x"}}));
    // Three refusals: broken JSON, a key with a dot in it, and a patch that is not an object. The
    // data checked after the next patch still has the old email, so none of them changed anything.
    EXPECT_EQ(call("PUT", "/users/u1.json", "{bad").status, 400);
    EXPECT_EQ(call("PUT", "/users/u1.json", R"({"a.b":1})").status, 400);
    EXPECT_EQ(call("PATCH", "/users/u1.json", "[1]").status, 400);

    // A patch key may be a path: name/first creates name with one child. The email is not
    // mentioned and therefore stays, where a PUT would have replaced the whole record.
    EXPECT_EQ(call("PATCH", "/users/u1.json", R"({"age":30,"name/first":"Al"})").status, 200);
    EXPECT_EQ(fake_.data("users/u1"), json({{"email", "a@x"}, {"age", 30}, {"name", {{"first", "Al"}}}}));
    // Null in a patch deletes. Once name/first is gone, name is empty and disappears with it.
    EXPECT_EQ(call("PATCH", "/users/u1.json", R"({"age":null,"name/first":null})").status, 200);
    EXPECT_EQ(fake_.data("users/u1"), json({{"email", "a@x"}}));

    EXPECT_EQ(call("DELETE", "/users/u1.json").body, "null");
    EXPECT_EQ(call("GET", "/users.json").body, "null");  // empty parents vanish
    // print=silent asks for no body, so success is 204 instead of 200.
    EXPECT_EQ(call("PUT", "/users/u2.json?print=silent", R"({"email":"b@x"})").status, 204);
}

TEST_F(FakeFirebaseDatabaseTest, NamespacesAreSeparate) {
    // The ns parameter picks a separate tree. The same path is null in another namespace and in
    // the default one, while data() finds the value when given "one".
    call("PUT", "/users/u1.json?ns=one", R"({"email":"a@x"})");
    EXPECT_EQ(call("GET", "/users/u1.json?ns=two").body, "null");
    EXPECT_EQ(call("GET", "/users/u1.json").body, "null");  // the default namespace
    EXPECT_EQ(fake_.data("users/u1", "one"), json({{"email", "a@x"}}));
}

TEST_F(FakeFirebaseDatabaseTest, OrderedQueriesCompareExactly) {
    // u2 differs by a capital letter in its email and has no age. u1 and u3 hold the same age,
    // once as an integer and once as a floating-point number.
    fake_.set_data("users", {{"u1", {{"email", "a@x"}, {"age", 30}}},
                             {"u2", {{"email", "A@x"}}},
                             {"u3", {{"email", "a@x"}, {"age", 30.0}}}});
    auto r = json::parse(call("GET", "/users.json?orderBy=%22email%22&equalTo=%22a%40x%22").body);
    EXPECT_EQ(r.size(), 2u);
    EXPECT_FALSE(r.contains("u2"));
    r = json::parse(call("GET", "/users.json?orderBy=%22age%22&equalTo=30").body);
    // Numbers are compared by value, so 30 matches both 30 and 30.0.
    EXPECT_EQ(r.size(), 2u);
    r = json::parse(call("GET", "/users.json?orderBy=%22age%22&equalTo=null").body);
    EXPECT_EQ(r.size(), 1u);  // the child without an age
    // %24 is the dollar sign: $key compares the child's own name, not a member inside it.
    r = json::parse(call("GET", "/users.json?orderBy=%22%24key%22&equalTo=%22u2%22").body);
    EXPECT_EQ(r, json({{"u2", {{"email", "A@x"}}}}));
    r = json::parse(call("GET", "/nothing.json?orderBy=%22email%22&equalTo=%22a%22").body);
    // An ordered query on a path that does not exist gives an empty object, where a plain read
    // gives null.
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
    // $key needs no index, while $value does and is named .value in the message. An index belongs
    // to its path, so the one on users does not help a query at the root. The last row repeats the
    // refused first_name query as the owner, who gets an answer.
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
        // A successful query must find u1 and nothing else; a refusal must name the missing index
        // and the path it belongs to.
        if (c.status == 200)
            EXPECT_EQ(json::parse(r.body).size(), 1u);
        else
            EXPECT_EQ(json::parse(r.body), json({{"error", c.error}}));
    }
    // Replaces the whole set instead of adding to it: first_name now works, and email, which was
    // indexed until here, is refused. The slashes around the path make no difference.
    fake_.set_indexes({{"/users/", {"first_name"}}});
    EXPECT_EQ(call("GET", "/users.json?orderBy=%22first_name%22&equalTo=%22Al%22", "", token).status, 200);
    EXPECT_EQ(call("GET", "/users.json?orderBy=%22email%22&equalTo=%22a%40x%22", "", token).status, 400);
}

TEST_F(FakeFirebaseDatabaseTest, KeysThatAreNotUtf8AreRefusedAndStoreNothing) {
    call("PUT", "/users/u1.json", R"({"email":"a@x"})");
    // %FF%FE decodes to bytes that are not UTF-8. By default nlohmann::json throws when it dumps
    // such a string, so one stored key could spoil every read of its parent. That is why all of
    // /users is read below, not just the refused child.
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
    // The arguments mean no callback, no exceptions and comments ignored. Broken text gives a
    // discarded value, which the is_object() check turns into a test failure.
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
    // .indexOn may be a single name or a list, and may stand at any depth. A wildcard such as $uid
    // stays in the path as written. The email index is gone, because loading replaces the earlier
    // set.
    EXPECT_EQ(fake_.indexes(), (Indexes{{"users", {"first_name"}},
                                        {"users/$uid/scores", {".value"}},
                                        {"tracks", {"artist", "name"}}}));
    // The owner is answered without an index, so a service credential is needed to see the loaded
    // ones take effect.
    fake_.set_token_check([](const std::string& t) { return t == "access-token"; });
    fake_.set_data("users", {{"u1", {{"email", "a@x"}, {"first_name", "Al"}}}});
    EXPECT_EQ(call("GET", "/users.json?orderBy=%22first_name%22&equalTo=%22Al%22", "", "Bearer access-token")
                  .status,
              200);
    EXPECT_EQ(
        call("GET", "/users.json?orderBy=%22email%22&equalTo=%22a%40x%22", "", "Bearer access-token").status,
        400);

    // Three ways to fail: text that is not JSON, JSON without a rules member, and an index that is
    // neither a name nor a list.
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
        // Only the file loaded earlier has an index on tracks, so finding it shows that the failed
        // load did not clear the set.
        EXPECT_EQ(fake_.indexes().count("tracks"), 1u);  // left as they were
    }
    EXPECT_FALSE(fake_.load_rules(dir.file("missing.json"), &error));
}

// Signed-in users: ID tokens (?auth=) as the accounts stand-in signs them.
class FakeFirebaseDatabaseUserTest : public FakeFirebaseDatabaseTest {
protected:
    // The server starts first, then learns which project, certificates and clock to check tokens
    // against. It shares clock_ with token(), so a test can let tokens run out by moving the
    // clock.
    void SetUp() override {
        FakeFirebaseDatabaseTest::SetUp();
        fake_.accept_id_tokens(kProject, signer_.certificates_json(), clock_.clock());
    }

    // Token times are whole seconds since the epoch, taken from the manual clock and not from the
    // system's.
    long long now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    }
    // Issued at the manual clock's present moment, so a token made for a request is current
    // however far a test has advanced the clock.
    std::string token(const std::string& uid) const {
        return signer_.sign(devstack::TokenSigner::id_token_claims(kProject, uid, now()));
    }
    // A request as `uid` (none: no credential at all).
    HttpResponse as(const std::string& uid, const std::string& method, const std::string& path,
                    const std::string& query = {}, const std::string& body = {}) {
        // The token travels in the query, so further parameters follow it after "&"; with nobody
        // signed in they begin with "?" themselves.
        std::string target = path + ".json";
        if (!uid.empty())
            target += "?auth=" + token(uid) + (query.empty() ? "" : "&" + query);
        else if (!query.empty())
            target += "?" + query;
        // The empty auth matters: the default would send the owner's credential, and the rules
        // would not apply.
        return call(method, target, body, "");
    }

    static constexpr const char* kProject = "demo-orlune";
    devstack::ManualClock clock_;
    devstack::TokenSigner signer_;
};

TEST_F(FakeFirebaseDatabaseUserTest, IdTokensAreChecked) {
    fake_.set_data("users/u1", {{"email", "a@x"}});
    devstack::TokenSigner other_signer;
    auto claims = [&](const std::string& uid) {
        return devstack::TokenSigner::id_token_claims(kProject, uid, now());
    };
    // Changes one claim of an otherwise good token and signs it again with the accepted key, so
    // that claim alone can be the reason for a refusal.
    auto with = [&](const char* member, json value) {
        json c = claims("u1");
        c[member] = std::move(value);
        return signer_.sign(c);
    };
    // Issued an hour and a second ago; an hour is enough for a token to run out, as the end of
    // this test shows.
    const std::string expired =
        signer_.sign(devstack::TokenSigner::id_token_claims(kProject, "u1", now() - 3601));
    const std::string parts_of_good = token("u1");
    struct Case {
        const char* what;
        std::string token;
        const char* error;  // nothing: accepted
    };
    // Expiry has a message of its own and the other refusals share one. The unsigned token and the
    // one with its signature cut off both keep their last dot, so they still have three parts and
    // fail on the empty signature, not on their shape. "owner" works as a bearer credential but
    // not as an ID token.
    const Case cases[] = {
        {"a current token", token("u1"), nullptr},
        {"an expired token", expired, "Auth token is expired"},
        {"issued in the future", with("iat", now() + 600), "Could not parse auth token."},
        {"another project", with("aud", "other-project"), "Could not parse auth token."},
        {"another issuer", with("iss", "https://securetoken.google.com/other-project"),
         "Could not parse auth token."},
        {"no subject", with("sub", ""), "Could not parse auth token."},
        {"signed with another key", other_signer.sign(claims("u1")), "Could not parse auth token."},
        {"unsigned",
         devstack::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." +
             devstack::base64url_encode(claims("u1").dump()) + ".",
         "Could not parse auth token."},
        {"its signature cut off", parts_of_good.substr(0, parts_of_good.rfind('.') + 1),
         "Could not parse auth token."},
        {"not a token", "owner", "Could not parse auth token."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = call("GET", "/users/u1.json?auth=" + c.token, "", "");
        if (!c.error) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(json::parse(r.body), json({{"email", "a@x"}}));
        } else {
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(json::parse(r.body), json({{"error", c.error}}));
        }
    }
    // An hour later the same token has run out.
    const std::string kept = token("u1");
    // The server reads the same clock, so an hour passes without waiting. The limit is exact: at
    // 3600 seconds the token already counts as expired.
    clock_.advance(std::chrono::hours(1));
    EXPECT_EQ(json::parse(call("GET", "/users/u1.json?auth=" + kept, "", "").body),
              json({{"error", "Auth token is expired"}}));

    // The accounts stand-in's own tokens pass once its certificates are trusted; none pass before.
    devstack::FakeFirebaseAuth accounts(kProject, clock_.clock());
    const std::string uid = accounts.add_user("a@x.test", "secret1");
    fake_.set_data("users/" + uid, {{"email", "a@x.test"}});
    const std::string target = "/users/" + uid + ".json?auth=" + accounts.id_token_for(uid);
    // Project and time are right, but the token is signed with the accounts' own key, which the
    // server has not been told about.
    EXPECT_EQ(call("GET", target, "", "").status, 401);
    // The same token is accepted now, so the certificates made the difference. Both sides use the
    // clock that was moved on above, which keeps the token current.
    fake_.accept_id_tokens(kProject, accounts.signer().certificates_json(), clock_.clock());
    EXPECT_EQ(call("GET", target, "", "").status, 200);
}

// The table the database rules answer under targaryen: the stand-in must
// answer every case the same way, and a refused write changes nothing.
TEST_F(FakeFirebaseDatabaseUserTest, FollowsTheRulesTable) {
    std::ifstream in(ORLUNE_RULES_CASES);
    ASSERT_TRUE(in) << ORLUNE_RULES_CASES;
    const json table = json::parse(in);
    // Turns a case into a request. It has one of three forms: read, with or without a query;
    // write, where a null value is sent as DELETE; or update, with its changes in patch. If "as"
    // is not a string, the request carries no credential.
    auto run = [&](const json& c) {
        const std::string uid = c.at("as").is_string() ? c.at("as").get<std::string>() : std::string();
        if (c.contains("read")) {
            std::string query;
            // equalTo is dumped as JSON before it is encoded, so a string keeps its quotes: al
            // becomes %22al%22. Encoding the bare text would give a query the server refuses as
            // malformed.
            if (c.contains("query"))
                query = "orderBy=%22" + c["query"].at("orderByChild").get<std::string>() +
                        "%22&equalTo=" + HttpClient::url_encode(c["query"].at("equalTo").dump());
            return as(uid, "GET", c["read"].get<std::string>(), query);
        }
        if (c.contains("write")) {
            const std::string path = c["write"].get<std::string>();
            return c["value"].is_null() ? as(uid, "DELETE", path)
                                        : as(uid, "PUT", path, {}, c["value"].dump());
        }
        return as(uid, "PATCH", c["update"].get<std::string>(), {}, c["patch"].dump());
    };
    auto expect_answer = [&](const json& c, const HttpResponse& r) {
        if (c.at("allowed").get<bool>()) {
            EXPECT_EQ(r.status, 200) << r.body;
        } else {
            EXPECT_EQ(r.status, 401);
            // Parsed without exceptions, so an unexpected body fails this comparison and the
            // remaining cases still run.
            EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"error", "Permission denied"}}));
        }
    };

    for (const auto& c : table.at("cases")) {
        SCOPED_TRACE(c.at("what").get<std::string>());
        // Each case starts from the table's data alone; otherwise an allowed write would change
        // what the next case sees.
        fake_.clear();
        fake_.set_data("", table.at("data"));
        const auto r = run(c);
        expect_answer(c, r);
        if (c.contains("read")) {
            if (r.status == 200) {
                EXPECT_EQ(json::parse(r.body), fake_.data(c["read"].get<std::string>()));
            }
            continue;
        }
        if (!c.at("allowed").get<bool>()) {
            EXPECT_EQ(fake_.data(), table.at("data"));  // all or nothing
            continue;
        }
        // A write becomes an object with one entry, path to value, so it can share the loop below
        // with updates. Its path is complete and base stays empty, while the keys of an update are
        // relative to the updated path. A deletion fits too: the expected value is null, which is
        // what data() gives for a missing path.
        const json written =
            c.contains("write") ? json{{c["write"].get<std::string>(), c["value"]}} : c["patch"];
        const std::string base = c.contains("write") ? "" : c["update"].get<std::string>();
        for (const auto& [where, value] : written.items())
            EXPECT_EQ(fake_.data(base + "/" + where), value) << where;
    }

    fake_.clear();
    // Loaded once for the whole sequence. Its steps build on each other, so a refused step is
    // compared with the state just before it and not with the table's data.
    fake_.set_data("", table.at("data"));
    for (const auto& step : table.at("sequence")) {
        SCOPED_TRACE(step.at("what").get<std::string>());
        const json before = fake_.data();
        const auto r = run(step);
        expect_answer(step, r);
        if (!step.at("allowed").get<bool>()) {
            EXPECT_EQ(fake_.data(), before);
        }
    }
    EXPECT_EQ(fake_.data("usernames"), table.at("names_after_sequence"));
}

// Two users after one free name at the same moment: one gets it.
TEST_F(FakeFirebaseDatabaseUserTest, OneOfTwoRacingClaimsWins) {
    // Repeated because the two requests may not overlap in a single round.
    for (int round = 0; round < 20; ++round) {
        fake_.clear();
        std::atomic<int> won{0}, refused{0};
        std::vector<std::thread> users;
        for (const char* uid : {"u1", "u2"}) {
            // One patch at the root sets the user's name and the claim on it together. Sent as two
            // requests, a user could end up with a name that someone else has claimed.
            const std::string body =
                json{{"users/" + std::string(uid) + "/user_id", "Zed"}, {"usernames/zed", uid}}.dump();
            const std::string target = "/.json?auth=" + token(uid);
            // body and target are copied because they end with this pass of the loop, while the
            // thread may still be running. What is captured by reference outlives the joins below.
            users.emplace_back([&, body, target] {
                const int status = call("PATCH", target, body, "").status;
                (status == 200 ? won : refused)++;
            });
        }
        for (auto& t : users) t.join();
        EXPECT_EQ(won.load(), 1);
        EXPECT_EQ(refused.load(), 1);
        const json holder = fake_.data("usernames/zed");
        // Has to be a string before it can be used to build the winner's path, so the test stops
        // here if it is not.
        ASSERT_TRUE(holder.is_string());
        EXPECT_EQ(fake_.data("users/" + holder.get<std::string>() + "/user_id"), "Zed");
        // The loser has no record at all: its user_id was refused along with the claim.
        EXPECT_EQ(fake_.data("users/" + std::string(holder == "u1" ? "u2" : "u1")), nullptr);
    }
}

// The emulator's owner and the service account are not bound by the rules.
TEST_F(FakeFirebaseDatabaseUserTest, OwnerAndServiceAccountReachEverything) {
    fake_.set_token_check([](const std::string& t) { return t == "access-token"; });
    for (const char* auth : {"Bearer owner", "Bearer access-token"}) {
        SCOPED_TRACE(auth);
        // The second credential must start from an empty tree as well, or the comparison at the
        // end would include what the first one left.
        fake_.clear();
        EXPECT_EQ(call("PUT", "/usernames.json", R"({"bob":"u2"})", auth).status, 200);
        EXPECT_EQ(call("PATCH", "/users.json", R"({"u1/user_id":"Bob"})", auth).status, 200);
        EXPECT_EQ(json::parse(call("GET", "/usernames.json", "", auth).body), json({{"bob", "u2"}}));
        EXPECT_EQ(call("DELETE", "/usernames/bob.json", "", auth).status, 200);
        // Deleting bob left usernames empty, so it has disappeared, and the patch key u1/user_id
        // has become a nested record.
        EXPECT_EQ(fake_.data(), json({{"users", {{"u1", {{"user_id", "Bob"}}}}}}));
    }
}

}  // namespace
