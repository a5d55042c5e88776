// The desktop-player follower against the stand-in MPRIS player, on a private
// session bus that this test starts and ends.

#include <QDBusConnection>
#include <QProcess>
#include <QtTest>
#include <atomic>
#include <future>
#include <memory>

#include "Handlers/MprisLocalPlayer.h"
#include "Handlers/NowPlayingSource.h"
#include "Services/SpotifyClient.h"
#include "Services/MprisPlayer.h"
#include "devstack/FakeMprisPlayer.h"
#include "devstack/FakeSpotify.h"

using devstack::FakeArtist;
using devstack::FakeItem;
using devstack::FakeMprisPlayer;
using devstack::FakeSpotify;

namespace {

std::vector<FakeItem> playlist() {
    const FakeArtist a{"4dLw3kT9q2xVbN7sYp1aEr", "The Paper Lanterns"};
    return {FakeItem::track("3nF8kQ2mZx7LpR4tW9vYcE", "Neon Rain", 198000, a),
            FakeItem::track("6yH1jK5lM3nB8vC2xZ7aQw", "Glass Orchard", 224000, a),
            FakeItem::episode("1qW4eR7tY0uI3oP6aS9dFg", "Talk", 600000)};
}

MprisPlayer::Options quick() {
    MprisPlayer::Options o;
    o.position_poll = std::chrono::milliseconds(150);
    return o;
}

}  // namespace

class MprisPlayerTest : public QObject {
    Q_OBJECT

    QProcess bus_daemon_;
    QString address_;
    int connection_serial_ = 0;

    // A stand-in desktop client on a connection of its own (its own unique name).
    std::unique_ptr<FakeMprisPlayer> desktop_client(FakeSpotify* spotify, FakeMprisPlayer::Options options = {}) {
        const QString name = QStringLiteral("fake-desktop-client-%1").arg(++connection_serial_);
        auto player = std::make_unique<FakeMprisPlayer>(spotify, QDBusConnection::connectToBus(address_, name),
                                                        options);
        std::string why;
        if (!player->publish(&why)) qFatal("the stand-in player could not publish: %s", why.c_str());
        return player;
    }

    // Runs a blocking command off this thread, which must keep serving the stand-in player.
    template <class F>
    static auto off_thread(F f) {
        auto done = std::async(std::launch::async, f);
        for (int i = 0; i < 500 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i)
            QTest::qWait(10);
        return done.get();
    }

private slots:
    void initTestCase() {
        bus_daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        QVERIFY2(bus_daemon_.waitForStarted(5000), "dbus-daemon (package dbus) is needed");
        while (!bus_daemon_.canReadLine()) QVERIFY(bus_daemon_.waitForReadyRead(5000));
        address_ = QString::fromUtf8(bus_daemon_.readLine()).trimmed();
        QVERIFY(!address_.isEmpty());
        // Before the first Qt D-Bus call: every session connection of this process goes here.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
    }

    void cleanupTestCase() {
        bus_daemon_.kill();
        bus_daemon_.waitForFinished(5000);
    }

