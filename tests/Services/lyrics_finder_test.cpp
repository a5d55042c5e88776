/*
 * Checks how LyricsFinder runs look-ups on a thread of its own while callers read or wait for the
 * answer. Each test gives it a look-up that blocks at a gate, so the test decides what happens
 * while one is running: wait_asked() proves it has begun, open() lets it finish. The gate is
 * declared before the finder, so it outlives the thread that uses it.
 */
#include "Services/LyricsFinder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

LyricsQuery track(const std::string& title) { return {title, "Artist", "Album", 200}; }

// A look-up that answers only when the test opens the gate, and records what it was asked.
class GatedLookUp {
public:
    LyricsFinder::LookUp fn() {
        return [this](const LyricsQuery& q) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Recorded before blocking, so wait_asked() returns while the look-up is still
            // running.
            asked_.push_back(q.title);
            cv_.notify_all();
            // Waiting releases the mutex, which lets open() and asked() in.
            cv_.wait(lock, [&] { return open_; });
            return Lyrics::from_texts("", "words of " + q.title);
        };
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stays true, so later look-ups pass without stopping.
        open_ = true;
        cv_.notify_all();
    }
    void wait_asked(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return asked_.size() >= n; });
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> asked_;
    bool open_ = false;
};

TEST(LyricsFinder, ALookUpRunsAsideAndAWaitIsCappedAtItsLongest) {
    GatedLookUp look_up;
    LyricsFinder finder(look_up.fn());
    finder.track_seen(track("A"));
    look_up.wait_asked(1);
    EXPECT_FALSE(finder.now(track("A"))) << "nothing while the look-up runs";
    EXPECT_FALSE(finder.wait(track("A"), 30ms)) << "the wait ends at its longest";
    look_up.open();
    const auto found = finder.wait(track("A"), 60s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->state, Lyrics::State::Plain);
    EXPECT_EQ(found->text, "words of A");
    EXPECT_EQ(finder.now(track("A")), found);
    EXPECT_FALSE(finder.now(track("B"))) << "another track's reader gets nothing";
    finder.track_seen(track("A"));
    EXPECT_EQ(finder.now(track("A")), found) << "the same track again is not looked up again";
    EXPECT_EQ(look_up.asked(), std::vector<std::string>{"A"});
}

TEST(LyricsFinder, OnlyTheNewestTrackIsLookedUpAndStaleAnswersAreDropped) {
    GatedLookUp look_up;
    LyricsFinder finder(look_up.fn());
    std::mutex heard_mutex;
    std::condition_variable heard_cv;
    std::vector<std::string> heard;
    finder.set_listener([&](const LyricsQuery& q, const Lyrics&) {
        std::lock_guard<std::mutex> lock(heard_mutex);
        heard.push_back(q.title);
        heard_cv.notify_all();
    });
    finder.track_seen(track("A"));
    // A must be running before B and C arrive; otherwise it could be replaced too and never be
    // asked.
    look_up.wait_asked(1);
    finder.track_seen(track("B"));  // skipped before its turn
    finder.track_seen(track("C"));
    look_up.open();
    ASSERT_TRUE(finder.wait(track("C"), 60s));
    EXPECT_EQ(look_up.asked(), (std::vector<std::string>{"A", "C"}));
    EXPECT_FALSE(finder.now(track("A"))) << "A's answer came after C was seen";
    std::unique_lock<std::mutex> lock(heard_mutex);
    // wait() may return before the listener has been called, so the test waits for the call
    // itself.
    heard_cv.wait(lock, [&] { return !heard.empty(); });
    EXPECT_EQ(heard, std::vector<std::string>{"C"});
}

TEST(LyricsFinder, EndsWhileALookUpIsQueuedOrRunning) {
    GatedLookUp look_up;
    {
        LyricsFinder finder(look_up.fn());
        finder.track_seen(track("A"));
        look_up.wait_asked(1);
        finder.track_seen(track("B"));
        // Opened before the finder goes out of scope, so that the running look-up can return.
        look_up.open();
    }
    const auto asked = look_up.asked();
    // Whether B still gets its turn depends on timing, so only the first look-up is checked.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], "A");
}

}  // namespace
