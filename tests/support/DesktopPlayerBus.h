#pragma once

// A private session bus that a D-Bus test starts and ends, with stand-in
// desktop clients on it that play what a FakeSpotify plays.

#include <QDBusConnection>
#include <QProcess>
#include <QTest>
#include <future>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "Services/MprisPlayer.h"
#include "devstack/FakeMprisPlayer.h"
#include "devstack/FakeSpotify.h"

namespace testing_support {

class DesktopPlayerBus {
public:
    DesktopPlayerBus() = default;
    ~DesktopPlayerBus() {
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    DesktopPlayerBus(const DesktopPlayerBus&) = delete;
    DesktopPlayerBus& operator=(const DesktopPlayerBus&) = delete;

    // Starts dbus-daemon and sends every session connection of this process
    // to it: call before the first Qt D-Bus call.
    bool start(std::string* why) {
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon_.waitForStarted(5000)) {
            *why = "dbus-daemon (package dbus) is needed";
            return false;
        }
        while (!daemon_.canReadLine()) {
            if (!daemon_.waitForReadyRead(5000)) {
                *why = "dbus-daemon gave no address";
                return false;
            }
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        if (address_.isEmpty()) {
            *why = "dbus-daemon gave an empty address";
            return false;
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
        return true;
    }

    // A stand-in desktop client on a connection of its own (its own unique name).
    std::unique_ptr<devstack::FakeMprisPlayer> desktop_client(devstack::FakeSpotify* spotify,
                                                              devstack::FakeMprisPlayer::Options options = {}) {
        const QString name = QStringLiteral("fake-desktop-client-%1").arg(++connection_serial_);
        auto player = std::make_unique<devstack::FakeMprisPlayer>(
            spotify, QDBusConnection::connectToBus(address_, name), options);
        std::string why;
        if (!player->publish(&why)) qFatal("the stand-in player could not publish: %s", why.c_str());
        return player;
    }

    // A stand-in desktop player of its own (no Spotify behind it), on a connection of its own.
    std::unique_ptr<devstack::FakeMprisPlayer> own_player(devstack::FakeMprisPlayer::Options options) {
        const QString name = QStringLiteral("fake-desktop-client-%1").arg(++connection_serial_);
        auto player =
            std::make_unique<devstack::FakeMprisPlayer>(QDBusConnection::connectToBus(address_, name), options);
        std::string why;
        if (!player->publish(&why)) qFatal("the stand-in player could not publish: %s", why.c_str());
        return player;
    }

    // Runs a blocking call off this thread, which must keep serving the stand-in players.
    template <class F>
    static auto off_thread(F f) {
        auto done = std::async(std::launch::async, f);
        for (int i = 0; i < 500 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i)
            QTest::qWait(10);
        return done.get();
    }

    // Two tracks and an episode.
    static std::vector<devstack::FakeItem> playlist() {
        const devstack::FakeArtist a{"4dLw3kT9q2xVbN7sYp1aEr", "The Paper Lanterns"};
        return {devstack::FakeItem::track("3nF8kQ2mZx7LpR4tW9vYcE", "Neon Rain", 198000, a),
                devstack::FakeItem::track("6yH1jK5lM3nB8vC2xZ7aQw", "Glass Orchard", 224000, a),
                devstack::FakeItem::episode("1qW4eR7tY0uI3oP6aS9dFg", "Talk", 600000)};
    }

    // A follower that reads Position often, so that tests need not wait long.
    static MprisPlayer::Options quick() {
        MprisPlayer::Options o;
        o.position_poll = std::chrono::milliseconds(150);
        return o;
    }

private:
    QProcess daemon_;
    QString address_;
    int connection_serial_ = 0;
};

}  // namespace testing_support
