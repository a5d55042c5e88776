/*
 * Plays the authorization server of an OAuth code flow over HTTP, with all its state in memory. A
 * consent request is checked and then either answered at once from a scripted decision or parked
 * under a random id until the page's buttons are pressed. Both ways end in one redirect step,
 * which on approval mints a code remembering the redirect URI, scope and PKCE challenge. The token
 * endpoint spends that code, checks the form against what was remembered and hands the new access
 * token to the attached API fake, if there is one. Request handlers and scripting calls share this
 * state under one mutex.
 */
#include "devstack/FakeSpotifyAccounts.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "devstack/Base64.h"
#include "devstack/FakeSpotify.h"

namespace devstack {
namespace {

using nlohmann::json;

// A scope outside this set makes authorize() refuse the whole request with invalid_scope, even if
// the other scopes are known.
const std::set<std::string> kKnownScopes = {
    "ugc-image-upload",       "user-read-playback-state",    "user-modify-playback-state",
    "user-read-currently-playing", "app-remote-control",     "streaming",
    "playlist-read-private",  "playlist-read-collaborative", "playlist-modify-private",
    "playlist-modify-public", "user-follow-modify",          "user-follow-read",
    "user-read-playback-position", "user-top-read",          "user-read-recently-played",
    "user-library-modify",    "user-library-read",           "user-read-email",
    "user-read-private"};

// The argument counts random bytes, not characters: base64url turns every 3 bytes into 4
// characters, so 12 bytes give 16, 24 give 32 and 48 give 64.
std::string random_text(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return base64url_encode(raw);
}

// base64url(SHA-256(verifier)), PKCE's S256.
std::string s256(const std::string& verifier) {
    // The buffer fits the largest digest OpenSSL produces; EVP_Digest sets size to the bytes
    // really written, 32 for SHA-256, and only those are encoded.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
    return base64url_encode(std::string(reinterpret_cast<const char*>(digest), size));
}

// Percent-encodes everything but the unreserved URL characters, so a value can't end its query
// parameter early: "a b&c" becomes "a%20b%26c". Bytes are read as unsigned because a negative char
// would index outside the hex table.
std::string encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Both quote characters are escaped too, so the result fits inside an attribute value as well as
// between tags.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string token_error(const std::string& error, const std::string& description) {
    return json{{"error", error}, {"error_description", description}}.dump();
}

// Used while there is no verified redirect URI to send the browser back to, and for consent ids
// that aren't pending.
void error_page(httplib::Response& res, const std::string& text) {
    res.status = 400;
    res.set_content("<!DOCTYPE html><html><body><h1>Oops! Something went wrong</h1><p>" + html_escape(text) +
                        "</p></body></html>",
                    "text/html; charset=utf-8");
}

}  // namespace

// api may be null, in which case tokens are issued but announced to nobody; an empty clock falls
// back to the system clock. The routes capture this, which is why the destructor stops the server
// before the members go away.
FakeSpotifyAccounts::FakeSpotifyAccounts(FakeSpotify* api, std::string client_id, std::string client_secret,
                                         Clock clock)
    : api_(api),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      clock_(clock ? std::move(clock) : system_clock()) {
    server().Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) { authorize(req, res); });
    server().Get("/authorize/decide",
                 [this](const httplib::Request& req, httplib::Response& res) { decide(req, res); });
    server().Post("/api/token", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
}

void FakeSpotifyAccounts::register_redirect_uri(std::string uri) {
    std::lock_guard<std::mutex> lock(mutex_);
    redirect_uris_.insert(std::move(uri));
}

// Consulted only when interactive mode is off; otherwise the pressed button decides.
void FakeSpotifyAccounts::set_approve(bool approve) {
    std::lock_guard<std::mutex> lock(mutex_);
    approve_ = approve;
}

void FakeSpotifyAccounts::set_interactive(bool interactive) {
    std::lock_guard<std::mutex> lock(mutex_);
    interactive_ = interactive;
}

// Returns a copy made under the lock, since token requests may append to the list meanwhile.
std::vector<std::string> FakeSpotifyAccounts::issued_access_tokens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return access_tokens_;
}

size_t FakeSpotifyAccounts::codes_issued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_issued_;
}

