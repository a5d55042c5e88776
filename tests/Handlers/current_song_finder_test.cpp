/*
 * Runs CurrentSongFinder against a fake Spotify server with a clock moved by hand, so the tests
 * decide what plays and how far it has got. SetUp starts the server and builds a SpotifyClient on
 * its address for the finder. Tests then change the server's state or its answer, call
 * find_current_song or get_time_context, and check the result and the console lines held in out_.
 * Failures show as an empty result or as zeros, with a console line where the answer counts as an
 * error. CutTitle checks the title cutting alone, without a server.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Handlers/CurrentSongFinder.h"
#include "Services/HttpClient.h"
#include "Services/SpotifyClient.h"
#include "TestSupport.h"
#include "devstack/FakeSpotify.h"

namespace {

using devstack::FakeArtist;
using devstack::FakeItem;
using devstack::FakeSpotify;
using nlohmann::json;
using testing_support::OutputCapture;
using namespace std::chrono_literals;

struct TitleCase {
    const char* title;
    const char* name;
};

class CutTitle : public ::testing::TestWithParam<TitleCase> {};

// The two cuts come one after the other: "Song Title (Live) - Remastered" loses the hyphen part
// first and the parenthesis next. A hyphen needs a space on both sides and a parenthesis one
// before it, so "Song-Title" and "Song(Title)" stay whole.
TEST_P(CutTitle, CutsAtSpacedHyphenThenAtSpacedParenthesis) {
    EXPECT_EQ(CurrentSongFinder::cut_title(GetParam().title), GetParam().name);
}

// A mark at the very start leaves an empty name, and the first of several hyphens wins, so "A - B
// - C" gives "A". The long dash in "Café (Remix) – Edit" is no cutting point; its text goes
// because it follows the parenthesis.
INSTANTIATE_TEST_SUITE_P(Titles, CutTitle,
                         ::testing::Values(TitleCase{"Song Title - Remastered", "Song Title"},
                                           TitleCase{"Song Title (feat. Someone)", "Song Title"},
                                           TitleCase{"Song Title (Live) - Remastered", "Song Title"},
                                           TitleCase{"Song Title - Live (2011)", "Song Title"},
                                           TitleCase{"Song-Title", "Song-Title"},
                                           TitleCase{"Song(Title)", "Song(Title)"},
                                           TitleCase{"Song -Title", "Song -Title"},
                                           TitleCase{"Song- Title", "Song- Title"}, TitleCase{" (Intro)", ""},
                                           TitleCase{" - Intro", ""}, TitleCase{"", ""},
                                           TitleCase{"Plain", "Plain"}, TitleCase{"A - B - C", "A"},
                                           TitleCase{"Café (Remix) – Edit", "Café"},
                                           TitleCase{"Ends with space -", "Ends with space -"}));

// Album artist and performer differ, so a record that took the wrong one would show it.
const FakeArtist kAlbumArtist{"va", "Various Artists"};
const FakeArtist kPerformer{"perf", "The Performer"};

class CurrentSongFinderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = std::make_unique<FakeSpotify>(FakeSpotify::kDefaultToken, clock_.clock());
        // Picked to make mistakes visible: the title needs both cuts, and 200999 ms is 200 whole
        // seconds but would round to 201.
        fake_->set_tracks(
            {FakeItem::track("id-1", "Song Title (Live) - Remastered", 200999, kAlbumArtist, {kPerformer})});
        fake_->start();
        client_ = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, fake_->base_url());
        finder_ = std::make_unique<CurrentSongFinder>(client_);
    }
    void TearDown() override {
        // Kept connections are closed before their server goes. A test may already have reset
        // fake_ itself; doing it again has no effect.
        HttpClient::close_connections();
        fake_.reset();
    }

    // The currently-playing answer of a playing track, to be bent by a test.
    json track_answer() {
        // A complete, valid answer, so that a test which changes one field knows that field caused
        // the result.
        json item = FakeSpotify::item_json(FakeItem::track("id-9", "Nine", 99000, kAlbumArtist));
        return {{"progress_ms", 1000}, {"is_playing", true}, {"currently_playing_type", "track"},
                {"item", item},        {"timestamp", 0},     {"context", nullptr}};
    }

    // Members are destroyed in reverse order, so declaring the clock first keeps it alive for as
    // long as the server that was given it.
    devstack::ManualClock clock_;
    std::unique_ptr<FakeSpotify> fake_;
    std::shared_ptr<SpotifyClient> client_;
    std::unique_ptr<CurrentSongFinder> finder_;
    OutputCapture out_;
};

TEST_F(CurrentSongFinderTest, BuildsTheSongRecordWithTheAlbumsFirstArtist) {
    auto song = finder_->find_current_song();
    ASSERT_TRUE(song.has_value());
    EXPECT_EQ(song->id, "id-1");
    EXPECT_EQ(song->name, "Song Title");
    EXPECT_EQ(song->artist, "Various Artists");  // not the performer
    EXPECT_EQ(song->artist_url, "https://open.spotify.com/artist/va");
    EXPECT_EQ(song->song_url, "https://open.spotify.com/track/id-1");
    EXPECT_EQ(song->album, "Fake Album");  // kept for the images' records
    EXPECT_TRUE(out_.console().empty());
}

// A paused track is still the song; the record says whether it plays. An
// answer without a usable is_playing counts as playing, as before.
TEST_F(CurrentSongFinderTest, TheRecordSaysWhetherTheTrackPlays) {
    struct Case {
        const char* what;
        json is_playing;  // null: the field is left out
        bool playing;
    };
    // The nullptr becomes a JSON null, which the loop takes as a sign to erase the field. The text
    // "false" is not a boolean, so it counts as unusable and the track as playing.
    for (const Case& c : {Case{"playing", true, true}, Case{"paused", false, false},
                          Case{"no field", nullptr, true}, Case{"text", "false", true}}) {
        SCOPED_TRACE(c.what);
        json answer = track_answer();
        if (c.is_playing.is_null())
            answer.erase("is_playing");
        else
            answer["is_playing"] = c.is_playing;
        fake_->set_currently_playing_override(answer);
        const auto song = finder_->find_current_song();
        ASSERT_TRUE(song.has_value());
        EXPECT_EQ(song->id, "id-9");
        EXPECT_EQ(song->playing, c.playing);
    }
    // With the override gone, the fake answers from its own state again, so this checks a real
    // pause instead of an edited answer.
    fake_->set_currently_playing_override(std::nullopt);
    fake_->pause();
    const auto paused = finder_->find_current_song();
    ASSERT_TRUE(paused.has_value());
    EXPECT_FALSE(paused->playing);
}

TEST_F(CurrentSongFinderTest, OneRequestPerCall) {
    // Drops whatever was recorded before, so the counts below belong to the two calls alone.
    fake_->clear_requests();
    finder_->find_current_song();
    finder_->get_time_context();
    EXPECT_EQ(fake_->requests_to("/me/player/currently-playing").size(), 2u);
    // The total equals the count for the one path, which shows that no other address was asked.
    EXPECT_EQ(fake_->request_count(), 2u);
}

TEST_F(CurrentSongFinderTest, TimeContextRoundsDownToWholeSeconds) {
    // One millisecond short of 66 s: 65999 ms must give 65, and 200999 ms gives 200.
    fake_->jump_to(0, 65999);
    fake_->pause();
    auto t = finder_->get_time_context();
    EXPECT_EQ(t.elapsed_time, 65);
    EXPECT_EQ(t.song_length, 200);
    fake_->play();
    // A single millisecond crosses the border: 65999 + 1 = 66000, so 66.
    clock_.advance(1ms);
    EXPECT_EQ(finder_->get_time_context().elapsed_time, 66);
    EXPECT_TRUE(out_.console().empty());
}

TEST_F(CurrentSongFinderTest, EpisodesAndAdvertisementsGiveNoRecordAndNoLine) {
    for (const FakeItem& item : {FakeItem::episode("ep", "Talk", 3600000), FakeItem::ad(30000)}) {
        SCOPED_TRACE(item.type);
        fake_->set_tracks({item});
        EXPECT_FALSE(finder_->find_current_song().has_value());
        // Zeros without a console line: a null item is an ordinary answer for get_time_context.
        auto t = finder_->get_time_context();  // the item is null in these answers
        EXPECT_EQ(t.elapsed_time, 0);
        EXPECT_EQ(t.song_length, 0);
    }
    // An episode whose item is given (as with additional_types=episode) is still no song.
    json episode = track_answer();
    episode["currently_playing_type"] = "episode";
    episode["item"] = FakeSpotify::item_json(FakeItem::episode("ep", "Talk", 3600999));
    // 2500 ms and 3600999 ms give 2 and 3600, so an episode's times are read and rounded down like
    // a track's.
    episode["progress_ms"] = 2500;
    fake_->set_currently_playing_override(episode);
    EXPECT_FALSE(finder_->find_current_song().has_value());
    auto t = finder_->get_time_context();  // the type plays no part here
    EXPECT_EQ(t.elapsed_time, 2);
    EXPECT_EQ(t.song_length, 3600);
    EXPECT_TRUE(out_.console().empty());
}

TEST_F(CurrentSongFinderTest, NothingPlayingGivesNothingAndZeros) {
    fake_->set_active(false);  // 204
    EXPECT_FALSE(finder_->find_current_song().has_value());
    auto t = finder_->get_time_context();
    EXPECT_EQ(t.elapsed_time, 0);
    EXPECT_EQ(t.song_length, 0);
    EXPECT_TRUE(out_.console().empty());
}

// A missing item and a null one are treated differently, and the two methods differ as well. Here
// find_current_song stays silent about a missing field, while get_time_context reports it, as the
// "no item field" case further down shows.
TEST_F(CurrentSongFinderTest, AnswerWithoutItemFieldGivesNothingSilently) {
    json answer = track_answer();
    answer.erase("item");
    fake_->set_currently_playing_override(answer);
    EXPECT_FALSE(finder_->find_current_song().has_value());
    EXPECT_TRUE(out_.console().empty());
}

// The reverse of the missing field: with the type "track", a null item is an error for
// find_current_song but gives silent zeros from get_time_context.
TEST_F(CurrentSongFinderTest, TrackWithNullItemIsAnUnexpectedError) {
    json answer = track_answer();
    answer["item"] = nullptr;
    fake_->set_currently_playing_override(answer);
    EXPECT_FALSE(finder_->find_current_song().has_value());
    EXPECT_TRUE(out_.console_has("An unexpected error occurred: 'item' is null"));
    // Removes the line just checked, so the last check sees what get_time_context alone printed.
    out_.clear();
    auto t = finder_->get_time_context();
    EXPECT_EQ(t.elapsed_time, 0);
    EXPECT_EQ(t.song_length, 0);
    EXPECT_TRUE(out_.console().empty());
}

TEST_F(CurrentSongFinderTest, MissingFieldsAreUnexpectedErrors) {
    struct Case {
        const char* what;
        std::function<void(json&)> bend;
    };
    // Each change hits a field the record needs or the type that is looked at first. Wrong kinds
    // count as much as gaps: a number for the name and an empty artist list fail too.
    const Case cases[] = {
        {"no album", [](json& a) { a["item"].erase("album"); }},
        {"no album artists", [](json& a) { a["item"]["album"]["artists"] = json::array(); }},
        {"no artist link", [](json& a) { a["item"]["album"]["artists"][0].erase("external_urls"); }},
        {"no track link", [](json& a) { a["item"]["external_urls"] = json::object(); }},
        {"no id", [](json& a) { a["item"].erase("id"); }},
        {"name not text", [](json& a) { a["item"]["name"] = 5; }},
        {"no type", [](json& a) { a.erase("currently_playing_type"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing for each case makes the count of exactly one line below hold for that case.
        out_.clear();
        json answer = track_answer();
        c.bend(answer);
        fake_->set_currently_playing_override(answer);
        EXPECT_FALSE(finder_->find_current_song().has_value());
        auto lines = out_.console();
        ASSERT_EQ(lines.size(), 1u);
        // Searching backwards from position 0 finds the text only at the very start, so this is a
        // test for the prefix; the detail after it is left open.
        EXPECT_EQ(lines[0].rfind("An unexpected error occurred: ", 0), 0u) << lines[0];
    }
}

TEST_F(CurrentSongFinderTest, TimeContextFailuresGiveZerosAndOneLine) {
    struct Case {
        const char* what;
        std::function<void(json&)> bend;
    };
    // A null progress is an error here, unlike a null item, and a negative one is refused, not
    // raised to 0.
    const Case cases[] = {
        {"null progress", [](json& a) { a["progress_ms"] = nullptr; }},
        {"no progress", [](json& a) { a.erase("progress_ms"); }},
        {"no duration", [](json& a) { a["item"].erase("duration_ms"); }},
        {"no item field", [](json& a) { a.erase("item"); }},
        {"negative progress", [](json& a) { a["progress_ms"] = -5; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        out_.clear();
        json answer = track_answer();
        c.bend(answer);
        fake_->set_currently_playing_override(answer);
        auto t = finder_->get_time_context();
        EXPECT_EQ(t.elapsed_time, 0);
        EXPECT_EQ(t.song_length, 0);
        auto lines = out_.console();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Error retrieving time context: ", 0), 0u) << lines[0];
    }
}

TEST_F(CurrentSongFinderTest, RefusedTokenIsASpotifyServiceError) {
    // The server now expects another token while the client still sends the one it was built with,
    // so requests are answered with 401.
    fake_->set_valid_token("another-token");
    EXPECT_FALSE(finder_->find_current_song().has_value());
    EXPECT_TRUE(out_.console_has("Error retrieving data from Spotify API: HTTP 401: Invalid access token"));
    auto t = finder_->get_time_context();
    EXPECT_EQ(t.elapsed_time, 0);
    EXPECT_EQ(t.song_length, 0);
    EXPECT_TRUE(out_.console_has("Error retrieving time context: HTTP 401: Invalid access token"));
    // Two calls and two lines, so a refusal is reported once per call.
    EXPECT_EQ(out_.console().size(), 2u);
}

TEST_F(CurrentSongFinderTest, ServerErrorIsASpotifyServiceError) {
    // Two failures are queued, one for each of the two calls below.
    fake_->failures().fail_next(500, 2);
    EXPECT_FALSE(finder_->find_current_song().has_value());
    EXPECT_TRUE(out_.console_has("Error retrieving data from Spotify API: HTTP 500: Server error"));
    EXPECT_EQ(finder_->get_time_context().song_length, 0);
    EXPECT_TRUE(out_.console_has("Error retrieving time context: HTTP 500: Server error"));
}

TEST_F(CurrentSongFinderTest, UnreadableAnswerOrNoConnectionIsAnUnexpectedError) {
    // The status is 200 but the body can't be parsed, so the message has the general prefix, not
    // the one for Spotify's own errors.
    fake_->failures().fail_next(200, 1, "not json");
    EXPECT_FALSE(finder_->find_current_song().has_value());
    ASSERT_EQ(out_.console().size(), 1u);
    EXPECT_EQ(out_.console()[0].rfind("An unexpected error occurred: ", 0), 0u);

    out_.clear();
    // Closes the kept connections and then takes the server away, so the next call finds nobody
    // listening.
    HttpClient::close_connections();
    fake_.reset();
    EXPECT_FALSE(finder_->find_current_song().has_value());
    ASSERT_EQ(out_.console().size(), 1u);
    EXPECT_EQ(out_.console()[0].rfind("An unexpected error occurred: ", 0), 0u);
    auto t = finder_->get_time_context();
    EXPECT_EQ(t.elapsed_time, 0);
    // The console still holds the line from find_current_song, so the newest one is looked at.
    EXPECT_EQ(out_.console().back().rfind("Error retrieving time context: ", 0), 0u);
}

TEST_F(CurrentSongFinderTest, FollowsTheTrackAsTheClockMoves) {
    fake_->set_tracks({FakeItem::track("a", "A", 10000, kAlbumArtist),
                       FakeItem::track("b", "B (Demo)", 20000, kPerformer)});
    // The first track lasts 10000 ms, so 12500 ms on the clock is 2500 ms into the second, which
    // get_time_context gives as 2.
    clock_.advance(12500ms);
    auto song = finder_->find_current_song();
    ASSERT_TRUE(song.has_value());
    EXPECT_EQ(song->id, "b");
    EXPECT_EQ(song->name, "B");
    EXPECT_EQ(finder_->get_time_context().elapsed_time, 2);
}

}  // namespace
