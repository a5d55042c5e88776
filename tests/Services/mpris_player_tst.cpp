// The desktop-player follower against the stand-in MPRIS player, on a private
// session bus that this test starts and ends.

#include <QtTest>
#include <atomic>
#include <future>
#include <memory>

#include "DesktopPlayerBus.h"
#include "Services/MprisPlayer.h"
#include "devstack/FakeMprisPlayer.h"
#include "devstack/FakeSpotify.h"

using devstack::FakeMprisPlayer;
using devstack::FakeSpotify;
using testing_support::DesktopPlayerBus;

class MprisPlayerTest : public QObject {
    Q_OBJECT

    DesktopPlayerBus bus_;


private slots:
    void initTestCase() {
        std::string why;
        QVERIFY2(bus_.start(&why), why.c_str());
    }

    void follows_track_changes_seeks_and_pauses_without_the_web_api() {
        FakeSpotify spotify;
        spotify.set_tracks(DesktopPlayerBus::playlist(), true);
        auto client = bus_.desktop_client(&spotify);

        std::atomic<int> changes{0};  // outlives the follower that counts into it
        MprisPlayer follower(DesktopPlayerBus::quick());
        follower.set_on_change([&] { ++changes; });
        QVERIFY(follower.start());
        QVERIFY(follower.on_bus());
        QTRY_VERIFY(follower.state().present);
        MprisSnapshot s = follower.state();
        QCOMPARE(s.trackid, std::string("/com/spotify/track/3nF8kQ2mZx7LpR4tW9vYcE"));
        QCOMPARE(s.spotify_id, std::optional<std::string>("3nF8kQ2mZx7LpR4tW9vYcE"));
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
        QTRY_COMPARE(follower.state().spotify_id, std::optional<std::string>("6yH1jK5lM3nB8vC2xZ7aQw"));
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
        QVERIFY(!follower.state().spotify_id.has_value());
        QVERIFY(!follower.state().matchable());
    }

    void a_position_stuck_at_zero_is_not_believed() {
        FakeSpotify spotify;
        spotify.set_tracks(DesktopPlayerBus::playlist(), true);
        FakeMprisPlayer::Options frozen;
        frozen.position_moves = false;
        frozen.trackid_form = FakeMprisPlayer::TrackIdForm::SpotifyUri;
        auto client = bus_.desktop_client(&spotify, frozen);

        MprisPlayer follower(DesktopPlayerBus::quick());
        QVERIFY(follower.start());
        QTRY_VERIFY(follower.state().present);
        QCOMPARE(follower.state().trackid, std::string("spotify:track:3nF8kQ2mZx7LpR4tW9vYcE"));
        QCOMPARE(follower.state().spotify_id, std::optional<std::string>("3nF8kQ2mZx7LpR4tW9vYcE"));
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
        spotify.set_tracks(DesktopPlayerBus::playlist(), true);
        auto client = bus_.desktop_client(&spotify);

        std::atomic<int> changes{0};  // outlives the follower that counts into it
        MprisPlayer follower(DesktopPlayerBus::quick());
        follower.set_on_change([&] { ++changes; });
        QVERIFY(follower.start());
        QTRY_VERIFY(follower.state().matchable());

        const int before = changes;
        client->withdraw();
        QTRY_VERIFY(!follower.state().present);
        QTRY_VERIFY(changes > before);
        QVERIFY(!follower.state().matchable());
        // Commands are refused, not sent into the void.
        QVERIFY(!DesktopPlayerBus::off_thread([&] { return follower.next(); }).ok());
        QCOMPARE(spotify.current_index(), size_t{0});

        // Back on the bus (a restarted client): followed again.
        std::string why;
        QVERIFY2(client->publish(&why), why.c_str());
        QTRY_VERIFY(follower.state().matchable());
    }

    void commands_go_to_the_desktop_client() {
        FakeSpotify spotify;
        spotify.set_tracks(DesktopPlayerBus::playlist(), true);
        auto client = bus_.desktop_client(&spotify);
        MprisPlayer follower(DesktopPlayerBus::quick());
        QVERIFY(follower.start());
        QTRY_VERIFY(follower.state().present);

        QVERIFY(DesktopPlayerBus::off_thread([&] { return follower.pause(); }).ok());
        QVERIFY(!spotify.is_playing());
        QTRY_COMPARE(follower.state().status, std::string("Paused"));
        QVERIFY(DesktopPlayerBus::off_thread([&] { return follower.play(); }).ok());
        QVERIFY(spotify.is_playing());
        QVERIFY(DesktopPlayerBus::off_thread([&] { return follower.next(); }).ok());
        QCOMPARE(spotify.current_index(), size_t{1});
        QTRY_COMPARE(follower.state().title, std::string("Glass Orchard"));
        QVERIFY(DesktopPlayerBus::off_thread([&] { return follower.previous(); }).ok());
        QCOMPARE(spotify.current_index(), size_t{0});
    }

    void no_player_of_that_name_fails_nothing() {
        MprisPlayer::Options o = DesktopPlayerBus::quick();
        o.service = "org.mpris.MediaPlayer2.nobody";
        MprisPlayer follower(o);
        QVERIFY(follower.start());
        // Give the follower's first look time to come back: a second follower
        // started after it sees the stand-in, so the bus has answered both.
        FakeSpotify spotify;
        spotify.set_tracks(DesktopPlayerBus::playlist(), true);
        auto client = bus_.desktop_client(&spotify);
        MprisPlayer other(DesktopPlayerBus::quick());
        QVERIFY(other.start());
        QTRY_VERIFY(other.state().present);
        QVERIFY(!follower.state().present);
        const Status s = DesktopPlayerBus::off_thread([&] { return follower.play(); });
        QVERIFY(!s.ok());
        QVERIFY(!s.error().message.empty());
    }
};

QTEST_GUILESS_MAIN(MprisPlayerTest)
#include "mpris_player_tst.moc"
