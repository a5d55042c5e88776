/*
 * Obtains a Spotify access token through the browser and turns it into a SpotifyClient.
 * authenticate() uses a cached token if there is one; otherwise it listens on the loopback
 * redirect address, opens the authorize page, waits for the redirect, exchanges its code and
 * writes the cache. It blocks, so it belongs on a background thread, while end_sign_in() may be
 * called from another one. The two meet in the SignIn state, whose mutex decides whether a sign-in
 * is over, who stops the listener and whether a written cache may stay.
 */
#include "Authcation/SpotifyPKCEAuth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "Core/BrowserLauncher.h"
#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/env_loader.h"
#include "Services/AnswerParse.h"
#include "Services/HttpClient.h"
#include "Services/SpotifyClient.h"

namespace fs = std::filesystem;

namespace {

// Joined with blanks into `scope` by the constructor, the form in which the authorize address
// carries them.
constexpr const char* kScopes[] = {"user-read-currently-playing", "user-read-playback-state",
                                   "user-modify-playback-state", "streaming", "user-read-email"};

std::string env_or_empty(const char* name) { return settings::env(name).value_or(std::string()); }

bool iequals_prefix(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Outside text going into a log record: printable ASCII only, bounded.
std::string printable(const std::string& text, size_t max = 200) {
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= max) {
            out += "…";
            break;
        }
        // Works on bytes, so a two-byte UTF-8 letter becomes two blanks. The limit counts these
        // bytes, and the ellipsis comes on top of it.
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : ' ';
    }
    return out;
}

// A failure of the sign-in, as its caller reports it.
Error failed(std::string message, ErrorKind kind = ErrorKind::Service) {
    return Error{kind, 0, std::move(message), std::nullopt};
}

Error ended() { return failed(SpotifyPKCEAuth::kSignInEnded, ErrorKind::Config); }

// 32 random bytes as 64 hex digits; the byte 0x3f becomes "3f". The redirect has to bring this
// value back, which ties it to the request this process made.
Result<std::string> random_state() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return failed("no random source for the sign-in state", ErrorKind::Config);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

