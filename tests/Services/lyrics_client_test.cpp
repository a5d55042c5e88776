#include <gtest/gtest.h>

#include <QDateTime>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Services/HttpClient.h"
#include "Services/LyricsClient.h"
#include "TestSupport.h"
#include "devstack/FakeLrclib.h"

namespace {

using devstack::FakeLrclib;
using devstack::LyricsRecord;
using nlohmann::json;
using namespace std::chrono_literals;

// A steady clock that moves only when told.
struct StepClock {
    // Copies of the clock share this counter, so advance() also moves a clock that was handed out
    // earlier.
    std::shared_ptr<std::atomic<long long>> ms = std::make_shared<std::atomic<long long>>(0);
    LyricsWait::Clock clock() const {
        // The returned function holds the counter itself and not this StepClock, so it stays valid
        // after the StepClock is gone.
        auto t = ms;
        return [t] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(t->load())); };
    }
    // Can be const because it changes the shared counter, not the pointer to it.
    void advance(std::chrono::milliseconds d) const { ms->fetch_add(d.count()); }
};

// synced has no default, so a record without timed lyrics must say std::nullopt. The instrumental
// flag keeps its default; a test that needs it sets it afterwards.
LyricsRecord record(std::string title, std::string artist, std::string album, double duration,
                    std::optional<std::string> synced, std::optional<std::string> plain = std::nullopt) {
    LyricsRecord r;
    r.track_name = std::move(title);
    r.artist_name = std::move(artist);
    r.album_name = std::move(album);
    r.duration = duration;
    r.synced_lyrics = std::move(synced);
    r.plain_lyrics = std::move(plain);
    return r;
}

// All four fields are filled, so find() starts with the exact look-up. Tests that expect a look-up
// followed by a search rely on this.
const LyricsQuery kTrack{"Song", "The Band", "The Album", 200};

// GoogleTest builds a new fixture for each test, so a wait left by one test cannot hold back the
// next. Cases looped inside one test do share the clock, the wait and the service.
class LyricsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_.start();
        // The client is built here, not in the member list, because it needs the address of the
        // started service.
        client_ = std::make_unique<LyricsClient>(fake_.base_url(), wait_);
    }
    void TearDown() override {
        // Connections are closed through a static call, as they do not belong to a single client.
        // This comes before stop(), so that none is left open to a service that has ended.
        HttpClient::close_connections();
        fake_.stop();
    }
    // Paths in the order the service lists its requests, so one comparison checks both their
    // number and their order.
    std::vector<std::string> paths() const {
        std::vector<std::string> p;
        for (const auto& r : fake_.requests()) p.push_back(r.path);
        return p;
    }

    FakeLrclib fake_;
    StepClock clock_;
    // Must stay below clock_: members are initialised in the order of declaration, and this one
    // calls clock_.clock().
    std::shared_ptr<LyricsWait> wait_ = std::make_shared<LyricsWait>(clock_.clock());
    std::unique_ptr<LyricsClient> client_;
};

TEST_F(LyricsClientTest, ExactLookUpFirstWithEveryFieldEncodedAndTheUserAgent) {
    const LyricsQuery track{"Rock & Roll? 100% (Live)", "Ænima/Band", "Side A + B", 200};
    // The stored length is 1.5 s off the 200 asked for, so the exact look-up need not match to the
    // second.
    fake_.add(record(track.title, track.artist, track.album, 201.5, "[00:01.00]Hello"));
    const auto r = client_->find(track);
    ASSERT_TRUE(r.ok()) << r.error().describe();
    EXPECT_EQ(r.value().state, Lyrics::State::Synced);
    // The time tag becomes milliseconds: [00:01.00] gives 1000.
    EXPECT_EQ(r.value().lines, (std::vector<lrc::Line>{{1000, "Hello"}}));
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/get");
    EXPECT_EQ(requests[0].param("track_name"), track.title);
    EXPECT_EQ(requests[0].param("artist_name"), track.artist);
    EXPECT_EQ(requests[0].param("album_name"), track.album);
    EXPECT_EQ(requests[0].param("duration"), "200");
    // Unencoded, "&", "+" and "%" would have split or changed the values above.
    EXPECT_EQ(std::count(requests[0].query.begin(), requests[0].query.end(), '&'), 3) << requests[0].query;
    // The pieces are joined as adjacent string literals, so ORLUNE_VERSION must itself be a string
    // literal.
    EXPECT_EQ(requests[0].header("User-Agent"), "Orlune/" ORLUNE_VERSION " (https://orlune.app)");
    EXPECT_EQ(LyricsClient::user_agent(), "Orlune/" ORLUNE_VERSION " (https://orlune.app)");
}

