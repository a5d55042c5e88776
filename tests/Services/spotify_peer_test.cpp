#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "Services/HttpClient.h"
#include "Services/SpotifyClient.h"
#include "TestSupport.h"

namespace {

// Prism serves Spotify's published API document and refuses (4xx) any request
// that the document does not allow: wrong method, a body where none is
// allowed, a missing or malformed parameter, no bearer token.
class SpotifyPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string url;
        ORLUNE_PEER_OR_SKIP(url, "ORLUNE_PEER_SPOTIFY_URL");
        client_ = std::make_unique<SpotifyClient>("peer-test-token", url);
    }
    void TearDown() override { HttpClient::close_connections(); }
    std::unique_ptr<SpotifyClient> client_;
};

void expect_accepted(const char* name, const Status& s) {
    EXPECT_TRUE(s.ok()) << name << ": " << (s.ok() ? "" : s.error().describe());
}

TEST_F(SpotifyPeerTest, EveryOperationIsAcceptedByTheDocument) {
    auto playing = client_->currently_playing();
    ASSERT_TRUE(playing.ok()) << playing.error().describe();
    ASSERT_TRUE(playing.value().has_value());
    EXPECT_TRUE(playing.value()->contains("item"));

    auto state = client_->playback_state();
    ASSERT_TRUE(state.ok()) << state.error().describe();

    expect_accepted("start_playback", client_->start_playback());
    expect_accepted("pause_playback", client_->pause_playback());
    expect_accepted("next_track", client_->next_track());
    expect_accepted("previous_track", client_->previous_track());
    expect_accepted("seek_to_position", client_->seek_to_position(25000));

    auto me = client_->current_user();
    ASSERT_TRUE(me.ok()) << me.error().describe();
    EXPECT_TRUE(me.value().contains("display_name"));
}

}  // namespace
