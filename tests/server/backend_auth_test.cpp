// Callers proven by their Firebase ID token: the verifier alone (injected
// clock and fetch), the service with a local certificates server over HTTP,
// the rate limits and the connection caps.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BackendService.h"
#include "BackendTestKit.h"
#include "RawSocket.h"
#include "devstack/FakeFirebaseAuth.h"
#include "Store.h"
#include "TestSupport.h"
#include "TokenKit.h"
#include "TokenVerifier.h"

using namespace orlune_server;
using namespace backend_kit;
using namespace std::chrono_literals;
using nlohmann::json;
using token_kit::kProject;

namespace {

// One server with ten places, more than the few users here fill, so a refusal comes from the check
// under test and not from a full server.
const char* kServers =
    R"({"servers": [{"server_id": "srv-1", "api_key": "STABLE_DIFF_KEY_A", "capacity": 10}]})";

// Both clocks move by the same amount, so one advance() ages tokens and cached certificates
// together, whichever clock the verifier reads for each.
struct FakeTime {
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
    void advance(std::chrono::seconds s) {
        wall += s;
        steady += s;
    }
};

// A token as the Auth emulator writes it: no signature after the last dot.
std::string unsigned_form(const std::string& token) { return token.substr(0, token.rfind('.') + 1); }

// The verifier with a fetch that counts and a clock the test moves.
class TokenVerifierTest : public testing::Test {
protected:
    TokenVerifierTest() {
        TokenVerifier::Options o;
        o.project = kProject;
        o.certs_url = "https://certs.invalid/x509";
        // The callbacks read the fixture's fields at call time, so a test can move the clock,
        // publish a key or break the fetch after the verifier is built.
        o.clock = [this] { return time_.wall; };
        o.steady = [this] { return time_.steady; };
        o.fetch = [this](const std::string& url) {
            ++fetches_;
            EXPECT_EQ(url, "https://certs.invalid/x509");
            CertsFetch f;
            // The body is filled in even when ok is false. A test with a failed fetch therefore
            // also shows that the verifier goes by ok and ignores certificates that came with a
            // failure.
            f.ok = fetch_ok_;
            json all = json::object();
            for (auto* s : published_) all[s->kid()] = s->certificate_pem();
            f.body = all.dump();
            // Ten minutes is well beyond the one-minute limit on refetching for an unknown kid, so
            // a test can step past one without reaching the other.
            f.max_age = 600s;
            return f;
        };
        verifier_ = std::make_unique<TokenVerifier>(o);
    }
    // Taken from the test's clock, so that claims stay current for the verifier after time_ has
    // been advanced.
    long long now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(time_.wall.time_since_epoch()).count();
    }
    json claims(const std::string& uid) const {
        return devstack::TokenSigner::id_token_claims(kProject, uid, now());
    }

    FakeTime time_;
    devstack::TokenSigner key_a_, key_b_;
    // key_b_ starts out unpublished: its tokens are well formed and properly signed, but name a
    // kid that the fetch doesn't return.
    std::vector<devstack::TokenSigner*> published_{&key_a_};
    bool fetch_ok_ = true;
    int fetches_ = 0;
    // Declared last, so it is destroyed first, while the clock and keys its callbacks read still
    // exist.
    std::unique_ptr<TokenVerifier> verifier_;
};

