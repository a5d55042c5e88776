// The desktop-player follower belongs to the Qt application: its thread and
// its session-bus connection end when the application is destroyed, even
// while an engine thread still holds the follower, which may then let go of
// it at any time after. On a private session bus that this test starts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Services/MprisPlayer.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// dbus-daemon forks and prints its address, then its pid.
struct PrivateBus {
    PrivateBus() {
        const std::string out = output_of("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        const size_t line = out.find('\n');
        if (line == std::string::npos) return;
        address = out.substr(0, line);
        pid = std::atoi(out.c_str() + line + 1);
    }
    ~PrivateBus() {
        if (pid > 0) kill(pid, SIGTERM);
    }
    std::string address;
    pid_t pid = 0;
};

// Connections on the bus besides the daemon and the asking dbus-send.
int connections(const std::string& address) {
    const std::string names = output_of("dbus-send --bus='" + address +
                                        "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                        "org.freedesktop.DBus.ListNames");
    int unique = 0;
    for (size_t at = names.find("\":1."); at != std::string::npos; at = names.find("\":1.", at + 1)) ++unique;
    return unique - 1;
}

bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    return done();
}

}  // namespace

TEST(MprisFollowerExit, ThreadAndConnectionEndWithTheApplicationWhateverHoldsTheFollower) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon (package dbus) is needed";
    testing_support::EnvGuard env;
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address);
    int argc = 1;
    char name[] = "mpris_follower_exit_test";
    char* argv[] = {name, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);

    auto follower = std::make_shared<MprisPlayer>();
    ASSERT_TRUE(follower->start());
    ASSERT_TRUE(follower->on_bus());
    EXPECT_TRUE(follower->following());
    EXPECT_EQ(connections(bus.address), 1);

    // An engine thread that holds the follower until the application is gone.
    std::promise<void> app_gone;
    std::thread engine([held = follower, gone = app_gone.get_future()]() mutable {
        gone.wait();
        held.reset();
    });
    struct LetGo {
        std::promise<void>& gone;
        std::thread& engine;
        ~LetGo() {
            if (!engine.joinable()) return;
            gone.set_value();
            engine.join();
        }
    } let_go{app_gone, engine};
    std::weak_ptr<MprisPlayer> watch = follower;
    follower.reset();

    app.reset();
    {
        const auto still = watch.lock();
        ASSERT_TRUE(still);
        EXPECT_FALSE(still->following());
        EXPECT_FALSE(still->on_bus());
        EXPECT_FALSE(still->state().present);
        EXPECT_FALSE(still->play().ok());
    }
    EXPECT_TRUE(eventually([&] { return connections(bus.address) == 0; }));

    // The last reference goes on the engine thread, long after the application.
    app_gone.set_value();
    engine.join();
    EXPECT_TRUE(watch.expired());
}
