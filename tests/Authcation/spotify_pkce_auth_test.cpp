// The Spotify sign-in against the accounts and Web API fakes, with the web
// browser replaced by a test opener that follows the consent URL.
#include "Authcation/SpotifyPKCEAuth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Services/HttpClient.h"
#include "Services/SpotifyClient.h"
#include "TestSupport.h"
#include "devstack/Base64.h"
#include "devstack/FakeSpotify.h"
#include "devstack/FakeSpotifyAccounts.h"

namespace {

using devstack::FakeSpotify;
using devstack::FakeSpotifyAccounts;
using testing_support::EnvGuard;
using testing_support::OutputCapture;
using testing_support::TempDir;
using namespace std::chrono_literals;

// The client a sign-in gave; nothing, with the failure reported, when it failed.
std::shared_ptr<SpotifyClient> client_of(const Result<std::shared_ptr<SpotifyClient>>& signed_in) {
    if (signed_in.ok()) return signed_in.value();
    // ADD_FAILURE records the failure but does not leave the test, so a caller that goes on to use
    // the client has to assert on the returned pointer itself.
    ADD_FAILURE() << "the sign-in failed: " << signed_in.error().describe();
    return nullptr;
}

// Why a sign-in cannot start; empty when it can.
std::string setup_problem(const SpotifyPKCEAuth& auth) {
    // A Status converts to true when it holds no error, so error() is read only on the failing
    // branch.
    const Status setup = auth.check_setup();
    return setup ? std::string() : setup.error().describe();
}

// Compared as a whole string with the auth object's scope, the decoded consent parameter and the
// cached record, so the order of the words matters as much as the words.
const char* kScope =
    "user-read-currently-playing user-read-playback-state user-modify-playback-state streaming user-read-email";

// Another program listening on 127.0.0.1:port (with SO_REUSEPORT, which must not let us share it).
struct Occupier {
    // Owned by this object: the port stays taken until the destructor closes the socket, so an
    // Occupier must not be copied.
    int fd;
    explicit Occupier(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Both options have to be set before bind() to have any effect. Sharing a port through
        // SO_REUSEPORT needs the option on both sockets, so setting it here would let a listener
        // that also asked for it slip in beside this one, and the test would notice.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
            ADD_FAILURE() << "could not occupy port " << port;
    }
    ~Occupier() { ::close(fd); }
};

bool port_is_free(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of a sign-in that has just finished may linger in TIME_WAIT. Without
    // SO_REUSEADDR they could make the bind fail although the listener is gone; a socket still
    // listening there makes it fail either way.
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Gives the first match still percent-encoded, and an empty string both for a missing parameter
// and for an empty one. The name is pasted into the regular expression, so it must not hold
// characters that are special there.
std::string query_param(const std::string& url, const std::string& name) {
    std::smatch m;
    if (std::regex_search(url, m, std::regex("[?&]" + name + "=([^&]*)"))) return m[1];
    return {};
}

// One field of an application/x-www-form-urlencoded body, decoded.
std::string form_param(const std::string& body, const std::string& name) {
    // query_param() wants a '?' or '&' before the name, which the first field of a form body
    // lacks. The added '&' turns "grant_type=x" into "&grant_type=x", so that field is found too.
    std::string raw = query_param("&" + body, name), out;
    for (size_t i = 0; i < raw.size(); ++i) {
        // An escape is decoded only when two characters follow the '%'. For "%20" at i = 0 the
        // size is 3 and 2 < 3 holds, giving a space; a cut-off "%2" has size 2, fails the test and
        // is copied as it stands.
        if (raw[i] == '%' && i + 2 < raw.size()) {
            out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop's own increment then steps past the '%'.
            i += 2;
        } else {
            // Form encoding writes a space as '+'. A real plus arrives as %2B and is handled by
            // the branch above.
            out += raw[i] == '+' ? ' ' : raw[i];
        }
    }
    return out;
}

// Stands in for the user's browser: records what it was asked to open and
// follows it (the consent page redirects to the listener).
struct TestBrowser {
    // What one visit ended with. A status of 0 means that no HTTP answer came, and body then holds
    // the error text instead of a page.
    struct Visit {
        long status = 0;
        std::string body;
        std::string url;
    };
    // Guards opened and visits: the opener fills them on the thread that runs the sign-in, while a
    // test may be polling them from its own.
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<Visit> visits;
    // Turns the consent URL into the URLs actually visited, in order (none: the browser never comes back).
    std::function<std::vector<std::string>(const std::string&)> plan = [](const std::string& u) {
        return std::vector<std::string>{u};
    };

    // Fetches a URL and returns the last page reached. It takes no lock and records nothing, so a
    // plan may call it while the opener holds the mutex; adding to visits is left to the opener.
    Visit visit(const std::string& url) {
        HttpRequest req;
        req.url = url;
        req.timeout_ms = 10'000;
        // The accounts fake answers the consent URL with a redirect to the listener. If it were
        // not followed, the code would never reach the sign-in.
        req.follow_redirects = true;
        Visit v;
        auto r = HttpClient::perform(req);
        if (r.ok()) {
            v.status = r.value().status;
            v.body = r.value().body;
            v.url = r.value().effective_url;
        } else {
            v.body = r.error().describe();
        }
        return v;
    }

    // The returned function keeps a pointer to this browser, so the browser must outlive each auth
    // object that was given the opener.
    SpotifyPKCEAuth::BrowserOpener opener() {
        return [this](const std::string& url) -> Status {
            std::vector<std::string> urls;
            {
                // The lock covers the plan as well, so a plan must not lock the mutex itself. It
                // is released before the visits, which can block for seconds, so that a polling
                // test can still look at opened.
                std::lock_guard<std::mutex> lock(mutex);
                opened.push_back(url);
                urls = plan(url);
            }
            for (const auto& u : urls) {
                Visit v = visit(u);
                // Locked only after the page has come back. An entry in visits therefore means
                // that the request has already been answered or has failed.
                std::lock_guard<std::mutex> lock(mutex);
                visits.push_back(std::move(v));
            }
            // Success means only that the URL was handed over. A visit that failed shows up as
            // status 0 in visits, not as an error of the opener.
            return Done{};
        };
    }
};

// Swaps the value and keeps the separator and name through group 1. A value starting with a digit
// would run into the "$1" and could be read as a two-digit group number, so pass values that start
// with something else.
std::string replace_param(const std::string& url, const std::string& name, const std::string& value) {
    return std::regex_replace(url, std::regex("([?&]" + name + "=)[^&]*"), "$1" + value);
}

// Matches only after '&', so a parameter directly behind the '?' is left alone. Removing the '&'
// along with the pair keeps the rest of the query well formed.
std::string drop_param(const std::string& url, const std::string& name) {
    return std::regex_replace(url, std::regex("&" + name + "=[^&]*"), "");
}

// Gives each test its own home directory, fakes, browser and port. The members are public because
// the case tables hold lambdas that reach them through a SpotifyPKCEAuthTest reference, which
// protected access would refuse inside the classes TEST_F derives.
class SpotifyPKCEAuthTest : public ::testing::Test {
public:
    void SetUp() override {
        HttpClient::global_init();
        api_.start();
        accounts_.start();
        // One port number feeds the registered redirect URI, the environment and the later
        // port_is_free() checks, so all three speak of the same listener.
        port_ = testing_support::free_loopback_port();
        redirect_ = "http://127.0.0.1:" + std::to_string(port_) + "/callback";
        accounts_.register_redirect_uri(redirect_);
        // The cache lives under HOME. Pointing it at the temporary directory keeps the tests away
        // from the real cache of whoever runs them.
        env_.set("HOME", home_.path());
        env_.set("SPOTIFY_CLIENT_ID", FakeSpotifyAccounts::kClientId);
        env_.set("SPOTIFY_CLIENT_SECRET", FakeSpotifyAccounts::kClientSecret);
        env_.set("SPOTIFY_REDIRECT_URL", redirect_);
        env_.set("SPOTIFY_ACCOUNTS_BASE_URL", accounts_.base_url());
        env_.set("SPOTIFY_API_BASE_URL", api_.base_url());
        env_.unset("BROWSER");
    }
    // Runs before the fixture's members are destroyed, so the connections are closed while the
    // fakes still exist.
    void TearDown() override { HttpClient::close_connections(); }

    // The constructor reads the environment and clears the cache, so variables must be set before
    // this call and a prepared cache file written after it. The long default wait means that a
    // test which relies on the timeout has to pass a short one.
    std::unique_ptr<SpotifyPKCEAuth> make_auth(std::chrono::milliseconds wait = 5min) {
        auto auth = std::make_unique<SpotifyPKCEAuth>();
        auth->set_browser_opener(browser_.opener());
        auth->set_browser_timeout(wait);
        return auth;
    }

    std::string cache_file() const { return home_.file(".spotify_cache"); }
    // symlink_status() does not follow links, so even a dangling link at the cache path counts as
    // something left there.
    bool cache_exists() const { return std::filesystem::exists(std::filesystem::symlink_status(cache_file())); }
    // Nothing but the cache file (if any) was left in the home directory.
    void expect_no_leftovers() const {
        for (const auto& e : std::filesystem::directory_iterator(home_.path()))
            EXPECT_EQ(e.path().filename(), ".spotify_cache") << "left behind: " << e.path();
    }

    TempDir home_;
    EnvGuard env_;
    FakeSpotify api_;
    // Receives the address of api_, so api_ has to be declared first; members are destroyed in
    // reverse order, and accounts_ then goes before the object it points to.
    FakeSpotifyAccounts accounts_{&api_};
    TestBrowser browser_;
    int port_ = 0;
    std::string redirect_;
};

TEST_F(SpotifyPKCEAuthTest, WholeSignInWritesAPrivateCacheAndReturnsOneClientForGood) {
    // Started before the auth object is made, so the search for secrets at the end also covers
    // what the constructor prints.
    OutputCapture out;
    auto auth = make_auth();
    EXPECT_EQ(auth->scope, kScope);
    EXPECT_EQ(auth->cache_path, cache_file());

    auto client = client_of(auth->authenticate());
    ASSERT_TRUE(client);
    EXPECT_TRUE(out.console_has("Spotify authenticated successfully."));
    ASSERT_TRUE(auth->user_info);
    EXPECT_EQ(auth->user_info->value("display_name", ""), "Test Listener");
    EXPECT_EQ(auth->spotify_client, client);

    // The consent page was asked for exactly as Spotify expects it.
    ASSERT_EQ(browser_.opened.size(), 1u);
    const auto consent = accounts_.requests_to("/authorize");
    ASSERT_EQ(consent.size(), 1u);
    EXPECT_EQ(consent[0].param("client_id"), FakeSpotifyAccounts::kClientId);
    EXPECT_EQ(consent[0].param("response_type"), "code");
    EXPECT_EQ(consent[0].param("redirect_uri"), redirect_);
    EXPECT_EQ(consent[0].param("scope"), kScope);
    // Looks at the URL as it was opened, before any decoding: spaces must be written as %20 and
    // not as '+'. The check on the consent request sees only the decoded text and could not tell
    // the two apart.
    EXPECT_EQ(query_param(browser_.opened[0], "scope"),
              "user-read-currently-playing%20user-read-playback-state%20user-modify-playback-state%20streaming%20"
              "user-read-email");
    EXPECT_EQ(consent[0].param("show_dialog"), "true");
    // 64 lowercase hex digits carry 32 bytes, so this fixes the length and alphabet of the state,
    // though not its randomness.
    EXPECT_TRUE(std::regex_match(consent[0].param("state"), std::regex("[0-9a-f]{64}")));

    // The browser was told it may close the tab.
    ASSERT_EQ(browser_.visits.size(), 1u);
    EXPECT_EQ(browser_.visits[0].status, 200);
    EXPECT_NE(browser_.visits[0].body.find("You may close this tab"), std::string::npos);

    // The code went to /api/token with the client credentials.
    const auto exchange = accounts_.requests_to("/api/token");
    ASSERT_EQ(exchange.size(), 1u);
    // HTTP Basic sends the Base64 form of the id, a colon and the secret. The expected value is a
    // literal, so it has to be changed by hand if the fake's id or secret changes.
    EXPECT_EQ(exchange[0].header("Authorization"),
              "Basic " + std::string("ZmFrZS1zcG90aWZ5LWNsaWVudC1pZDpmYWtlLXNwb3RpZnktY2xpZW50LXNlY3JldA=="));
    EXPECT_EQ(exchange[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form_param(exchange[0].body, "grant_type"), "authorization_code");
    EXPECT_EQ(form_param(exchange[0].body, "redirect_uri"), redirect_);
    const std::string code = form_param(exchange[0].body, "code");
    // Besides rejecting a trivial code, this gives the search for secrets below something to look
    // for: an empty string would be found in any line.
    ASSERT_GE(code.size(), 16u);

    // The cache: mode 0600, one JSON record holding the issued token; no temporary file left.
    struct stat st {};
    ASSERT_EQ(::stat(cache_file().c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits beside the
    // permissions, so a stray special bit fails the check too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(cache_file());
    // With exceptions turned off, bad JSON gives a discarded value, which the is_object() check
    // then reports as an ordinary test failure.
    const auto record = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(record.is_object());
    ASSERT_EQ(accounts_.issued_access_tokens().size(), 1u);
    const std::string token = accounts_.issued_access_tokens()[0];
    EXPECT_EQ(record.value("access_token", ""), token);
    EXPECT_EQ(record.value("token_type", ""), "Bearer");
    EXPECT_EQ(record.value("scope", ""), kScope);
    EXPECT_TRUE(record.contains("refresh_token"));
    // expires_at is a point in time in Unix seconds, not a lifetime: a stored 3600 would be far
    // below the current time and fail.
    EXPECT_GT(record.value("expires_at", 0LL), static_cast<long long>(std::time(nullptr)));
    expect_no_leftovers();

    // The client works with the issued token.
    EXPECT_TRUE(client->current_user().ok());

    // The second call: the same client, no second browser step.
    EXPECT_EQ(client_of(auth->authenticate()), client);
    EXPECT_EQ(browser_.opened.size(), 1u);
    EXPECT_EQ(accounts_.requests_to("/authorize").size(), 1u);
    EXPECT_EQ(accounts_.requests_to("/api/token").size(), 1u);

    // The listener is gone, and no secret reached a line.
    EXPECT_TRUE(port_is_free(port_));
    // Searches the console and the log for the client secret, the code, the access token and the
    // state. Each was used in the sign-in above, so a leak at any step would show here.
    for (const auto& lines : {out.console(), out.log()})
        for (const auto& line : lines)
            for (const std::string& secret : {std::string(FakeSpotifyAccounts::kClientSecret), code, token,
                                            consent[0].param("state")})
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(SpotifyPKCEAuthTest, ConstructionReloadsConfigurationAndClearsTheCache) {
    {
        // The temporary stream is destroyed at the end of this statement, so the file is written
        // and closed before the constructor looks for it.
        std::ofstream(cache_file()) << R"({"access_token":"old"})";
        OutputCapture out;
        auto auth = make_auth();
        EXPECT_FALSE(cache_exists());
        EXPECT_TRUE(out.console_has("Spotify cache cleared."));
        const auto lines = out.console();
        ASSERT_FALSE(lines.empty());
        // rfind() with position 0 can match only at the start, which makes this a test for the
        // prefix.
        EXPECT_EQ(lines[0].rfind("[ENV LOADER] Loading environment from: ", 0), 0u) << lines[0];
        EXPECT_TRUE(out.console_has("[ENV] SPOTIFY_REDIRECT_URL = [LOADED]"));
        // The cache message has to come last: the configuration is loaded first and the cache
        // cleared after it.
        EXPECT_EQ(lines.back(), "Spotify cache cleared.");
        EXPECT_EQ(auth->client_id, FakeSpotifyAccounts::kClientId);
        EXPECT_EQ(auth->redirect_uri, redirect_);
        EXPECT_FALSE(auth->spotify_client);
        EXPECT_FALSE(auth->user_info);
    }
    {
        OutputCapture out;
        auto auth = make_auth();
        // The block above has already removed the file, so this construction finds nothing to
        // clear.
        EXPECT_EQ(out.console().back(), "No Spotify cache found.");
    }
    {
        // Something that cannot be deleted: a directory with something in it.
        std::filesystem::create_directories(cache_file() + "/inner");
        OutputCapture out;
        auto auth = make_auth();
        // The failed deletion must be reported as a line and not thrown, since make_auth() has to
        // return for the test to get here.
        EXPECT_EQ(out.console().back().rfind("Error clearing Spotify cache: ", 0), 0u) << out.console().back();
        EXPECT_TRUE(cache_exists());
    }
}

TEST_F(SpotifyPKCEAuthTest, ATokenAlreadyInTheCacheIsUsedWithoutTheBrowser) {
    auto auth = make_auth();
    // Written after make_auth(), because the constructor would have deleted it. An access token
    // alone is enough; the record needs neither an expiry nor a refresh token.
    std::ofstream(cache_file()) << nlohmann::json{{"access_token", FakeSpotify::kDefaultToken}}.dump();
    OutputCapture out;
    auto client = client_of(auth->authenticate());
    ASSERT_TRUE(client);
    EXPECT_TRUE(browser_.opened.empty());
    EXPECT_TRUE(out.console_has("Spotify authenticated successfully."));
}

TEST_F(SpotifyPKCEAuthTest, AnswerWithoutAccessTokenIsAFailedSignInWithoutCache) {
    // The single prepared answer has status 200, so the exchange succeeds as HTTP and only the
    // missing access_token is wrong. The second sign-in below gets the fake's normal answer.
    accounts_.failures().fail_next(200, 1, R"({"token_type":"Bearer","expires_in":3600})");
    auto auth = make_auth();
    OutputCapture out;
    // client_of() reports a failure for an error result, so this line passes only when
    // authenticate() returns a successful result that holds a null client.
    EXPECT_EQ(client_of(auth->authenticate()), nullptr);
    EXPECT_TRUE(out.console_has("Authentication failed."));
    EXPECT_FALSE(out.console_has("Spotify authenticated successfully."));
    EXPECT_FALSE(cache_exists());
    EXPECT_FALSE(auth->spotify_client);

    // A later call starts over with a new browser step.
    ASSERT_TRUE(client_of(auth->authenticate()));
    // One browser step for each attempt: the null client of the first call was not kept as the
    // answer for later ones.
    EXPECT_EQ(browser_.opened.size(), 2u);
}

// Every way the browser step can go wrong ends in an error with no
// client, no cache file and the port given back.
TEST_F(SpotifyPKCEAuthTest, FailedBrowserStepsFailCleanly) {
    // One way to fail. The script changes the fixture before the auth object is made; the
    // remaining fields say what the error, the number of exchanges and the last page must show.
    struct Case {
        const char* name;
        std::function<void(SpotifyPKCEAuthTest&)> script;
        const char* message_part;
        size_t exchanges;  // requests to /api/token
        const char* page_part;  // in the last page the browser showed ("" when none)
    };
    const std::vector<Case> cases = {
        {"refused consent", [](SpotifyPKCEAuthTest& t) { t.accounts_.set_approve(false); }, "access_denied", 0,
         "was not given access"},
        {"wrong state",
         [](SpotifyPKCEAuthTest& t) {
             t.browser_.plan = [](const std::string& u) {
                 // The false state has the same length and alphabet as a real one, so a check of
                 // its form would let it through; it has to be compared with the value that was
                 // sent.
                 return std::vector<std::string>{replace_param(u, "state", std::string(64, 'a'))};
             };
         },
         "did not come back", 0, "does not belong"},
        {"missing state",
         [](SpotifyPKCEAuthTest& t) {
             t.browser_.plan = [](const std::string& u) { return std::vector<std::string>{drop_param(u, "state")}; };
         },
         "did not come back", 0, "does not belong"},
        {"browser never comes back",
         [](SpotifyPKCEAuthTest& t) {
             // The opener still reports success but visits nothing, so the sign-in can end only by
             // running out its wait.
             t.browser_.plan = [](const std::string&) { return std::vector<std::string>{}; };
         },
         "did not come back", 0, ""},
        {"exchange refused: wrong client secret",
         [](SpotifyPKCEAuthTest& t) { t.env_.set("SPOTIFY_CLIENT_SECRET", "not-the-secret"); },
         "Spotify refused the code exchange: HTTP 400: invalid_client: Invalid client secret", 1,
         "You may close this tab"},
        {"exchange refused: server error",
         [](SpotifyPKCEAuthTest& t) { t.accounts_.failures().fail_next(503); },
         "Spotify refused the code exchange: HTTP 503: server_error", 1, "You may close this tab"},
        {"exchange answer not JSON",
         [](SpotifyPKCEAuthTest& t) { t.accounts_.failures().fail_next(200, 1, "<html>"); }, "not a JSON object", 1,
         "You may close this tab"},
        {"browser cannot be opened", [](SpotifyPKCEAuthTest&) {}, "could not open the web browser", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all cases, so the requests, the consent, the plan, the visits
        // and the secret are put back before each one; otherwise the exchange counts and the last
        // page would mix with those of earlier cases.
        accounts_.clear_requests();
        accounts_.set_approve(true);
        browser_.plan = [](const std::string& u) { return std::vector<std::string>{u}; };
        browser_.visits.clear();
        env_.set("SPOTIFY_CLIENT_SECRET", FakeSpotifyAccounts::kClientSecret);
        // Has to run after the resets, which would undo it, and before make_auth(), which reads
        // the environment the script may have changed.
        c.script(*this);
        // The cases in which no valid redirect arrives use up the whole wait, so it is kept to 300
        // ms.
        auto auth = make_auth(300ms);
        // This case cannot be set up by its script: make_auth() installs the test opener
        // afterwards and would replace whatever the script had chosen.
        if (std::string(c.name) == "browser cannot be opened")
            auth->set_browser_opener(
                [](const std::string&) -> Status { return Error{ErrorKind::Config, 0, "no browser here", {}}; });
        OutputCapture out;
        const auto signed_in = auth->authenticate();
        if (signed_in.ok())
            ADD_FAILURE() << "no failure";
        else
            EXPECT_NE(signed_in.error().message.find(c.message_part), std::string::npos) << signed_in.error().message;
        EXPECT_FALSE(auth->spotify_client);
        EXPECT_FALSE(out.console_has("Spotify authenticated successfully."));
        EXPECT_FALSE(cache_exists());
        EXPECT_EQ(accounts_.requests_to("/api/token").size(), c.exchanges);
        if (*c.page_part) {
            // back() on an empty vector is undefined, so the test stops here if the browser showed
            // no page.
            ASSERT_FALSE(browser_.visits.empty());
            EXPECT_NE(browser_.visits.back().body.find(c.page_part), std::string::npos) << browser_.visits.back().body;
        }
        EXPECT_TRUE(port_is_free(port_));
        expect_no_leftovers();
    }
}

TEST_F(SpotifyPKCEAuthTest, AStrayRedirectIsTurnedAwayWithoutEndingTheWait) {
    browser_.plan = [](const std::string& u) {
        // The opener visits these in order: first a redirect with a forged state, then the genuine
        // one. The listener must answer 400 and keep waiting for the sign-in to succeed.
        return std::vector<std::string>{replace_param(u, "state", "forged"), u};
    };
    auto auth = make_auth();
    ASSERT_TRUE(client_of(auth->authenticate()));
    ASSERT_EQ(browser_.visits.size(), 2u);
    EXPECT_EQ(browser_.visits[0].status, 400);
    EXPECT_EQ(browser_.visits[1].status, 200);
    // A single exchange shows that the forged redirect did not get its code sent on to the token
    // endpoint.
    EXPECT_EQ(accounts_.requests_to("/api/token").size(), 1u);
}

TEST_F(SpotifyPKCEAuthTest, InteractiveConsentPageLeadsBackToTheListener) {
    accounts_.set_interactive(true);
    browser_.plan = [this](const std::string& u) {
        // Called while the opener holds the mutex, which works because visit() takes no lock. The
        // page is not recorded in visits; only the decision URL returned below will be.
        auto page = browser_.visit(u);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(page.body, m, std::regex("name=\"request\" value=\"([^\"]+)\"")));
        EXPECT_NE(page.body.find("user-read-email"), std::string::npos);
        // Plays the user pressing accept: the request value read from the page's form goes back to
        // the fake, whose redirect then leads to the listener.
        return std::vector<std::string>{accounts_.base_url() + "/authorize/decide?request=" + m[1].str() +
                                        "&decision=accept"};
    };
    auto auth = make_auth();
    ASSERT_TRUE(client_of(auth->authenticate()));
}

TEST_F(SpotifyPKCEAuthTest, UnusableRedirectUrlsAndATakenPortFailAtOnce) {
    // The host must be a literal loopback address, so the name localhost and the LAN and wildcard
    // addresses fail. Ports 0 and 65536 lie just outside the range 1 to 65535. In the path, %zz
    // and %u0 are not hex pairs, %2 is cut short, and %00 is a proper pair but still refused.
    const std::vector<std::string> bad = {
        "",
        "http://localhost:8888/callback",
        "https://127.0.0.1:8888/callback",
        "http://127.0.0.1/callback",
        "http://127.0.0.1:/callback",
        "http://192.168.1.20:8888/callback",
        "http://0.0.0.0:8888/callback",
        "http://127.0.0.1:0/callback",
        "http://127.0.0.1:65536/callback",
        "http://127.0.0.1:88a8/callback",
        "http://[::2]:8888/callback",
        "http://user@127.0.0.1:8888/callback",
        "http://127.0.0.1:8888/callback#frag",
        "127.0.0.1:8888/callback",
        "http://127.0.0.1:8888/call%zzback",
        "http://127.0.0.1:8888/callback%2",
        "http://127.0.0.1:8888/call%00back",
        "http://127.0.0.1:8888/call%u0062ack",
    };
    for (const auto& url : bad) {
        SCOPED_TRACE(url);
        const auto target = parse_redirect_url(url);
        ASSERT_FALSE(target.ok());
        EXPECT_FALSE(target.error().message.empty());
        // The same URL is tried through the whole sign-in, so a bad setting must also come out of
        // authenticate() as an error.
        env_.set("SPOTIFY_REDIRECT_URL", url);
        auto auth = make_auth();  // a hang would wait 5 minutes
        EXPECT_FALSE(auth->authenticate().ok());
    }
    EXPECT_TRUE(browser_.opened.empty());

    env_.set("SPOTIFY_REDIRECT_URL", redirect_);
    // Holds the port until the end of the test, so the sign-in meets it as taken.
    Occupier taken(port_);
    auto auth = make_auth();
    const auto signed_in = auth->authenticate();
    if (signed_in.ok())
        ADD_FAILURE() << "no failure";
    else
        EXPECT_NE(signed_in.error().message.find("in use"), std::string::npos) << signed_in.error().message;
    // The listener has to be bound before the browser is opened; otherwise the user would be sent
    // to a consent page whose redirect lands in another program.
    EXPECT_TRUE(browser_.opened.empty());
}

// Waits (bounded) until `done` holds; the sign-in runs on its own thread.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
    // The steady clock is not moved by changes to the system time, so the limit stays a true
    // duration.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The condition is checked before the deadline, so one that already holds gives true even
        // with a limit of zero.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Ending a sign-in (a new Connect, the dialog closed) frees the port before
// end_sign_in() returns, whatever the sign-in is doing, and leaves no cache.
TEST_F(SpotifyPKCEAuthTest, EndingASignInFreesThePortAtOnceAndLeavesNoCache) {
    struct Case {
        const char* name;
        // Sets the stage; returns when the sign-in is at the point to end it.
        std::function<void(SpotifyPKCEAuthTest&)> before;
        // Polled from the test's thread while the sign-in runs on another, so each version locks
        // the browser's mutex before it looks.
        std::function<bool(SpotifyPKCEAuthTest&)> ready;
    };
    const std::vector<Case> cases = {
        {"waiting for the browser",
         [](SpotifyPKCEAuthTest& t) { t.browser_.plan = [](const std::string&) { return std::vector<std::string>{}; }; },
         [](SpotifyPKCEAuthTest& t) {
             std::lock_guard<std::mutex> l(t.browser_.mutex);
             // The URL is recorded before the empty plan is asked for, and no visit follows, so
             // from here on the sign-in can only wait.
             return t.browser_.opened.size() == 1;
         }},
        {"exchanging the code",
         [](SpotifyPKCEAuthTest& t) { t.accounts_.failures().set_delay(1500ms); },
         [](SpotifyPKCEAuthTest& t) {
             std::lock_guard<std::mutex> l(t.browser_.mutex);
             // The visit is recorded once the listener has answered, so the code has arrived by
             // then. The delay set on the accounts fake keeps the exchange from finishing before
             // end_sign_in() is called.
             return t.browser_.visits.size() == 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        browser_.opened.clear();
        browser_.visits.clear();
        browser_.plan = [](const std::string& u) { return std::vector<std::string>{u}; };
        accounts_.failures().reset();
        c.before(*this);
        auto auth = make_auth();
        // The thread writes ended and other without a lock, so they may be read only after join().
        bool ended = false;
        std::string other;
        std::thread sign_in([&] {
            const auto signed_in = auth->authenticate();
            if (signed_in.ok())
                other = "no failure";
            else if (signed_in.error().message == SpotifyPKCEAuth::kSignInEnded)
                ended = true;
            else
                other = signed_in.error().message;
        });
        ASSERT_TRUE(eventually([&] { return c.ready(*this); }));
        auth->end_sign_in();
        // Checked before join(): the port must be free because end_sign_in() has returned, not
        // because the sign-in thread has run to its end.
        EXPECT_TRUE(port_is_free(port_));
        EXPECT_TRUE(auth->sign_in_ended());
        // Joined before the result, the client and the cache are looked at, since the sign-in
        // thread may still be working on them.
        sign_in.join();
        EXPECT_TRUE(ended) << other;
        EXPECT_FALSE(auth->spotify_client);
        EXPECT_FALSE(cache_exists());
        expect_no_leftovers();
        accounts_.failures().reset();
    }
}

TEST_F(SpotifyPKCEAuthTest, ASignInEndedBeforeItStartsNeverListens) {
    auto auth = make_auth();
    // The end has to be remembered and not merely signalled to a running sign-in: the later
    // authenticate() must see it before it opens a port or the browser.
    auth->end_sign_in();
    const auto signed_in = auth->authenticate();
    ASSERT_FALSE(signed_in.ok());
    EXPECT_EQ(signed_in.error().message, SpotifyPKCEAuth::kSignInEnded);
    EXPECT_TRUE(browser_.opened.empty());
    EXPECT_TRUE(port_is_free(port_));
    EXPECT_FALSE(cache_exists());
}

// The scheme may be in capitals, a missing path becomes "/", the query is dropped and the brackets
// of an IPv6 host are removed. Escapes in the path are decoded, so "/%7Euser/cb%2b" gives
// "/~user/cb+". Ports 1 and 65535 are the accepted ends of the range.
TEST(RedirectUrl, UsableFormsGiveHostPortAndPath) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"http://127.0.0.1:8888/callback", "127.0.0.1", 8888, "/callback"},
        {"http://127.0.0.1:8888", "127.0.0.1", 8888, "/"},
        {"HTTP://127.0.0.2:1/a/b?x=1", "127.0.0.2", 1, "/a/b"},
        {"http://[::1]:65535/cb", "::1", 65535, "/cb"},
        // The listener compares decoded paths.
        {"http://127.0.0.1:8888/call%20back", "127.0.0.1", 8888, "/call back"},
        {"http://127.0.0.1:8888/%7Euser/cb%2b?x=%41", "127.0.0.1", 8888, "/~user/cb+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto t = parse_redirect_url(c.url);
        ASSERT_TRUE(t.ok()) << t.error().message;
        EXPECT_EQ(t.value().host, c.host);
        EXPECT_EQ(t.value().port, c.port);
        EXPECT_EQ(t.value().path, c.path);
    }
}

// A redirect URL with percent-escapes in its path is met, not waited for.
TEST_F(SpotifyPKCEAuthTest, EscapedRedirectPathLeadsBackToTheListener) {
    // The escaped text is what gets registered and sent, while the listener has to match the
    // decoded path "/orlune sign-in/cb~".
    redirect_ = "http://127.0.0.1:" + std::to_string(port_) + "/orlune%20sign-in/cb%7E";
    accounts_.register_redirect_uri(redirect_);
    env_.set("SPOTIFY_REDIRECT_URL", redirect_);
    // A path that did not match would leave the sign-in waiting, so the wait is cut from five
    // minutes to 20 seconds.
    auto auth = make_auth(std::chrono::seconds(20));
    ASSERT_TRUE(client_of(auth->authenticate()));
    // The fake decodes the parameter once and must get the escaped URL back, so the sign-in has to
    // encode its percent signs again and not send the decoded path.
    EXPECT_EQ(accounts_.requests_to("/authorize").at(0).param("redirect_uri"), redirect_);
}

// The settings dialog asks first whether a sign-in could start at all.
TEST_F(SpotifyPKCEAuthTest, SetupProblemNamesWhatCannotWork) {
    // Each check builds a new auth object because the settings are read at construction; changing
    // the environment would not reach an existing one.
    EXPECT_EQ(setup_problem(*make_auth()), "");
    env_.set("SPOTIFY_REDIRECT_URL", "http://localhost:8888/callback");
    EXPECT_NE(setup_problem(*make_auth()).find("loopback"), std::string::npos);
    env_.set("SPOTIFY_REDIRECT_URL", "http://127.0.0.1:8888/call%zz");
    EXPECT_NE(setup_problem(*make_auth()).find("percent-escape"), std::string::npos);
    // The good URL is put back first, so the missing secret is the one thing left to report.
    env_.set("SPOTIFY_REDIRECT_URL", redirect_);
    // An empty value counts the same as a variable that is not set.
    env_.set("SPOTIFY_CLIENT_SECRET", "");
    EXPECT_EQ(setup_problem(*make_auth()), "SPOTIFY_CLIENT_SECRET is not set");
}

// Gateway mode: a public client. No secret is needed or sent; the code goes
// back with the verifier of the challenge that the consent page carried.
TEST_F(SpotifyPKCEAuthTest, GatewayModeSignsInAsAPublicClientWithoutSecret) {
    // Setting this variable makes the auth object a public client; the end of the test unsets it
    // and gets a confidential one again.
    env_.set("ORLUNE_GATEWAY_URL", "https://gateway.orlune.test");
    env_.set("SPOTIFY_CLIENT_SECRET", FakeSpotifyAccounts::kClientSecret);  // held by mistake: still never sent
    OutputCapture out;
    {
        // Takes the secret away to show that the setup is complete without it, then puts it back
        // so that the sign-in below has one it could wrongly send.
        env_.unset("SPOTIFY_CLIENT_SECRET");
        EXPECT_EQ(setup_problem(*make_auth()), "");
        env_.set("SPOTIFY_CLIENT_SECRET", FakeSpotifyAccounts::kClientSecret);
    }
    auto auth = make_auth();
    EXPECT_TRUE(auth->public_client);
    // The secret is dropped at construction although the environment holds one.
    EXPECT_EQ(auth->client_secret, "");
    ASSERT_TRUE(auth->authenticate());

    const auto consent = accounts_.requests_to("/authorize");
    ASSERT_EQ(consent.size(), 1u);
    EXPECT_EQ(consent[0].param("code_challenge_method"), "S256");
    const std::string challenge = consent[0].param("code_challenge");
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
    // in unpadded base64url.
    EXPECT_TRUE(std::regex_match(challenge, std::regex("[A-Za-z0-9_-]{43}"))) << challenge;

    const auto exchange = accounts_.requests_to("/api/token");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(exchange[0].header("Authorization"), "");
    // The secret could also travel as a form field, so the body is searched as well as the
    // Authorization header.
    EXPECT_EQ(exchange[0].body.find(FakeSpotifyAccounts::kClientSecret), std::string::npos);
    EXPECT_EQ(form_param(exchange[0].body, "client_id"), FakeSpotifyAccounts::kClientId);
    const std::string verifier = form_param(exchange[0].body, "code_verifier");
    // RFC 7636 allows a verifier of 43 to 128 characters from this set.
    EXPECT_TRUE(std::regex_match(verifier, std::regex("[A-Za-z0-9_~.-]{43,128}"))) << verifier;
    // Recomputing the challenge from the verifier that was sent ties the two requests together: a
    // verifier made afresh for the exchange would not match.
    EXPECT_EQ(SpotifyPKCEAuth::code_challenge(verifier), challenge);
    for (const auto& lines : {out.console(), out.log()})
        for (const auto& line : lines) EXPECT_EQ(line.find(verifier), std::string::npos) << line;

    // Direct mode stays a confidential client: the secret, no challenge.
    env_.unset("ORLUNE_GATEWAY_URL");
    auto direct = make_auth();
    EXPECT_FALSE(direct->public_client);
    // Building the URL is enough to show that no challenge is added, so no second sign-in is run.
    EXPECT_EQ(direct->authorize_url("s").find("code_challenge"), std::string::npos);
}

// RFC 7636's own example of the S256 method.
TEST(PkceChallenge, MatchesTheStandardsExample) {
    // Checks against a fixed outside value. The gateway test uses code_challenge() on both sides
    // of its comparison and would miss a mistake in the method itself.
    EXPECT_EQ(SpotifyPKCEAuth::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(SpotifyPKCEAuthTest, ProfileFailureReachesTheCaller) {
    // Fails one request to the Web API fake and leaves the accounts fake alone, so the token is
    // issued before the sign-in breaks.
    api_.failures().fail_next(500, 1);
    // The exchange goes to the accounts fake; the next Web API request is the profile.
    auto auth = make_auth();
    const auto signed_in = auth->authenticate();
    ASSERT_FALSE(signed_in.ok());
    EXPECT_NE(signed_in.error().message.find("the Spotify profile could not be read"), std::string::npos)
        << signed_in.error().message;
    // A client whose profile could not be read must not be kept, or a later call could hand it out
    // as signed in.
    EXPECT_FALSE(auth->spotify_client);
}

// The desktop way of opening a link: BROWSER's commands in turn, no shell.
TEST(DefaultBrowser, RunsBrowserCommandsWithoutAShell) {
    TempDir dir;
    const std::string seen = dir.file("seen");
    const std::string script = dir.file("browser.sh");
    {
        std::ofstream f(script);
        // The script writes its first argument without a line end, so the file can be compared
        // with the URL exactly, and an argument split at spaces would show as a shortened text.
        f << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen << "'\n";
    }
    ::chmod(script.c_str(), 0700);
    EnvGuard env;
    // The URL carries '&', ';' and a command substitution. A shell would run the touch and create
    // the file that is checked for below; passed as a plain argument, the text arrives unchanged.
    const std::string url = "http://127.0.0.1:1/authorize?a=1&b=$(touch " + dir.file("pwned") + ");c";

    // The colon separates the commands. "false" runs but exits with a failure, so the next one
    // must be tried, with %s replaced by the URL.
    env.set("BROWSER", "false:" + script + " %s");
    ASSERT_TRUE(SpotifyPKCEAuth::open_in_default_browser(url).ok());
    // Read straight after the call returns, so open_in_default_browser() has to wait for the
    // command to finish.
    std::ifstream in(seen);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, url);
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));

    // Without %s the URL is appended.
    std::filesystem::remove(seen);
    // The earlier output was removed first, so the file read below can come only from this run.
    env.set("BROWSER", script);
    ASSERT_TRUE(SpotifyPKCEAuth::open_in_default_browser(url).ok());
    std::ifstream in2(seen);
    std::string got2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got2, url);

    // Nothing that can open it: a clear failure, not success.
    env.set("BROWSER", dir.file("no-such-browser"));
    // With PATH limited to the temporary directory, an xdg-open installed on the machine cannot be
    // found, and the fallback fails as well.
    env.set("PATH", dir.path());
    const Status s = SpotifyPKCEAuth::open_in_default_browser(url);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message.find("no-such-browser"), std::string::npos) << s.error().message;
    // The message has to name the fallback beside the configured command, so the user can see
    // everything that was tried.
    EXPECT_NE(s.error().message.find("xdg-open"), std::string::npos) << s.error().message;
}

}  // namespace
