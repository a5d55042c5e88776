// orlune-backend: assigns each user an image-service key name.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "BackendService.h"
#include "CommandLine.h"
#include "LeaseSweeper.h"
#include "ServerConfig.h"
#include "Store.h"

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

    LeaseSweeper::Options lease;
    lease.lease = std::chrono::hours(cl.lease_hours);
    LeaseSweeper sweeper(*store, lease);

    ServiceOptions options;
    options.threads = cl.threads;
    options.health_details = [&sweeper] { return nlohmann::json{{"leases_expired", sweeper.expired_total()}}; };
    BackendService service(*store, options);
    if (!service.bind(cl.host, cl.port))
        return fail("cannot listen on " + cl.host + ":" + std::to_string(cl.port));

    std::thread stopper([&service, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        service.stop();
    });

    std::printf("orlune-backend listening on %s:%d (%s, %zu servers)\n", cl.host.c_str(), service.port(),
                store->describe().c_str(), config.servers.size());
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
