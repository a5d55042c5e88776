#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "Services/FirebaseDatabase.h"
#include "Services/HttpClient.h"
#include "Services/ServiceAccount.h"
#include "TestSupport.h"
#include "devstack/FakeFirebaseDatabase.h"
#include "devstack/FakeOAuthToken.h"

namespace {

using devstack::FakeFirebaseDatabase;
using devstack::FakeOAuthToken;
using nlohmann::json;
using testing_support::OutputCapture;
using testing_support::TempDir;
using namespace std::chrono_literals;

using KeyPair = testing_support::PemKeyPair;

KeyPair rsa_key() { return testing_support::make_rsa_key_pair(); }
KeyPair ec_key() { return testing_support::pem_key_pair(EVP_EC_gen("P-256")); }

const char* kEmail = "orlune-db@demo-orlune.iam.gserviceaccount.com";

class ServiceAccountTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = new KeyPair(rsa_key());
        other_key_ = new KeyPair(rsa_key());
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_key_;
    }
    void SetUp() override {
        oauth_.start();
        ASSERT_TRUE(oauth_.trust(kEmail, key_->public_pem));
        db_fake_.set_token_check([this](const std::string& t) { return oauth_.is_valid(t); });
        db_fake_.start();
    }
    void TearDown() override { HttpClient::close_connections(); }

    json key_file(const KeyPair& key) const {
        return {{"type", "service_account"},
                {"project_id", "demo-orlune"},
                {"private_key_id", "kid-123"},
                {"private_key", key.private_pem},
                {"client_email", kEmail},
                {"client_id", "1234567890"},
                {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
                {"token_uri", oauth_.token_uri()}};
    }
    std::string write_key_file(const json& content) {
        dir_.write("sa.json", content.dump(2));
        return dir_.file("sa.json");
    }
    std::shared_ptr<ServiceAccount> account(const KeyPair& key) {
        auto r = ServiceAccount::from_file(write_key_file(key_file(key)), clock_.clock());
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().describe());
        return r.ok() ? r.value() : nullptr;
    }

    static KeyPair* key_;
    static KeyPair* other_key_;
    devstack::ManualClock clock_;
    FakeOAuthToken oauth_{clock_.clock()};
    FakeFirebaseDatabase db_fake_;
    TempDir dir_;
};
KeyPair* ServiceAccountTest::key_ = nullptr;
KeyPair* ServiceAccountTest::other_key_ = nullptr;

TEST_F(ServiceAccountTest, SignsTheAssertionAndExchangesIt) {
    auto sa = account(*key_);
    ASSERT_TRUE(sa);
    auto token = sa->access_token();
    ASSERT_TRUE(token.ok()) << token.error().describe();
    EXPECT_TRUE(oauth_.is_valid(token.value()));

    const json claims = oauth_.last_claims();
    EXPECT_EQ(claims.at("iss"), kEmail);
    EXPECT_EQ(claims.at("aud"), oauth_.token_uri());
    EXPECT_EQ(
        claims.at("scope"),
        "https://www.googleapis.com/auth/firebase.database https://www.googleapis.com/auth/userinfo.email");
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    EXPECT_EQ(claims.at("iat"), now);
    EXPECT_EQ(claims.at("exp"), now + 3600);
    EXPECT_EQ(oauth_.last_header().at("alg"), "RS256");
    EXPECT_EQ(oauth_.last_header().at("kid"), "kid-123");

    EXPECT_EQ(oauth_.request_count(), 1u);

    // The exchange is a form: the grant type and the JWT, whose three parts are
    // base64url without padding.
    const auto sent = oauth_.requests_to("/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    const std::string prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
    ASSERT_EQ(sent[0].body.rfind(prefix, 0), 0u) << sent[0].body;
    const std::string assertion = sent[0].body.substr(prefix.size());
    EXPECT_TRUE(std::regex_match(assertion, std::regex(R"([A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)")))
        << assertion;
    EXPECT_EQ(assertion.size() - assertion.rfind('.') - 1, 342u);  // a 2048-bit signature, unpadded
}

TEST_F(ServiceAccountTest, KeepsTheTokenAndRenewsItShortlyBeforeItExpires) {
    auto sa = account(*key_);
    ASSERT_TRUE(sa);
    auto first = sa->access_token();
    ASSERT_TRUE(first.ok());
    clock_.advance(std::chrono::seconds(3599 - 300 - 1));
    auto kept = sa->access_token();
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value(), first.value());
    EXPECT_EQ(oauth_.issued_count(), 1u);

    clock_.advance(2s);  // less than five minutes left
    auto renewed = sa->access_token();
    ASSERT_TRUE(renewed.ok()) << renewed.error().describe();
    EXPECT_NE(renewed.value(), first.value());
    EXPECT_EQ(oauth_.issued_count(), 2u);
    EXPECT_TRUE(oauth_.is_valid(renewed.value()));
    EXPECT_TRUE(oauth_.is_valid(first.value()));  // renewed before the old one ran out
}