std::string base64(const std::string& data) {
    // Four characters for each started group of three bytes, plus the terminating NUL that
    // EVP_EncodeBlock writes. 64 bytes need 4 * 22 + 1 = 89, and the resize below cuts that to the
    // 88 characters of text.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The URL alphabet replaces '+' and '/', and the padding goes. A 32-byte digest gives 44
// characters, of which 43 remain.
std::string base64url(const std::string& data) {
    std::string text = base64(data);
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// 64 random bytes as 86 base64url characters: within PKCE's 43 to 128, from its alphabet.
Result<std::string> random_verifier() {
    unsigned char bytes[64];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return failed("no random source for the sign-in verifier", ErrorKind::Config);
    return base64url(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the answer time does not show
// how much of a guess was right. It needs equal lengths, which is why the sizes come first.
bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Uses the largest unit that divides evenly: 300000 ms is "5 minutes", 90000 ms is "90 s" and 1500
// ms is "1500 ms".
std::string describe_wait(std::chrono::milliseconds d) {
    const long long ms = d.count();
    if (ms >= 60'000 && ms % 60'000 == 0) {
        const long long m = ms / 60'000;
        return std::to_string(m) + (m == 1 ? " minute" : " minutes");
    }
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// The page the browser shows once the redirect has reached us.
std::string page(const std::string& heading, const std::string& text) {
    // Both texts go into the HTML unescaped. Callers may pass fixed text or text already reduced
    // to harmless characters, as the redirect handler does with the error reason.
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Orlune</title>"
           "<style>body{font-family:sans-serif;margin:4em auto;max-width:32em;text-align:center}</style>"
           "</head><body><h2>" +
           heading + "</h2><p>" + text + "</p></body></html>";
}


}  // namespace

// Shared by the thread in authenticate(), the listener's threads and whoever calls end_sign_in();
// the mutex guards the fields. The condition variable is signalled when the redirect has come,
// when the sign-in is ended and when the port is given back.
struct SpotifyPKCEAuth::SignIn {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;                 // end_sign_in() was called
    bool port_held = false;             // the redirect listener's socket may be open
    httplib::Server* server = nullptr;  // the running listener
    bool stopped = false;               // the listener was told to stop
    // Lets end_sign_in() delete a cache this sign-in wrote and leave any other alone.
    bool wrote_cache = false;
    // The redirect's outcome.
    bool done = false;
    std::string code;
    std::string error;
};

Result<RedirectTarget> parse_redirect_url(const std::string& url) {
    const auto unusable = [](const char* why) { return failed(why, ErrorKind::Config); };
    const std::string scheme = "http://";
    if (url.empty()) {
        return unusable("SPOTIFY_REDIRECT_URL is not set");
    }
    if (!iequals_prefix(url, scheme)) {
        return unusable("SPOTIFY_REDIRECT_URL must be an http:// address on this computer, such as "
                "http://127.0.0.1:8888/callback");
    }
    const size_t start = scheme.size();
    // The authority ends at the first of these characters. Without one it runs to the end of the
    // address, and the path later becomes "/".
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    const std::string authority = url.substr(start, end - start);
    // With an '@' in it, the host a browser goes to is the part behind that sign, not the part in
    // front.
    if (authority.find('@') != std::string::npos) {
        return unusable("SPOTIFY_REDIRECT_URL must not carry a user name");
    }
    RedirectTarget t;
    std::string port_text;
    // An IPv6 address contains colons itself, so its brackets have to be found before the port. In
    // "[::1]:8888" the closing bracket is at index 4, the host is "::1" and the port text starts
    // at index 6.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return unusable("SPOTIFY_REDIRECT_URL has an unclosed IPv6 address");
        }
        t.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return unusable("SPOTIFY_REDIRECT_URL has text after its IPv6 address");
            }
            port_text = authority.substr(close + 2);
        }
        in6_addr a6{};
        // inet_pton takes numeric addresses only, so a host name fails here without any name
        // lookup.
        if (inet_pton(AF_INET6, t.host.c_str(), &a6) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6)) {
            return unusable("SPOTIFY_REDIRECT_URL must name a loopback IP address (127.0.0.1 or [::1])");
        }
    } else {
        const size_t colon = authority.find(':');
        t.host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
        in_addr a4{};
        if (inet_pton(AF_INET, t.host.c_str(), &a4) != 1 || (ntohl(a4.s_addr) >> 24) != 127) {
            return unusable("SPOTIFY_REDIRECT_URL must name a loopback IP address such as 127.0.0.1 "
                    "(Spotify does not accept \"localhost\")");
        }
    }
    if (port_text.empty()) {
        return unusable("SPOTIFY_REDIRECT_URL must name a port, such as http://127.0.0.1:8888/callback");
    }
    // Five digits at most keep stoi from overflowing. 99999 passes this test and is caught by the
    // range check below, as is 0.
    if (port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos) {
        return unusable("SPOTIFY_REDIRECT_URL has an unusable port");
    }
    t.port = std::stoi(port_text);
    if (t.port < 1 || t.port > 65535) {
        return unusable("SPOTIFY_REDIRECT_URL has an unusable port");
    }
    if (url.find('#', end) != std::string::npos) {
        return unusable("SPOTIFY_REDIRECT_URL must not carry a fragment");
    }
    // The query is not part of what the listener compares, so "/cb?x=1" gives the path "/cb". The
    // address sent to Spotify keeps it, because that uses redirect_uri as it was set.
    const size_t query = url.find('?', end);
    const std::string raw_path = url.substr(end, (query == std::string::npos ? url.size() : query) - end);
    // The listener sees the path with its escapes decoded, so it is kept decoded.
    for (size_t i = 0; i < raw_path.size(); ++i) {
        if (raw_path[i] != '%') {
            t.path += raw_path[i];
            continue;
        }
        const auto hex = [&](size_t k) {
            return k < raw_path.size() && std::isxdigit(static_cast<unsigned char>(raw_path[k]));
        };
        // The bounds are part of the test, so an escape cut off at the end, such as "/a%2", is
        // refused and not read past the text.
        if (!hex(i + 1) || !hex(i + 2)) {
            return unusable("SPOTIFY_REDIRECT_URL has a malformed percent-escape in its path");
        }
        const char byte = static_cast<char>(std::stoi(raw_path.substr(i + 1, 2), nullptr, 16));
        if (byte == '\0') {
            return unusable("SPOTIFY_REDIRECT_URL has a malformed percent-escape in its path");
        }
        t.path += byte;
        // Together with the loop's own step this passes the whole escape: "/a%20b" becomes "/a b".
        i += 2;
    }
    if (t.path.empty()) t.path = "/";
    return t;
}

