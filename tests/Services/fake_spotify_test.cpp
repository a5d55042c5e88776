/*
 * Plays a short track list on a fake Spotify Web API and checks its player endpoints over HTTP.
 * Time comes from a manual clock, so playback moves only when a test advances it or jumps. Tests
 * mix two views of one player: call() goes through the HTTP endpoints with a bearer token, and
 * direct calls on fake_ set up or read the state behind them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Services/HttpClient.h"
#include "devstack/FakeSpotify.h"

namespace {

using devstack::FakeArtist;
using devstack::FakeItem;
using devstack::FakeSpotify;
using nlohmann::json;
using namespace std::chrono_literals;

const FakeArtist kArtist{"ar", "Artist"};

class FakeSpotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = std::make_unique<FakeSpotify>("tok", clock_.clock());
        // The lengths of 10, 20 and 30 s make a round of 60 s, and the positions expected in the
        // tests are worked out from them. Playback starts at "a", position 0.
        fake_->set_tracks({FakeItem::track("a", "A", 10000, kArtist),
                           FakeItem::track("b", "B", 20000, kArtist),
                           FakeItem::track("c", "C", 30000, kArtist)});
        fake_->start();
    }
    void TearDown() override {
        // Client connections are closed first, while the server they lead to still exists.
        HttpClient::close_connections();
        fake_.reset();
    }

    HttpResponse call(const std::string& method, const std::string& path, std::string token = "tok") {
        HttpRequest req;
        req.method = method;
        req.url = fake_->base_url() + path;
        req.timeout_ms = 5000;
        // An empty token leaves the header out, so "" tests a missing token and not an empty one.
        if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
        auto r = HttpClient::perform(req);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.value() : HttpResponse{};
    }

    devstack::ManualClock clock_;
    std::unique_ptr<FakeSpotify> fake_;
};

TEST_F(FakeSpotifyTest, RefusesAMissingOrWrongBearerToken) {
    for (const std::string token : {"", "wrong"}) {
        auto r = call("GET", "/me/player/currently-playing", token);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(json::parse(r.body),
                  json::parse(R"({"error":{"status":401,"message":"Invalid access token"}})"));
    }
    EXPECT_EQ(call("PUT", "/me/player/pause", "wrong").status, 401);
    EXPECT_TRUE(fake_->is_playing());  // the refused command did nothing
}

TEST_F(FakeSpotifyTest, ProgressFollowsTheClockAcrossItems) {
    clock_.advance(4500ms);
    auto j = json::parse(call("GET", "/me/player/currently-playing").body);
    EXPECT_EQ(j["progress_ms"], 4500);
    EXPECT_EQ(j["item"]["id"], "a");
    clock_.advance(10000ms);  // 14.5 s: 4.5 s into "b"
    j = json::parse(call("GET", "/me/player/currently-playing").body);
    EXPECT_EQ(j["item"]["id"], "b");
    EXPECT_EQ(j["progress_ms"], 4500);
    clock_.advance(60000ms);  // a whole round (60 s) later: the same place
    EXPECT_EQ(fake_->current_index(), 1u);
    EXPECT_EQ(fake_->progress_ms(), 4500);
}

TEST_F(FakeSpotifyTest, WithoutRepeatThePlayerStopsAtTheEnd) {
    fake_->set_repeat(false);
    // 100 s is more than the 60 s of the whole list. Without repeat the player stays on the last
    // item, index 2, at its full 30000 ms, instead of wrapping round to 40 s.
    clock_.advance(100s);
    auto s = fake_->state();
    EXPECT_FALSE(s.is_playing);
    EXPECT_EQ(s.index, 2u);
    EXPECT_EQ(s.progress_ms, 30000);
}

TEST_F(FakeSpotifyTest, PreviousRestartsAfterThreeSecondsElseGoesBack) {
    // 2 s into "b" is below the limit, so previous goes to "a". At 5 s it stays on "b" and returns
    // to 0.
    fake_->jump_to(1, 2000);
    EXPECT_EQ(call("POST", "/me/player/previous").status, 204);
    EXPECT_EQ(fake_->current_index(), 0u);
    fake_->jump_to(1, 5000);
    EXPECT_EQ(call("POST", "/me/player/previous").status, 204);
    EXPECT_EQ(fake_->current_index(), 1u);
    EXPECT_EQ(fake_->progress_ms(), 0);
}

TEST_F(FakeSpotifyTest, SeekChecksItsParameterAndMovesOnPastTheEnd) {
    // A missing, fractional or negative position is refused.
    EXPECT_EQ(call("PUT", "/me/player/seek").status, 400);
    EXPECT_EQ(call("PUT", "/me/player/seek?position_ms=1.5").status, 400);
    EXPECT_EQ(call("PUT", "/me/player/seek?position_ms=-3").status, 400);
    EXPECT_EQ(call("PUT", "/me/player/seek?position_ms=7000").status, 204);
    EXPECT_EQ(fake_->progress_ms(), 7000);
    // Track "a" lasts 10000 ms, so 99999 skips to the start of "b". The excess is not carried over
    // into it.
    EXPECT_EQ(call("PUT", "/me/player/seek?position_ms=99999").status, 204);
    EXPECT_EQ(fake_->current_index(), 1u);
    EXPECT_EQ(fake_->progress_ms(), 0);
}

TEST_F(FakeSpotifyTest, EpisodesAndAdsComeWithANullItemUnlessEpisodesAreAskedFor) {
    fake_->set_tracks({FakeItem::episode("e", "Talk", 60000), FakeItem::ad(30000)});
    auto j = json::parse(call("GET", "/me/player/currently-playing").body);
    EXPECT_EQ(j["currently_playing_type"], "episode");
    // The type still says episode while the item is null, so a reader has to look at the type to
    // tell what is playing.
    EXPECT_TRUE(j["item"].is_null());
    j = json::parse(call("GET", "/me/player/currently-playing?additional_types=track,episode").body);
    EXPECT_EQ(j["item"]["type"], "episode");
    EXPECT_EQ(j["item"]["duration_ms"], 60000);
    // Index 1 is the ad, which has no item.
    fake_->jump_to(1);
    j = json::parse(call("GET", "/me/player").body);
    EXPECT_EQ(j["currently_playing_type"], "ad");
    EXPECT_TRUE(j["item"].is_null());
    EXPECT_EQ(j["device"]["is_active"], true);
}

TEST_F(FakeSpotifyTest, WithoutADeviceReadsAre204AndCommands404) {
    // Only the player endpoints depend on a device. A read answers with an empty success, a
    // command with an error, and /me works as before.
    fake_->set_active(false);
    EXPECT_EQ(call("GET", "/me/player/currently-playing").status, 204);
    EXPECT_EQ(call("GET", "/me/player").status, 204);
    auto r = call("PUT", "/me/player/play");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body)["error"]["reason"], "NO_ACTIVE_DEVICE");
    EXPECT_EQ(call("GET", "/me").status, 200);
}

TEST_F(FakeSpotifyTest, FailureHookForcesTheNextRequestsThenRecovers) {
    // The count is used up by requests, whatever their path: two get 503 although their token is
    // good, and the third is answered normally.
    fake_->failures().fail_next(503, 2);
    EXPECT_EQ(call("GET", "/me").status, 503);
    auto r = call("GET", "/me");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body)["error"]["status"], 503);
    EXPECT_EQ(call("GET", "/me").status, 200);
}

}  // namespace
