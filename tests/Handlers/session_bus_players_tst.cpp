// Following any desktop player on a private session bus: the choice as
// players start, pause and quit, the source made from the followed one, and
// seeking in it.
#include <QElapsedTimer>
#include <QtTest>
#include <future>
#include <memory>

#include "DesktopPlayerBus.h"
#include "Handlers/NowPlayingSource.h"
#include "Handlers/SessionBusPlayers.h"
#include "devstack/FakeMprisPlayer.h"

using devstack::FakeMprisPlayer;
using testing_support::DesktopPlayerBus;

namespace {

// Options for a fake player whose bus name is derived from its identity: "Alpha Player" is found
// as org.mpris.MediaPlayer2.alpha_player, the form the tests compare with and pass to set_choice.
FakeMprisPlayer::Options own(const QString& identity, bool playing, std::vector<FakeMprisPlayer::DesktopTrack> tracks) {
    FakeMprisPlayer::Options o;
    o.identity = identity;
    o.service = FakeMprisPlayer::service_for(identity);
    o.starts_playing = playing;
    o.tracks = std::move(tracks);
    o.watch_every = std::chrono::milliseconds(20);
    return o;
}

// The seeking test passes an empty track id or a false can_seek to get a track in which seeking
// must be refused.
FakeMprisPlayer::DesktopTrack song(const QString& trackid, const QString& title, bool can_seek = true) {
    return {trackid, title, {"Band"}, "Album", "", 600000, can_seek};
}

// Gives an empty string both for a failed answer and for one that holds no track, so a test can
// poll it before anything has arrived. An answer that is present must have item.name, or at()
// throws.
std::string name_of(const NowPlayingSource::Reading& r) {
    if (!r.answer.ok() || !r.answer.value()) return {};
    return r.answer.value()->at("item").at("name").get<std::string>();
}

}  // namespace

// Each test puts fake players on the private bus held by bus_ and starts a watcher on it. What the
// players do reaches the watcher later, through the bus, so most expectations are polled with the
// QTRY macros instead of being checked at once.
class SessionBusPlayersTest : public QObject {
    Q_OBJECT

    DesktopPlayerBus bus_;


    // Each test starts its own watcher and sets its choice on that object, not on a shared one.
    static std::shared_ptr<SessionBusPlayers> watch() {
        SessionBusPlayers::Options o;
        o.player = DesktopPlayerBus::quick();
        return SessionBusPlayers::start(o);
    }

private slots:
    // Qt Test calls this slot first and runs none of the tests if it fails, so they can rely on a
    // running bus.
    void initTestCase() {
        std::string why;
        QVERIFY2(bus_.start(&why), why.c_str());
    }

    void follows_the_playing_player_and_the_next_when_it_quits() {
        auto alpha = bus_.own_player(own("Alpha Player", true, {song("/a/1", "Alpha One"), song("/a/2", "Alpha Two")}));
        // Beta is on the bus but not playing, so Alpha has to be the first choice.
        auto beta = bus_.own_player(own("Beta", false, {song("/b/1", "Beta One")}));
        QCOMPARE(alpha->published() && beta->published(), true);
        const auto players = watch();
        std::atomic<int> changes{0};
        players->set_on_change([&] { ++changes; });
        const auto source = players->make_source();

        // Nothing is followed until a player has been found, so wait before looking inside the
        // optional.
        QTRY_VERIFY(players->followed().has_value());
        QCOMPARE(players->followed()->service, std::string("org.mpris.MediaPlayer2.alpha_player"));
        QCOMPARE(players->followed()->identity, std::string("Alpha Player"));
        QTRY_COMPARE(players->seen().size(), size_t(2));
        QCOMPARE(players->seen()[1].identity, std::string("Beta"));
        QCOMPARE(players->seen()[1].playing, false);
        QTRY_COMPARE(name_of(source->current()), std::string("Alpha One"));
        QVERIFY(changes > 0);

        // A track change, timed from the player's signal to the source naming it.
        QElapsedTimer took;
        // Polled every millisecond because QTRY_COMPARE waits in coarser steps, which would blur
        // the figure. After 5000 ms the loop gives up and the comparison below fails; the time
        // itself is only logged.
        took.start();
        alpha->next();  // sends PropertiesChanged at once
        while (name_of(source->current()) != "Alpha Two" && took.elapsed() < 5000) QTest::qWait(1);
        const qint64 ms = took.elapsed();
        QCOMPARE(name_of(source->current()), std::string("Alpha Two"));
        qInfo("track change seen by the source %lld ms after the player's signal", static_cast<long long>(ms));

        // Another begins while ours plays: ours stays.
        beta->play();
        // The watcher must have seen Beta play first. Checked earlier, the next line would pass
        // merely because the news had not arrived.
        QTRY_VERIFY(players->seen()[1].playing);
        QCOMPARE(players->followed()->service, std::string("org.mpris.MediaPlayer2.alpha_player"));

        // Ours quits: the one playing is followed.
        alpha->withdraw();
        QTRY_COMPARE(players->followed()->service, std::string("org.mpris.MediaPlayer2.beta"));
        // The source was made while Alpha was followed; the same object now reads from Beta.
        QTRY_COMPARE(name_of(source->current()), std::string("Beta One"));
        QTRY_COMPARE(players->seen().size(), size_t(1));

        // Ours paused and another starts: that one.
        alpha->publish();
        alpha->pause();
        beta->pause();
        QTRY_COMPARE(players->seen().size(), size_t(2));
        // Wait until both are seen paused. With nobody playing there is no reason to switch, so
        // Beta, followed last, is kept even though Alpha is back.
        QTRY_VERIFY(!players->seen()[0].playing && !players->seen()[1].playing);
        QCOMPARE(players->followed()->service, std::string("org.mpris.MediaPlayer2.beta"));
        alpha->play();
        QTRY_COMPARE(players->followed()->service, std::string("org.mpris.MediaPlayer2.alpha_player"));

        // Excluded, then pinned to one that is not there.
        players->set_choice({"", {"org.mpris.MediaPlayer2.alpha_player"}});
        // The first member of a choice pins a service and the second lists excluded ones. Alpha is
        // dropped although it is playing, and Beta is taken although it is paused.
        QTRY_COMPARE(players->followed()->service, std::string("org.mpris.MediaPlayer2.beta"));
        players->set_choice({"org.mpris.MediaPlayer2.gone", {}});
        // A pin does not fall back to another player: nothing is followed, and the source gives a
        // successful answer with no value in it.
        QTRY_VERIFY(!players->followed().has_value());
        QTRY_VERIFY(!source->current().answer.value().has_value());
        // Reading a desktop player does not count as a request, however often current() was polled
        // above.
        QCOMPARE(source->requests(), 0u);
        // Locals are destroyed in reverse order, so changes goes before players. The callback
        // refers to it and has to be removed first.
        players->set_on_change({});
    }

