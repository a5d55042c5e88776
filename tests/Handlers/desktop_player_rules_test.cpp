// Which desktop player is followed, and what its metadata says the song is.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Handlers/CurrentSongFinder.h"
#include "Handlers/DesktopPlayerRules.h"
#include "Handlers/NowPlayingSource.h"

using desktop_players::Candidate;
using Choice = DesktopPlayers::Choice;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// Whole seconds after the steady clock's epoch, so a row can order its changes with small numbers:
// at(9) is later than at(1).
TimePoint at(int s) { return TimePoint{} + std::chrono::seconds(s); }

// Takes the short name and puts the MPRIS bus prefix before it. Metadata defaults to present, so a
// row passes the last argument just to take it away.
Candidate player(const std::string& name, const std::string& status, int since, bool metadata = true) {
    return Candidate{"org.mpris.MediaPlayer2." + name, status, metadata, at(since)};
}

// Turns a row's short name into the full bus name that choose() deals in, and null into nullopt.
// The null check has to come first, because building a std::string from a null pointer is
// undefined.
std::optional<std::string> service(const char* name) {
    if (!name) return std::nullopt;
    return std::string("org.mpris.MediaPlayer2.") + name;
}

struct ChoiceCase {
    const char* what;
    // The players there are now. One that has quit is missing here while current still names it,
    // as in the "ours quit" rows.
    std::vector<Candidate> players;
    // An empty Choice pins and excludes nothing. The first member pins one player, the second
    // lists the excluded ones; both take full bus names, unlike current and expected, which are
    // short.
    Choice choice;
    const char* current;   // followed until now; null: none
    const char* expected;  // null: none
};

class PlayerChoice : public testing::TestWithParam<ChoiceCase> {};

}  // namespace

// The player followed so far goes in as an argument, so each row is a single step that needs no
// earlier call. Both sides are optionals: a row that expects none fails if any player comes back.
TEST_P(PlayerChoice, FollowsThePlayerTheRulesName) {
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(desktop_players::choose(c.players, c.choice, service(c.current)), service(c.expected)) << c.what;
}

// The rows show which rule outranks which. Spotify wins although it began at 1 and vlc, begun at
// 9, is being followed. Without Spotify and with nobody followed, the start at 7 beats the one at
// 3; once vlc is followed, its 3 holds against 7. Cases are named by index because the
// descriptions contain spaces and punctuation, which googletest does not accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Rules, PlayerChoice,
    testing::Values(
        ChoiceCase{"the one playing, before a paused one that changed later",
                   {player("vlc", "Paused", 9), player("mpv", "Playing", 1)}, {}, nullptr, "mpv"},
        ChoiceCase{"Spotify first when two play",
                   {player("vlc", "Playing", 9), player("spotify", "Playing", 1)}, {}, "vlc", "spotify"},
        ChoiceCase{"two playing without Spotify: the one that began last",
                   {player("vlc", "Playing", 3), player("mpv", "Playing", 7)}, {}, nullptr, "mpv"},
        ChoiceCase{"ours plays on while another begins",
                   {player("vlc", "Playing", 3), player("mpv", "Playing", 7)}, {}, "vlc", "vlc"},
        ChoiceCase{"ours paused and another starts: that one",
                   {player("vlc", "Paused", 5), player("mpv", "Playing", 6)}, {}, "vlc", "mpv"},
        ChoiceCase{"ours stopped and another starts: that one",
                   {player("vlc", "Stopped", 5), player("mpv", "Playing", 6)}, {}, "vlc", "mpv"},
        ChoiceCase{"none plays: ours stays, though another changed later",
                   {player("vlc", "Paused", 1), player("mpv", "Paused", 9)}, {}, "vlc", "vlc"},
        ChoiceCase{"ours quit: a paused one, before a stopped one that changed later",
                   {player("mpv", "Paused", 2), player("rhythmbox", "Stopped", 8)}, {}, "vlc", "mpv"},
        ChoiceCase{"ours quit and nothing is left", {}, {}, "vlc", nullptr},
        ChoiceCase{"pinned: only that one, though another plays",
                   {player("vlc", "Paused", 1), player("mpv", "Playing", 2)}, Choice{"org.mpris.MediaPlayer2.vlc", {}},
                   nullptr, "vlc"},
        ChoiceCase{"pinned and absent: none",
                   {player("mpv", "Playing", 2)}, Choice{"org.mpris.MediaPlayer2.vlc", {}}, "mpv", nullptr},
        ChoiceCase{"excluded: never, though it plays",
                   {player("spotify", "Playing", 1), player("mpv", "Paused", 2)},
                   Choice{"", {"org.mpris.MediaPlayer2.spotify"}}, nullptr, "mpv"},
        ChoiceCase{"excluded while followed: left",
                   {player("vlc", "Playing", 1)}, Choice{"", {"org.mpris.MediaPlayer2.vlc"}}, "vlc", nullptr},
        ChoiceCase{"without metadata: skipped, though it plays",
                   {player("chromium", "Playing", 5, false), player("vlc", "Paused", 1)}, {}, nullptr, "vlc"},
        ChoiceCase{"ours lost its metadata: another",
                   {player("vlc", "Playing", 5, false), player("mpv", "Paused", 1)}, {}, "vlc", "mpv"}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return "case" + std::to_string(info.index); });