SpotifyPKCEAuth::SpotifyPKCEAuth()
    : browser_timeout_(std::chrono::milliseconds(settings::timeout_ms::kSpotifyBrowserStep)) {
    // Has to run before the settings are read, since it loads what they are read from.
    load_environment();
    client_id = env_or_empty("SPOTIFY_CLIENT_ID");
    public_client = settings::gateway().on;
    // With a gateway configured the client counts as public: the secret is not even read, and the
    // sign-in proves itself with a PKCE verifier.
    if (!public_client) client_secret = env_or_empty("SPOTIFY_CLIENT_SECRET");
    redirect_uri = env_or_empty("SPOTIFY_REDIRECT_URL");
    for (const char* s : kScopes) scope += (scope.empty() ? "" : " ") + std::string(s);
    cache_path = default_cache_path();
    spotify_client.reset();
    user_info.reset();
    // The environment is taken here, on the GUI thread, which alone changes it.
    opener_ = [env = browser_launcher::clean_environment()](const std::string& url) {
        return browser_launcher::open(url, env);
    };
    sign_in_ = std::make_shared<SignIn>();
    // Each new authenticator begins by deleting the cached token, so a Connect leads to the
    // browser and not back to the former account. Needs cache_path, set above.
    clear_cache();
}

// May be called at any stage and more than once. A running listener is stopped right here. One
// that is still starting has no server pointer yet, so it is left to notice `ended` and give the
// port back itself.
void SpotifyPKCEAuth::end_sign_in() {
    const auto s = sign_in_;
    std::unique_lock<std::mutex> lock(s->mutex);
    s->ended = true;
    if (s->server && !s->stopped) {
        // Closes the listening socket now; the listener's thread winds down on its own.
        s->stopped = true;
        s->server->stop();
        s->port_held = false;
    }
    s->cv.notify_all();
    // A listener that is still starting sees `ended` and gives the port back itself.
    s->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !s->port_held; });
    // authenticate() writes the cache under this same mutex. Either it sees `ended` and writes
    // nothing, or the file is already there and goes away here.
    if (s->wrote_cache) {
        std::error_code ec;
        fs::remove(cache_path, ec);
        s->wrote_cache = false;
    }
}

// Nothing sets `ended` back, so once ended, an authenticator refuses any further browser step and
// a new attempt needs a new object.
bool SpotifyPKCEAuth::sign_in_ended() const {
    std::lock_guard<std::mutex> lock(sign_in_->mutex);
    return sign_in_->ended;
}

Status SpotifyPKCEAuth::check_setup() const {
    if (const Result<RedirectTarget> target = parse_redirect_url(redirect_uri); !target) return target.error();
    // Without these Spotify's page shows an error and never sends the browser back.
    if (client_id.empty()) return failed("SPOTIFY_CLIENT_ID is not set", ErrorKind::Config);
    if (client_secret.empty() && !public_client) return failed("SPOTIFY_CLIENT_SECRET is not set", ErrorKind::Config);
    return Done{};
}

