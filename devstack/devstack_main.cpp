// orlune-devstack: local stand-ins for every outside service of the app, for
// the demo and the end-to-end tests. See README ("Stand-in services").

#include <QCoreApplication>
#include <QDBusConnection>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devstack/DemoPainter.h"
#include "devstack/DemoPlaylist.h"
#include "devstack/DemoWriter.h"
#include "devstack/FailureHook.h"
#include "devstack/FakeFirebaseAuth.h"
#include "devstack/FakeFirebaseDatabase.h"
#include "devstack/FakeMprisPlayer.h"
#include "devstack/FakeImageService.h"
#include "devstack/FakeLrclib.h"
#include "devstack/FakeOAuthToken.h"
#include "devstack/FakeOpenAI.h"
#include "devstack/FakeOrluneBackend.h"
#include "devstack/FakeServer.h"
#include "devstack/FakeSpotify.h"
#include "devstack/FakeSpotifyAccounts.h"
#include "devstack/LocalKeys.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace devstack;

namespace {

// Goes to standard output for --help and to standard error after a bad argument.
const std::string kUsage =
    std::string("usage: orlune-devstack --run-dir DIR [--backend-url URL] [--redirect-port N]\n"
                "                       [--render-delay-ms N] [--fault SERVICE:PLAN]... [--seed N] [--mpris]\n"
                "                       [--mpris-player NAME]...\n"
                "                       [--image-kind drawing|photo] [--pause-at S --pause-for S]\n"
                "  SERVICE: spotify, accounts, openai, images, firebase-auth, firebase-db, token, lyrics\n"
                "  PLAN:    comma-separated ") +
    kFaultPlanItems +
    "\n"
    "           rate R is 0..1; retry-after=S adds a Retry-After header (alone: status 429)\n"
    "  --mpris: also publish the simulated player on the session bus as a Spotify desktop client\n"
    "  --mpris-player NAME: also publish a desktop player of its own (Identity NAME) playing a few sample tracks\n"
    "  --image-kind photo: noisy images that weigh what real renderings do (1-2 MB each)\n"
    "  --pause-at S --pause-for S: the player pauses S seconds after start, for S seconds\n";

// The names --fault accepts. Each needs an entry in the hooks map in main, where a lookup of a
// missing name throws. The download site and the backend are servers too but take no faults.
const char* const kFaultServices[] = {"spotify",     "accounts", "openai", "images", "firebase-auth",
                                      "firebase-db", "token",    "lyrics"};

// Idle client connections stay open this long, as at the real services, so
// that the app's connection reuse is measured as it would be there.
constexpr int kKeepAliveSeconds = 60;
// Each kept connection holds a worker: room for every thread of the app and more.
constexpr size_t kWorkersPerService = 32;

// What the command line asked for, filled by parse_options and constant from then on. An empty
// seed means a random one, and a zero redirect port means that a free one is looked up.
struct Options {
    std::string run_dir;
    std::string backend_url;
    int redirect_port = 0;
    long render_delay_ms = 1500;
    std::map<std::string, FaultPlan> faults;
    std::optional<std::uint64_t> seed;
    bool mpris = false;
    std::vector<std::string> mpris_players;  // identities of desktop players of their own
    DemoPainter::Kind image_kind = DemoPainter::Kind::Drawing;
    long pause_at_s = -1;  // no pause
    long pause_for_s = 0;
};

long long epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Pauses the player once, as a listener who steps away would, and plays on
// after a while; the two moments go into the stats, so that a driver can count
// what the app asked for meanwhile.
class PlannedPause {
public:
    // The thread starts here and keeps a reference to the player, so the player must outlive this
    // object.
    PlannedPause(FakeSpotify& spotify, long at_s, long for_s)
        : thread_([this, &spotify, at_s, for_s] {
              // With at_s zero the wait ends at once and the pause begins right away. When
              // stopping cuts a wait short the thread simply ends, so a stop in the middle of a
              // pause leaves the player paused.
              if (wait(std::chrono::seconds(at_s))) return;
              spotify.pause();
              started_ = epoch_ms();
              std::cout << "orlune-devstack: the player paused for " << for_s << " s" << std::endl;
              if (wait(std::chrono::seconds(for_s))) return;
              spotify.play();
              ended_ = epoch_ms();
              std::cout << "orlune-devstack: the player plays on" << std::endl;
          }) {}
    ~PlannedPause() {
        {
            // The flag changes under the mutex so that the thread cannot miss it between testing
            // the flag and going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Zero stands for a moment that was not reached and is reported as null. A run stopped during
    // the pause has a start_ms number and a null end_ms.
    json stats() const {
        return {{"start_ms", started_ ? json(started_.load()) : json(nullptr)},
                {"end_ms", ended_ ? json(ended_.load()) : json(nullptr)}};
    }

private:
    // True when stopping cut the wait short.
    bool wait(std::chrono::seconds d) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The flag is tested before sleeping as well, so a stop that came earlier ends the wait
        // immediately, and a spurious wake-up does not end it.
        return cv_.wait_for(lock, d, [this] { return stopping_; });
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::atomic<long long> started_{0}, ended_{0};
    std::thread thread_;  // last: it uses the members above
};

// Exit status 2 marks a wrong command line, as opposed to 1 for a failure while starting or
// running.
[[noreturn]] void usage_error(const std::string& why) {
    std::cerr << "orlune-devstack: " << why << "\n" << kUsage;
    std::exit(2);
}

long long whole_number(const std::string& flag, const std::string& text, long long lo, long long hi) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like an error here.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The end pointer must sit on the terminator, which turns away "12x". The empty string needs
    // its own test, as strtoll would give 0 for it with end on the terminator. For
    // --redirect-port, 70000 parses but fails the range of 1 to 65535.
    if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi)
        usage_error(flag + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                    ", got '" + text + "'");
    return v;
}

// Returns only for a usable command line: --help and errors end the process from in here. A
// repeated single-value flag keeps its last value, while --mpris-player and --fault add up.
Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (flag == "--mpris") {
            o.mpris = true;
            continue;
        }
        // Flags without a value were handled above, so from here on one must follow. As the last
        // argument, "--seed" is told that it needs a value and "foo" that it is unknown.
        if (i + 1 >= argc)
            usage_error(flag.rfind("--", 0) == 0 ? flag + " needs a value"
                                                 : "unknown argument '" + flag + "'");
        const std::string value = argv[++i];
        if (flag == "--mpris-player") {
            if (value.empty()) usage_error("--mpris-player needs a name");
            o.mpris_players.push_back(value);
        } else if (flag == "--run-dir") {
            if (value.empty()) usage_error("--run-dir needs a directory");
            o.run_dir = value;
        } else if (flag == "--backend-url") {
            // rfind with position 0 tests whether the text starts with the prefix.
            if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
                usage_error("--backend-url must be an http:// or https:// address, got '" + value + "'");
            o.backend_url = value;
            while (!o.backend_url.empty() && o.backend_url.back() == '/') o.backend_url.pop_back();
        } else if (flag == "--redirect-port") {
            o.redirect_port = static_cast<int>(whole_number(flag, value, 1, 65535));
        } else if (flag == "--render-delay-ms") {
            o.render_delay_ms = static_cast<long>(whole_number(flag, value, 0, 600000));
        } else if (flag == "--image-kind") {
            if (value != "drawing" && value != "photo")
                usage_error("--image-kind needs drawing or photo, got '" + value + "'");
            o.image_kind = value == "photo" ? DemoPainter::Kind::Photo : DemoPainter::Kind::Drawing;
        } else if (flag == "--pause-at") {
            o.pause_at_s = static_cast<long>(whole_number(flag, value, 0, 86400));
        } else if (flag == "--pause-for") {
            o.pause_for_s = static_cast<long>(whole_number(flag, value, 1, 86400));
        } else if (flag == "--seed") {
            o.seed = static_cast<std::uint64_t>(whole_number(flag, value, 0, 9007199254740991LL));
        } else if (flag == "--fault") {
            // Only the first colon splits, so the plan may contain others. Without a colon substr
            // takes the whole text as the service, and the test for npos below still refuses it.
            const auto colon = value.find(':');
            const std::string service = value.substr(0, colon);
            bool known = false;
            for (const char* s : kFaultServices) known = known || service == s;
            if (colon == std::string::npos || !known)
                usage_error(
                    "--fault needs SERVICE:PLAN with SERVICE one of spotify, accounts, openai, images, "
                    "firebase-auth, firebase-db, token, lyrics; got '" +
                    value + "'");
            std::string why;
            const auto plan = FaultPlan::parse(value.substr(colon + 1), &why);
            if (!plan) usage_error("--fault " + value + ": " + why);
            // A second plan for the same service replaces the first one.
            o.faults[service] = *plan;
        } else {
            usage_error("unknown argument '" + flag + "'");
        }
    }
    if (o.run_dir.empty()) usage_error("--run-dir is required");
    // The defaults -1 and 0 make both sides false, which is fine. --pause-at 0 alone makes the
    // left side true and the right side false, and is refused.
    if ((o.pause_at_s >= 0) != (o.pause_for_s > 0)) usage_error("--pause-at and --pause-for go together");
    return o;
}