// One verifier runs every row. The two expiry rows bracket the allowed skew: a token 200 s past
// its exp still passes, one 301 s past is refused. Each refused row also has to fail for its own
// reason, which is why a part of the error text is compared.
TEST_F(TokenVerifierTest, TheTokenTable) {
    // Changes one claim of an otherwise good token and signs it with the published key, so that
    // claim alone can cause the refusal. Passing nullptr leaves the member in place with a JSON
    // null.
    auto with = [&](const char* key, json value) {
        json c = claims("uid-1");
        c[key] = value;
        return key_a_.sign(c);
    };
    const std::string good = key_a_.sign(claims("uid-1"));
    std::string bad_signature = good;
    // The character changed is not the last one: the last base64url character can carry unused
    // bits, so changing it might leave the decoded signature as it was. The choice between A and B
    // makes sure the character really differs.
    bad_signature[bad_signature.size() - 5] = bad_signature[bad_signature.size() - 5] == 'A' ? 'B' : 'A';
    json unsigned_header = {{"alg", "none"}, {"typ", "JWT"}};
    // sign() yields header.payload.signature, and unsigned_form cuts it to "header.payload.",
    // which still has three segments, the last one empty.
    const std::string unsigned_token = unsigned_form(key_a_.sign(unsigned_header, claims("uid-1")));
    struct Case {
        const char* name;
        std::string token;
        bool accepted;
        const char* error_part;
    } cases[] = {
        {"valid", good, true, ""},
        {"empty", "", false, "missing"},
        {"not a JWT", "abc.def", false, "not a JWT"},
        {"garbage segments", "!!.??.**", false, "not a JWT"},
        {"bad signature", bad_signature, false, "signature"},
        {"signed by an unpublished key", key_b_.sign(claims("uid-1")), false, "unknown key"},
        {"HS256", key_a_.sign({{"alg", "HS256"}, {"kid", key_a_.kid()}}, claims("uid-1")), false, "RS256"},
        {"no kid", key_a_.sign({{"alg", "RS256"}}, claims("uid-1")), false, "names no key"},
        {"unsigned", unsigned_token, false, "unsigned"},
        {"expired", with("exp", now() - 301), false, "expired"},
        {"expired within the skew", with("exp", now() - 200), true, ""},
        {"issued in the future", with("iat", now() + 400), false, "future"},
        {"wrong aud", with("aud", "another-project"), false, "another project"},
        {"wrong iss", with("iss", "https://securetoken.google.com/another-project"), false, "issuer"},
        {"empty sub", with("sub", ""), false, "subject"},
        {"numeric sub", with("sub", 12), false, "subject"},
        {"no exp", with("exp", nullptr), false, "exp"},
    };
    for (const auto& c : cases) {
        const TokenCheck check = verifier_->verify(c.token);
        EXPECT_EQ(check.uid.has_value(), c.accepted) << c.name << ": " << check.error;
        if (c.accepted)
            EXPECT_EQ(*check.uid, "uid-1") << c.name;
        else
            EXPECT_NE(check.error.find(c.error_part), std::string::npos) << c.name << ": " << check.error;
        // A bad token is the caller's fault. `unavailable` is kept for a verifier that has no
        // certificates to check with, as in NoCertificatesAtAllIsTheServersFault.
        EXPECT_FALSE(check.unavailable) << c.name;
    }
}

TEST_F(TokenVerifierTest, UnsignedTokensOnlyWhenAskedFor) {
    TokenVerifier::Options o;
    o.project = kProject;
    o.accept_unsigned = true;
    // The fetch returns an empty result, so an accepted token here can't owe anything to a
    // certificate. The claims come from time_, which starts at the real time and isn't moved in
    // this test.
    o.fetch = [](const std::string&) { return CertsFetch{}; };
    TokenVerifier emulator(o);
    const std::string unsigned_token = unsigned_form(key_a_.sign({{"alg", "none"}, {"typ", "JWT"}}, claims("uid-9")));
    EXPECT_EQ(emulator.verify(unsigned_token).uid, std::optional<std::string>("uid-9"));
    json wrong = claims("uid-9");
    wrong["aud"] = "another";
    // Accepting unsigned tokens drops the signature check but not the claim checks: a wrong aud is
    // still refused.
    EXPECT_FALSE(emulator.verify(unsigned_form(key_a_.sign({{"alg", "none"}}, wrong))).uid);
    // The very token the emulator's verifier took is refused by one built without accept_unsigned.
    EXPECT_FALSE(verifier_->verify(unsigned_token).uid);
}

