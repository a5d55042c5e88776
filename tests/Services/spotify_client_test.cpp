/*
 * Checks the Spotify client against a fake server on a manual clock, and checks SpotifyWait by
 * itself on a hand-moved time. The fixture starts a fresh server with three tracks for each test
 * and points a client at it; tests then compare the client's results with the requests and player
 * state recorded by the server. Failures are scripted on the server before the call that should
 * meet them. Connections are held by HttpClient rather than by the fixture, so they are closed
 * before a server is destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "Services/HttpClient.h"
#include "Services/SpotifyClient.h"
#include "Services/SpotifyWait.h"
#include "TestSupport.h"
#include "devstack/FakeSpotify.h"

namespace {

using devstack::FakeArtist;
using devstack::FakeItem;
using devstack::FakeSpotify;
using namespace std::chrono_literals;

const FakeArtist kArtist{"artist-1", "The Band"};

class SpotifyClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = std::make_unique<FakeSpotify>(FakeSpotify::kDefaultToken, clock_.clock());
        fake_->set_tracks({FakeItem::track("t1", "First", 200000, kArtist),
                           FakeItem::track("t2", "Second", 150000, kArtist),
                           FakeItem::track("t3", "Third", 100000, kArtist)});
        fake_->start();
        client_ = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, fake_->base_url());
    }
    // Connections are closed while the server still exists. The reset does nothing when a test has
    // already destroyed the server.
    void TearDown() override {
        HttpClient::close_connections();
        fake_.reset();
    }

    // Declared before the server, which is given this clock, so it is destroyed after it.
    devstack::ManualClock clock_;
    std::unique_ptr<FakeSpotify> fake_;
    std::shared_ptr<SpotifyClient> client_;
};

// Every operation: what goes on the wire.
struct Operation {
    const char* name;
    std::function<bool(SpotifyClient&)> call;  // true when the call succeeded
    const char* method;
    const char* path;
    const char* query;
};

// One row for each client call. Both the request test and the wrong-token test walk this table, so
// a row added here is covered by both.
std::vector<Operation> operations() {
    return {
        {"currently_playing", [](SpotifyClient& c) { return c.currently_playing().ok(); }, "GET",
         "/me/player/currently-playing", ""},
        {"playback_state", [](SpotifyClient& c) { return c.playback_state().ok(); }, "GET", "/me/player", ""},
        {"start_playback", [](SpotifyClient& c) { return c.start_playback().ok(); }, "PUT", "/me/player/play",
         ""},
        {"pause_playback", [](SpotifyClient& c) { return c.pause_playback().ok(); }, "PUT",
         "/me/player/pause", ""},
        {"next_track", [](SpotifyClient& c) { return c.next_track().ok(); }, "POST", "/me/player/next", ""},
        {"previous_track", [](SpotifyClient& c) { return c.previous_track().ok(); }, "POST",
         "/me/player/previous", ""},
        {"seek_to_position", [](SpotifyClient& c) { return c.seek_to_position(42000).ok(); }, "PUT",
         "/me/player/seek", "position_ms=42000"},
        {"current_user", [](SpotifyClient& c) { return c.current_user().ok(); }, "GET", "/me", ""},
    };
}

TEST_F(SpotifyClientTest, EachOperationSendsItsRequestWithTheBearerTokenAndNoBody) {
    for (const auto& op : operations()) {
        SCOPED_TRACE(op.name);
        // The record is emptied for each row, so the one request expected below can only come from
        // this operation.
        fake_->clear_requests();
        EXPECT_TRUE(op.call(*client_));
        auto seen = fake_->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, op.method);
        EXPECT_EQ(seen[0].path, op.path);
        EXPECT_EQ(seen[0].query, op.query);
        EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + FakeSpotify::kDefaultToken);
        EXPECT_EQ(seen[0].body, "");
        // With no body there must be no content type either; this also holds for the PUT and POST
        // commands.
        EXPECT_EQ(seen[0].header("Content-Type"), "");
    }
}

TEST_F(SpotifyClientTest, WrongTokenFailsEveryOperationAsAServiceErrorWithSpotifysMessage) {
    // A second client with its own token talks to the same server, so only the token differs from
    // the calls that succeed.
    SpotifyClient wrong("not-the-token", fake_->base_url());
    for (const auto& op : operations()) {
        SCOPED_TRACE(op.name);
        EXPECT_FALSE(op.call(wrong));
    }
    auto r = wrong.currently_playing();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Service);
    EXPECT_EQ(r.error().status, 401);
    EXPECT_EQ(r.error().message, "Invalid access token");
    // The error's description must not repeat the token, since such text can end up on screen or
    // in a log.
    EXPECT_EQ(r.error().describe().find("not-the-token"), std::string::npos);
}

TEST_F(SpotifyClientTest, CurrentlyPlayingGivesTheAnswerOrNothingOn204) {
    // Playback runs on the manual clock, so moving it by 12345 ms gives exactly that progress,
    // with no real waiting.
    clock_.advance(12345ms);
    auto r = client_->currently_playing();
    ASSERT_TRUE(r.ok()) << r.error().describe();
    ASSERT_TRUE(r.value().has_value());
    EXPECT_EQ(r.value()->at("item").at("id"), "t1");
    EXPECT_EQ(r.value()->at("progress_ms"), 12345);

    // With no active player the call still succeeds but holds an empty value. Callers must
    // therefore check both ok() and has_value() before reading the JSON.
    fake_->set_active(false);
    auto none = client_->currently_playing();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    auto state = client_->playback_state();
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state.value().has_value());
}

TEST_F(SpotifyClientTest, PlaybackStateCarriesIsPlayingProgressAndDuration) {
    // The clock moves before the pause, so the paused state must report the 5000 ms reached by
    // then.
    clock_.advance(5000ms);
    ASSERT_TRUE(client_->pause_playback().ok());
    auto r = client_->playback_state();
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(r.value()->at("is_playing"), false);
    EXPECT_EQ(r.value()->at("progress_ms"), 5000);
    EXPECT_EQ(r.value()->at("item").at("duration_ms"), 200000);
}

TEST_F(SpotifyClientTest, CommandsDriveThePlayer) {
    ASSERT_TRUE(client_->seek_to_position(61000).ok());
    EXPECT_EQ(fake_->progress_ms(), 61000);
    ASSERT_TRUE(client_->pause_playback().ok());
    // Ten seconds pass while paused and progress must stay at 61000. After the restart one second
    // brings it to 62000, so the pause itself is not counted.
    clock_.advance(10s);
    EXPECT_FALSE(fake_->is_playing());
    EXPECT_EQ(fake_->progress_ms(), 61000);
    ASSERT_TRUE(client_->start_playback().ok());
    clock_.advance(1s);
    EXPECT_EQ(fake_->progress_ms(), 62000);
    ASSERT_TRUE(client_->next_track().ok());
    EXPECT_EQ(fake_->current_index(), 1u);
    EXPECT_EQ(fake_->progress_ms(), 0);
    ASSERT_TRUE(client_->previous_track().ok());
    EXPECT_EQ(fake_->current_index(), 0u);
}

TEST_F(SpotifyClientTest, CurrentUserGivesTheProfile) {
    // A null display name must reach the caller as JSON null and must not turn the answer into an
    // error.
    fake_->set_profile({{"id", "u1"}, {"display_name", nullptr}});
    auto r = client_->current_user();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().at("display_name").is_null());
}

TEST_F(SpotifyClientTest, ServerErrorIsAServiceError) {
    // Only the next request fails. The player index checked at the end shows that the client did
    // not send the command again by itself.
    fake_->failures().fail_next(500, 1);
    auto r = client_->next_track();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Service);
    EXPECT_EQ(r.error().status, 500);
    EXPECT_EQ(r.error().message, "Server error");
    EXPECT_EQ(r.error().describe(), "HTTP 500: Server error");
    EXPECT_EQ(fake_->current_index(), 0u);  // the command did not happen
}

TEST_F(SpotifyClientTest, TooManyRequestsCarriesRetryAfterAndSilencesTheClientsUntilThen) {
    // Two connections of one process share a wait on its own clock.
    std::chrono::steady_clock::time_point now{};
    // The wait reads the local time variable by reference, so the test moves time by changing it.
    // That variable has to outlive every use of the wait.
    auto wait = std::make_shared<SpotifyWait>([&now] { return now; });
    client_->set_wait(wait);
    auto other = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, fake_->base_url());
    // Both clients hold the same wait object, so a 429 received by one holds back the other as
    // well.
    other->set_wait(wait);

    fake_->failures().fail_next(429, 1, {}, {{"Retry-After", "7"}});
    fake_->clear_requests();
    auto r = client_->currently_playing();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Service);
    EXPECT_EQ(r.error().status, 429);
    ASSERT_TRUE(r.error().retry_after.has_value());
    EXPECT_EQ(*r.error().retry_after, 7);
    EXPECT_EQ(fake_->request_count(), 1u);

    // Not retried, and nothing goes out from either connection for 7 s.
    now += 6999ms;
    // At 6999 ms one millisecond is left. Both clients answer with a 429 of their own making, for
    // reads and commands alike, and the server's count stays at 1.
    for (auto* c : {client_.get(), other.get()}) {
        auto held = c->currently_playing();
        ASSERT_FALSE(held.ok());
        EXPECT_EQ(held.error().status, 429);
        EXPECT_FALSE(c->next_track().ok());
    }
    EXPECT_EQ(fake_->request_count(), 1u);
    EXPECT_EQ(fake_->current_index(), 0u);

    now += 1ms;
    EXPECT_TRUE(client_->currently_playing().ok());
    EXPECT_TRUE(other->next_track().ok());
    // One request drew the 429 and two went out after the wait ended; the four held calls add
    // nothing.
    EXPECT_EQ(fake_->request_count(), 3u);
}

TEST(SpotifyWaitTest, RetryAfterValuesBecomeWaits) {
    struct Case {
        std::optional<long> retry_after;
        std::chrono::seconds wait;
    };
    // The bounds are 1 s and 3600 s: a value of 0 is raised to 1 s and 7200 is cut to 3600 s.
    // Without a value the wait is 5 s.
    for (const Case& c : std::vector<Case>{{3L, 3s},
                                           {std::nullopt, 5s},  // missing or unreadable
                                           {0L, 1s},
                                           {3600L, 3600s},
                                           {7200L, 3600s}}) {
        std::chrono::steady_clock::time_point now{};
        SpotifyWait wait([&now] { return now; });
        wait.asked_to_wait(c.retry_after);
        ASSERT_TRUE(wait.remaining().has_value());
        EXPECT_EQ(*wait.remaining(), c.wait);
        // Checks both sides of the end: with 1 ms left the wait still holds, and at exactly its
        // full length it is over and refuses nothing.
        now += c.wait - 1ms;
        EXPECT_TRUE(wait.remaining().has_value());
        now += 1ms;
        EXPECT_FALSE(wait.remaining().has_value());
        EXPECT_FALSE(wait.refusal().has_value());
    }
}

TEST(SpotifyWaitTest, StatusLineCountsDownInMinutesAndSeconds) {
    EXPECT_EQ(SpotifyWait::status_text(std::nullopt), "");
    EXPECT_EQ(SpotifyWait::status_text(42000ms), "Spotify asked Orlune to wait: resuming in 0:42");
    // Part seconds round up: 41001 ms shows as 0:42 and 1 ms as 0:01, so the line does not show
    // 0:00 while a wait is running.
    EXPECT_EQ(SpotifyWait::status_text(41001ms), "Spotify asked Orlune to wait: resuming in 0:42");
    EXPECT_EQ(SpotifyWait::status_text(1ms), "Spotify asked Orlune to wait: resuming in 0:01");
    // Minutes are not turned into hours, so the longest wait reads 60:00.
    EXPECT_EQ(SpotifyWait::status_text(3600000ms), "Spotify asked Orlune to wait: resuming in 60:00");
}

TEST(SpotifyWaitTest, ALaterShorterWaitDoesNotCutTheFirstShort) {
    std::chrono::steady_clock::time_point now{};
    SpotifyWait wait([&now] { return now; });
    wait.asked_to_wait(10);
    now += 2s;
    wait.asked_to_wait(1);  // an answer to a request sent before the first 429
    // The first wait ends at 10 s and the second would end at 2 + 1 = 3 s. The later end is kept,
    // which leaves 8 s, and the start stays that of the first wait.
    EXPECT_EQ(*wait.remaining(), 8s);
    EXPECT_EQ(*wait.began(), std::chrono::steady_clock::time_point{});
}

TEST_F(SpotifyClientTest, UnreadableAnswerIsAGeneralError) {
    // Status 200 with a body that is not JSON must be a Parse error, so callers can tell it from a
    // refusal by the service.
    fake_->failures().fail_next(200, 1, "<html>maintenance</html>");
    auto r = client_->currently_playing();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().kind, ErrorKind::Service);
    EXPECT_EQ(r.error().kind, ErrorKind::Parse);

    // This body is valid JSON but an array. A profile has to be an object, so it counts as
    // unreadable too.
    fake_->failures().fail_next(200, 1, "[1,2]");
    auto p = client_->current_user();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, ErrorKind::Parse);
}

TEST_F(SpotifyClientTest, NoConnectionIsAGeneralError) {
    // The address is copied first because the server that supplies it is destroyed below.
    const std::string url = fake_->base_url();
    HttpClient::close_connections();
    fake_.reset();  // nothing listens there any more
    SpotifyClient client(FakeSpotify::kDefaultToken, url);
    auto r = client.pause_playback();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Transport);
    EXPECT_EQ(r.error().describe().find(FakeSpotify::kDefaultToken), std::string::npos);
}

TEST_F(SpotifyClientTest, SlowAnswerTimesOut) {
    fake_->failures().set_delay(400ms);
    // The limit of 100 ms is well under the 400 ms delay, so the call has to end by timeout and
    // not by an answer.
    client_->set_timeout_ms(100);
    auto r = client_->currently_playing();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    fake_->failures().reset();
    HttpClient::close_connections();
}

TEST_F(SpotifyClientTest, BaseAddressComesFromTheSettingWhenNotGiven) {
    testing_support::EnvGuard env;
    // The setting carries an extra slash at its end. The client must drop it, or joining it with a
    // path such as /me would give a double slash.
    env.set("SPOTIFY_API_BASE_URL", fake_->base_url() + "/");
    auto client = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken);
    EXPECT_EQ(client->base_url(), fake_->base_url());
    EXPECT_TRUE(client->currently_playing().ok());

    env.unset("SPOTIFY_API_BASE_URL");
    // With neither an argument nor the setting, the client falls back to Spotify's public address.
    // Only the address is read here; no request is sent.
    EXPECT_EQ(SpotifyClient("x").base_url(), "https://api.spotify.com/v1");
}

TEST_F(SpotifyClientTest, ConnectionIsKeptAliveBetweenCalls) {
    ASSERT_TRUE(client_->currently_playing().ok());
    ASSERT_TRUE(client_->playback_state().ok());
    // The second call opened no new connection, so it used the one left by the first, although the
    // two calls ask for different paths.
    EXPECT_EQ(HttpClient::last_connect_count(), 0);
}

}  // namespace