// Letters and digits only, so the result needs no escaping in JSON, URLs or the env file. It draws
// from rng once per character, so with a fixed seed the texts depend on the order and lengths of
// the calls.
std::string random_text(std::mt19937_64& rng, size_t length) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    // The array's size includes the terminating zero, hence the minus one.
    for (size_t i = 0; i < length; ++i) s += kChars[rng() % (sizeof kChars - 1)];
    return s;
}

// Written whole with mode 0600 from the start (the files hold secrets).
void write_private_file(const fs::path& path, const std::string& text) {
    // The temporary file lies beside the target, so the rename stays within one file system and a
    // reader sees either the old file or the complete new one.
    const fs::path tmp = path.string() + ".tmp";
    std::FILE* f = nullptr;
    {
        // fopen asks for mode 0666, and the mask 077 leaves 0600 of it. The mask belongs to the
        // whole process, so it is put back at once.
        const mode_t old = ::umask(077);
        f = std::fopen(tmp.c_str(), "wb");
        ::umask(old);
    }
    if (!f) throw std::runtime_error("cannot write " + tmp.string() + ": " + std::strerror(errno));
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Closing flushes what is still buffered, so a full disk may only show here. The file is
    // closed even when the write failed, and a failure of either keeps the rename from happening.
    const bool closed = std::fclose(f) == 0;
    ::chmod(tmp.c_str(), 0600);
    if (!ok || !closed) throw std::runtime_error("cannot write " + tmp.string());
    fs::rename(tmp, path);
}