TEST_F(TokenVerifierTest, CertificatesAreCachedAndAnUnknownKidRefetchesAtMostOncePerMinute) {
    ASSERT_TRUE(verifier_->verify(key_a_.sign(claims("u"))).uid);
    ASSERT_TRUE(verifier_->verify(key_a_.sign(claims("u"))).uid);
    // The second token was checked against the cached certificates.
    EXPECT_EQ(fetches_, 1);

    // A kid nobody published fetches again, but not more than once a minute.
    time_.advance(61s);
    // 61 s is far inside the 600 s max-age, so this second fetch is caused by the unknown kid and
    // not by an aged cache.
    EXPECT_FALSE(verifier_->verify(key_b_.sign(claims("u"))).uid);
    EXPECT_EQ(fetches_, 2);
    EXPECT_FALSE(verifier_->verify(key_b_.sign(claims("u"))).uid);
    EXPECT_EQ(fetches_, 2);
    // The keys rotate: the new kid is found at the next fetch, a minute on.
    published_.push_back(&key_b_);
    time_.advance(30s);
    // key_b_ is published by now, but only 30 s have passed since the last fetch, so the token is
    // refused without asking again. That delay is the price of the limit, which keeps made-up kids
    // from causing a fetch each.
    EXPECT_FALSE(verifier_->verify(key_b_.sign(claims("u"))).uid);
    EXPECT_EQ(fetches_, 2);
    // 30 s + 31 s = 61 s since the second fetch, so the unknown kid may trigger the third, which
    // brings both keys.
    time_.advance(31s);
    EXPECT_TRUE(verifier_->verify(key_b_.sign(claims("u"))).uid);
    EXPECT_EQ(fetches_, 3);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(verifier_->verify(key_a_.sign(claims("u"))).uid);
    EXPECT_EQ(fetches_, 3);

    // max-age (600 s) passes: fetched again; a failed fetch keeps the keys it had.
    time_.advance(601s);
    // The cache is now too old, so a fetch is tried and counted, but its failure must not lock out
    // callers whose key was already known.
    fetch_ok_ = false;
    EXPECT_TRUE(verifier_->verify(key_a_.sign(claims("u"))).uid);
    EXPECT_EQ(fetches_, 4);
}

// With nothing cached and the first fetch failing, the token can't be judged either way. The
// verifier reports that through `unavailable`, so a caller can tell it from a bad token.
TEST_F(TokenVerifierTest, NoCertificatesAtAllIsTheServersFault) {
    fetch_ok_ = false;
    const TokenCheck check = verifier_->verify(key_a_.sign(claims("u")));
    EXPECT_FALSE(check.uid);
    EXPECT_TRUE(check.unavailable);
}

TEST(TokenVerifierFetch, TheRealFetchReadsCacheControlAndRefusesOversizedAnswers) {
    token_kit::CertsServer certs;
    CertsFetch f = fetch_certs(certs.url());
    ASSERT_TRUE(f.ok) << f.error;
    // 3600 is the max-age that CertsServer sends in its Cache-Control header.
    EXPECT_EQ(f.max_age, std::optional<std::chrono::seconds>(3600s));
    EXPECT_TRUE(json::parse(f.body).contains(certs.signer.kid()));

    devstack::FakeServer big;
    big.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
        // 600 KiB, far more than a set of certificates needs, and refused although the server
        // answers normally.
        res.set_content(std::string(600 * 1024, 'x'), "application/json");
    });
    big.start();
    EXPECT_FALSE(fetch_certs(big.base_url() + "/x").ok);
    EXPECT_FALSE(fetch_certs(big.base_url() + "/missing").ok);
}

// The stand-in signs its tokens with its own key and publishes the certificate,
// so a backend checks them as it checks Google's.
TEST(TokenVerifierStandIn, TheAuthStandInsTokensPassVerification) {
    devstack::FakeFirebaseAuth auth("demo-orlune");
    auth.start();
    const std::string uid = auth.add_user("someone@orlune.test", "secret-pw", true);
    TokenVerifier::Options o;
    o.project = "demo-orlune";
    o.certs_url = auth.certs_url();
    TokenVerifier verifier(o);
    const TokenCheck check = verifier.verify(auth.id_token_for(uid));
    EXPECT_EQ(check.uid, std::optional<std::string>(uid)) << check.error;
    // Only the project differs from the verifier above, so the refusal comes from the token
    // belonging to demo-orlune.
    o.project = "another-project";
    TokenVerifier other(o);
    EXPECT_FALSE(other.verify(auth.id_token_for(uid)).uid);
}

