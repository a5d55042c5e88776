// How soon a track change on a desktop player shows in the now-playing source
// made from it: from the player's PropertiesChanged to the source's answer
// naming the new track (goal: 500 ms at most). A private session bus, one
// stand-in player, ORLUNE_BENCH_CHANGES track changes (default 100).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Handlers/NowPlayingSource.h"
#include "Handlers/SessionBusPlayers.h"
#include "tests/support/DesktopPlayerBus.h"

using devstack::FakeMprisPlayer;

namespace {
// The p-th percentile (0..100) of sorted `v`, nearest rank.
double percentile(const std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing_support::DesktopPlayerBus bus;
    std::string why;
    if (!bus.start(&why)) {
        std::fprintf(stderr, "desktop_players_bench: %s\n", why.c_str());
        return 1;
    }
    const char* env = std::getenv("ORLUNE_BENCH_CHANGES");
    const int changes = env ? std::max(1, std::atoi(env)) : 100;

    FakeMprisPlayer::Options o;
    o.identity = "Bench Player";
    o.service = FakeMprisPlayer::service_for(o.identity);
    for (int i = 0; i < 3; ++i)
        o.tracks.push_back({QStringLiteral("/bench/%1").arg(i), QStringLiteral("Track %1").arg(i), {"Band"}, "Album",
                            "", 600000, true});
    auto player = bus.own_player(o);
    const auto players = SessionBusPlayers::start({});
    const auto source = players->make_source();
    const auto name = [&] {
        const auto r = source->current();
        return r.answer.ok() && r.answer.value() ? r.answer.value()->at("item").at("name").get<std::string>()
                                                 : std::string();
    };
    QElapsedTimer first;
    first.start();
    while (name() != "Track 0") {
        if (first.elapsed() > 10000) {
            std::fprintf(stderr, "desktop_players_bench: the player was never followed\n");
            return 1;
        }
        app.processEvents();
    }

    std::vector<double> ms;
    int missed = 0;
    for (int i = 1; i <= changes; ++i) {
        const std::string expected = "Track " + std::to_string(i % 3);
        QElapsedTimer took;
        took.start();
        player->next();  // the signal goes out here
        while (name() != expected && took.elapsed() < 5000) app.processEvents();
        if (name() != expected) ++missed;
        ms.push_back(took.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("desktop_players_bench: %d track changes, signal to source: p50 %.2f ms, p95 %.2f ms, max %.2f ms "
                "(goal 500 ms); %d not seen within 5 s; Spotify requests %llu\n",
                changes, percentile(ms, 50), percentile(ms, 95), percentile(ms, 100), missed,
                static_cast<unsigned long long>(source->requests()));
    return missed == 0 && percentile(ms, 100) <= 500 ? 0 : 1;
}