    void follows_track_changes_seeks_and_pauses_without_the_web_api() {
        FakeSpotify spotify;
        spotify.set_tracks(playlist(), true);
        auto client = desktop_client(&spotify);

        std::atomic<int> changes{0};  // outlives the follower that counts into it
        MprisPlayer follower(quick());
        follower.set_on_change([&] { ++changes; });
        QVERIFY(follower.start());
        QVERIFY(follower.on_bus());
        QTRY_VERIFY(follower.state().present);
        LocalPlayback s = follower.state();
        QCOMPARE(s.trackid, std::string("/com/spotify/track/3nF8kQ2mZx7LpR4tW9vYcE"));
        QCOMPARE(s.track_id, std::optional<std::string>("3nF8kQ2mZx7LpR4tW9vYcE"));
        QCOMPARE(s.title, std::string("Neon Rain"));
        QCOMPARE(s.artists, std::vector<std::string>{"The Paper Lanterns"});
        QCOMPARE(s.album, std::string("Fake Album"));
        QCOMPARE(s.length_ms, 198000LL);
        QVERIFY(s.playing());
        QTRY_VERIFY(changes > 0);  // told just after the state changed
        // Position moves with the clock here, so it comes to be believed.
        QTRY_VERIFY(follower.state().position_ms.has_value());

        // A track change made on the desktop client.
        spotify.jump_to(1);
        client->sync();
        QTRY_COMPARE(follower.state().track_id, std::optional<std::string>("6yH1jK5lM3nB8vC2xZ7aQw"));
        QCOMPARE(follower.state().title, std::string("Glass Orchard"));
        QCOMPARE(follower.state().track_changes, s.track_changes + 1);

        // A seek: the Seeked signal places the position.
        const auto seeks = follower.state().seeks;
        spotify.seek(100000);
        client->sync();
        QTRY_VERIFY(follower.state().seeks > seeks);
        const auto at = follower.state().position_at_time(std::chrono::steady_clock::now());
        QVERIFY(at.has_value());
        QVERIFY2(*at >= 100000 && *at < 102000, std::to_string(*at).c_str());

        // A pause.
        spotify.pause();
        client->sync();
        QTRY_COMPARE(follower.state().status, std::string("Paused"));
        QVERIFY(!follower.state().playing());

        // An episode cannot be matched to a track.
        spotify.jump_to(2);
        client->sync();
        QTRY_VERIFY(follower.state().trackid.find("/episode/") != std::string::npos);
        QVERIFY(!follower.state().track_id.has_value());
        QVERIFY(!follower.state().matchable());
    }

    void a_position_stuck_at_zero_is_not_believed() {
        FakeSpotify spotify;
        spotify.set_tracks(playlist(), true);
        FakeMprisPlayer::Options frozen;
        frozen.position_moves = false;
        frozen.trackid_form = FakeMprisPlayer::TrackIdForm::SpotifyUri;
        auto client = desktop_client(&spotify, frozen);

        MprisPlayer follower(quick());
        QVERIFY(follower.start());
        QTRY_VERIFY(follower.state().present);
        QCOMPARE(follower.state().trackid, std::string("spotify:track:3nF8kQ2mZx7LpR4tW9vYcE"));
        QCOMPARE(follower.state().track_id, std::optional<std::string>("3nF8kQ2mZx7LpR4tW9vYcE"));
        // Several readings while playing, all 0: never believed.
        const auto reads = client->position_reads();
        QTRY_VERIFY2(client->position_reads() >= reads + 4, std::to_string(client->position_reads() - reads).c_str());
        QVERIFY(!follower.state().position_ms.has_value());
        // A seek such a client reports at 0 does not make it believed either.
        spotify.seek(50000);
        client->sync();
        QTRY_VERIFY(client->position_reads() >= reads + 7);
        QVERIFY(!follower.state().position_ms.has_value());
    }

    void the_web_api_path_when_the_player_leaves_the_bus() {
        FakeSpotify spotify;
        spotify.set_tracks(playlist(), true);
        auto client = desktop_client(&spotify);

        std::atomic<int> changes{0};  // outlives the follower that counts into it
        MprisPlayer follower(quick());
        follower.set_on_change([&] { ++changes; });
        QVERIFY(follower.start());
        QTRY_VERIFY(follower.state().matchable());

        const int before = changes;
        client->withdraw();
        QTRY_VERIFY(!follower.state().present);
        QTRY_VERIFY(changes > before);
        QVERIFY(!follower.state().matchable());
        // Commands are refused, not sent into the void.
        QVERIFY(!off_thread([&] { return follower.next(); }).ok());
        QCOMPARE(spotify.current_index(), size_t{0});

        // Back on the bus (a restarted client): followed again.
        std::string why;
        QVERIFY2(client->publish(&why), why.c_str());
        QTRY_VERIFY(follower.state().matchable());
    }

