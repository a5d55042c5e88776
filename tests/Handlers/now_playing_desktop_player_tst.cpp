// The now-playing source following the desktop client through its MPRIS
// follower, against the stand-in MPRIS player and the fake Spotify, on a
// private session bus that this test starts and ends.

#include <QtTest>
#include <memory>

#include "DesktopPlayerBus.h"
#include "Handlers/MprisLocalPlayer.h"
#include "Handlers/NowPlayingSource.h"
#include "Services/MprisPlayer.h"
#include "Services/SpotifyClient.h"
#include "devstack/FakeMprisPlayer.h"
#include "devstack/FakeSpotify.h"

using devstack::FakeSpotify;
using testing_support::DesktopPlayerBus;

class NowPlayingDesktopPlayerTest : public QObject {
    Q_OBJECT

    DesktopPlayerBus bus_;

private slots:
    void initTestCase() {
        std::string why;
        QVERIFY2(bus_.start(&why), why.c_str());
    }

    // The now-playing source with the desktop client at hand: one Web API read
    // per new track; seeks, pauses and commands ask nothing more; without the
    // client it is back to reading every second.
    void the_source_reads_the_web_api_once_per_track() {
        FakeSpotify spotify;
        spotify.set_tracks(DesktopPlayerBus::playlist(), true);
        spotify.start();
        auto client = bus_.desktop_client(&spotify);
        auto mpris = std::make_shared<MprisPlayer>(DesktopPlayerBus::quick());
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
};

QTEST_GUILESS_MAIN(NowPlayingDesktopPlayerTest)
#include "now_playing_desktop_player_tst.moc"
