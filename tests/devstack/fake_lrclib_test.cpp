/*
 * Runs a fake lyrics service filled from the demo playlist and checks it from two sides. The app's
 * own LyricsClient looks up each song, with the server's request log showing which endpoints it
 * used, and a plain HTTP client checks statuses and JSON bodies directly. A last test scripts a
 * failure and sees the service recover.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Services/HttpClient.h"
#include "Services/LyricsClient.h"
#include "devstack/DemoPlaylist.h"
#include "devstack/FakeLrclib.h"

namespace {

using devstack::FakeItem;
using devstack::FakeLrclib;
using nlohmann::json;

class FakeLrclibTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The records go in before the server starts, so no request can meet a half-filled
        // catalogue.
        for (auto& r : FakeLrclib::demo_catalogue(devstack::demo_playlist())) fake_.add(std::move(r));
        fake_.start();
    }
    void TearDown() override {
        // The fixture owns no client, so connections are closed through a static call, and before
        // the server they lead to goes away.
        HttpClient::close_connections();
        fake_.stop();
    }
    // As the app asks for a playing track: its uncut name, first artist, album and whole seconds.
    static LyricsQuery query_of(const FakeItem& item) {
        // The division drops the fraction: 198,900 ms is asked for as 198 seconds. front() needs
        // an item with at least one artist.
        return {item.name, item.artists.front().name, item.album_name, item.duration_ms / 1000};
    }

    // GoogleTest builds a new fixture for each test, so scripted failures and logged requests do
    // not carry over.
    FakeLrclib fake_;
};

// The demo's playlist, one song of each kind, found the way the app finds them.
TEST_F(FakeLrclibTest, TheDemoPlaylistHasOneSongOfEachKind) {
    struct Expected {
        Lyrics::State state;
        std::vector<std::string> paths;
    };
    // Entries stand in playlist order and are matched by index, which is why the sizes are
    // compared before the loop. A search is expected only where the exact lookup finds nothing; an
    // instrumental hit needs none.
    const std::vector<Expected> expected = {
        {Lyrics::State::Synced, {"/api/get"}},
        {Lyrics::State::Plain, {"/api/get"}},
        {Lyrics::State::Instrumental, {"/api/get"}},
        {Lyrics::State::Synced,
         {"/api/get", "/api/search"}},  // known under a longer name: only a search finds it
        {Lyrics::State::None, {"/api/get", "/api/search"}},
    };
    const auto playlist = devstack::demo_playlist();
    ASSERT_EQ(playlist.size(), expected.size());
    LyricsClient client(fake_.base_url(), std::make_shared<LyricsWait>());
    for (size_t i = 0; i < playlist.size(); ++i) {
        SCOPED_TRACE(playlist[i].name);
        // Empties the log so that the paths read below belong to this song alone.
        fake_.clear_requests();
        const auto r = client.find(query_of(playlist[i]));
        // A song without lyrics is also an ok result, with state None; only a failed lookup would
        // be an error.
        ASSERT_TRUE(r.ok()) << r.error().describe();
        EXPECT_EQ(r.value().state, expected[i].state);
        std::vector<std::string> paths;
        for (const auto& q : fake_.requests()) paths.push_back(q.path);
        EXPECT_EQ(paths, expected[i].paths);
    }

    // The synced song exercises the LRC forms: an offset of +500 ms, word tags, one line under three times.
    const Lyrics neon = client.find(query_of(playlist[0])).value();
    ASSERT_GE(neon.lines.size(), 3u);
    // The text keeps its tags as served, whereas the parsed lines compared below hold only the
    // words.
    EXPECT_NE(neon.text.find("[offset:+500]"), std::string::npos);
    EXPECT_NE(neon.text.find("<00:14.90>"), std::string::npos);
    // Lines without words may come before the first sung one, so they are skipped.
    const auto first_words = std::find_if(neon.lines.begin(), neon.lines.end(),
                                          [](const lrc::Line& l) { return !l.text.empty(); });
    ASSERT_NE(first_words, neon.lines.end());
    EXPECT_EQ(first_words->time_ms, 14'000);
    EXPECT_EQ(first_words->text, "Pink light runs down the bus stop glass");
    // A line written once under three time stamps has to become three entries with the same words.
    EXPECT_EQ(std::count_if(neon.lines.begin(), neon.lines.end(),
                            [](const lrc::Line& l) {
                                return l.text == "Neon rain, neon rain, spill your colours on me";
                            }),
              3);
    EXPECT_LE(neon.lines.back().time_ms, playlist[0].duration_ms);

    // The search lists a live take of another length first; the remaster is the one taken.
    const Lyrics arcade = client.find(query_of(playlist[3])).value();
    ASSERT_FALSE(arcade.lines.empty());
    EXPECT_EQ(arcade.lines.front().text, "Quarters in my pocket and a ghost on the screen");
    EXPECT_EQ(arcade.lines.front().time_ms, 9'800);
}

TEST_F(FakeLrclibTest, AnswersAsTheServiceDoes) {
    httplib::Client c(fake_.base_url());
    struct Case {
        std::string target;
        int status;
        std::function<void(const json&)> check;
    };
    // The first two cases mark the edges of a match. Letter case is ignored, and a duration of 200
    // still finds the 198 second song, two seconds off, while 201 gives 404. A missing or
    // non-numeric duration is a 400 instead.
    const std::vector<Case> cases = {
        {"/api/get?track_name=neon%20rain&artist_name=THE%20PAPER%20LANTERNS&album_name=Streetlight%20Hymns"
         "&duration=200",
         200,
         [](const json& j) {
             // The answer carries the catalogue's spelling and duration, not those of the query.
             EXPECT_EQ(j["trackName"], "Neon Rain");
             EXPECT_EQ(j["duration"], 198.0);
             EXPECT_EQ(j["instrumental"], false);
             EXPECT_TRUE(j["syncedLyrics"].is_string());
             // The plain text beside synced lyrics holds the words alone.
             const std::string plain = j["plainLyrics"];
             EXPECT_EQ(plain.find('['), std::string::npos);
             EXPECT_EQ(plain.find('<'), std::string::npos);
             EXPECT_EQ(plain.rfind("Pink light runs down the bus stop glass\n", 0), 0u) << plain;
         }},
        {"/api/get?track_name=Neon%20Rain&artist_name=The%20Paper%20Lanterns&album_name=Streetlight%20Hymns"
         "&duration=201",
         404, [](const json& j) { EXPECT_EQ(j["name"], "TrackNotFound"); }},
        {"/api/get?track_name=Neon%20Rain&artist_name=x&album_name=y", 400,
         [](const json& j) { EXPECT_EQ(j["code"], 400); }},
        {"/api/get?track_name=a&artist_name=b&album_name=c&duration=soon", 400, [](const json&) {}},
        {"/api/search?track_name=midnight%20arcade&artist_name=juno", 200,
         [](const json& j) {
             // Part of a title or artist is enough for a search: "juno" finds the full credit
             // checked below. The order matters too, since the live take has to come first for the
             // client to have something to pass over.
             ASSERT_EQ(j.size(), 2u);
             EXPECT_EQ(j[0]["trackName"], "Midnight Arcade - Live");
             EXPECT_EQ(j[1]["trackName"], "Midnight Arcade (2024 Remaster)");
             EXPECT_EQ(j[1]["artistName"], "Juno & the Night Shift, Cass Okafor");
         }},
        {"/api/search?q=glass%20orchard", 200,
         [](const json& j) {
             ASSERT_EQ(j.size(), 1u);
             // A song with only plain lyrics still has the key, set to null.
             EXPECT_TRUE(j[0]["syncedLyrics"].is_null());
         }},
        {"/api/search?track_name=Salt%20and%20Ember", 200,
         [](const json& j) { EXPECT_EQ(j, json::array()); }},
        {"/api/search?artist_name=Mira%20Vale", 400, [](const json&) {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target);
        const auto res = c.Get(k.target.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        // With exceptions turned off, a bad body yields a discarded value, so the check below can
        // print it instead of the parse throwing.
        const json j = json::parse(res->body, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << res->body;
        k.check(j);
    }
}

TEST_F(FakeLrclibTest, FailuresCanBeScripted) {
    // Scripts one failure with an extra header. The body is still the service's own error JSON, as
    // the name check below shows.
    fake_.failures().fail_next(429, 1, {}, {{"Retry-After", "12"}});
    httplib::Client c(fake_.base_url());
    const auto busy = c.Get("/api/search?q=neon");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 429);
    EXPECT_EQ(busy->get_header_value("Retry-After"), "12");
    EXPECT_EQ(json::parse(busy->body)["name"], "TooManyRequests");
    // The same request now succeeds, because the single scripted failure is used up.
    const auto calm = c.Get("/api/search?q=neon");
    ASSERT_TRUE(calm);
    EXPECT_EQ(calm->status, 200);
}

}  // namespace