namespace {

// Builds what a present, playing player would report. Tests that need another state change the
// returned copy, as the ones for a missing player and for the abilities do.
MprisSnapshot snapshot(const std::string& trackid, const std::string& title, std::vector<std::string> artists,
                       const std::string& album, long long length_ms, const std::string& url = "") {
    MprisSnapshot s;
    s.present = true;
    s.status = "Playing";
    s.trackid = trackid;
    s.title = title;
    s.artists = std::move(artists);
    s.album = album;
    s.length_ms = length_ms;
    s.url = url;
    // Derived here, not passed in, so it cannot disagree with the other fields. Artists and album
    // alone do not count: with no trackid, title or URL it is false even if both are filled.
    s.has_metadata = MprisSnapshot::real_trackid(trackid) || !title.empty() || !url.empty();
    return s;
}

// One snapshot and the song expected from it. The fields from id on are expectations; name is the
// title after its suffix is cut, so "Duet - Remastered 2011" is expected as "Duet".
struct SongCase {
    const char* what;
    MprisSnapshot metadata;
    std::string id;  // "hash": a hashed id (checked stable and distinct elsewhere)
    std::string name;  // as the tracker records it
    std::string artist;
    std::string album;
    // 0 stands for a stream, which has no length; the progress check is left out for such a row.
    long long length_ms;
    std::string link;
};

class MetadataToSong : public testing::TestWithParam<SongCase> {};

// A desktop player that says one thing.
struct FixedPlayer : LocalPlayer {
    // Filled in by the test directly. state() hands it out wrapped in an optional that is never
    // empty, so this player counts as there even before a track is set.
    State state_;
    std::optional<State> state() override { return state_; }
    void set_on_change(std::function<void()>) override {}
};

}  // namespace