const char* kDownloadPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Download Orlune</title></head>\n"
    "<body style=\"font-family:sans-serif;max-width:40em;margin:3em auto\">\n"
    "<h1>Download Orlune</h1>\n"
    "<p>This is the demo's stand-in for the download page. A newer version of Orlune would be offered "
    "here.</p>\n"
    "<p>In a source checkout, update with <code>git pull</code> and run <code>scripts/demo</code> "
    "again.</p>\n"
    "</body></html>\n";

}  // namespace

// Starts the servers, fills them with demo data, writes the files the app and a driver read, waits
// for a stop signal, then stops everything and writes the stats. The order matters, because
// addresses are read from servers that are already started.
int main(int argc, char** argv) {
    const Options opt = parse_options(argc, argv);

    // Ctrl-C and SIGTERM are taken by sigwait below; every server thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that goes away mid-answer must not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    // The stand-in desktop player needs Qt's event loop on this thread; the
    // stop signals are then awaited on a thread of their own.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    // Declared outside the try block so that it is destroyed after the desktop players made inside
    // it.
    std::unique_ptr<QCoreApplication> qt_app;
    if (opt.mpris || !opt.mpris_players.empty()) qt_app = std::make_unique<QCoreApplication>(qt_argc, qt_argv);

    try {
        // Without --seed, two draws fill the low and high halves of the seed. A fixed seed repeats
        // the random texts below but not the RSA key, which OpenSSL makes from its own randomness.
        std::mt19937_64 rng(
            opt.seed ? *opt.seed : std::random_device{}() ^ (std::uint64_t(std::random_device{}()) << 32));
        // Made absolute because the path of the service account file goes into orlune.env, whose
        // reader may run in another directory.
        const fs::path run_dir = fs::absolute(opt.run_dir).lexically_normal();
        fs::create_directories(run_dir);
        // Replaces the mode of a directory that already existed too, so that only the owner can
        // enter it.
        fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);

        // Secrets of this run.
        const std::string spotify_client_id = random_text(rng, 32);
        const std::string spotify_client_secret = random_text(rng, 32);
        const std::string chat_key = "sk-demo-" + random_text(rng, 40);
        const std::string gpt_id = "asst_" + random_text(rng, 24);
        const std::string image_key = random_text(rng, 48);
        const std::string firebase_api_key = "AIza" + random_text(rng, 35);
        // Shown on standard output once the stack is up, and left out of the files written below.
        const std::string password = random_text(rng, 6) + "-" + random_text(rng, 6);
        const std::string project_id = "demo-orlune";
        const std::string client_email = "firebase-adminsdk-demo@" + project_id + ".iam.gserviceaccount.com";
        // The public half goes to the token server and the private half into service-account.json.
        // Both must come from this one pair.
        const PemKeyPair key = make_rsa_key_pair();

        const int redirect_port = opt.redirect_port ? opt.redirect_port : free_loopback_port();
        const std::string redirect_url = "http://127.0.0.1:" + std::to_string(redirect_port) + "/callback";

        // Made before the accounts server, which is handed a pointer to it.
        FakeSpotify spotify(random_text(rng, 40));
        FakeSpotifyAccounts accounts(&spotify, spotify_client_id, spotify_client_secret);
        FakeOpenAI openai;
        FakeImageService images;
        DemoPainter painter{std::chrono::milliseconds(opt.render_delay_ms), opt.image_kind};
        FakeFirebaseAuth auth(project_id);
        FakeFirebaseDatabase database(project_id + "-default-rtdb");
        FakeOAuthToken token;
        FakeLrclib lyrics;
        std::unique_ptr<FakeOrluneBackend> backend;
        FakeServer site;

        spotify.set_tracks(demo_playlist(), true);
        // The lyrics come from the same playlist the player is given, so the two describe the same
        // tracks.
        for (auto& record : FakeLrclib::demo_catalogue(demo_playlist())) lyrics.add(std::move(record));
        spotify.set_repeat(true);
        spotify.set_profile({{"country", "SE"},
                             {"display_name", "Demo Listener"},
                             {"email", "demo@orlune.test"},
                             {"id", "demo-listener"},
                             {"product", "premium"},
                             {"type", "user"},
                             {"uri", "spotify:user:demo-listener"}});
        accounts.register_redirect_uri(redirect_url);
        accounts.set_interactive(true);
        openai.require_key(chat_key);
        openai.set_responder(DemoWriter::responder());
        images.require_key(image_key);
        painter.attach(images);
        auth.require_api_key(firebase_api_key);
        if (!token.trust(client_email, key.public_pem))
            throw std::runtime_error("the token endpoint refused the key");
        // The database and the auth server's admin check both ask this one token server, so they
        // agree on whether a token is valid.
        database.set_token_check([&token](const std::string& t) { return token.is_valid(t); });
        // A signed-in user's own ID token reaches what the database rules give it.
        database.accept_id_tokens(auth.project_id(), auth.signer().certificates_json());
        // The backend's service account dates accounts for the username index.
        auth.set_admin_token_check([&token](const std::string& t) { return token.is_valid(t); });
        site.server().Get("/download", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kDownloadPage, "text/html; charset=utf-8");
        });
        // With --backend-url the given backend is used and none is made here. The assignment's
        // "demo-1" and "STABLE_DIFF_KEY_A" are the names that servers.json and orlune.env use as
        // well.
        if (opt.backend_url.empty()) {
            backend = std::make_unique<FakeOrluneBackend>();
            backend->set_assignment("demo-1", "STABLE_DIFF_KEY_A");
        }

        // This list drives starting, the services entry in devstack.json, stopping and the stats,
        // so a server added here takes part in all four. The names become keys in those files, and
        // "spotify" and "images" are also looked up by name for extra stats.
        std::vector<std::pair<std::string, FakeServer*>> servers = {
            {"spotify", &spotify},    {"accounts", &accounts},    {"openai", &openai}, {"images", &images},
            {"firebase-auth", &auth}, {"firebase-db", &database}, {"token", &token},   {"download", &site},
            {"lyrics", &lyrics}};
        if (backend) servers.emplace_back("backend", backend.get());
        const std::map<std::string, FailureHook*> hooks = {
            {"spotify", &spotify.failures()},    {"accounts", &accounts.failures()},
            {"openai", &openai.failures()},      {"images", &images.failures()},
            {"firebase-auth", &auth.failures()}, {"firebase-db", &database.failures()},
            {"token", &token.failures()},        {"lyrics", &lyrics.failures()}};
        // Plans are applied before the servers start, so the first request already meets them. The
        // map is walked by service name, so with a fixed seed the order of the --fault flags does
        // not change what each hook is seeded with.
        for (const auto& [name, plan] : opt.faults) {
            FailureHook* hook = hooks.at(name);
            hook->apply(plan);
            hook->seed(rng());
        }
        // The keep-alive and worker settings go in before start. From here on base_url and port
        // are read for the files below.
        for (auto& [name, server] : servers) {
            server->set_keep_alive_timeout(kKeepAliveSeconds);
            server->set_worker_threads(kWorkersPerService);
            server->start();
        }

        std::unique_ptr<FakeMprisPlayer> desktop_player;
        if (opt.mpris) {
            // This player is fed by the simulated Spotify, unlike the ones made from
            // --mpris-player. A failed publish throws and ends the program with status 1.
            desktop_player = std::make_unique<FakeMprisPlayer>(&spotify, QDBusConnection::sessionBus());
            std::string why;
            if (!desktop_player->publish(&why)) throw std::runtime_error("--mpris: " + why);
        }
        std::vector<std::unique_ptr<FakeMprisPlayer>> own_players;
        json own_services = json::array();
        for (const std::string& name : opt.mpris_players) {
            FakeMprisPlayer::Options po;
            po.identity = QString::fromStdString(name);
            po.service = FakeMprisPlayer::service_for(po.identity);
            // Each on a connection of its own, as separate programs are.
            const QString connection = QStringLiteral("orlune-devstack-player-%1").arg(own_players.size());
            // The count of players so far makes each connection name different: Qt hands back the
            // existing connection when a name is used again.
            own_players.push_back(std::make_unique<FakeMprisPlayer>(
                QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection), po));
            std::string why;
            if (!own_players.back()->publish(&why)) throw std::runtime_error("--mpris-player: " + why);
            // Collected for devstack.json, so that a driver can find each player on the bus.
            own_services.push_back(po.service.toStdString());
        }

        // The demo account.
        const std::string local_id = auth.add_user("demo@orlune.test", password, true);
        database.set_data("users/" + local_id, {{"email", "demo@orlune.test"},
                                                {"user_id", "demo"},
                                                {"first_name", "Demo"},
                                                {"last_name", "Listener"}});
        database.set_data("usernames/demo", local_id);

        const fs::path sa_path = run_dir / "service-account.json";
        // token_uri points to the local token server, which was given this client_email and the
        // matching public key. The client_id adds less than 9 times 10^17 to 10^17, so it has 18
        // digits whatever is drawn.
        write_private_file(
            sa_path,
            json{{"type", "service_account"},
                 {"project_id", project_id},
                 {"private_key_id", random_text(rng, 40)},
                 {"private_key", key.private_pem},
                 {"client_email", client_email},
                 {"client_id", std::to_string(100000000000000000ULL + rng() % 899999999999999999ULL)},
                 {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
                 {"token_uri", token.token_uri()}}
                    .dump(2) +
                "\n");

        // Both backend addresses in orlune.env use this one base. For a given URL the trailing
        // slashes were already removed while parsing.
        const std::string backend_base = backend ? backend->base_url() : opt.backend_url;
        // Built only after the servers have started, since most entries are their addresses. The
        // private key itself is not among them: the entry holds the path of the file written
        // above.
        const std::vector<std::pair<std::string, std::string>> env = {
            {"SPOTIFY_CLIENT_ID", spotify_client_id},
            {"SPOTIFY_CLIENT_SECRET", spotify_client_secret},
            {"SPOTIFY_REDIRECT_URL", redirect_url},
            {"Chat_Gpt_Key", chat_key},
            {"Gpt_ID", gpt_id},
            {"STABLE_DIFF_KEY_A", image_key},
            {"FIREBASE_API_KEY", firebase_api_key},
            {"FIREBASE_PROJECT_ID", project_id},
            {"FIREBASE_DATABASE_URL", database.emulator_database_url()},
            {"FIREBASE_AUTH_DOMAIN", project_id + ".firebaseapp.com"},
            {"FIREBASE_STORAGE_BUCKET", project_id + ".appspot.com"},
            {"FIREBASE_MESSAGING_SENDER_ID", std::to_string(100000000000ULL + rng() % 899999999999ULL)},
            {"FIREBASE_APP_ID", "1:000000000000:web:" + random_text(rng, 16)},
            {"FIREBASE_SERVICE_ACCOUNT_ABS", sa_path.string()},
            {"FIREBASE_SERVICE_ACCOUNT_BUNDLED", "service-account.json"},
            {"SPOTIFY_API_BASE_URL", spotify.base_url()},
            {"SPOTIFY_ACCOUNTS_BASE_URL", accounts.base_url()},
            {"OPENAI_BASE_URL", openai.base_url()},
            {"STABLE_DIFF_BASE_URL", images.base_url()},
            {"FIREBASE_AUTH_EMULATOR_HOST", auth.emulator_host()},
            {"FIREBASE_DATABASE_EMULATOR_HOST", database.emulator_host()},
            {"ORLUNE_ASSIGN_URL", backend_base},
            {"ORLUNE_LEAVE_URL", backend_base},
            {"ORLUNE_DOWNLOAD_URL", site.base_url() + "/download"},
            {"LRCLIB_BASE_URL", lyrics.base_url()},
        };
        std::string env_text = "# Written by orlune-devstack for this run; holds its secrets.\n";
        // One KEY=value per line, without quoting or escaping, so a value must not contain a line
        // break.
        for (const auto& [k, v] : env) env_text += k + "=" + v + "\n";
        write_private_file(run_dir / "orlune.env", env_text);

        // The api_key here is the name of a variable in orlune.env, not the key itself.
        write_private_file(
            run_dir / "servers.json",
            json{{"servers",
                  json::array(
                      {json{{"server_id", "demo-1"}, {"api_key", "STABLE_DIFF_KEY_A"}, {"capacity", 50}}})}}
                    .dump(2) +
                "\n");

        json services = json::object();
        for (const auto& [name, server] : servers)
            services[name] = {{"port", server->port()}, {"base_url", server->base_url()}};
        // Tells a driver where everything listens. It leaves out the password and the API keys,
        // which orlune.env and the line printed below carry. mpris is null unless --mpris was
        // given.
        write_private_file(run_dir / "devstack.json",
                           json{{"services", services},
                                {"demo_account", {{"email", "demo@orlune.test"}, {"username", "demo"}}},
                                {"redirect_url", redirect_url},
                                {"backend_url", backend_base},
                                {"firebase_project", project_id},
                                {"certs_url", auth.certs_url()},
                                {"render_delay_ms", opt.render_delay_ms},
                                {"mpris", opt.mpris ? json(FakeMprisPlayer::kService) : json(nullptr)},
                                {"mpris_players", own_services}}
                                   .dump(2) +
                               "\n");

        std::cout << "Demo account — email: demo@orlune.test · username: demo · password: " << password
                  << "\n";
        // Printed when the servers run and their files are complete, so a driver can wait for this
        // line before reading them. endl flushes it, which matters when the output is a pipe.
        std::cout << "orlune-devstack ready: " << (run_dir / "orlune.env").string() << std::endl;
        std::unique_ptr<PlannedPause> pause;
        // The seconds until the pause count from here, after the ready line. The default of -1
        // starts no thread.
        if (opt.pause_at_s >= 0) pause = std::make_unique<PlannedPause>(spotify, opt.pause_at_s, opt.pause_for_s);

        int signal_number = 0;
        // Qt's loop must run on this thread, so another one waits for the signal. Both signals are
        // blocked in every thread, which leaves them pending until sigwait takes them.
        if (qt_app) {
            std::thread waiter([&] {
                sigwait(&stop_signals, &signal_number);
                // The quit is queued to Qt's thread. If the signal comes before exec has begun,
                // the event waits for the loop, whereas a direct call to quit would have no
                // effect.
                QMetaObject::invokeMethod(qt_app.get(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
            });
            qt_app->exec();
            // signal_number is written by the waiter, so it is read only after the join.
            waiter.join();
            // Goes away while the simulated Spotify it was given is still running.
            desktop_player.reset();
        } else {
            sigwait(&stop_signals, &signal_number);
        }

        // Read before the reset that destroys the object. The reset then joins the pause thread,
        // so it can no longer touch the player while the servers stop.
        const json pause_stats = pause ? pause->stats() : json(nullptr);
        pause.reset();
        {
            std::vector<std::thread> stopping;
            // Each server is stopped on a thread of its own, so the wait lasts as long as the
            // slowest one and not the sum of them. The pointer is copied into the lambda because
            // entry changes with each turn of the loop.
            for (auto& entry : servers) stopping.emplace_back([server = entry.second] { server->stop(); });
            for (auto& t : stopping) t.join();
        }
        json stats = json::object();
        unsigned long long total = 0, connections = 0;
        for (const auto& [name, server] : servers) {
            stats[name] = {{"requests", server->total_requests()}, {"connections", server->connections()}};
            // A value of zero leaves the field out.
            if (const long long first = server->first_request_unix_ms()) stats[name]["first_unix_ms"] = first;
            // Lets a driver count the Web API requests between two moments (Start and Stop).
            if (name == "spotify") {
                json per_second = json::object();
                // JSON object keys are text, so the seconds are turned into strings here, as are
                // the milliseconds of the image generations below.
                for (const auto& [second, n] : server->requests_per_second()) per_second[std::to_string(second)] = n;
                stats[name]["per_second"] = per_second;
            }
            total += server->total_requests();
            connections += server->connections();
        }
        json generations = json::object();
        for (const auto& [ms, n] : images.generations_per_ms()) generations[std::to_string(ms)] = n;
        // Added to the entry the loop above made for the images server, beside its request counts.
        stats["images"]["generations_per_ms"] = generations;
        stats["pause"] = pause_stats;
        write_private_file(run_dir / "stats.json", stats.dump(2) + "\n");
        // Only two signals are in the awaited set, so one that is not SIGINT is SIGTERM.
        std::cout << "orlune-devstack stopped (" << (signal_number == SIGINT ? "SIGINT" : "SIGTERM")
                  << "): " << total << " requests over " << connections << " connections; stats in "
                  << (run_dir / "stats.json").string() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "orlune-devstack: " << e.what() << std::endl;
        return 1;
    }
}