TEST_F(ServiceAccountTest, ShortLivedTokensAreRenewedAtHalfTheirLife) {
    oauth_.set_expires_in(120);
    auto sa = account(*key_);
    ASSERT_TRUE(sa && sa->access_token().ok());
    clock_.advance(59s);
    ASSERT_TRUE(sa->access_token().ok());
    EXPECT_EQ(oauth_.issued_count(), 1u);
    clock_.advance(2s);
    ASSERT_TRUE(sa->access_token().ok());
    EXPECT_EQ(oauth_.issued_count(), 2u);
}

TEST_F(ServiceAccountTest, TheDatabaseUsesTheAccessToken) {
    testing_support::EnvGuard env;
    env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
    auto db = FirebaseDatabase::open(db_fake_.base_url(), write_key_file(key_file(*key_)), clock_.clock());
    ASSERT_TRUE(db.ok()) << db.error().describe();
    EXPECT_FALSE(db.value()->uses_emulator());
    auto users = db.value()->reference("users");
    ASSERT_TRUE(users.child("u1").set({{"email", "a@example.com"}, {"user_id", "alice"}}).ok());
    auto back = users.child("u1").get();
    ASSERT_TRUE(back.ok()) << back.error().describe();
    EXPECT_EQ(back.value().at("user_id"), "alice");
    clock_.advance(2h);  // the first token has run out; a new one is fetched
    ASSERT_TRUE(users.child("u1").update({{"first_name", "Al"}}).ok());
    EXPECT_EQ(oauth_.issued_count(), 2u);

    auto seen = db_fake_.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/users/u1.json");
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[0].header("Authorization").rfind("Bearer ya29.fake-", 0), 0u);
    EXPECT_NE(seen[0].header("Authorization"), seen[2].header("Authorization"));
}

// The service answers ordered queries only on indexed children: those the
// account store asks for are, others give the service's own refusal.
TEST_F(ServiceAccountTest, OrderedQueriesOnTheServiceUseTheIndexedChildren) {
    auto db = FirebaseDatabase::create(db_fake_.base_url(), account(*key_), "");
    auto users = db->reference("users");
    const json record = {{"email", "a@example.com"}, {"user_id", "alice"}, {"first_name", "Al"}};
    ASSERT_TRUE(users.child("u1").set(record).ok());
    for (const char* key : {"email", "user_id"}) {
        SCOPED_TRACE(key);
        auto r = users.order_by_child(key).equal_to(record.at(key)).get();
        ASSERT_TRUE(r.ok()) << r.error().describe();
        EXPECT_EQ(r.value(), json({{"u1", record}}));
    }
    auto unindexed = users.order_by_child("first_name").equal_to("Al").get();
    ASSERT_FALSE(unindexed.ok());
    EXPECT_EQ(unindexed.error().status, 400);
    EXPECT_EQ(unindexed.error().message,
              R"(Index not defined, add ".indexOn": "first_name", for path "/users", to the rules)");
}

TEST_F(ServiceAccountTest, WithoutAValidTokenTheDatabaseRefuses) {
    auto db = FirebaseDatabase::create(db_fake_.base_url(), account(*key_), "");
    db_fake_.set_token_check([](const std::string&) { return false; });
    auto r = db->reference("users").get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Service);
    EXPECT_EQ(r.error().status, 401);
    EXPECT_EQ(r.error().message, "Unauthorized request.");
    // One fresh token and one retry, no more.
    EXPECT_EQ(oauth_.issued_count(), 2u);
    EXPECT_EQ(db_fake_.request_count(), 2u);
}

// A token revoked before its time is dropped and replaced, and the refused
// request is sent once more: one revocation costs one retry, not every call
// until the token would have been renewed.
TEST_F(ServiceAccountTest, ARevokedTokenIsReplacedAndTheRequestRetriedOnce) {
    auto db = FirebaseDatabase::create(db_fake_.base_url(), account(*key_), "");
    auto users = db->reference("users");
    ASSERT_TRUE(users.child("u1").set({{"email", "a@example.com"}}).ok());
    const std::string first = db_fake_.requests().back().header("Authorization").substr(7);
    oauth_.revoke(first);
    db_fake_.clear_requests();

    ASSERT_TRUE(users.child("u1").update({{"first_name", "Al"}}).ok());
    EXPECT_EQ(db_fake_.data("users/u1/first_name"), "Al");
    EXPECT_EQ(oauth_.issued_count(), 2u);
    auto seen = db_fake_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + first);
    EXPECT_EQ(seen[1].method, "PATCH");
    EXPECT_EQ(seen[1].body, seen[0].body);
    EXPECT_NE(seen[1].header("Authorization"), seen[0].header("Authorization"));

    // The new token is kept for the next requests.
    ASSERT_TRUE(users.child("u1").get().ok());
    EXPECT_EQ(oauth_.issued_count(), 2u);
    EXPECT_EQ(db_fake_.requests().size(), 3u);
}