    // The now-playing source with the desktop client at hand: one Web API read
    // per new track; seeks, pauses and commands ask nothing more; without the
    // client it is back to reading every second.
    void the_source_reads_the_web_api_once_per_track() {
        FakeSpotify spotify;
        spotify.set_tracks(playlist(), true);
        spotify.start();
        auto client = desktop_client(&spotify);
        auto mpris = std::make_shared<MprisPlayer>(quick());
        QVERIFY(mpris->start());
        QTRY_VERIFY(mpris->state().matchable());

        auto web = std::make_shared<SpotifyClient>(spotify.valid_token(), spotify.base_url());
        NowPlayingSource source(web);  // no reader thread: reads happen at pump()
        source.set_local_player(std::make_shared<MprisLocalPlayer>(mpris));
        source.current();  // a consumer asks
        QVERIFY(source.pump());
        QCOMPARE(source.requests(), 1ULL);
        QVERIFY(source.following_local_player());
        QVERIFY(!source.pump());
        // The next read is only the confirming one, 30 s on.
        QVERIFY(*source.next_due() - source.now() > std::chrono::seconds(25));
        QTRY_VERIFY(mpris->state().position_ms.has_value());

        // A seek on the desktop client: seen at once, no read.
        spotify.seek(120000);
        client->sync();
        QTRY_VERIFY(mpris->state().seeks > 0);
        auto seen = source.current();
        QVERIFY(!source.pump());
        long long progress = seen.answer.value()->at("progress_ms").get<long long>();
        QVERIFY2(progress >= 120000 && progress < 122000, std::to_string(progress).c_str());

        // A pause: seen, no read.
        spotify.pause();
        client->sync();
        QTRY_VERIFY(!mpris->state().playing());
        QCOMPARE(source.current().answer.value()->at("is_playing").get<bool>(), false);
        QVERIFY(!source.pump());
        // A Start (or a playback command) asks nothing while the track stays.
        source.poke();
        QVERIFY(!source.pump());
        QCOMPARE(source.requests(), 1ULL);

        // A new track: exactly one read, and the consumers see it.
        spotify.play();
        spotify.jump_to(1);
        client->sync();
        QTRY_COMPARE(mpris->state().title, std::string("Glass Orchard"));
        QVERIFY(source.pump());
        QVERIFY(!source.pump());
        QCOMPARE(source.requests(), 2ULL);
        QCOMPARE(source.current().answer.value()->at("item").at("id").get<std::string>(),
                 std::string("6yH1jK5lM3nB8vC2xZ7aQw"));

        // The client quits: the Web API's own pace again (a second while playing).
        client->withdraw();
        QTRY_VERIFY(!source.following_local_player());
        source.current();
        QVERIFY(*source.next_due() - source.now() <= std::chrono::milliseconds(1000));
        source.stop();
    }

    void commands_go_to_the_desktop_client() {
        FakeSpotify spotify;
        spotify.set_tracks(playlist(), true);
        auto client = desktop_client(&spotify);
        MprisPlayer follower(quick());
        QVERIFY(follower.start());
        QTRY_VERIFY(follower.state().present);

        QVERIFY(off_thread([&] { return follower.pause(); }).ok());
        QVERIFY(!spotify.is_playing());
        QTRY_COMPARE(follower.state().status, std::string("Paused"));
        QVERIFY(off_thread([&] { return follower.play(); }).ok());
        QVERIFY(spotify.is_playing());
        QVERIFY(off_thread([&] { return follower.next(); }).ok());
        QCOMPARE(spotify.current_index(), size_t{1});
        QTRY_COMPARE(follower.state().title, std::string("Glass Orchard"));
        QVERIFY(off_thread([&] { return follower.previous(); }).ok());
        QCOMPARE(spotify.current_index(), size_t{0});
    }

    void no_player_of_that_name_fails_nothing() {
        MprisPlayer::Options o = quick();
        o.service = "org.mpris.MediaPlayer2.nobody";
        MprisPlayer follower(o);
        QVERIFY(follower.start());
        // Give the follower's first look time to come back: a second follower
        // started after it sees the stand-in, so the bus has answered both.
        FakeSpotify spotify;
        spotify.set_tracks(playlist(), true);
        auto client = desktop_client(&spotify);
        MprisPlayer other(quick());
        QVERIFY(other.start());
        QTRY_VERIFY(other.state().present);
        QVERIFY(!follower.state().present);
        const Status s = off_thread([&] { return follower.play(); });
        QVERIFY(!s.ok());
        QVERIFY(!s.error().message.empty());
    }
};

QTEST_GUILESS_MAIN(MprisPlayerTest)
#include "mpris_player_tst.moc"