TEST_F(LyricsClientTest, NotFoundBySearchOnOneConnectionAfterA404) {
    // The title would match once " - Live" is cut; the length, 30 s off, is what rules this record
    // out.
    fake_.add(record("Song - Live", "The Band", "Live", 230, "[00:01.00]live words"));
    // Title suffix and album differ from the query, so the exact look-up misses it. The search
    // accepts it: the suffix is cut, the first artist is the same and 199.2 is within 2 s of 200.
    fake_.add(record("Song (Remastered 2011)", "The Band, A Guest", "The Album (Deluxe)", 199.2,
                     "[00:02.00]words"));
    const auto r = client_->find(kTrack);
    ASSERT_TRUE(r.ok()) << r.error().describe();
    EXPECT_EQ(r.value().lines, (std::vector<lrc::Line>{{2000, "words"}}));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/api/get", "/api/search"}));
    const auto search = fake_.requests_to("/api/search")[0];
    EXPECT_EQ(search.param("track_name"), "Song");
    EXPECT_EQ(search.param("artist_name"), "The Band");
    EXPECT_EQ(search.header("User-Agent"), LyricsClient::user_agent());
    // The search reuses the look-up's connection, even though the look-up ended in a 404.
    EXPECT_EQ(fake_.connections(), 1u);
}

TEST_F(LyricsClientTest, WithoutAlbumOrLengthOnlySearch) {
    fake_.add(record("Song", "The Band", "The Album", 200, std::nullopt, "plain words"));
    // An empty album or a length of 0 means unknown. The exact look-up needs both, so either gap
    // sends find() straight to the search.
    for (const LyricsQuery& track :
         {LyricsQuery{"Song", "The Band", "", 200}, LyricsQuery{"Song", "The Band", "The Album", 0}}) {
        fake_.clear_requests();
        const auto r = client_->find(track);
        ASSERT_TRUE(r.ok()) << r.error().describe();
        EXPECT_EQ(r.value().state, Lyrics::State::Plain);
        EXPECT_EQ(r.value().text, "plain words");
        EXPECT_EQ(paths(), (std::vector<std::string>{"/api/search"}));
    }
}

TEST_F(LyricsClientTest, StatesOfWhatIsFound) {
    struct Case {
        const char* name;
        std::optional<LyricsRecord> stored;
        Lyrics::State state;
    };
    // Has no words at all, like the known_without_words case below; only the flag tells the two
    // apart.
    LyricsRecord instrumental = record("Song", "The Band", "The Album", 200, std::nullopt);
    instrumental.instrumental = true;
    const std::vector<Case> cases = {
        {"synced", record("Song", "The Band", "The Album", 200, "[00:01.00]a", "a"), Lyrics::State::Synced},
        {"plain", record("Song", "The Band", "The Album", 200, std::nullopt, "a"), Lyrics::State::Plain},
        {"instrumental", instrumental, Lyrics::State::Instrumental},
        {"known_without_words", record("Song", "The Band", "The Album", 200, std::nullopt),
         Lyrics::State::None},
        {"unknown", std::nullopt, Lyrics::State::None},
    };
    // Finding no words is a result and not an error: a record without text and a track nobody
    // knows both give an ok() answer with State::None. Where both texts are stored, the synced one
    // wins.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the record of the case before, which would otherwise answer the "unknown" case.
        fake_.clear();
        if (c.stored) fake_.add(*c.stored);
        const auto r = client_->find(kTrack);
        ASSERT_TRUE(r.ok()) << r.error().describe();
        EXPECT_EQ(r.value().state, c.state);
    }
}