// Checks each row twice: first the track made straight from the snapshot, then the song that
// CurrentSongFinder reads from the JSON answer of a source built on that track. A field lost or
// renamed between the two fails in the second half.
TEST_P(MetadataToSong, GivesTheSongTheTrackerRecords) {
    const SongCase& c = GetParam();
    const auto track = desktop_players::track_of(c.metadata);
    // Must be an ASSERT, because the lines below dereference track.
    ASSERT_TRUE(track) << c.what;
    // Only the prefix is checked for hashed ids. rfind with position 0 can match at the start
    // alone, so "desktop:" further inside the id would not pass.
    if (c.id == "hash")
        EXPECT_EQ(track->source_id.rfind("desktop:", 0), 0u) << c.what << ": " << track->source_id;
    else
        EXPECT_EQ(track->source_id, c.id) << c.what;
    EXPECT_EQ(track->length_ms, c.length_ms) << c.what;

    // Through the answer the source gives, as every consumer reads it.
    auto player = std::make_shared<FixedPlayer>();
    // Filled before the source is built: FixedPlayer drops the change callback, so a later edit
    // would go unannounced.
    player->state_.track = track;
    player->state_.playing = false;  // where it stands, it stays
    // Differs from every length in the table, so a mix-up of position and length would show.
    player->state_.estimate_ms = 1234;
    const auto source = NowPlayingSource::create_desktop(player);
    // Copies the JSON out, so it stays valid after the temporary returned by current() is gone.
    const nlohmann::json answer = *source->current().answer.value();
    CurrentSongFinder finder(nullptr, source);
    const auto song = finder.find_current_song_now();
    ASSERT_TRUE(song) << c.what << ": " << answer.dump();
    EXPECT_EQ(song->id, track->source_id) << c.what;
    EXPECT_EQ(song->name, c.name) << c.what;
    EXPECT_EQ(song->artist, c.artist) << c.what;
    EXPECT_EQ(song->album, c.album) << c.what;
    EXPECT_EQ(song->song_url, c.link) << c.what;
    EXPECT_EQ(song->artist_url, "") << c.what;
    EXPECT_EQ(answer.at("item").at("duration_ms"), c.length_ms) << c.what;
    // A stream's progress is its own reckoning, from the title's start.
    if (c.length_ms > 0) {
        // An exact match is possible because the player is paused; a playing one could have moved
        // on since the state was set.
        EXPECT_EQ(answer.at("progress_ms"), 1234) << c.what;
    }
    // Checked last, after both the direct read and the finder's: neither may have cost a counted
    // request, since the answer comes from the local player.
    EXPECT_EQ(source->requests(), 0u);
}

// The file row goes through the most steps: "Slow%20Signal%20%28Demo%29.ogg" decodes to "Slow
// Signal (Demo).ogg", and without extension and bracketed suffix it is "Slow Signal". The stream
// row has a real trackid and still expects a hash, because its length is 0.
INSTANTIATE_TEST_SUITE_P(
    Metadata, MetadataToSong,
    testing::Values(
        SongCase{"a full track", snapshot("/org/vlc/track/7", "Harbour Lights (Live)", {"Mara Venn"}, "Night Ferries",
                                          185000, "https://music.example.org/t/7"),
                 "/org/vlc/track/7", "Harbour Lights", "Mara Venn", "Night Ferries", 185000,
                 "https://music.example.org/t/7"},
        SongCase{"several artists: the first", snapshot("/t/1", "Duet - Remastered 2011", {"First", "Second"}, "A",
                                                        10000),
                 "/t/1", "Duet", "First", "A", 10000, ""},
        SongCase{"no trackid: a hash", snapshot("", "Paper Boats", {"Mara Venn"}, "Night Ferries", 142000), "hash",
                 "Paper Boats", "Mara Venn", "Night Ferries", 142000, ""},
        SongCase{"NoTrack: a hash", snapshot(MprisSnapshot::kNoTrack, "Paper Boats", {}, "", 142000), "hash",
                 "Paper Boats", "", "", 142000, ""},
        SongCase{"a stream without length: a hash, length 0",
                 snapshot("/org/radio/live", "Morning Show - Song 3", {"Radio"}, "", 0, "https://radio.example.org/"),
                 "hash", "Morning Show", "Radio", "", 0, "https://radio.example.org/"},
        SongCase{"a file URL only: its decoded file name, no link",
                 snapshot("", "", {}, "", 96000, "file:///home/u/Music/Slow%20Signal%20%28Demo%29.ogg"), "hash",
                 "Slow Signal", "", "", 96000, ""},
        SongCase{"not a link: plain text", snapshot("/t/2", "Song", {"X"}, "Y", 5000, "ftp://example.org/a.mp3"),
                 "/t/2", "Song", "X", "Y", 5000, ""}),
    [](const testing::TestParamInfo<SongCase>& info) { return "case" + std::to_string(info.index); });