// The order of checks matters: client and redirect URI come first and fail with a page, because
// only a registered URI may receive a redirect. Later failures go back to the application through
// send_error. The lock is held throughout, as send_back() requires.
void FakeSpotifyAccounts::authorize(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (req.get_param_value("client_id") != client_id_) return error_page(res, "INVALID_CLIENT: Invalid client");
    PendingConsent consent;
    consent.redirect_uri = req.get_param_value("redirect_uri");
    if (!redirect_uris_.count(consent.redirect_uri))
        return error_page(res, "INVALID_CLIENT: Invalid redirect URI");
    consent.scope = req.get_param_value("scope");
    // Kept apart from the value so that an empty state is echoed as "&state=" while a missing one
    // adds nothing.
    consent.has_state = req.has_param("state");
    consent.state = req.get_param_value("state");

    auto send_error = [&](const std::string& error) {
        std::string url = consent.redirect_uri;
        // A registered URI may already have a query: "/cb?x=1" continues with "&error=", plain
        // "/cb" with "?error=".
        url += (url.find('?') == std::string::npos ? '?' : '&');
        url += "error=" + encode(error);
        if (consent.has_state) url += "&state=" + encode(consent.state);
        res.set_redirect(url, 302);
    };
    if (req.get_param_value("response_type") != "code") return send_error("unsupported_response_type");
    // Either parameter alone marks the request as PKCE, and then both must be right. After this
    // block an empty code_challenge therefore means that PKCE was not used.
    if (req.has_param("code_challenge") || req.has_param("code_challenge_method")) {
        if (req.get_param_value("code_challenge_method") != "S256" || req.get_param_value("code_challenge").empty())
            return send_error("invalid_request");
        consent.code_challenge = req.get_param_value("code_challenge");
    }
    // Splits on whitespace; an empty scope has no words and passes.
    std::istringstream words(consent.scope);
    for (std::string s; words >> s;)
        if (!kKnownScopes.count(s)) return send_error("invalid_scope");

    if (!interactive_) return send_back(res, consent, approve_);

    const std::string id = random_text(12);
    // The consent stays on the server and the form carries only its id, so the buttons can't alter
    // the redirect URI, scope or challenge already checked.
    pending_[id] = consent;
    std::string scopes;
    std::istringstream list(consent.scope);
    for (std::string s; list >> s;) scopes += "<li>" + html_escape(s) + "</li>";
    res.set_content(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Spotify (stand-in) – Authorize</title></head>"
        "<body style=\"font-family:sans-serif;max-width:30em;margin:3em auto\">"
        "<h2>Allow this application to use your Spotify account?</h2><ul>" +
            scopes +
            "</ul><form action=\"/authorize/decide\" method=\"get\">"
            "<input type=\"hidden\" name=\"request\" value=\"" +
            html_escape(id) +
            "\"><button name=\"decision\" value=\"accept\">Agree</button> "
            "<button name=\"decision\" value=\"cancel\">Cancel</button></form></body></html>",
        "text/html; charset=utf-8");
}

void FakeSpotifyAccounts::decide(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(req.get_param_value("request"));
    if (it == pending_.end()) return error_page(res, "This request is no longer valid.");
    // Copied before the erase, which destroys the map entry. Removing it makes each page good for
    // one decision; pressing a button again gets the error page.
    const PendingConsent consent = it->second;
    pending_.erase(it);
    // Anything other than "accept", including a missing decision, counts as a refusal.
    send_back(res, consent, req.get_param_value("decision") == "accept");
}

void FakeSpotifyAccounts::send_back(httplib::Response& res, const PendingConsent& consent, bool approve) {
    std::string url = consent.redirect_uri;
    url += (url.find('?') == std::string::npos ? '?' : '&');
    if (approve) {
        const std::string code = random_text(48);
        // Stores what token() will compare later; the expiry is taken from the injected clock, so
        // a test can move past it without waiting.
        codes_[code] = IssuedCode{consent.redirect_uri, consent.scope, consent.code_challenge,
                                  clock_() + std::chrono::minutes(10)};
        // Counts codes ever issued; spending or expiry doesn't lower it.
        ++codes_issued_;
        url += "code=" + encode(code);
    } else {
        url += "error=access_denied";
    }
    if (consent.has_state) url += "&state=" + encode(consent.state);
    res.set_redirect(url, 302);
}