    void a_stream_is_a_new_track_at_each_title_with_no_length() {
        FakeMprisPlayer::Options o =
            own("Radio", true, {{"/radio/live", "Morning Show", {"Radio Orlune"}, "", "https://radio.example.org/", 0,
                                 false}});
        // The station has a single track entry, so the songs can be told apart only by the stream
        // title, which changes every 1000 ms.
        o.stream_title_every = std::chrono::milliseconds(1000);
        auto radio = bus_.own_player(o);
        const auto players = watch();
        const auto source = players->make_source();
        QTRY_COMPARE(name_of(source->current()), std::string("Morning Show - Song 1"));
        const nlohmann::json first = *source->current().answer.value();
        QCOMPARE(first.at("item").at("duration_ms").get<long long>(), 0LL);
        // The stream's own web address comes out under the "spotify" key, although the player is a
        // radio.
        QCOMPARE(first.at("item").at("external_urls").at("spotify").get<std::string>(),
                 std::string("https://radio.example.org/"));
        QVERIFY(!players->local_player()->state()->can.seek);
        // The next title: another id, its time counted from its own start.
        QTRY_COMPARE(name_of(source->current()), std::string("Morning Show - Song 2"));
        const nlohmann::json second = *source->current().answer.value();
        QVERIFY(second.at("item").at("id") != first.at("item").at("id"));
        // Titles are 1000 ms apart, so a clock still counting from the first title would be at
        // about 1000 or more by now. A smaller value shows that it started again.
        QVERIFY2(second.at("progress_ms").get<long long>() < 1000, second.dump().c_str());
    }

    void seeks_only_where_the_player_can_and_confirms() {
        auto gamma = bus_.own_player(own("Gamma", true,
                                         {song("/g/1", "Seekable"), song("", "Without Id"),
                                          song("/g/3", "Cannot Seek", false)}));
        FakeMprisPlayer::Options deaf = own("Delta", true, {song("/d/1", "Deaf")});
        // Delta still claims that it can seek, so only an attempt can show otherwise.
        deaf.set_position_works = false;
        auto delta = bus_.own_player(deaf);
        const auto players = watch();
        // Gamma and Delta are both playing; the pin keeps the test from depending on which one
        // would be chosen.
        players->set_choice({"org.mpris.MediaPlayer2.gamma", {}});
        // Fetched once: after the later set_choice the same object reports Delta.
        const auto local = players->local_player();
        QTRY_VERIFY(local->state() && local->state()->track);
        QCOMPARE(local->state()->track->title, std::string("Seekable"));
        QTRY_VERIFY(local->state()->can.seek);
        QVERIFY(DesktopPlayerBus::off_thread([&] { return local->seek(300000); }));
        // Read from the fake itself, so success does not rest on the return value of seek() alone.
        // The position is in microseconds and the target in milliseconds, hence the division; the
        // 2000 ms of leeway covers playback in the meantime.
        QTRY_VERIFY(std::llabs(gamma->position_us() / 1000 - 300000) < 2000);

        const auto seek_in = [&](const char* title) {
            QTRY_COMPARE(local->state()->track->title, std::string(title));
            QVERIFY(!local->state()->can.seek);
            const auto before = gamma->position_us();
            QVERIFY(!DesktopPlayerBus::off_thread([&] { return local->seek(300000); }));
            // The track keeps playing, so the position may grow a little. A seek that went through
            // near the start of the track would add almost 300 s, well over the 100 s allowed
            // here.
            QVERIFY(gamma->position_us() - before < 100000000);
        };
        gamma->next();
        seek_in("Without Id");
        gamma->next();
        seek_in("Cannot Seek");

        // A player that answers SetPosition and does not move: seeking in it is turned off.
        players->set_choice({"org.mpris.MediaPlayer2.delta", {}});
        QTRY_COMPARE(local->state()->track->title, std::string("Deaf"));
        QVERIFY(local->state()->can.seek);
        // Delta answers but its position does not follow, so seek() reports failure and can.seek
        // turns false. can.play stays true: only seeking is withdrawn.
        QVERIFY(!DesktopPlayerBus::off_thread([&] { return local->seek(400000); }));
        QVERIFY(!local->state()->can.seek);
        QVERIFY(local->state()->can.play);
    }
};

// Runs on a QCoreApplication, which gives the event loop the polling needs without requiring a
// display.
QTEST_GUILESS_MAIN(SessionBusPlayersTest)
#include "session_bus_players_tst.moc"
