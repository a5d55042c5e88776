// The Spotify accounts stand-in answers as the real service does, so that the
// sign-in's tests mean something.
#include "devstack/FakeSpotifyAccounts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

#include "Services/HttpClient.h"
#include "devstack/Base64.h"
#include "devstack/FakeClock.h"
#include "devstack/FakeSpotify.h"

namespace {

using devstack::FakeSpotify;
using devstack::FakeSpotifyAccounts;
using namespace std::chrono_literals;

const std::string kRedirect = "http://127.0.0.1:8888/callback";

// Members are public because the case table below reaches them through a FakeSpotifyAccountsTest
// reference. A TEST_F body is a derived class, and C++ would not let it use protected members
// through a reference to the base.
class FakeSpotifyAccountsTest : public ::testing::Test {
public:
    void SetUp() override {
        HttpClient::global_init();
        api_.start();
        accounts_.start();
        // The redirect URI has to be registered before a consent request, as the endpoint answers
        // an unregistered one with 400.
        accounts_.register_redirect_uri(kRedirect);
    }
    void TearDown() override { HttpClient::close_connections(); }

    // Tests read the 302 and its Location themselves, so this relies on HttpClient::perform
    // handing a redirect back instead of following it.
    HttpResponse get(const std::string& path_and_query) {
        HttpRequest req;
        req.url = accounts_.base_url() + path_and_query;
        req.timeout_ms = 5000;
        auto r = HttpClient::perform(req);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.value() : HttpResponse{};
    }

    // The redirect is encoded here, but scope goes in as given, so callers pass it already
    // encoded, with %20 between two scopes.
    std::string authorize_query(const std::string& redirect = kRedirect,
                                const std::string& scope = "user-read-email%20streaming") {
        return "/authorize?client_id=" + std::string(FakeSpotifyAccounts::kClientId) +
               "&response_type=code&redirect_uri=" + HttpClient::url_encode(redirect) + "&scope=" + scope +
               "&state=st4te&show_dialog=true";
    }

    // A fresh code from the consent step.
    std::string code() {
        auto r = get(authorize_query());
        EXPECT_EQ(r.status, 302);
        std::smatch m;
        // Kept in a named string because the smatch holds iterators into it and would dangle with
        // a temporary.
        const std::string location = r.header("location");
        EXPECT_TRUE(std::regex_search(location, m, std::regex("[?&]code=([^&]+)")));
        // Without a match, m[1] converts to an empty string, so the caller goes on with an empty
        // code after the recorded failure.
        return m[1];
    }

    // An empty auth sends no Authorization header at all, which is how a public client or a client
    // without credentials is played.
    HttpResponse exchange(const std::string& form, const std::string& auth) {
        HttpRequest req;
        req.method = "POST";
        req.url = accounts_.base_url() + "/api/token";
        req.timeout_ms = 5000;
        req.body = form;
        req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        if (!auth.empty()) req.headers.push_back({"Authorization", auth});
        auto r = HttpClient::perform(req);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.value() : HttpResponse{};
    }

    static std::string basic(const std::string& id, const std::string& secret) {
        // Basic credentials need standard base64, so the URL alphabet is mapped back and the
        // padding restored. For example, the 4 bytes of "id:s" encode to 6 characters and get "=="
        // to reach 8.
        std::string b = devstack::base64url_encode(id + ":" + secret);
        for (char& c : b) c = c == '-' ? '+' : c == '_' ? '/' : c;
        while (b.size() % 4) b += '=';
        return "Basic " + b;
    }
    static std::string good_basic() { return basic(FakeSpotifyAccounts::kClientId, FakeSpotifyAccounts::kClientSecret); }
    // The code is inserted unencoded, which works because codes consist of letters, digits, "-"
    // and "_". The redirect must be the one the consent step used, or the exchange is refused.
    std::string form(const std::string& code, const std::string& redirect = kRedirect) {
        return "grant_type=authorization_code&code=" + code + "&redirect_uri=" + HttpClient::url_encode(redirect);
    }