void FakeSpotifyAccounts::token(const httplib::Request& req, httplib::Response& res) {
    // Scripted failures come before any check and before the lock, so a forced failure doesn't
    // spend the code. A forced 503 reads server_error, a forced 429 invalid_request.
    if (failures_.intercept(res, [](int status) {
            return token_error(status >= 500 ? "server_error" : "invalid_request", "Forced failure");
        }))
        return;
    // Client authentication comes first, as at Spotify: the secret, or (a
    // public client) the client id alone, proven later by the code verifier.
    const std::string auth = req.get_header_value("Authorization");
    const std::string basic = "Basic ";
    // A request with an Authorization header is held to the secret even if it also sends a
    // verifier; the verifier is then checked further down.
    const bool public_client = auth.empty() && req.has_param("code_verifier");
    if (public_client) {
        if (req.get_param_value("client_id") != client_id_)
            return reply_json(res, 400, token_error("invalid_client", "Invalid client"));
    } else {
        if (auth.compare(0, basic.size(), basic) != 0)
            return reply_json(res, 400, token_error("invalid_client", "Invalid client"));
        const auto pair = base64url_decode(auth.substr(basic.size()));
        // Undecodable credentials are treated like ones without a colon, and the next test stops
        // before touching the empty pair. The split is at the first colon, so a secret may contain
        // colons itself.
        const size_t colon = pair ? pair->find(':') : std::string::npos;
        if (colon == std::string::npos || pair->substr(0, colon) != client_id_)
            return reply_json(res, 400, token_error("invalid_client", "Invalid client"));
        if (pair->substr(colon + 1) != client_secret_)
            return reply_json(res, 400, token_error("invalid_client", "Invalid client secret"));
    }
    // Requires the type at the start of the header, which still allows a suffix such as ";
    // charset=UTF-8".
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != 0)
        return reply_json(res, 400, token_error("invalid_request", "Unsupported content type"));

    if (!req.has_param("grant_type"))
        return reply_json(res, 400, token_error("unsupported_grant_type", "grant_type parameter is missing"));
    // The other two grants named in the message are refused here as well.
    if (req.get_param_value("grant_type") != "authorization_code")
        return reply_json(res, 400,
                          token_error("unsupported_grant_type",
                                      "grant_type must be client_credentials, authorization_code or refresh_token"));

    // Declared outside the locked block so that mutex_ is released before the API fake is called.
    std::string access_token;
    std::string scope;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = codes_.find(req.get_param_value("code"));
        if (it == codes_.end())
            return reply_json(res, 400, token_error("invalid_grant", "Invalid authorization code"));
        // A code is spent by its first use, whatever the outcome.
        const IssuedCode code = it->second;
        // Refusals above this point leave the code usable, but those below don't: a retry after a
        // wrong redirect URI or verifier finds no code and needs a new authorization.
        codes_.erase(it);
        // The limit itself is already too late: a code issued at 12:00:00 works at 12:09:59 and is
        // refused at 12:10:00.
        if (clock_() >= code.expires)
            return reply_json(res, 400, token_error("invalid_grant", "Authorization code expired"));
        if (req.get_param_value("redirect_uri") != code.redirect_uri)
            return reply_json(res, 400, token_error("invalid_grant", "Invalid redirect URI"));
        // A code issued for a challenge is given only for its verifier, and a
        // public client only ever gets such a code.
        if (!code.code_challenge.empty() || public_client) {
            if (!req.has_param("code_verifier"))
                return reply_json(res, 400, token_error("invalid_request", "code_verifier required"));
            // The empty test refuses a public client whose code was issued without a challenge,
            // since there is nothing to prove the verifier against.
            if (code.code_challenge.empty() || s256(req.get_param_value("code_verifier")) != code.code_challenge)
                return reply_json(res, 400, token_error("invalid_grant", "code_verifier was incorrect"));
        }
        access_token = "fake-spotify-access-" + random_text(24);
        scope = code.scope;
        access_tokens_.push_back(access_token);
    }
    // Registered before the reply goes out, so the client can use the token as soon as it has it.
    if (api_) api_->accept_token(access_token);
    // The lifetime is only announced and the refresh token isn't recorded; nothing here withdraws
    // the access token after 3600 seconds.
    reply_json(res, 200,
               json{{"access_token", access_token},
                    {"token_type", "Bearer"},
                    {"expires_in", 3600},
                    {"refresh_token", "fake-spotify-refresh-" + random_text(24)},
                    {"scope", scope}}
                   .dump());
}

}  // namespace devstack
