#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/Result.h"

class SpotifyClient;

// Where the sign-in listens for the browser's redirect.
struct RedirectTarget {
    std::string host;  // a loopback IP literal, without brackets
    int port = 0;
    std::string path;  // percent-escapes decoded; "/" when the URL has none
};

// Reads SPOTIFY_REDIRECT_URL. Only http://<loopback IP literal>:<port>/<path>
// is usable: Spotify accepts loopback redirects only as IP literals, and the
// listener can only bind an address of this computer. Anything else gives a
// Config error with the reason.
Result<RedirectTarget> parse_redirect_url(const std::string& url);

// Signs the user in to Spotify with the Authorization Code flow: the consent
// page in the user's browser, the redirect caught by a listener on the
// loopback redirect URL, the code exchanged with the client credentials, the
// token kept in ~/.spotify_cache (mode 0600, written whole). In gateway mode
// the app is a public client: the exchange proves the sign-in with a PKCE
// code verifier and sends no client secret.
class SpotifyPKCEAuth {
public:
    // Opens a URL in a browser; a failure means the browser could not be started.
    using BrowserOpener = std::function<Status(const std::string& url)>;

    // Loads the configuration again, reads the client settings and clears the
    // token cache. Never signs in.
    SpotifyPKCEAuth();

    // The client of an earlier successful call, else a new sign-in. A null
    // client when the sign-in gave no usable token. Failures of the browser
    // step, the code exchange or the profile request come back as errors for
    // the caller to report; an ended sign-in as kSignInEnded.
    Result<std::shared_ptr<SpotifyClient>> authenticate();
    static constexpr const char* kSignInEnded = "the sign-in was ended before it finished";

    // Why a sign-in cannot even start (an unusable redirect URL, a missing
    // client id or secret), if it cannot. Needs no browser and no network.
    Status check_setup() const;

    // Deletes the token cache file if there is one.
    void clear_cache();

    // Ends a sign-in that is waiting (from any thread): authenticate() gives up
    // with kSignInEnded, and the redirect port is free when this returns.
    // An ended sign-in writes no token cache; one it had just written is removed.
    void end_sign_in();
    bool sign_in_ended() const;

    std::string client_id;
    std::string client_secret;  // empty and unused for a public client
    bool public_client = false;  // gateway mode: PKCE, no secret
    std::string redirect_uri;
    std::string scope;
    std::string cache_path;
    std::shared_ptr<SpotifyClient> spotify_client;
    std::optional<nlohmann::json> user_info;

    // Tests replace the browser and shorten the wait for it.
    void set_browser_opener(BrowserOpener opener) { opener_ = std::move(opener); }
    void set_browser_timeout(std::chrono::milliseconds timeout) { browser_timeout_ = timeout; }

    // The consent page's address for this `state` (with the PKCE challenge of
    // the sign-in under way, for a public client).
    std::string authorize_url(const std::string& state) const;

    // base64url(SHA-256(verifier)) without padding, as PKCE's S256 method wants it;
    // empty when the digest cannot be made.
    static std::string code_challenge(const std::string& verifier);

    // As the desktop opens links (browser_launcher::open), with the current
    // environment less its secrets. No shell is involved, so the URL cannot
    // change what runs.
    static Status open_in_default_browser(const std::string& url);

    // ~/.spotify_cache with the home directory filled in.
    static std::string default_cache_path();

private:
    Result<std::string> run_browser_step(const RedirectTarget& target);
    Result<nlohmann::json> exchange_code(const std::string& code) const;
    std::optional<nlohmann::json> read_cache() const;
    Status write_cache(const nlohmann::json& record) const;

    // The waiting sign-in as the sign-in thread, the listener's threads and
    // end_sign_in() share it.
    struct SignIn;

    BrowserOpener opener_;
    std::chrono::milliseconds browser_timeout_;
    std::string code_verifier_;  // of the sign-in under way (public client); never printed
    std::shared_ptr<SignIn> sign_in_;
};