    // Order matters: accounts_ is built from clock_ and the address of api_, so both are declared
    // ahead of it and outlive it.
    devstack::ManualClock clock_;
    FakeSpotify api_;
    FakeSpotifyAccounts accounts_{&api_, FakeSpotifyAccounts::kClientId, FakeSpotifyAccounts::kClientSecret,
                                  clock_.clock()};
};

TEST_F(FakeSpotifyAccountsTest, ConsentSendsTheBrowserBackWithCodeOrRefusal) {
    auto r = get(authorize_query());
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(std::regex_match(r.header("location"),
                                 std::regex("http://127\\.0\\.0\\.1:8888/callback\\?code=[A-Za-z0-9_-]+&state=st4te")))
        << r.header("location");

    // Refusal stays on for the rest of the test, so the later checks also show that a bad redirect
    // URI, client or scope is found before the user's answer counts.
    accounts_.set_approve(false);
    r = get(authorize_query());
    EXPECT_EQ(r.header("location"), kRedirect + "?error=access_denied&state=st4te");

    // Spotify's own error pages: no redirect for an unknown client or redirect URI.
    r = get(authorize_query("http://127.0.0.1:9999/other"));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("INVALID_CLIENT: Invalid redirect URI"), std::string::npos);
    r = get("/authorize?client_id=nobody&response_type=code&redirect_uri=" + HttpClient::url_encode(kRedirect));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("INVALID_CLIENT: Invalid client"), std::string::npos);
    // An unknown scope goes back to the client in the redirect, because here the client and the
    // redirect URI are both good. One bad scope beside a valid one is enough.
    r = get(authorize_query(kRedirect, "streaming%20no-such-scope"));
    EXPECT_NE(r.header("location").find("error=invalid_scope"), std::string::npos);
}