TEST_F(ServiceAccountTest, AnAssertionSignedWithAnotherKeyIsRefused) {
    auto sa = account(*other_key_);
    ASSERT_TRUE(sa);
    auto token = sa->access_token();
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().kind, ErrorKind::Service);
    EXPECT_EQ(token.error().status, 400);
    EXPECT_NE(token.error().message.find("Invalid JWT Signature."), std::string::npos);
    EXPECT_EQ(oauth_.issued_count(), 0u);

    auto db = FirebaseDatabase::create(db_fake_.base_url(), sa, "");
    auto r = db->reference("users").get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("invalid_grant"), std::string::npos);
    EXPECT_EQ(db_fake_.request_count(), 0u);
}

TEST_F(ServiceAccountTest, AnAssertionOutsideItsTimeframeIsRefused) {
    devstack::ManualClock behind;
    behind.set(clock_.now() - 2h);
    auto sa = ServiceAccount::from_file(write_key_file(key_file(*key_)), behind.clock());
    ASSERT_TRUE(sa.ok());
    auto token = sa.value()->access_token();
    ASSERT_FALSE(token.ok());
    EXPECT_NE(token.error().message.find("short-lived token"), std::string::npos);
}

TEST_F(ServiceAccountTest, AFailedExchangeIsNotKeptAndIsTriedAgain) {
    auto sa = account(*key_);
    ASSERT_TRUE(sa);
    oauth_.failures().fail_next(503, 1);
    auto failed = sa->access_token();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().status, 503);
    EXPECT_TRUE(sa->access_token().ok());
}

TEST_F(ServiceAccountTest, BadKeyFilesGiveClearErrors) {
    const KeyPair ec = ec_key();
    struct Case {
        const char* what;
        std::function<void(json&)> bend;
        const char* says;
    };
    const Case cases[] = {
        {"no client_email", [](json& j) { j.erase("client_email"); }, "has no client_email"},
        {"no private_key", [](json& j) { j.erase("private_key"); }, "has no private_key"},
        {"no token_uri", [](json& j) { j.erase("token_uri"); }, "has no token_uri"},
        {"token_uri not http", [](json& j) { j["token_uri"] = "file:///etc/passwd"; },
         "not an http(s) address"},
        {"garbage key",
         [](json& j) { j["private_key"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"; },
         "not a readable PEM private key"},
        {"EC key", [&](json& j) { j["private_key"] = ec.private_pem; }, "not an RSA key"},
        {"wrong type", [](json& j) { j["type"] = "authorized_user"; }, "not a service-account key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json content = key_file(*key_);
        c.bend(content);
        auto r = ServiceAccount::from_file(write_key_file(content), clock_.clock());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::Config);
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
        EXPECT_NE(r.error().message.find(dir_.file("sa.json")), std::string::npos) << r.error().message;
        EXPECT_EQ(r.error().message.find("PRIVATE KEY"), std::string::npos);
    }
    dir_.write("broken.json", "{ not json");
    auto broken = ServiceAccount::from_file(dir_.file("broken.json"));
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().message.find("is not a JSON object"), std::string::npos);
    auto missing = ServiceAccount::from_file(dir_.file("absent.json"));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("cannot read the service-account file"), std::string::npos);

    testing_support::EnvGuard env;
    env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
    auto db = FirebaseDatabase::open(db_fake_.base_url(), dir_.file("absent.json"));
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().kind, ErrorKind::Config);
}

TEST_F(ServiceAccountTest, TheEmulatorNeedsNoKeyFile) {
    testing_support::EnvGuard env;
    env.set("FIREBASE_DATABASE_EMULATOR_HOST", db_fake_.emulator_host());
    auto db = FirebaseDatabase::open(db_fake_.emulator_database_url(), dir_.file("absent.json"));
    ASSERT_TRUE(db.ok()) << db.error().describe();
    EXPECT_TRUE(db.value()->reference("users").get().ok());
    EXPECT_EQ(oauth_.request_count(), 0u);
}

TEST_F(ServiceAccountTest, NothingSecretIsWrittenAnywhere) {
    OutputCapture out;
    auto sa = account(*key_);
    ASSERT_TRUE(sa);
    auto token = sa->access_token();
    ASSERT_TRUE(token.ok());
    auto bad = account(*other_key_);
    auto refused = bad->access_token();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().describe().find("eyJ"), std::string::npos);  // no assertion text
    EXPECT_TRUE(out.console().empty());
    EXPECT_TRUE(out.log().empty());
}

}  // namespace