// The stored album is "Other" throughout, so the exact look-up misses and the search decides. The
// order of the add() calls matters, as the first acceptable record wins.
TEST_F(LyricsClientTest, SearchTakesTheFirstResultOfTheSameSongWithWords) {
    fake_.add(record("Song", "The Band", "Other", 260, "[00:01.00]too long"));      // 60 s longer
    fake_.add(record("Song 2", "The Band", "Other", 200, "[00:01.00]other song"));  // another title
    fake_.add(record("Song", "The Band", "Other", 201, std::nullopt));              // no words
    // Passes on three rules at once: case is folded, the bracket is cut, and 202 is exactly 2 s
    // from 200, which still counts.
    fake_.add(record("SONG [Live]", "the band", "Other", 202, "[00:01.00]this one"));
    // Its length fits better than the record above, 0 s off against 2 s, but order decides and not
    // closeness.
    fake_.add(record("Song", "The Band", "Other", 200, "[00:01.00]too late"));
    const auto r = client_->find(kTrack);
    ASSERT_TRUE(r.ok()) << r.error().describe();
    EXPECT_EQ(r.value().lines, (std::vector<lrc::Line>{{1000, "this one"}}));
}

TEST(LyricsMatch, SameSongAfterFoldingCuttingAndWithin2Seconds) {
    struct Case {
        const char* name;
        // Raw JSON, so that a case can leave a field out, give it the wrong type or not be an
        // object at all.
        json record;
        LyricsQuery track;
        bool same;
    };
    const auto rec = [](const char* title, const char* artist, json duration) {
        return json{{"trackName", title}, {"artistName", artist}, {"duration", duration}};
    };
    // The artist must equal the record's whole artist or the first one in its list. A mere prefix
    // ("The Bandits") or a second place ("A Guest, The Band") does not match.
    const LyricsQuery t{"Song", "The Band", "", 200};
    // The length limit is inclusive: 198 and 202 match 200, 202.1 does not. A missing length
    // counts differently on each side: in the record it rules the match out, in our query (0) it
    // switches the check off, so even 999 passes. Suffixes are cut from both titles before they
    // are compared.
    const std::vector<Case> cases = {
        {"equal", rec("Song", "The Band", 200), t, true},
        {"duration_plus_2", rec("Song", "The Band", 202), t, true},
        {"duration_minus_2", rec("Song", "The Band", 198), t, true},
        {"duration_fraction_inside", rec("Song", "The Band", 201.9), t, true},
        {"duration_plus_2_1", rec("Song", "The Band", 202.1), t, false},
        {"duration_minus_3", rec("Song", "The Band", 197), t, false},
        {"duration_missing", json{{"trackName", "Song"}, {"artistName", "The Band"}}, t, false},
        {"duration_not_a_number", rec("Song", "The Band", "200"), t, false},
        {"duration_unknown_on_our_side", rec("Song", "The Band", 999), {"Song", "The Band", "", 0}, true},
        {"case_folded", rec("SONG", "THE BAND", 200), t, true},
        {"unicode_case_folded", rec("ÉTÉ", "ÆNIMA", 200), {"été", "ænima", "", 200}, true},
        {"remastered_suffix", rec("Song (Remastered 2011)", "The Band", 200), t, true},
        {"live_after_dash", rec("Song - Live", "The Band", 200), t, true},
        {"square_bracket_suffix", rec("Song [Live at Home]", "The Band", 200), t, true},
        {"several_suffixes", rec("Song (Live) [2011 Remaster]", "The Band", 200), t, true},
        {"our_title_has_the_suffix",
         rec("Song", "The Band", 200),
         {"Song - 2011 Remaster", "The Band", "", 200},
         true},
        {"blanks_collapsed", rec("  Song  ", "The  Band", 200), t, true},
        {"other_title", rec("Songs", "The Band", 200), t, false},
        {"brackets_in_the_middle_count", rec("Song (Part 1) Reprise", "The Band", 200), t, false},
        {"a_title_that_is_a_bracket",
         rec("(Intro)", "The Band", 200),
         {"(Intro)", "The Band", "", 200},
         true},
        {"first_artist_of_several", rec("Song", "The Band, A Guest", 200), t, true},
        {"first_artist_featuring", rec("Song", "The Band feat. A Guest", 200), t, true},
        {"first_artist_ampersand", rec("Song", "The Band & A Guest", 200), t, true},
        {"artist_only_a_prefix", rec("Song", "The Bandits", 200), t, false},
        {"artist_second", rec("Song", "A Guest, The Band", 200), t, false},
        {"other_artist", rec("Song", "Another Band", 200), t, false},
        {"no_title", json{{"artistName", "The Band"}, {"duration", 200}}, t, false},
        {"not_an_object", json::array({"Song"}), t, false},
    };
    for (const Case& c : cases) EXPECT_EQ(LyricsClient::same_song(c.record, c.track), c.same) << c.name;
}

