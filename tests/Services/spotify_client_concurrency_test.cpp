/*
 * Runs six threads through one shared SpotifyClient and one CurrentSongFinder built on it, against
 * a fake server on a manual clock. Each thread does 25 rounds of mixed reads and commands and adds
 * its results to atomic counters. The counters and the server's request count are read only after
 * the threads have been joined, so the totals are final.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Handlers/CurrentSongFinder.h"
#include "Services/HttpClient.h"
#include "Services/SpotifyClient.h"
#include "devstack/FakeSpotify.h"

namespace {

using devstack::FakeArtist;
using devstack::FakeItem;
using devstack::FakeSpotify;

// The generation loop, the snapshot thread and the GUI thread call one client
// (and one tracker) at the same moment, without a lock.
TEST(SpotifyClientConcurrency, ManyThreadsShareOneClient) {
    devstack::ManualClock clock;
    FakeSpotify fake(FakeSpotify::kDefaultToken, clock.clock());
    const FakeArtist artist{"a1", "Artist"};
    fake.set_tracks(
        {FakeItem::track("t1", "One - Edit", 240000, artist), FakeItem::track("t2", "Two", 240000, artist)});
    fake.start();
    auto client = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, fake.base_url());
    auto finder = std::make_shared<CurrentSongFinder>(client);

    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    std::atomic<int> failures{0};
    std::atomic<int> songs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop changes it while threads start. The rest is
        // taken by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                bool ok = true;
                // Adding the thread number staggers the work: in round 0, thread 0 looks up the
                // song while thread 3 seeks.
                switch ((t + i) % 5) {
                    case 0: {
                        auto s = finder->find_current_song();
                        if (s && (s->id == "t1" || s->id == "t2"))
                            ++songs;
                        else
                            ok = false;
                        break;
                    }
                    case 1:
                        // Both tracks last 240000 ms, so 240 seconds is right whichever one is
                        // playing.
                        ok = finder->get_time_context().song_length == 240;
                        break;
                    case 2:
                        ok = client->playback_state().ok();
                        break;
                    case 3:
                        ok = client->seek_to_position(1000 * i).ok();
                        break;
                    default:
                        ok = (i % 2 ? client->pause_playback() : client->start_playback()).ok();
                        break;
                }
                if (!ok) ++failures;
                clock.advance(std::chrono::milliseconds(10));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(songs.load(), 0);
    // 6 x 25 = 150: one request for each call, so none was retried, dropped or answered without
    // the server.
    EXPECT_EQ(fake.request_count(), static_cast<size_t>(kThreads * kRounds));
    HttpClient::close_connections();
}

}  // namespace
