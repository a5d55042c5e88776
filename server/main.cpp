// orlune-backend: assigns each user an image-service key name.
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "BackendService.h"
#include "CommandLine.h"
#include "KeyFile.h"
#include "LeaseSweeper.h"
#include "OpenFileLimit.h"
#include "ServerConfig.h"
#include "ServiceAccountToken.h"
#include "Store.h"
#include "TokenVerifier.h"
#include "UsernameIndex.h"

using namespace orlune_server;

namespace {

constexpr int kStartFailure = 2;

int fail(const std::string& message) {
    std::fprintf(stderr, "orlune-backend: %s\n", message.c_str());
    return kStartFailure;
}

}  // namespace

int main(int argc, char** argv) {
    // Taken by one waiting thread below; blocked here before any thread exists.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    CommandLine cl;
    try {
        cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "orlune-backend: %s\n%s", e.what(), kUsage);
        return kStartFailure;
    }
    if (cl.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    if (cl.build_username_index) {
        IndexOptions index;
        index.service_account_path = cl.service_account_path;
        index.database_url = cl.database_url;
        index.identity_toolkit_url = cl.identity_toolkit;
        index.project_id = cl.firebase_project;
        return build_username_index(index, std::cout, std::cerr);
    }

    std::shared_ptr<ServiceAccountToken> account;
    if (!cl.service_account_path.empty()) {
        try {
            account = ServiceAccountToken::load(cl.service_account_path);
        } catch (const ServiceAccountError& e) {
            return fail(e.what());
        }
    }

    ServerConfig config;
    std::unique_ptr<Store> store;
    try {
        config = load_server_config(cl.config_path);
        store = open_store(cl.store);
        store->apply_config(config);
    } catch (const ConfigError& e) {
        return fail(std::string("bad config: ") + e.what());
    } catch (const StoreError& e) {
        return fail(e.what());
    }

    std::map<std::string, std::string> keys;
    if (!cl.keys_path.empty()) {
        try {
            keys = load_key_file(cl.keys_path);
        } catch (const KeyFileError& e) {
            return fail(e.what());
        }
    }

    LeaseSweeper::Options lease;
    lease.lease = std::chrono::hours(cl.lease_hours);
    LeaseSweeper sweeper(*store, lease);

    ServiceOptions options;
    options.threads = cl.threads;
    options.limits = cl.limits;
    options.max_connections = static_cast<size_t>(cl.max_connections);
    // Every connection is a descriptor: past the limit accept() fails and
    // nobody gets in, not even the 503 that the cap would give.
    const std::uint64_t open_files = raise_open_file_limit();
    if (cl.limits) {
        // The relays' upstream connections (two upstreams) come out of the same descriptors.
        const std::uint64_t relay_files = cl.keys_path.empty() ? 0 : 2ull * static_cast<std::uint64_t>(cl.relay_connections);
        const ConnectionCap cap =
            fit_connections(options.max_connections, open_files > relay_files ? open_files - relay_files : 0);
        options.max_connections = cap.max_connections;
        if (!cap.note.empty()) std::fprintf(stderr, "orlune-backend: warning: %s\n", cap.note.c_str());
    }
    options.max_connections_per_address = static_cast<size_t>(cl.max_connections_per_address);
    options.account_requests_per_minute = cl.account_rate;
    options.account_burst = cl.account_burst;
    options.request_timeout_seconds = cl.request_timeout;
    options.keep_alive_seconds = cl.idle_timeout;
    options.trust_proxy = cl.trust_proxy;
    options.caps = {cl.images_per_hour, cl.images_per_day, cl.chats_per_hour};
    options.relay.keys = std::move(keys);
    options.relay.chat_url = cl.relay_chat;
    options.relay.images_url = cl.relay_images;
    options.relay.chat_model = cl.chat_model;
    options.relay.max_connections_per_upstream = cl.relay_connections;
    options.sign_in.account = account;
    options.sign_in.database_url = cl.database_url;
    options.sign_in.identity_toolkit_url = cl.identity_toolkit;
    options.sign_in.api_key = cl.firebase_api_key;
    std::unique_ptr<TokenVerifier> verifier;
    if (!cl.no_auth) {
        TokenVerifier::Options v;
        v.project = cl.firebase_project;
        v.certs_url = cl.certs_url;
        v.accept_unsigned = cl.accept_emulator_tokens;
        verifier = std::make_unique<TokenVerifier>(v);
        options.verify_token = [&verifier](const std::string& token) { return verifier->verify(token); };
    }
    options.health_details = [&sweeper] { return nlohmann::json{{"leases_expired", sweeper.expired_total()}}; };
    BackendService service(*store, options);
    if (!service.bind(cl.host, cl.port))
        return fail("cannot listen on " + cl.host + ":" + std::to_string(cl.port));
    // Unchecked callers are for a developer's own machine only.
    if (cl.no_auth && !service.bound_to_loopback())
        return fail("--no-auth is refused on " + cl.host +
                    ": callers are checked on every address but loopback");
    if (cl.accept_emulator_tokens && !service.bound_to_loopback())
        return fail("--accept-emulator-tokens is refused on " + cl.host +
                    ": it is for loopback addresses only");
    if (cl.no_auth)
        std::fprintf(stderr,
                     "orlune-backend: warning: --no-auth: callers are not verified; anyone who reaches "
                     "this address can take or free any user's place\n");

    std::thread stopper([&service, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        service.stop();
    });

    std::printf("orlune-backend listening on %s:%d (%s, %zu servers)\n", cl.host.c_str(), service.port(),
                store->describe().c_str(), config.servers.size());
    if (!options.relay.keys.empty())
        std::printf("orlune-backend relaying to %s and %s with %zu keys\n", options.relay.chat_url.c_str(),
                    options.relay.images_url.c_str(), options.relay.keys.size());
    if (account)
        std::printf("orlune-backend signing in usernames through %s\n", options.sign_in.database_url.c_str());
    std::fflush(stdout);
    sweeper.start();
    const bool served = service.run();
    sweeper.stop();
    // Wake the waiting thread if no signal did, so it ends before the service does.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (!served) return fail("the listening socket failed");
    std::printf("orlune-backend stopped\n");
    std::fflush(stdout);
    return 0;
}