TEST(LyricsMatch, TitleKey) {
    // Case is folded, runs of blanks become one, and a part after " - " and closing brackets at
    // the end are cut. "Song (Live) - Edit" loses both and gives "song". "(Intro)" stays whole,
    // since cutting it would leave nothing, and a bracket that is never closed is ordinary text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Song (Remastered 2011)", "song"},
        {"Song - Live", "song"},
        {"Song - Live (2011)", "song"},
        {"Song [Live]", "song"},
        {"Song (A) (B)", "song"},
        {"(Intro)", "(intro)"},
        {"Hello (World", "hello (world"},
        {"Song (Live) - Edit", "song"},
        {"ÀB  C", "àb c"},
    };
    for (const auto& [title, key] : cases) EXPECT_EQ(LyricsClient::title_key(title), key) << title;
}

TEST_F(LyricsClientTest, BusyAnswersHoldBackEveryLyricsRequestForRetryAfter) {
    struct Case {
        int status;
        devstack::FailureHook::Headers headers;
        std::chrono::seconds wait;
    };
    const std::vector<Case> cases = {
        {429, {{"Retry-After", "120"}}, 120s},
        {503, {{"Retry-After", "7"}}, 7s},
        {429, {}, 30s},                                  // missing: 30 s
        {503, {{"Retry-After", "soon"}}, 30s},           // unreadable counts as missing
        {429, {{"Retry-After", "99999999999"}}, 3600s},  // never longer than an hour
    };
    // Each case moves the clock to the end of its own wait, so the next one starts with nothing
    // held back, although all share one LyricsWait.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + (c.headers.empty() ? "" : c.headers[0].second));
        fake_.clear_requests();
        // Only one request fails; those after it get the service's normal answers.
        fake_.failures().fail_next(c.status, 1, {}, c.headers);
        const auto busy = client_->find(kTrack);
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error().kind, ErrorKind::Service);
        EXPECT_EQ(busy.error().status, c.status);
        EXPECT_EQ(fake_.request_count(), 1u);  // no search after a busy look-up

        // Another client of the process, for another track, waits as well.
        LyricsClient other(fake_.base_url(), wait_);
        for (const LyricsClient* client : {client_.get(), &other}) {
            const auto refused = client->find({"Other", "Someone", "", 0});
            ASSERT_FALSE(refused.ok());
            // The refusal is made on our side, so it is 429 even where the service had answered
            // 503. The unchanged request count below shows that nothing was sent.
            EXPECT_EQ(refused.error().status, 429);
        }
        EXPECT_EQ(fake_.request_count(), 1u);
        // One millisecond before the end, such as 119,999 ms of 120 s, requests are still refused;
        // at the full wait they go out again.
        clock_.advance(c.wait - 1ms);
        EXPECT_FALSE(client_->find(kTrack).ok());
        EXPECT_EQ(fake_.request_count(), 1u);
        clock_.advance(1ms);
        // No record is stored, so success here means an answer without words, not found lyrics.
        EXPECT_TRUE(client_->find(kTrack).ok());
        EXPECT_EQ(fake_.request_count(), 3u);  // the look-up's 404, then the search
    }
}

TEST_F(LyricsClientTest, OtherFailuresAreErrorsWithoutAWait) {
    struct Case {
        const char* name;
        LyricsQuery track;  // without an album only the search is asked
        int status;
        std::string body;  // empty: the service's error body
        ErrorKind kind;
    };
    const LyricsQuery search_only{"Song", "The Band", "", 200};
    // A status of 200 replaces the body of a successful answer. "[]" and the nested arrays are
    // valid JSON: the first has the wrong shape for a look-up, the second is an array as a search
    // expects but is refused for its 100 levels.
    const std::vector<Case> cases = {
        {"server_error_on_look_up", kTrack, 500, "", ErrorKind::Service},
        {"bad_request_on_look_up", kTrack, 400, "", ErrorKind::Service},
        {"server_error_on_search", search_only, 502, "", ErrorKind::Service},
        {"look_up_not_json", kTrack, 200, "<html>oops</html>", ErrorKind::Parse},
        {"look_up_not_an_object", kTrack, 200, "[]", ErrorKind::Parse},
        {"search_not_an_array", search_only, 200, R"({"trackName":"Song"})", ErrorKind::Parse},
        {"search_too_deep", search_only, 200, std::string(100, '[') + std::string(100, ']'),
         ErrorKind::Parse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.clear_requests();
        fake_.failures().fail_next(c.status, 1, c.body);
        const auto r = client_->find(c.track);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.kind);
        // Only a 404 leads on to the search; after these look-up failures no second request
        // follows.
        EXPECT_EQ(fake_.request_count(), 1u);
        // No wait may remain, or the next case would be refused before it reached the service.
        EXPECT_FALSE(wait_->remaining().has_value());
    }
}