// The service in-process with verification on, over HTTP.
class BackendAuthTest : public testing::Test {
protected:
    void SetUp() override {
        store_ = open_store(dir_.file("s.db"));
        store_->apply_config(config_of(kServers));
        TokenVerifier::Options v;
        v.project = kProject;
        v.certs_url = certs_.url();
        verifier_ = std::make_unique<TokenVerifier>(v);
    }
    // Each test calls this itself, so it can pass its own options first. The log and verify_token
    // members are replaced whatever the caller set; the others are kept.
    void serve(ServiceOptions options = {}) {
        options.log = [](const std::string&) {};
        options.verify_token = [this](const std::string& t) { return verifier_->verify(t); };
        service_ = std::make_unique<BackendService>(*store_, options);
        // Port 0 lets the system pick a free port, which the client then learns from port().
        ASSERT_TRUE(service_->bind("127.0.0.1", 0));
        service_->start();
        cli_ = client(service_->port());
    }
    // The client goes first, which closes its connection; the service is then stopped and
    // destroyed while the store and the verifier it uses are still alive.
    void TearDown() override {
        cli_.reset();
        if (service_) service_->stop();
        service_.reset();
    }
    Answer post_as(const std::string& path, const std::string& user, const std::string& authorization) {
        httplib::Headers h;
        // An empty string sends no Authorization header at all, which differs from sending an
        // empty one.
        if (!authorization.empty()) h.emplace("Authorization", authorization);
        auto res = cli_->Post(path.c_str(), h, user_body(user), "application/json");
        if (!res) return {};
        // Overwritten by each answered request, and empty when the answer lacks the header, so it
        // has to be read right after the call it belongs to.
        last_www_ = res->get_header_value("WWW-Authenticate");
        return {res->status, json::parse(res->body, nullptr, false)};
    }

    testing_support::TempDir dir_;
    token_kit::CertsServer certs_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<TokenVerifier> verifier_;
    std::unique_ptr<BackendService> service_;
    std::unique_ptr<httplib::Client> cli_;
    std::string last_www_;
};

