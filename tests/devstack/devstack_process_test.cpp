/*
 * Runs the built orlune-devstack program as a child process and uses it from outside. Devstack
 * starts the child, reads its output and ends it; Running adds a temporary run folder, waits for
 * the ready line and then loads the files the program wrote. The first test walks the app's own
 * clients through sign-in, player, prompts, image and lyrics, and the others try faults, open
 * connections, the help text and bad arguments. Totals are read from stats.json after the child
 * has ended.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Authcation/FirebaseAuth.h"
#include "Authcation/SpotifyPKCEAuth.h"
#include "Authcation/firebase_config.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/GptHandler.h"
#include "Handlers/PromptHandler.h"
#include "Services/FirebaseDatabase.h"
#include "Services/HttpClient.h"
#include "Services/LyricsClient.h"
#include "Services/SpotifyClient.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;
using testing_support::EnvGuard;
using testing_support::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, which a later JSON parse then rejects.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The built orlune-devstack as a child process; its standard output is read
// line by line.
class Devstack {
public:
    // Starts the program with the given arguments and returns without waiting for it to be ready.
    // args is a copy because the program's path is put in front, where the child expects argv[0].
    explicit Devstack(std::vector<std::string> args) {
        args.insert(args.begin(), ORLUNE_DEVSTACK_BIN);
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            // execv wants an array of plain pointers that ends in a null pointer. The pointers
            // lead into the strings of args, which must stay unchanged until the call. execv
            // returns only on failure, and the child then leaves with status 127.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent keeps just the read ends. With its own copies of the write ends closed, a
        // read reports end of file as soon as the child is gone; otherwise it would block for
        // good.
        out_ = out[0];
        err_ = err[0];
    }
    // A child that was never collected is killed and waited for, so no process or zombie outlives
    // the test. The exited_ check matters because the system may give a collected pid to another
    // process.
    ~Devstack() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // Reads standard output until a line starts with `prefix` (that line), or
    // nothing when the process ends or the time runs out first.
    std::optional<std::string> wait_for_line(const std::string& prefix,
                                             std::chrono::milliseconds timeout = 20s) {
        // The time limit covers the whole call, however many lines or reads it takes.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            // Complete lines left from an earlier read are used up before the pipe is asked again.
            // With "a\nb\nc" in the buffer and the prefix "b", "a" is recorded, "b" is recorded
            // and returned, and "c" stays until its newline arrives.
            for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines_.push_back(line);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            pollfd p{out_, POLLIN, 0};
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            // The wait is kept at 1 ms or more, since a negative timeout would make poll wait
            // without limit. A timeout or an interrupted call goes back to the deadline check.
            if (::poll(&p, 1, std::max(1, left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            // End of file or a read error. Text without a closing newline is not returned as a
            // line.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return std::nullopt;
    }

    // Sends the signal and gives the exit status (-1: did not end in time).
    int stop(int sig, std::chrono::milliseconds timeout = 15s) {
        ::kill(pid_, sig);
        return wait(timeout);
    }
    // Asks every 10 ms whether the child has ended. Gives its exit status, or 128 plus the signal
    // number if a signal ended it, so SIGKILL (9) shows as 137. Once a call has collected the
    // child, a further call finds nothing and returns -1 after the full timeout.
    int wait(std::chrono::milliseconds timeout = 15s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Tells the destructor that the pid no longer belongs to this object.
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    // Reads up to end of file, which comes when the child has closed its standard error. Call it
    // after the process has ended, or it blocks until then.
    std::string rest_of_stderr() {
        std::string all;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(err_, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
        return all;
    }
    // The lines that wait_for_line has taken so far, including those that did not match its
    // prefix.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool exited_ = false;
    // Output that has been read but not yet handed out as lines.
    std::string buffer_;
    std::vector<std::string> lines_;
};

// Reads NAME=value lines and skips blank lines, # comments and lines without an equals sign. The
// split is at the first =, so "A=b=c" gives A the value "b=c". Quotes are not interpreted, and the
// last of two equal names wins.
std::map<std::string, std::string> read_env_file(const std::string& path) {
    std::map<std::string, std::string> env;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// A started devstack and what it wrote.
struct Running {
    // The order of the members matters: run_dir is built from dir, and destruction runs backwards,
    // so the child is ended before the temporary folder object goes away.
    TempDir dir;
    std::string run_dir = dir.file("run");
    std::unique_ptr<Devstack> process;
    std::map<std::string, std::string> env;
    json info;
    std::string password;

    // Returns once the program has announced that it is ready, and throws otherwise, so a test
    // never works with a half-started stack.
    explicit Running(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--run-dir", run_dir};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<Devstack>(args);
        const auto ready = process->wait_for_line("orlune-devstack ready: ");
        if (!ready) throw std::runtime_error("no ready line; stderr: " + process->rest_of_stderr());
        if (*ready != "orlune-devstack ready: " + run_dir + "/orlune.env")
            throw std::runtime_error("unexpected ready line: " + *ready);
        // The files are read after the ready line, which names orlune.env.
        env = read_env_file(run_dir + "/orlune.env");
        info = json::parse(read_file(run_dir + "/devstack.json"));
        // Searches the lines that came before the ready line, so the program has to print the demo
        // account first. If no line matches, password stays empty.
        for (const auto& line : process->lines()) {
            std::smatch m;
            if (std::regex_match(
                    line, m,
                    std::regex(
                        "Demo account — email: demo@orlune\\.test · username: demo · password: (\\S+)")))
                password = m[1];
        }
    }
    std::string base(const std::string& service) const { return info["services"][service]["base_url"]; }
};

// Follows the consent page as a person's browser would: opens it, presses
// Agree, follows the redirect back to the app's listener.
SpotifyPKCEAuth::BrowserOpener agreeing_browser(std::vector<std::string>* seen) {
    // Each step that fails still returns Done, just as a browser that was opened reports nothing
    // back. The failure then shows up in the sign-in itself. The lambda keeps the pointer, so the
    // vector must outlive it.
    return [seen](const std::string& url) -> Status {
        std::smatch m;
        // Splits the address into the server and the path with its query, because httplib takes
        // them separately.
        if (!std::regex_match(url, m, std::regex("(http://[^/]+)(/.*)"))) return Done{};
        httplib::Client accounts(m[1].str());
        auto page = accounts.Get(m[2].str().c_str());
        if (!page) return Done{};
        seen->push_back(page->body);
        // The page carries the id of the pending request in a form field, and the decision has to
        // send that id back.
        std::smatch id;
        if (!std::regex_search(page->body, id, std::regex("name=\"request\" value=\"([^\"]+)\"")))
            return Done{};
        auto agreed = accounts.Get(("/authorize/decide?request=" + id[1].str() + "&decision=accept").c_str());
        // httplib does not follow redirects unless told to, so the 302 and its Location header can
        // be read here.
        if (!agreed || agreed->status != 302) return Done{};
        const std::string back = agreed->get_header_value("Location");
        std::smatch b;
        if (!std::regex_match(back, b, std::regex("(http://[^/]+)(/.*)"))) return Done{};
        httplib::Client listener(b[1].str());
        // This request delivers the outcome to the app's listener; its reply does not matter.
        listener.Get(b[2].str().c_str());
        return Done{};
    };
}

TEST(Devstack, TheAppsOwnClientsWorkAgainstTheStandInProcess) {
    // A free port for the sign-in redirect is looked up at run time, so the test does not depend
    // on a fixed one.
    Running stack({"--render-delay-ms", "20", "--redirect-port",
                   std::to_string(testing_support::free_loopback_port())});
    ASSERT_FALSE(stack.password.empty());

    // The run folder and its files hold secrets: only the owner may read them.
    struct stat st {};
    ASSERT_EQ(::stat(stack.run_dir.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* f : {"orlune.env", "service-account.json", "servers.json", "devstack.json"}) {
        ASSERT_EQ(::stat((stack.run_dir + "/" + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // The api_key entry is the name of an environment variable, not the key itself; the key stands
    // under that name in orlune.env.
    EXPECT_EQ(
        json::parse(read_file(stack.run_dir + "/servers.json")),
        json::parse(R"({"servers":[{"server_id":"demo-1","api_key":"STABLE_DIFF_KEY_A","capacity":50}]})"));
    EXPECT_EQ(stack.env.at("FIREBASE_SERVICE_ACCOUNT_ABS"), stack.run_dir + "/service-account.json");

    EnvGuard env;
    // Everything from orlune.env goes into this process's environment, which is how the app's
    // clients below learn the addresses and keys of the child.
    for (const auto& [k, v] : stack.env) env.set(k, v);
    // A value set in the surrounding environment must not compete with the file that the stack
    // wrote.
    env.unset("FIREBASE_SERVICE_ACCOUNT_PATH");
    TempDir home;
    // Anything looked up through HOME now lands in a temporary folder, not in the home of whoever
    // runs the test.
    env.set("HOME", home.path());

    // Firebase: the demo account signs in; its record is found by username.
    firebase_config::reset_for_tests();
    {
        FirebaseAuth store;
        const auto signed_in = store.login_user("demo@orlune.test", stack.password);
        ASSERT_TRUE(signed_in.has_value());
        // Two things share the name user_id. In the sign-in answer it is the account's id, which
        // is also the record's key under users/; inside the record it is the username, "demo".
        const std::string uid = (*signed_in)["user_id"];
        auto by_name = store.db_ref.order_by_child("user_id").equal_to("demo").get();
        ASSERT_TRUE(by_name.ok()) << by_name.error().describe();
        ASSERT_TRUE(by_name.value().contains(uid)) << by_name.value().dump();
        EXPECT_EQ(by_name.value()[uid]["email"], "demo@orlune.test");
        EXPECT_EQ(by_name.value()[uid]["first_name"], "Demo");
        EXPECT_FALSE(store.login_user("demo@orlune.test", stack.password + "x").has_value());
        // What comes back is again the variable name from servers.json.
        EXPECT_EQ(store.assign_server(uid).second, std::optional<std::string>("STABLE_DIFF_KEY_A"));

        // The service-account file works against the token endpoint (the database's non-emulator form).
        EnvGuard no_emulator;
        no_emulator.unset("FIREBASE_DATABASE_EMULATOR_HOST");
        // This step brings the token service its traffic, and the totals checked at the end need
        // at least one request there.
        auto db =
            FirebaseDatabase::open(stack.base("firebase-db"), stack.env.at("FIREBASE_SERVICE_ACCOUNT_ABS"));
        ASSERT_TRUE(db.ok()) << db.error().describe();
        auto record = db.value()->reference("users/" + uid).get();
        ASSERT_TRUE(record.ok()) << record.error().describe();
        EXPECT_EQ(record.value()["user_id"], "demo");
    }
    firebase_config::reset_for_tests();

    // Spotify: the sign-in through the consent page, then the player.
    std::vector<std::string> pages;
    SpotifyPKCEAuth auth;
    // The opener has to be in place before authenticate, which calls it with the address of the
    // consent page.
    auth.set_browser_opener(agreeing_browser(&pages));
    // If the simulated browser gives up halfway, the sign-in ends after this time instead of
    // holding up the test.
    auth.set_browser_timeout(15s);
    const auto signed_in = auth.authenticate();
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().describe();
    const std::shared_ptr<SpotifyClient> spotify = signed_in.value();
    ASSERT_TRUE(spotify);
    // One page means that the consent was asked for once.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(pages[0].find("Agree"), std::string::npos);
    ASSERT_TRUE(auth.user_info.has_value());
    EXPECT_EQ((*auth.user_info)["display_name"], "Demo Listener");
    const auto playing = spotify->currently_playing();
    ASSERT_TRUE(playing.ok()) << playing.error().describe();
    ASSERT_TRUE(playing.value().has_value());
    const json& now = *playing.value();
    EXPECT_EQ(now["is_playing"], true);
    const std::string song = now["item"]["name"];
    const std::string artist = now["item"]["artists"][0]["name"];
    const long long length = now["item"]["duration_ms"];
    // The track must last between 2:00 and 4:10 minutes.
    EXPECT_GT(length, 120000);
    EXPECT_LT(length, 250000);

    // The language model: three opening prompts for the moment.
    GptHandler gpt;
    const auto mood = gpt.findMood(song, artist);
    ASSERT_TRUE(mood.has_value());
    EXPECT_NE(mood->find(song), std::string::npos);
    // Progress and length arrive in milliseconds and are passed on in whole seconds.
    const auto opening =
        gpt.generate_sequential_prompts(song, artist, now["item"]["album"]["name"], "t", *mood, "Comic",
                                        now["progress_ms"].get<long long>() / 1000, length / 1000);
    ASSERT_TRUE(opening.has_value());
    const auto prompts = PromptHandler::split_opening_prompts(*opening);
    ASSERT_EQ(prompts.size(), 3u) << *opening;

    // The image service: a render, then the download of a real PNG.
    GenerationHandler images("STABLE_DIFF_KEY_A");
    // Replaces the handler's sleep with nothing, so its pauses take no time here.
    images.set_sleeper([](std::chrono::milliseconds) {});
    const auto url = images.create_comic(prompts[0]);
    ASSERT_TRUE(url.has_value());
    HttpRequest get;
    get.url = *url;
    get.timeout_ms = 10000;
    // Allows up to 50 MiB for the picture.
    get.max_body_bytes = 50u << 20;
    auto png = HttpClient::perform(get);
    ASSERT_TRUE(png.ok()) << png.error().describe();
    EXPECT_EQ(png.value().status, 200);
    EXPECT_EQ(png.value().header("content-type"), "image/png");
    ASSERT_GT(png.value().body.size(), 24u);
    EXPECT_EQ(png.value().body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Offset 12 skips the 8-byte signature and the 4-byte chunk length. After the type come width
    // 0x0400 = 1024 and height 0x02d0 = 720. The explicit length of 12 is needed because the
    // literal contains zero bytes.
    EXPECT_EQ(png.value().body.substr(12, 12), std::string("IHDR\0\0\x04\0\0\0\x02\xd0", 12));  // 1024 × 720

    // Lyrics: the playing track (the playlist's first, synced) at LRCLIB_BASE_URL.
    EXPECT_EQ(stack.env.at("LRCLIB_BASE_URL"), stack.base("lyrics"));
    const auto lyrics = LyricsClient({}, std::make_shared<LyricsWait>())
                            .find({song, artist, now["item"]["album"]["name"], length / 1000});
    ASSERT_TRUE(lyrics.ok()) << lyrics.error().describe();
    EXPECT_EQ(lyrics.value().state, Lyrics::State::Synced) << song;
    HttpClient::close_connections();

    // Ctrl-C: a clean stop with the totals of every service.
    ASSERT_EQ(stack.process->stop(SIGINT), 0);
    // Read after the exit, when the program has finished writing its totals.
    const json stats = json::parse(read_file(stack.run_dir + "/stats.json"));
    for (const char* service :
         {"spotify", "accounts", "openai", "images", "firebase-auth", "firebase-db", "token", "lyrics"}) {
        SCOPED_TRACE(service);
        ASSERT_TRUE(stats.contains(service));
        const auto requests = stats[service]["requests"].get<long long>();
        const auto connections = stats[service]["connections"].get<long long>();
        EXPECT_GE(requests, 1);
        EXPECT_GE(connections, 1);
        // A connection may carry several requests, so there can be fewer connections than requests
        // but not more.
        EXPECT_LE(connections, requests);
    }
    EXPECT_GE(stats["spotify"]["requests"].get<long long>(), 2);  // the profile and the player
    EXPECT_GE(stats["images"]["requests"].get<long long>(), 2);   // the render and the download
    EXPECT_GE(stats["openai"]["requests"].get<long long>(), 3);   // mood, moment, opening
    // The child has ended by now, but what it wrote stays readable in the pipe.
    EXPECT_TRUE(stack.process->wait_for_line("orlune-devstack stopped (SIGINT): ", 2s).has_value());
}

// A plain request to each service, and what came back.
struct Answer {
    // Stays 0 when no response came at all.
    int status = 0;
    std::string content_type;
    std::string body;
    // Time from just before the request until the response or the failure.
    std::chrono::milliseconds took{0};
};

// Sends one fixed request to the named service. Several are meant to be turned down, such as the
// made-up Spotify token or the unfinished token requests, since the callers look at status,
// content type and time rather than at success.
Answer plain_request(const Running& stack, const std::string& service) {
    httplib::Client c(stack.base(service));
    // Well above the 400 ms delay fault, so a delayed answer still arrives.
    c.set_read_timeout(10, 0);
    const auto started = Clock::now();
    auto send = [&]() -> httplib::Result {
        if (service == "spotify") {
            return c.Get("/me", {{"Authorization", "Bearer not-a-token"}});
        } else if (service == "accounts") {
            return c.Post("/api/token", "grant_type=authorization_code", "application/x-www-form-urlencoded");
        } else if (service == "openai") {
            return c.Post("/chat/completions", {{"Authorization", "Bearer " + stack.env.at("Chat_Gpt_Key")}},
                          R"({"model":"gpt-4.1-nano","messages":[{"role":"user","content":"Hello"}]})",
                          "application/json");
        } else if (service == "images") {
            return c.Post("/api/v1/enterprise/text2img",
                          json{{"key", stack.env.at("STABLE_DIFF_KEY_A")},
                               {"model_id", "manga"},
                               {"prompt", "a cat"},
                               {"width", 64},
                               {"height", 64}}
                              .dump(),
                          "application/json");
        } else if (service == "firebase-auth") {
            return c.Post(
                ("/identitytoolkit.googleapis.com/v1/accounts:lookup?key=" + stack.env.at("FIREBASE_API_KEY"))
                    .c_str(),
                "{}", "application/json");
        } else if (service == "firebase-db") {
            return c.Get("/users.json?ns=demo-orlune-default-rtdb", {{"Authorization", "Bearer owner"}});
        } else if (service == "token") {
            return c.Post("/token", "grant_type=x", "application/x-www-form-urlencoded");
        } else if (service == "lyrics") {
            return c.Get("/api/search?q=neon");
        }
        return c.Get("/");
    };
    httplib::Result r = send();
    Answer a;
    // Taken before the check for a missing response, so a failed request reports its time as well.
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (!r) return a;
    a.status = r->status;
    a.content_type = r->get_header_value("Content-Type");
    a.body = r->body;
    return a;
}

TEST(Devstack, EachServiceCanBeSwitchedIntoEachFault) {
    const std::vector<std::string> services = {"spotify",     "accounts", "openai", "images", "firebase-auth",
                                               "firebase-db", "token",    "lyrics"};
    // One fault plan and what it must do to an answer. The spec is put behind the service name, as
    // in "openai:delay=400".
    struct Fault {
        const char* spec;
        std::function<void(const Answer&)> check;
    };
    const std::vector<Fault> faults = {
        {"delay=400",
         [](const Answer& a) {
             EXPECT_GE(a.took.count(), 400);
             EXPECT_NE(a.status, 0);
         }},
        {"rate=1,status=503",
         [](const Answer& a) {
             EXPECT_EQ(a.status, 503);
             EXPECT_EQ(a.content_type, "application/json");
             // With these arguments json::parse returns a discarded value on bad input instead of
             // throwing, so the result can be tested directly.
             EXPECT_FALSE(json::parse(a.body, nullptr, false).is_discarded()) << a.body;
         }},
        {"non-json",
         [](const Answer& a) {
             EXPECT_EQ(a.status, 200);
             EXPECT_EQ(a.content_type.rfind("text/html", 0), 0u) << a.content_type;
             EXPECT_TRUE(json::parse(a.body, nullptr, false).is_discarded()) << a.body;
         }},
    };
    for (const Fault& fault : faults) {
        // The same seed is used for each of the three runs.
        std::vector<std::string> args = {"--render-delay-ms", "0", "--seed", "11"};
        for (const auto& s : services) {
            args.push_back("--fault");
            args.push_back(s + ":" + fault.spec);
        }
        // One process per fault, with all eight services faulty at once.
        Running stack(args);
        for (const auto& s : services) {
            SCOPED_TRACE(s + " with " + fault.spec);
            fault.check(plain_request(stack, s));
        }
        EXPECT_EQ(stack.process->stop(SIGTERM), 0);
    }
    // Without faults the same requests answer at once and in JSON (or the service's own page).
    Running calm({"--render-delay-ms", "0"});
    for (const auto& s : services) {
        SCOPED_TRACE(s);
        const Answer a = plain_request(calm, s);
        EXPECT_NE(a.status, 503);
        EXPECT_EQ(a.content_type.rfind("application/json", 0), 0u);
        // The same 400 ms as in the delay fault, so this run shows that the delay came from the
        // fault.
        EXPECT_LT(a.took.count(), 400);
    }
    // Connections are kept open as at the real services; a dozen idle ones
    // (an app with many threads) must not hold up the next client.
    std::vector<std::unique_ptr<httplib::Client>> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<httplib::Client>(calm.base("spotify")));
        idle.back()->set_keep_alive(true);
        // The result is true when any response arrived. The request has no token, and its status
        // does not matter here.
        ASSERT_TRUE(idle.back()->Get("/me"));
    }
    // Asks while the twelve clients above still exist; the read timeout turns a blocked server
    // into a failure after 5 seconds.
    httplib::Client next(calm.base("spotify"));
    next.set_read_timeout(5, 0);
    EXPECT_TRUE(next.Get("/me"));
    idle.clear();
    EXPECT_EQ(calm.process->stop(SIGTERM), 0);
    const json stats = json::parse(read_file(calm.run_dir + "/stats.json"));
    // One from plain_request, twelve from the idle clients and one from next make 14. Each client
    // opened its own connection, so both totals agree.
    EXPECT_EQ(stats["spotify"]["requests"], 14);
    EXPECT_EQ(stats["spotify"]["connections"], 14);
}

// The help names every item a fault plan takes.
TEST(Devstack, HelpNamesEveryFaultItem) {
    Devstack p({"--help"});
    // Gives back a single line, so all the items have to stand on the line that starts with PLAN.
    const auto plan = p.wait_for_line("  PLAN:");
    EXPECT_EQ(p.wait(), 0);
    ASSERT_TRUE(plan);
    for (const char* item : {"delay=MS", "rate=R", "status=N", "non-json", "retry-after=S"})
        EXPECT_NE(plan->find(item), std::string::npos) << item << " in: " << *plan;
}

TEST(Devstack, RefusesBadArgumentsWithAReason) {
    // Apart from the first two rows, each row names a run folder, so a missing folder cannot be
    // the reason for the refusal. The values cover an unknown service, a rate above 1, a fault
    // without a plan, port 0, text in place of a number, and a pause given by half or with length
    // 0.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--run-dir"},
        {"--run-dir", "/tmp/x", "--fault", "nosuch:rate=1"},
        {"--run-dir", "/tmp/x", "--fault", "openai:rate=2"},
        {"--run-dir", "/tmp/x", "--fault", "openai"},
        {"--run-dir", "/tmp/x", "--redirect-port", "0"},
        {"--run-dir", "/tmp/x", "--render-delay-ms", "soon"},
        {"--run-dir", "/tmp/x", "--backend-url", "ftp://x"},
        {"--run-dir", "/tmp/x", "--bogus", "1"},
        {"--run-dir", "/tmp/x", "--image-kind", "oil"},
        {"--run-dir", "/tmp/x", "--pause-at", "60"},
        {"--run-dir", "/tmp/x", "--pause-for", "0", "--pause-at", "5"},
    };
    for (const auto& args : bad) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        Devstack p(args);
        // Bad arguments end the program with status 2. Waiting first also means that the read of
        // standard error below finds its end.
        EXPECT_EQ(p.wait(), 2);
        const std::string err = p.rest_of_stderr();
        // The message has to open with the program's name, and the usage text has to appear
        // somewhere in the output.
        EXPECT_EQ(err.rfind("orlune-devstack: ", 0), 0u) << err;
        EXPECT_NE(err.find("usage:"), std::string::npos);
    }
}

}  // namespace