// The constructor and the dialog's Disconnect both take the path from here, so they act on the
// same file. The user database is asked when HOME is unset or empty, and the working directory is
// the last resort.
std::string SpotifyPKCEAuth::default_cache_path() {
    std::string home = env_or_empty("HOME");
    if (home.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (home.empty()) home = ".";
    return (fs::path(home) / ".spotify_cache").string();
}

void SpotifyPKCEAuth::clear_cache() {
    std::error_code ec;
    // Does not follow links: a link at this path is removed itself, and its target is left alone.
    const auto st = fs::symlink_status(cache_path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        out::console("Error clearing Spotify cache: " + ec.message());
        return;
    }
    if (!fs::exists(st)) {
        out::console("No Spotify cache found.");
        return;
    }
    // remove() can return false without an error, when the file disappeared after the check above;
    // that is reported as "not removed". Failures are only printed, and the sign-in goes on.
    if (!fs::remove(cache_path, ec) || ec) {
        out::console("Error clearing Spotify cache: " + (ec ? ec.message() : std::string("not removed")));
        return;
    }
    out::console("Spotify cache cleared.");
}

// Each value is percent-encoded because the redirect address and the scopes contain characters
// that would break the query. For a public client the challenge comes from code_verifier_, which
// authenticate() has to set beforehand.
std::string SpotifyPKCEAuth::authorize_url(const std::string& state) const {
    return settings::get(settings::kSpotifyAccountsBaseUrl) +
           "/authorize?client_id=" + HttpClient::url_encode(client_id) +
           "&response_type=code&redirect_uri=" + HttpClient::url_encode(redirect_uri) +
           "&scope=" + HttpClient::url_encode(scope) + "&state=" + HttpClient::url_encode(state) +
           "&show_dialog=true" +
           (public_client ? "&code_challenge_method=S256&code_challenge=" + code_challenge(code_verifier_)
                          : std::string());
}

// PKCE's S256 method: the SHA-256 digest of the verifier in base64url, 43 characters. An empty
// result means the digest failed, and authenticate() checks for that before the browser opens.
std::string SpotifyPKCEAuth::code_challenge(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    return base64url(std::string(reinterpret_cast<const char*>(digest), size));
}

// Has three sources in order: the client it already made, the cached token, the browser. A success
// can still carry a null client, when the token answer holds no usable access token, so callers
// have to test the pointer too.
Result<std::shared_ptr<SpotifyClient>> SpotifyPKCEAuth::authenticate() {
    if (spotify_client) return spotify_client;

    std::optional<nlohmann::json> record = read_cache();
    if (!record) {
        if (const Status setup = check_setup(); !setup) return setup.error();
        // A fresh verifier per sign-in: only this process can exchange the code it brings back.
        if (public_client) {
            Result<std::string> verifier = random_verifier();
            if (!verifier) return verifier.error();
            code_verifier_ = std::move(verifier).value();
            if (code_challenge(code_verifier_).empty())
                return failed("the sign-in challenge could not be made", ErrorKind::Config);
        }
        // value() is sure to be there: check_setup() has just parsed the same address.
        const Result<std::string> code = run_browser_step(parse_redirect_url(redirect_uri).value());
        if (!code) return code.error();
        Result<nlohmann::json> exchanged = exchange_code(code.value());
        if (!exchanged) return exchanged.error();
        nlohmann::json token = std::move(exchanged).value();
        const auto it = token.find("access_token");
        // An answer without a token is not cached. `record` then stays empty and the function ends
        // in "Authentication failed." below.
        if (it != token.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            // Only a lifetime in range becomes a time; anything else would overflow it.
            if (const auto e = token.find("expires_in"); e != token.end())
                if (const auto seconds = answer::integer_in(*e, 0, answer::kMaxLifetimeSeconds))
                    token["expires_at"] = static_cast<long long>(std::time(nullptr)) + *seconds;
            {
                // Under the lock: an ended sign-in never leaves a cache behind.
                std::lock_guard<std::mutex> lock(sign_in_->mutex);
                if (sign_in_->ended) return ended();
                // A cache that cannot be written fails the sign-in, even though the token itself
                // was obtained.
                const Status written = write_cache(token);
                if (!written) return written.error();
                sign_in_->wrote_cache = true;
            }
            record = std::move(token);
        }
    }

    if (record) {
        const auto it = record->find("access_token");
        if (it != record->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            auto client = std::make_shared<SpotifyClient>(it->get<std::string>());
            // Shows that Spotify accepts the token, cached or new, and provides the name the
            // dialog displays.
            auto profile = client->current_user();
            if (!profile.ok()) return failed("the Spotify profile could not be read: " + profile.error().describe());
            // The profile request takes time, and the sign-in may have been ended during it. The
            // members are filled only after this check, so a failed or ended attempt leaves them
            // empty.
            if (sign_in_ended()) return ended();
            user_info = std::move(profile).value();
            spotify_client = client;
            out::console("Spotify authenticated successfully.");
            return spotify_client;
        }
    }
    out::console("Authentication failed.");
    return std::shared_ptr<SpotifyClient>();
}

// The order matters: the port is bound and the listener runs before the browser opens, so the
// redirect cannot come too early. Once the Listener exists, its destructor does the cleaning up
// whichever way the function is left.
Result<std::string> SpotifyPKCEAuth::run_browser_step(const RedirectTarget& target) {
    const Result<std::string> made = random_state();
    if (!made) return made.error();
    const std::string& state = made.value();
    const auto sign_in = sign_in_;
    {
        std::lock_guard<std::mutex> lock(sign_in->mutex);
        // Tested and followed by port_held under one lock, so an end_sign_in() call either comes
        // first and is seen here, or comes later and waits for the port.
        if (sign_in->ended) return ended();
        sign_in->done = false;
        sign_in->code.clear();
        sign_in->error.clear();
        sign_in->stopped = false;
        // From here until the listener is gone, end_sign_in() waits for the port.
        sign_in->port_held = true;
    }
    // Takes the mutex itself, so it must not be called with the mutex held.
    auto give_port_back = [&sign_in] {
        {
            std::lock_guard<std::mutex> lock(sign_in->mutex);
            sign_in->server = nullptr;
            sign_in->port_held = false;
        }
        sign_in->cv.notify_all();
    };

    httplib::Server server;
    // Not SO_REUSEPORT (httplib's default): a port another program listens on
    // must be refused, not shared.
    server.set_socket_options([](int sock) {
        int yes = 1;
        // SO_REUSEADDR lets a new sign-in bind the port while connections of the last one are
        // still in TIME_WAIT. Close-on-exec keeps the browser, started as a child, from inheriting
        // the socket and holding the port.
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    // One request per connection and two-second limits let the server's threads finish soon, which
    // matters because the cleanup has to wait for them.
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(2, 0);
    server.set_write_timeout(2, 0);
    // Takes every GET and compares the path by hand, because httplib would read a path from the
    // settings as a regular expression.
    server.Get(".*", [sign_in, state, path = target.path](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("Connection", "close");
        // A browser's own requests, such as /favicon.ico, end here and the wait goes on.
        if (req.path != path) {
            res.status = 404;
            res.set_content(page("Not found", "Nothing is here."), "text/html; charset=utf-8");
            return;
        }
        std::lock_guard<std::mutex> lock(sign_in->mutex);
        if (sign_in->done || sign_in->ended) {
            res.status = 409;
            res.set_content(page("Already finished", "This Spotify sign-in is already over. You may close this tab."),
                            "text/html; charset=utf-8");
            return;
        }
        // Only the answer to our own request counts; anything else is turned
        // away without ending the wait for the real one.
        if (!req.has_param("state") || !same_secret(req.get_param_value("state"), state)) {
            res.status = 400;
            res.set_content(page("Sign-in not accepted",
                                 "This answer does not belong to the Spotify sign-in that Orlune is waiting "
                                 "for. Start the sign-in again from Orlune&rsquo;s settings."),
                            "text/html; charset=utf-8");
            return;
        }
        if (req.has_param("error")) {
            // The reason goes into the page and into the error text, so only letters, digits and
            // "_-." are kept, 64 at most. "access_denied" stays whole, while "<b>" shrinks to "b".
            std::string reason;
            for (char c : req.get_param_value("error"))
                if ((std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') &&
                    reason.size() < 64)
                    reason += c;
            if (reason.empty()) reason = "unknown";
            sign_in->error = "Spotify did not grant access (" + reason + ")";
            res.status = 200;
            res.set_content(page("Spotify sign-in cancelled",
                                 "Orlune was not given access to Spotify (" + reason +
                                     "). You may close this tab."),
                            "text/html; charset=utf-8");
        } else if (req.get_param_value("code").empty()) {
            sign_in->error = "the redirect from Spotify carried no authorization code";
            res.status = 400;
            res.set_content(page("Sign-in failed", "Spotify sent no authorization code. You may close this tab."),
                            "text/html; charset=utf-8");
        } else {
            sign_in->code = req.get_param_value("code");
            res.status = 200;
            res.set_content(page("Spotify sign-in received",
                                 "You may close this tab and return to Orlune."),
                            "text/html; charset=utf-8");
        }
        // Set after the code or the error and under the same lock, so the waiting thread finds the
        // outcome complete. It also turns away any second redirect.
        sign_in->done = true;
        sign_in->cv.notify_all();
    });

    if (!server.bind_to_port(target.host, target.port)) {
        // The Listener does not exist yet, so the port has to be given back by hand.
        give_port_back();
        return failed("cannot listen for the Spotify redirect on " + target.host + ":" +
                          std::to_string(target.port) + " (the port is in use or not allowed)",
                      ErrorKind::Transport);
    }

    // Stops the listener, waits for its thread and gives the port back, on every way out.
    struct Listener {
        httplib::Server& server;
        SignIn& sign_in;
        std::function<void()> give_port_back;
        // Set when listening has returned, so the destructor does not wait its full five seconds
        // for a server that failed at once.
        std::atomic<bool> returned{false};
        std::thread thread;
        ~Listener() {
            // Not joinable means that the thread was never started; only the port needs giving
            // back.
            if (!thread.joinable()) {
                give_port_back();
                return;
            }
            // stop() does nothing before the server runs: wait for that (or for its end).
            for (int i = 0; i < 5000 && !server.is_running() && !returned; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            {
                std::lock_guard<std::mutex> lock(sign_in.mutex);
                // end_sign_in() may have stopped the server already. Clearing the pointer under
                // the same lock keeps it from calling a server that is about to be destroyed.
                if (!sign_in.stopped) {
                    sign_in.stopped = true;
                    server.stop();
                }
                sign_in.server = nullptr;
            }
            // Joined with the mutex released: a request handler may still need it to finish, and
            // waiting for that handler while holding it would deadlock.
            thread.join();
            give_port_back();
        }
    } listener{server, *sign_in, give_port_back};
    listener.thread = std::thread([&server, &listener] {
        server.listen_after_bind();
        listener.returned = true;
    });
    for (int i = 0; i < 5000 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server.is_running())
        return failed("the listener for the Spotify redirect did not start", ErrorKind::Transport);
    {
        std::lock_guard<std::mutex> lock(sign_in->mutex);
        // An end_sign_in() call during start-up found no server to stop and is waiting for the
        // port; leaving here runs the destructor that frees it.
        if (sign_in->ended) return ended();
        sign_in->server = &server;  // from now on end_sign_in() stops it itself
    }

    // Called without the mutex, so a quick redirect or an end_sign_in() is not held up while the
    // browser starts.
    const Status opened = opener_ ? opener_(authorize_url(state))
                                  : Status(Error{ErrorKind::Config, 0, "no browser opener", {}});
    if (!opened.ok()) return failed("could not open the web browser: " + opened.error().describe(), ErrorKind::Config);

    // Declared after `listener`, so it is released first on return; the listener's destructor
    // takes the same mutex and would deadlock otherwise.
    std::unique_lock<std::mutex> lock(sign_in->mutex);
    // The condition is tested before waiting, so a redirect that came in while the browser was
    // being opened is not missed.
    if (!sign_in->cv.wait_for(lock, browser_timeout_, [&] { return sign_in->done || sign_in->ended; })) {
        sign_in->done = true;  // a late redirect only gets the "already over" page
        return failed("the browser did not come back from Spotify within " + describe_wait(browser_timeout_),
                      ErrorKind::Timeout);
    }
    // Being ended wins over a code that arrived at the same time.
    if (sign_in->ended) return ended();
    if (!sign_in->error.empty()) return failed(sign_in->error);
    return sign_in->code;
}

// A public client proves itself with the verifier behind the challenge it sent earlier, the other
// kind with its id and secret in a Basic header. redirect_uri has to be the same text as in the
// authorize address, or Spotify refuses the code.
Result<nlohmann::json> SpotifyPKCEAuth::exchange_code(const std::string& code) const {
    HttpRequest req;
    req.method = "POST";
    req.url = settings::get(settings::kSpotifyAccountsBaseUrl) + "/api/token";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.body = "grant_type=authorization_code&code=" + HttpClient::url_encode(code) +
               "&redirect_uri=" + HttpClient::url_encode(redirect_uri);
    if (public_client)
        req.body += "&client_id=" + HttpClient::url_encode(client_id) +
                    "&code_verifier=" + HttpClient::url_encode(code_verifier_);
    else
        req.headers.insert(req.headers.begin(), {"Authorization", "Basic " + base64(client_id + ":" + client_secret)});
    req.timeout_ms = settings::timeout_ms::kSpotifyTokenExchange;
    req.max_body_bytes = settings::kSpotifyAccountsMaxBytes;
    auto r = HttpClient::perform(req);
    // Keeps the kind of the underlying error, so a time-out stays recognisable as one.
    if (!r.ok()) return failed("the Spotify code exchange failed: " + r.error().describe(), r.error().kind);
    const HttpResponse& resp = r.value();
    const auto body = answer::parse(resp.body);
    if (resp.status != 200) {
        // Builds a text such as "HTTP 400: invalid_grant: Invalid authorization code". A body that
        // is not JSON adds nothing, and the status stands alone.
        std::string why = "HTTP " + std::to_string(resp.status);
        if (body.is_object()) {
            if (auto e = body.find("error"); e != body.end() && e->is_string())
                why += ": " + printable(e->get<std::string>(), 64);
            if (auto d = body.find("error_description"); d != body.end() && d->is_string())
                why += ": " + printable(d->get<std::string>());
        }
        return failed("Spotify refused the code exchange: " + why);
    }
    if (body.is_discarded() || !body.is_object())
        return failed("the Spotify code exchange answer is not a JSON object", ErrorKind::Parse);
    return body;
}

// A file that is missing, too large or not a JSON object counts as no cache, which sends
// authenticate() to the browser instead of failing.
std::optional<nlohmann::json> SpotifyPKCEAuth::read_cache() const {
    std::ifstream in(cache_path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buf[4096];
    // The last, short read fails the stream but still delivers bytes, so gcount() is asked too.
    // 5000 bytes arrive as 4096 and 904, and the next read, with none, ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<size_t>(in.gcount()));
        if (text.size() > settings::kSpotifyAccountsMaxBytes) return std::nullopt;
    }
    auto j = answer::parse(text);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// Writes a temporary file beside the cache and renames it over the old one, so a reader finds the
// old record or the new one and never half of one. It has to be the same directory, since a rename
// cannot cross file systems.
Status SpotifyPKCEAuth::write_cache(const nlohmann::json& record) const {
    const std::string text = record.dump();
    std::string tmp = cache_path + ".XXXXXX";
    const auto not_written = [](int err) {
        return failed("the Spotify token cache could not be written: " + std::string(std::strerror(err)),
                      ErrorKind::Storage);
    };
    // mkostemp opens with O_CREAT|O_EXCL and mode 0600: the token is never
    // readable by others, not even for an instant.
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return not_written(errno);
    // errno is passed in as a value because close() and unlink() may overwrite it before it is
    // reported.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return not_written(err);
    };
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(errno);
    size_t written = 0;
    // write() may take only part of the text, so the loop goes on from where it stopped; an
    // interruption by a signal is simply tried again.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<size_t>(n);
    }
    // The content has to be on disk before the rename, or a crash could leave the cache's name on
    // an empty file.
    if (::fsync(fd) != 0) return fail(errno);
    // The descriptor must not be closed a second time after a failed close(), so this path does
    // not use fail().
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return not_written(err);
    }
    if (::rename(tmp.c_str(), cache_path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return not_written(err);
    }
    // The rename itself must survive a crash too.
    const std::string dir = fs::path(cache_path).parent_path().string();
    // Errors from here on are ignored, as the new cache is already in place.
    const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return Done{};
}

Status SpotifyPKCEAuth::open_in_default_browser(const std::string& url) {
    return browser_launcher::open(url, browser_launcher::clean_environment());
}