// The order of the rows matters. The valid one comes last, so on /assignServer each refused row
// can be checked against a store where alice has no place yet. The second path then starts with
// alice placed, and its valid row releases her.
TEST_F(BackendAuthTest, TheTokenTableOnBothEndpoints) {
    serve();
    devstack::TokenSigner stranger;
    const long long now = token_kit::now_seconds();
    auto signed_with = [&](const char* key, json value) {
        json c = devstack::TokenSigner::id_token_claims(kProject, "alice", now);
        c[key] = value;
        return "Bearer " + certs_.signer.sign(c);
    };
    std::string bad_signature = certs_.token("alice");
    // Changes a character near the end of the signature, leaving header and claims intact, so the
    // token fails on the signature alone.
    bad_signature[bad_signature.size() - 3] = bad_signature[bad_signature.size() - 3] == 'x' ? 'y' : 'x';
    struct Case {
        const char* name;
        std::string authorization;
        int status;
    } cases[] = {
        {"no header", "", 401},
        {"not Bearer", "Basic YWxpY2U6cHc=", 401},
        {"malformed", "Bearer not-a-token", 401},
        {"bad signature", "Bearer " + bad_signature, 401},
        {"unknown kid",
         "Bearer " + stranger.sign(devstack::TokenSigner::id_token_claims(kProject, "alice", now)), 401},
        {"expired", signed_with("exp", now - 3600), 401},
        {"wrong aud", signed_with("aud", "someone-elses-project"), 401},
        {"wrong iss", signed_with("iss", "https://securetoken.google.com/someone-elses-project"), 401},
        {"another user's id", "Bearer " + certs_.token("mallory"), 403},
        {"valid", "Bearer " + certs_.token("alice"), 200},
    };
    for (const char* path : {"/assignServer", "/decrementServerUser"}) {
        for (const auto& c : cases) {
            // The body names alice in each row. A token that can't be accepted gives 401, while
            // mallory's good token gives 403, because its uid is not the userId asked for.
            const Answer a = post_as(path, "alice", c.authorization);
            EXPECT_EQ(a.status, c.status) << path << " " << c.name;
            if (c.status != 200)
                EXPECT_TRUE(a.body.is_object() && a.body["error"].is_string()) << path << " " << c.name;
            if (c.status == 401)
                EXPECT_EQ(last_www_, "Bearer");
            // Nothing a refused caller asked for happened.
            if (std::string(path) == "/assignServer")
                EXPECT_EQ(store_->find("alice").has_value(), c.status == 200) << c.name;
        }
    }
    EXPECT_FALSE(store_->find("alice"));  // released by the valid leave
    EXPECT_FALSE(store_->find("mallory"));
    // Fetched once: the unknown kid came within the minute after it.
    EXPECT_EQ(certs_.fetches(), 1u);
    // /healthz needs no token.
    auto health = cli_->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(BackendAuthTest, HealthzMergesTheDetailsHook) {
    ServiceOptions o;
    // The hook claims ok is false, the opposite of what the store reports, so the merged answer
    // shows which side wins.
    o.health_details = [] { return json{{"leases_expired", 3}, {"ok", false}}; };
    serve(o);
    auto health = cli_->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // The store's verdict wins over a member of the same name.
    EXPECT_EQ(json::parse(health->body), (json{{"ok", true}, {"leases_expired", 3}}));
}

// The limits, through handle() with a clock the test moves.
class BackendLimitsTest : public testing::Test {
protected:
    BackendLimitsTest() {
        store_ = open_store(dir_.file("s.db"));
        store_->apply_config(config_of(kServers));
    }
    // Builds a service on the fixture's store with small, round limits. The clock callback reads
    // now_ at each call, so moving now_ refills the buckets without waiting.
    std::unique_ptr<BackendService> service(bool limits) {
        ServiceOptions o;
        o.log = [](const std::string&) {};
        o.limits = limits;
        o.account_requests_per_minute = 6;  // one every 10 s
        o.account_burst = 3;
        o.failed_auth_per_minute = 6;
        o.failed_auth_burst = 2;
        o.clock = [this] { return now_; };
        // Stands in for real verification: "good:alice" proves uid "alice", and a token without
        // the prefix is refused with the error "bad".
        o.verify_token = [](const std::string& t) {
            return t.rfind("good:", 0) == 0 ? TokenCheck{t.substr(5), "", false}
                                            : TokenCheck{std::nullopt, "bad", false};
        };
        return std::make_unique<BackendService>(*store_, o);
    }
    // Requests go straight to handle(), with no socket behind them, so the client address is
    // whatever the test writes here.
    static ApiRequest assign(const std::string& user, const std::string& token,
                             const std::string& client = "10.0.0.1") {
        return {"POST", "/assignServer", "Bearer " + token, user_body(user), client};
    }
    static ApiRequest leave(const std::string& user, const std::string& token) {
        return {"POST", "/decrementServerUser", "Bearer " + token, user_body(user), "10.0.0.1"};
    }
    // Gives an empty string when the header is absent, so a missing Retry-After shows up as a
    // plain mismatch.
    static std::string retry_after(const ApiResponse& r) {
        for (const auto& [k, v] : r.headers)
            if (k == "Retry-After") return v;
        return "";
    }

    testing_support::TempDir dir_;
    std::unique_ptr<Store> store_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(BackendLimitsTest, EachAccountHasATokenBucket) {
    auto s = service(true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s->handle(assign("alice", "good:alice")).status, 200) << i;
    // The burst of 3 is spent and no time has passed, so a whole token is missing: 10 s at 6 per
    // minute.
    const ApiResponse limited = s->handle(assign("alice", "good:alice"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(retry_after(limited), "10");
    EXPECT_TRUE(json::parse(limited.body)["error"].is_string());
    // Another account is not held back by alice.
    EXPECT_EQ(s->handle(assign("bob", "good:bob")).status, 200);
    // After 4 s the bucket holds 0.4 of a token, leaving 6 s to wait. The refused request before
    // it took nothing, or the wait would be longer.
    now_ += std::chrono::seconds(4);
    EXPECT_EQ(retry_after(s->handle(assign("alice", "good:alice"))), "6");
    // At 11 s the bucket holds 1.1 tokens: one request passes, and the 0.1 left over isn't enough
    // for the next.
    now_ += std::chrono::seconds(7);
    EXPECT_EQ(s->handle(assign("alice", "good:alice")).status, 200);
    EXPECT_EQ(s->handle(assign("alice", "good:alice")).status, 429);

    // Same store and same settings with limits off: twenty requests in a row pass where a burst of
    // 3 would have stopped the fourth.
    auto unlimited = service(false);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(unlimited->handle(assign("carol", "good:carol")).status, 200);
}

// Only refusals count against an address, and only a refusal is held back by
// them: whoever shares the address with a guesser (a NAT, a proxy) still gets in.
TEST_F(BackendLimitsTest, RefusedTokensAreCountedPerAddressAndAGoodOneStillPasses) {
    auto s = service(true);
    std::vector<int> answers;
    for (int i = 0; i < 20; ++i) answers.push_back(s->handle(assign("alice", "forged", "10.0.0.9")).status);
    std::vector<int> expected(20, 429);
    // The first two refusals use up the failure burst of 2 and are answered as bad tokens; the
    // other eighteen meet an empty bucket and get 429.
    expected[0] = expected[1] = 401;  // the burst
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(retry_after(s->handle(assign("alice", "forged", "10.0.0.9"))), "10");
    EXPECT_EQ(s->handle(assign("alice", "good:alice", "10.0.0.9")).status, 200);
    EXPECT_EQ(s->handle(assign("bob", "good:bob", "10.0.0.9")).status, 200);
    // Good tokens paid nothing back: the address is still limited, others are not.
    EXPECT_EQ(s->handle(assign("alice", "forged", "10.0.0.9")).status, 429);
    EXPECT_EQ(s->handle(assign("alice", "forged", "10.0.0.10")).status, 401);
    // Ten seconds earn one token back at 6 per minute, so the next forged token gets 401 again.
    // The refusals in between did not push the wait further out.
    now_ += std::chrono::seconds(10);
    EXPECT_EQ(s->handle(assign("alice", "forged", "10.0.0.9")).status, 401);
}

// A user held back by too many renewals can still leave: a refused leave
// would keep the place until the lease ran out. Leaves count all the same.
TEST_F(BackendLimitsTest, ALeaveIsNeverRefusedByTheAccountsBucket) {
    auto s = service(true);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s->handle(assign("alice", "good:alice")).status, 200) << i;
    // Proves that alice's bucket is empty before she leaves; otherwise the leave would pass for an
    // ordinary reason.
    ASSERT_EQ(s->handle(assign("alice", "good:alice")).status, 429);
    const ApiResponse left = s->handle(leave("alice", "good:alice"));
    EXPECT_EQ(left.status, 200);
    EXPECT_EQ(json::parse(left.body)["released"], true);
    EXPECT_FALSE(store_->find("alice"));
    // A second leave has no place to give back and still answers 200, so a client may repeat it.
    EXPECT_EQ(s->handle(leave("alice", "good:alice")).status, 200);
    // Leaves take from a bucket that has tokens: three leaves, then an assignment waits.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s->handle(leave("bob", "good:bob")).status, 200) << i;
    // bob held no place, yet his three leaves spent the whole burst of 3.
    EXPECT_EQ(s->handle(assign("bob", "good:bob")).status, 429);
    // A leave with another user's token is still refused.
    EXPECT_EQ(s->handle(leave("carol", "good:alice")).status, 403);
}

// Both caps are tried in turn. Every connection comes from the loopback address, so the cap not
// under test is set to 100, and the fourth connection can only run into the one set to 3.
TEST(BackendConnections, ConnectionsPastTheCapsAreTurnedAway) {
    testing_support::TempDir dir;
    auto store = open_store(dir.file("s.db"));
    store->apply_config(config_of(kServers));
    for (bool per_address : {true, false}) {
        ServiceOptions o;
        o.log = [](const std::string&) {};
        o.max_connections_per_address = per_address ? 3 : 100;
        o.max_connections = per_address ? 100 : 3;
        BackendService service(*store, o);
        ASSERT_TRUE(service.bind("127.0.0.1", 0));
        service.start();
        std::vector<std::unique_ptr<raw_socket::Socket>> held;
        // Each held connection is proven open by an answer on it.
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<raw_socket::Socket>(service.port()));
            ASSERT_TRUE(held.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
            // A successful connect isn't enough, since the kernel can complete it before the
            // server accepts. An answer shows that the server has taken the connection, and
            // HTTP/1.1 then keeps it open.
            ASSERT_EQ(raw_socket::statuses(held.back()->read_answer()), std::vector<int>{200});
        }
        {
            raw_socket::Socket extra(service.port());
            ASSERT_TRUE(extra.ok());
            // Nothing is sent on this connection: the 503 arrives without a request, and the
            // server then closes it.
            const std::string turned_away = extra.read_until_closed();
            EXPECT_EQ(turned_away.rfind("HTTP/1.1 503", 0), 0u) << per_address << ": " << turned_away;
        }
        // A place frees as soon as a connection closes.
        held.pop_back();
        bool served = false;
        // The server notices a closed connection a little later, so the check is repeated: up to
        // 200 tries with 5 ms between them, about a second of waiting in all. Each try uses a new
        // client, and so a new connection.
        for (int attempt = 0; attempt < 200 && !served; ++attempt) {
            auto cli = client(service.port());
            auto res = cli->Get("/healthz");
            served = res && res->status == 200;
            if (!served) std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(served) << per_address;
        // Closes the remaining connections before the stop, so the service isn't asked to shut
        // down with idle ones still open.
        held.clear();
        service.stop();
    }
}

}  // namespace
