#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devstack/FailureHook.h"
#include "devstack/FakeClock.h"
#include "devstack/FakeServer.h"

namespace devstack {

class FakeSpotify;

// A stand-in for Spotify's accounts service (set SPOTIFY_ACCOUNTS_BASE_URL to
// base_url()) for the Authorization Code flow:
//
// GET /authorize?client_id&response_type=code&redirect_uri&scope&state[&show_dialog]
//   [&code_challenge_method=S256&code_challenge] (PKCE; S256 is the only method)
//   The consent step. An unknown client or an unregistered redirect_uri gets
//   Spotify's error page (400, no redirect). Otherwise the browser is sent
//   (302) to redirect_uri with ?code=…&state=… when the user approves, or
//   ?error=access_denied&state=… when scripted to refuse; a bad response_type
//   or scope is sent back as error=unsupported_response_type / invalid_scope.
//   With set_interactive(true) a page with Agree and Cancel buttons comes first
//   (for a person at a real browser); its buttons lead to /authorize/decide.
//
// POST /api/token (form: grant_type=authorization_code, code, redirect_uri;
//   Authorization: Basic base64(client_id:client_secret), or, for a code
//   issued with a PKCE challenge, client_id and code_verifier in the form and
//   no secret: a public client)
//   Answers {"access_token","token_type":"Bearer","expires_in":3600,
//   "refresh_token","scope"}; a code works once, for the redirect_uri it was
//   issued for, within 10 minutes. Refusals are 400 with Spotify's shapes:
//   {"error":"invalid_client"|"unsupported_grant_type"|"invalid_grant"|
//   "invalid_request","error_description":…}. Access tokens issued here are
//   accepted by the FakeSpotify given at construction.
class FakeSpotifyAccounts : public FakeServer {
public:
    static constexpr const char* kClientId = "fake-spotify-client-id";
    static constexpr const char* kClientSecret = "fake-spotify-client-secret";

    explicit FakeSpotifyAccounts(FakeSpotify* api = nullptr, std::string client_id = kClientId,
                                 std::string client_secret = kClientSecret, Clock clock = system_clock());
    ~FakeSpotifyAccounts() override { stop(); }

    // Redirect URIs are matched exactly, as Spotify does.
    void register_redirect_uri(std::string uri);
    // false: the user presses Cancel (error=access_denied).
    void set_approve(bool approve);
    void set_interactive(bool interactive);
    // Failures and delays of /api/token.
    FailureHook& failures() { return failures_; }

    std::vector<std::string> issued_access_tokens() const;
    size_t codes_issued() const;

private:
    struct PendingConsent {
        std::string redirect_uri;
        std::string scope;
        std::string state;
        bool has_state = false;
        std::string code_challenge;  // S256; empty without PKCE
    };
    struct IssuedCode {
        std::string redirect_uri;
        std::string scope;
        std::string code_challenge;
        std::chrono::system_clock::time_point expires;
    };

    void authorize(const httplib::Request& req, httplib::Response& res);
    void decide(const httplib::Request& req, httplib::Response& res);
    void token(const httplib::Request& req, httplib::Response& res);
    // Sends the browser back to the application; caller holds mutex_.
    void send_back(httplib::Response& res, const PendingConsent& consent, bool approve);

    FakeSpotify* api_;
    const std::string client_id_;
    const std::string client_secret_;
    Clock clock_;
    FailureHook failures_;
    mutable std::mutex mutex_;
    std::set<std::string> redirect_uris_;
    bool approve_ = true;
    bool interactive_ = false;
    std::map<std::string, PendingConsent> pending_;  // interactive consent pages, by id
    std::map<std::string, IssuedCode> codes_;
    std::vector<std::string> access_tokens_;
    size_t codes_issued_ = 0;
};

}  // namespace devstack