TEST_F(FakeSpotifyAccountsTest, TokenEndpointChecksAsSpotifyDoes) {
    // send takes the fixture as an argument, so a row obtains its own code when it runs, not when
    // the table is built.
    struct Case {
        const char* name;
        std::function<HttpResponse(FakeSpotifyAccountsTest&)> send;
        const char* error;
        const char* description;
    };
    // Rows spoil one part of an otherwise good exchange and expect the exact error pair. Missing
    // credentials and an unknown client share one description, while a wrong secret for a known
    // client has its own.
    const std::vector<Case> cases = {
        {"no client credentials", [](auto& t) { return t.exchange(t.form(t.code()), ""); }, "invalid_client",
         "Invalid client"},
        {"unknown client",
         [](auto& t) { return t.exchange(t.form(t.code()), basic("someone", FakeSpotifyAccounts::kClientSecret)); },
         "invalid_client", "Invalid client"},
        {"wrong secret",
         [](auto& t) { return t.exchange(t.form(t.code()), basic(FakeSpotifyAccounts::kClientId, "nope")); },
         "invalid_client", "Invalid client secret"},
        {"no grant_type", [](auto& t) { return t.exchange("code=" + t.code(), good_basic()); },
         "unsupported_grant_type", "grant_type parameter is missing"},
        {"other grant_type",
         [](auto& t) { return t.exchange("grant_type=password&code=" + t.code(), good_basic()); },
         "unsupported_grant_type", "grant_type must be client_credentials, authorization_code or refresh_token"},
        {"unknown code", [](auto& t) { return t.exchange(t.form("made-up"), good_basic()); }, "invalid_grant",
         "Invalid authorization code"},
        {"other redirect_uri",
         [](auto& t) { return t.exchange(t.form(t.code(), "http://127.0.0.1:8888/elsewhere"), good_basic()); },
         "invalid_grant", "Invalid redirect URI"},
        {"expired code",
         [](auto& t) {
             // The code is taken before the clock moves, so it is 11 minutes old when exchanged.
             // The fake reads clock_, so nothing really waits. The clock stays advanced for the
             // next row, which does no harm because that row gets its code afterwards.
             const std::string c = t.code();
             t.clock_.advance(11min);
             return t.exchange(t.form(c), good_basic());
         },
         "invalid_grant", "Authorization code expired"},
        {"code used twice",
         [](auto& t) {
             const std::string c = t.code();
             // The first exchange must succeed, or the second refusal would not prove that use
             // spends the code. A spent code then looks like one that was never issued.
             EXPECT_EQ(t.exchange(t.form(c), good_basic()).status, 200);
             return t.exchange(t.form(c), good_basic());
         },
         "invalid_grant", "Invalid authorization code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.send(*this);
        EXPECT_EQ(r.status, 400);
        // Parsing without exceptions turns a body that is not JSON into a discarded value, which
        // fails the comparison under this row's trace instead of ending the test.
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        EXPECT_EQ(body, (nlohmann::json{{"error", c.error}, {"error_description", c.description}}));
    }
}

// A public client (no secret) proves its sign-in with the PKCE verifier of
// the challenge its consent step carried (S256), as Spotify wants it.
TEST_F(FakeSpotifyAccountsTest, PublicClientsExchangeTheirCodeWithTheVerifier) {
    // Has 53 characters, within the 43 to 128 that PKCE allows, and none of them needs encoding in
    // a form.
    const std::string verifier = "a-verifier-of-the-sign-in-0123456789-abcdefghijklmnop";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr), 1);
    // S256 encodes the 32 raw digest bytes, not their hex text. Without padding that makes 43
    // characters.
    const std::string challenge = devstack::base64url_encode(std::string(reinterpret_cast<char*>(digest), size));
    // Returns the code, or the whole Location when there is none, so that the last check can read
    // the error from it.
    auto pkce_code = [&](const std::string& method = "S256") {
        auto r = get(authorize_query() + "&code_challenge_method=" + method + "&code_challenge=" + challenge);
        std::smatch m;
        const std::string location = r.header("location");
        return std::regex_search(location, m, std::regex("[?&]code=([^&]+)")) ? std::string(m[1]) : location;
    };
    // A public client sends no Authorization header, so its id travels in the form beside the
    // verifier.
    auto public_form = [&](const std::string& code, const std::string& id, const std::string& v) {
        return form(code) + "&client_id=" + id + "&code_verifier=" + v;
    };

    const auto ok = exchange(public_form(pkce_code(), FakeSpotifyAccounts::kClientId, verifier), "");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_NE(nlohmann::json::parse(ok.body).value("access_token", ""), "");

    struct Case {
        const char* name;
        std::function<HttpResponse()> send;
        const char* error;
        const char* description;
    };
    // A code is bound to how it was issued. One with a challenge needs its verifier even when the
    // right secret is sent, and one without a challenge cannot be redeemed by a verifier alone.
    const std::vector<Case> cases = {
        {"another verifier", [&] { return exchange(public_form(pkce_code(), FakeSpotifyAccounts::kClientId, "x" + verifier), ""); },
         "invalid_grant", "code_verifier was incorrect"},
        {"a code issued without a challenge",
         [&] { return exchange(public_form(code(), FakeSpotifyAccounts::kClientId, verifier), ""); }, "invalid_grant",
         "code_verifier was incorrect"},
        {"an unknown client", [&] { return exchange(public_form(pkce_code(), "someone", verifier), ""); },
         "invalid_client", "Invalid client"},
        {"the secret but no verifier", [&] { return exchange(form(pkce_code()), good_basic()); }, "invalid_request",
         "code_verifier required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.send();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false),
                  (nlohmann::json{{"error", c.error}, {"error_description", c.description}}));
    }
    // Only S256: another method is sent back as a bad request.
    EXPECT_NE(pkce_code("plain").find("error=invalid_request&state=st4te"), std::string::npos);
}

TEST_F(FakeSpotifyAccountsTest, IssuedTokensWorkAtTheWebApiAndCodesAreSingleUse) {
    const std::string c = code();
    auto r = exchange(form(c), good_basic());
    // Stops here on failure, since the parse below would throw on a body that is not JSON.
    ASSERT_EQ(r.status, 200);
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body.value("token_type", ""), "Bearer");
    EXPECT_EQ(body.value("expires_in", 0), 3600);
    // The granted scope is the one asked for in authorize_query, with %20 decoded to a space.
    EXPECT_EQ(body.value("scope", ""), "user-read-email streaming");
    EXPECT_FALSE(body.value("refresh_token", "").empty());
    const std::string token = body.value("access_token", "");
    EXPECT_EQ(accounts_.issued_access_tokens(), std::vector<std::string>{token});

    // The token was never handed to api_ by the test. It is accepted there because accounts_ was
    // built with a pointer to api_, while an invented token still gets 401.
    HttpRequest me;
    me.url = api_.base_url() + "/me";
    me.timeout_ms = 5000;
    me.headers = {{"Authorization", "Bearer " + token}};
    EXPECT_EQ(HttpClient::perform(me).value().status, 200);
    me.headers = {{"Authorization", "Bearer not-issued"}};
    EXPECT_EQ(HttpClient::perform(me).value().status, 401);
}

}  // namespace