TEST_F(LyricsClientTest, AnAnswerLargerThanTheCapFails) {
    // The text alone is one byte over the cap, so the whole body is over it whatever else the
    // record adds.
    fake_.add(record("Song", "The Band", "The Album", 200, std::nullopt,
                     std::string(settings::max_body_bytes::kLyrics + 1, 'a')));
    const auto r = client_->find(kTrack);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
}

TEST_F(LyricsClientTest, ASlowAnswerTimesOut) {
    EXPECT_EQ(client_->timeout_ms(), 8000);
    // Four times the timeout set below, so the answer cannot arrive in time.
    fake_.failures().set_delay(400ms);
    client_->set_timeout_ms(100);
    const auto r = client_->find(kTrack);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    fake_.failures().reset();
}

TEST_F(LyricsClientTest, NothingIsAskedWithoutATitleOrArtist) {
    // Each query lacks just one of the two required fields. The refusal comes before any request,
    // as the count of 0 after both shows.
    for (const LyricsQuery& track : {LyricsQuery{"", "The Band", "A", 1}, LyricsQuery{"Song", "", "A", 1}}) {
        const auto r = client_->find(track);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::Config);
    }
    EXPECT_EQ(fake_.request_count(), 0u);
}

TEST(LyricsClientSetting, BaseAddressComesFromTheSetting) {
    testing_support::EnvGuard env;
    env.unset("LRCLIB_BASE_URL");
    EXPECT_EQ(settings::get(settings::kLrclibBaseUrl), "https://lrclib.net");
    FakeLrclib fake;
    fake.start();
    // With the added slash, simply joining base and path would ask for "//api/get"; find() must
    // cope with an address written this way.
    env.set("LRCLIB_BASE_URL", fake.base_url() + "/");
    // The empty first argument makes the client take its address from the setting.
    const auto r = LyricsClient({}, std::make_shared<LyricsWait>()).find(kTrack);
    ASSERT_TRUE(r.ok()) << r.error().describe();
    // The service holds no records, so the look-up's 404 is followed by the search: two requests.
    EXPECT_EQ(fake.total_requests(), 2u);
    // This test does not use the fixture, so it closes the connections itself while its service
    // still exists.
    HttpClient::close_connections();
}

TEST(LyricsRetryAfter, SecondsOrAnHttpDate) {
    const auto after = [](std::string value) {
        HttpResponse r;
        r.headers = {{"retry-after", std::move(value)}};
        return LyricsClient::retry_after_seconds(r);
    };
    // 0 is a readable value and differs from std::nullopt, for which find() falls back to 30 s.
    EXPECT_EQ(after("0"), 0);
    EXPECT_EQ(after("45"), 45);
    EXPECT_EQ(after("1000000000"), 3600);  // never longer than an hour
    EXPECT_EQ(after(""), std::nullopt);
    EXPECT_EQ(after("-5"), std::nullopt);
    EXPECT_EQ(after("4.5"), std::nullopt);
    EXPECT_EQ(after("Wed, 21 Oct 2015 07:28:00 GMT"), 0);  // in the past
    // Qt writes this form with a numeric offset, +0000, where the date above ends in GMT, so both
    // spellings have to be read.
    const std::string in_a_minute =
        QDateTime::currentDateTimeUtc().addSecs(60).toString(Qt::RFC2822Date).toStdString();
    const auto soon = after(in_a_minute);
    ASSERT_TRUE(soon.has_value()) << in_a_minute;
    // The text drops the milliseconds and some time passes before it is read, so slightly less
    // than 60 s may remain.
    EXPECT_GE(*soon, 58);
    EXPECT_LE(*soon, 60);
}

}  // namespace