// The literal pins the hash itself: another order of the parts, another separator or another
// constant would change it. The other checks change one part at a time and ask for a different id.
TEST(MetadataToSongIds, HashedIdsAreStableAndTellTracksApart) {
    // The same in every run: 64-bit FNV-1a of the parts, each closed by 0x1f.
    EXPECT_EQ(MprisSnapshot::track_key("", "Paper Boats", {"Mara Venn"}, "Night Ferries", 142000),
              "desktop:58fd2405b1d62444");
    const std::string base = MprisSnapshot::track_key("", "A", {"B"}, "C", 1);
    EXPECT_NE(base, MprisSnapshot::track_key("", "A", {"B"}, "C", 2));
    // A second artist changes the id, although the recorded song names the first artist only.
    EXPECT_NE(base, MprisSnapshot::track_key("", "A", {"B", "X"}, "C", 1));
    // Without a separator both would hash the same text, "abc". The byte that closes each part
    // keeps "ab" + "c" apart from "a" + "bc".
    EXPECT_NE(MprisSnapshot::track_key("", "ab", {"c"}, "", 1), MprisSnapshot::track_key("", "a", {"bc"}, "", 1));
    // A stream's id changes with its title, though its trackid stays.
    EXPECT_NE(MprisSnapshot::track_key("/radio", "Show - Song 1", {}, "", 0),
              MprisSnapshot::track_key("/radio", "Show - Song 2", {}, "", 0));
    // A real trackid with a length is the id itself.
    EXPECT_EQ(MprisSnapshot::track_key("/t/9", "A", {"B"}, "C", 1), "/t/9");
}

// Two separate ways to have no song: nothing that identifies a track, though artist and album are
// known, and a player that is not present.
TEST(MetadataToSongIds, NoMetadataIsNoSong) {
    EXPECT_FALSE(desktop_players::track_of(snapshot("", "", {"Someone"}, "Album", 1000)));
    MprisSnapshot gone = snapshot("/t/1", "Song", {}, "", 1000);
    // has_metadata was computed as true and stays so, which shows that a cleared present is enough
    // by itself.
    gone.present = false;
    EXPECT_FALSE(desktop_players::track_of(gone));
}

// Starts from a row where everything allows seeking and then breaks one condition per row, so a
// failing row names the condition that was ignored.
TEST(PlayerAbilities, SeekingNeedsCanSeekATrackIdALengthAndNoUnconfirmedSeek) {
    struct Case {
        const char* what;
        std::string trackid;
        bool can_seek;
        long long length_ms;
        // Passed to abilities_of beside the snapshot, not as a field of it.
        bool unconfirmed;
        bool seek;
    };
    for (const Case& c : std::vector<Case>{{"all there", "/t/1", true, 1000, false, true},
                                           {"CanSeek false", "/t/1", false, 1000, false, false},
                                           {"no trackid", "", true, 1000, false, false},
                                           {"NoTrack", MprisSnapshot::kNoTrack, true, 1000, false, false},
                                           {"not an object path", "spotify:track:abc", true, 1000, false, false},
                                           {"a stream", "/t/1", true, 0, false, false},
                                           {"seek left unconfirmed", "/t/1", true, 1000, true, false}}) {
        // The title keeps has_metadata true in the rows without a real trackid, so those rows test
        // the trackid and not missing metadata.
        MprisSnapshot s = snapshot(c.trackid, "Song", {}, "", c.length_ms);
        s.can_seek = c.can_seek;
        // The same in every row, with opposite values for the two, so a condition on seeking that
        // leaked into play or go_next would show.
        s.can_play = true;
        s.can_go_next = false;
        const auto a = desktop_players::abilities_of(s, c.unconfirmed);
        EXPECT_EQ(a.seek, c.seek) << c.what;
        EXPECT_TRUE(a.play) << c.what;
        EXPECT_FALSE(a.go_next) << c.what;
    }
}
