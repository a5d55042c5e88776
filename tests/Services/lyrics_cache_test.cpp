/*
 * Checks that lyrics kept on disk come back unchanged, expire when they should, stay within a size
 * limit and survive damaged files. The fixture gives each of its tests a temporary folder and a
 * clock moved by hand, so ages and order of use are exact and no test has to wait. Entries are
 * keyed by the whole track query, and each lives in its own JSON file. The last test puts a lyrics
 * client and a fake server behind the cache and counts requests to tell a stored answer from a
 * fetched one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Services/HttpClient.h"
#include "Services/LyricsCache.h"
#include "TestSupport.h"
#include "devstack/FakeLrclib.h"

namespace {

namespace fs = std::filesystem;
using devstack::FakeLrclib;
using namespace std::chrono_literals;

// A wall clock that moves only when told.
struct StepClock {
    // Shared, so that the function handed to a cache and every copy of this struct read the same
    // counter. It is also why advance() can be const.
    std::shared_ptr<std::atomic<long long>> seconds = std::make_shared<std::atomic<long long>>(1'800'000'000);
    LyricsCache::Clock clock() const {
        // The lambda takes its own copy of the pointer, so the counter lives as long as the cache
        // keeps the function, even if this struct is gone.
        auto s = seconds;
        return [s] { return std::chrono::system_clock::time_point(std::chrono::seconds(s->load())); };
    }
    void advance(std::chrono::seconds d) const { seconds->fetch_add(d.count()); }
};

// Artist and album are fixed, so two tracks made here differ only in title and duration.
LyricsQuery track(const std::string& title, long long duration = 200) {
    return {title, "The Band", "The Album", duration};
}

// Sorted because a directory iterator gives no particular order. The folder must exist, or the
// iterator throws.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The order of the members matters: they are built from top to bottom, folder_ needs dir_, and
// cache_ needs folder_ and clock_. They are destroyed in reverse, so the cache goes before its
// folder.
class LyricsCacheTest : public ::testing::Test {
protected:
    testing_support::TempDir dir_;
    std::string folder_ = dir_.file("cache/orlune/lyrics");
    StepClock clock_;
    LyricsCache cache_{folder_, clock_.clock()};
};

// The synced sample carries an offset, a word time and a line without text, the details most
// easily lost if only the plain words were written and read back.
TEST_F(LyricsCacheTest, KeepsEachStateWhole) {
    const std::vector<std::pair<const char*, Lyrics>> cases = {
        {"synced",
         Lyrics::from_texts("[offset:+100]\n[00:01.00]<00:01.00>One\n[00:02.00]\n[00:03.00]Two", "")},
        {"plain", Lyrics::from_texts("", "Verse\n\nChorus — é")},
        {"instrumental", Lyrics::instrumental()},
        {"none", Lyrics::none()},
    };
    for (const auto& [name, lyrics] : cases) {
        SCOPED_TRACE(name);
        const LyricsQuery t = track(name);
        // The miss before the store shows that the hit below comes from this round and not from an
        // earlier case.
        EXPECT_FALSE(cache_.load(t).has_value());
        ASSERT_TRUE(cache_.store(t, lyrics).ok());
        const auto kept = cache_.load(t);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, lyrics);
        // Another instance on the same folder (the next run) finds it too.
        EXPECT_EQ(LyricsCache(folder_, clock_.clock()).load(t), lyrics);
    }
    // One file per track, no temporary file left behind.
    const auto names = files_in(folder_);
    ASSERT_EQ(names.size(), cases.size());
    for (const auto& n : names) EXPECT_EQ(fs::path(n).extension(), ".json") << n;
}

TEST_F(LyricsCacheTest, EveryFieldOfTheTrackCounts) {
    ASSERT_TRUE(cache_.store(track("Song"), Lyrics::instrumental()).ok());
    // Each of these differs from the stored track in one field: duration 201 instead of 200, a
    // trailing space in the title, an empty album, another artist.
    for (const LyricsQuery& other :
         {track("Song", 201), track("Song "), LyricsQuery{"Song", "The Band", "", 200},
          LyricsQuery{"Song", "Other", "The Album", 200}})
        EXPECT_FALSE(cache_.load(other).has_value())
            << other.title << "/" << other.artist << "/" << other.album;
    EXPECT_TRUE(cache_.load(track("Song")).has_value());
    // Fields that run together differently are different tracks.
    EXPECT_NE(LyricsCache::file_name({"ab", "c", "", 1}), LyricsCache::file_name({"a", "bc", "", 1}));
}

TEST_F(LyricsCacheTest, NoneIsAskedAgainAfterAWeekWhatWasFoundIsNot) {
    ASSERT_TRUE(cache_.store(track("Unknown"), Lyrics::none()).ok());
    ASSERT_TRUE(cache_.store(track("Known"), Lyrics::from_texts("", "words")).ok());
    ASSERT_TRUE(cache_.store(track("Quiet"), Lyrics::instrumental()).ok());
    clock_.advance(LyricsCache::kNoneLifetime - 1s);
    EXPECT_EQ(cache_.load(track("Unknown")), Lyrics::none());
    // The limit itself already counts as expired: one second short of kNoneLifetime is a hit,
    // exactly kNoneLifetime is a miss.
    clock_.advance(1s);
    EXPECT_FALSE(cache_.load(track("Unknown")).has_value());
    // The load that found the entry too old has also deleted its file.
    EXPECT_FALSE(fs::exists(folder_ + "/" + LyricsCache::file_name(track("Unknown"))));
    clock_.advance(24h * 365);
    EXPECT_TRUE(cache_.load(track("Known")).has_value());
    EXPECT_TRUE(cache_.load(track("Quiet")).has_value());
}

TEST_F(LyricsCacheTest, TheFolderIsCutToItsSizeLeastRecentlyUsedFirst) {
    // Files of a little over 1,000 bytes in a folder of at most 3,500: three fit.
    LyricsCache cache(folder_, clock_.clock(), 3500);
    const Lyrics words = Lyrics::from_texts("", std::string(900, 'w'));
    for (const char* name : {"A", "B", "C"}) {
        ASSERT_TRUE(cache.store(track(name), words).ok());
        // Spaces out the times of use, so that the order of eviction is never a tie: A is stored
        // at 0 s, B at 60 s and C at 120 s.
        clock_.advance(60s);
    }
    ASSERT_EQ(files_in(folder_).size(), 3u);
    EXPECT_TRUE(cache.load(track("A")).has_value());  // A was played again: B is now the oldest
    clock_.advance(60s);
    // A fourth file would bring the folder to over 4,000 bytes, so one has to go. A was last used
    // at 180 s and C at 120 s, which leaves B, at 60 s, as the oldest.
    ASSERT_TRUE(cache.store(track("D"), words).ok());
    EXPECT_FALSE(cache.load(track("B")).has_value());
    for (const char* name : {"A", "C", "D"}) EXPECT_TRUE(cache.load(track(name)).has_value()) << name;
    // Measured on the files themselves, so the limit is checked against what is really on disk.
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(folder_)) total += e.file_size();
    EXPECT_LE(total, 3500u);
    // The default is 20 MB.
    EXPECT_EQ(LyricsCache::kMaxFolderBytes, 20'000'000u);
}

TEST_F(LyricsCacheTest, UnreadableFilesAreMissesAndReplaced) {
    const LyricsQuery t = track("Song");
    const std::string path = folder_ + "/" + LyricsCache::file_name(t);
    fs::create_directories(folder_);
    // The first three do not parse as JSON. The others do, yet must still be misses, such as a
    // synced entry whose text has no time tags or a state that does not exist.
    const std::vector<std::string> bad = {
        "",
        "not json",
        std::string(100, '['),
        R"({"format":1,"title":"Song","artist":"The Band","album":"The Album","duration":200,"state":"synced","text":"no tags","saved_at":1})",
        R"({"format":1,"title":"Other","artist":"The Band","album":"The Album","duration":200,"state":"none","text":"","saved_at":1})",
        R"({"format":"1","title":"Song","artist":"The Band","album":"The Album","duration":200,"state":"none","text":"","saved_at":1})",
        R"({"format":1,"title":"Song","artist":"The Band","album":"The Album","duration":200,"state":"loud","text":"","saved_at":1})",
    };
    for (const std::string& content : bad) {
        SCOPED_TRACE(content);
        dir_.write("cache/orlune/lyrics/" + LyricsCache::file_name(t), content);
        EXPECT_FALSE(cache_.load(t).has_value());
        // Loading removes the bad file, so it is not parsed again on the next call.
        EXPECT_FALSE(fs::exists(path));
    }
    ASSERT_TRUE(cache_.store(t, Lyrics::instrumental()).ok());
    EXPECT_EQ(cache_.load(t), Lyrics::instrumental());
}

TEST_F(LyricsCacheTest, AFolderThatCannotBeMadeIsAnError) {
    // A regular file stands where a parent folder would be needed, so creating the folder fails.
    // Storing reports that as an error, while loading is an ordinary miss.
    dir_.write("file", "x");
    LyricsCache cache(dir_.file("file/lyrics"), clock_.clock());
    const auto r = cache.store(track("Song"), Lyrics::instrumental());
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(cache.load(track("Song")).has_value());
}

TEST(LyricsCacheFolder, FollowsXdgCacheHome) {
    testing_support::EnvGuard env;
    env.set("HOME", "/home/listener");
    env.set("XDG_CACHE_HOME", "/var/cache/listener");
    EXPECT_EQ(LyricsCache::default_folder(), "/var/cache/listener/orlune/lyrics");
    env.unset("XDG_CACHE_HOME");
    EXPECT_EQ(LyricsCache::default_folder(), "/home/listener/.cache/orlune/lyrics");
    env.set("XDG_CACHE_HOME", "relative/cache");  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(LyricsCache::default_folder(), "/home/listener/.cache/orlune/lyrics");
    env.set("XDG_CACHE_HOME", "");
    EXPECT_EQ(LyricsCache::default_folder(), "/home/listener/.cache/orlune/lyrics");
}

TEST(LyricsCacheLookUp, AReplayMakesNoRequestAndAFailureIsNotKept) {
    FakeLrclib fake;
    for (auto& r :
         FakeLrclib::demo_catalogue({devstack::FakeItem::track("t1", "Song", 200'000, {"a1", "The Band"})}))
        fake.add(std::move(r));
    fake.start();
    testing_support::TempDir dir;
    LyricsCache cache(dir.file("lyrics"));
    const LyricsClient client(fake.base_url(), std::make_shared<LyricsWait>());
    // The 200 here is in seconds and matches the 200'000 milliseconds of the catalogue's track.
    const LyricsQuery known{"Song", "The Band", "Fake Album", 200};
    const LyricsQuery unknown{"Nothing", "The Band", "Fake Album", 200};

    for (const LyricsQuery& t : {known, unknown}) {
        SCOPED_TRACE(t.title);
        fake.clear_requests();
        const auto first = cache.look_up(client, t);
        ASSERT_TRUE(first.ok()) << first.error().describe();
        // A first look-up may take one request or two, so only the range is fixed.
        EXPECT_LE(fake.request_count(), 2u);
        EXPECT_GE(fake.request_count(), 1u);
        // Cleared between the two calls, so the count below belongs to the replay alone. It must
        // be 0 for the unknown track as well, since a "none" answer is kept too.
        fake.clear_requests();
        const auto again = cache.look_up(client, t);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again.value(), first.value());
        EXPECT_EQ(fake.request_count(), 0u);
    }
    EXPECT_EQ(cache.load(known)->state, Lyrics::State::Synced);
    EXPECT_EQ(cache.load(unknown)->state, Lyrics::State::None);

    const LyricsQuery later{"Later", "The Band", "Fake Album", 200};
    // Makes the next request fail with status 500. An error must not be stored as "none", or the
    // track would seem to have no lyrics until that entry expired.
    fake.failures().fail_next(500);
    EXPECT_FALSE(cache.look_up(client, later).ok());
    EXPECT_FALSE(cache.load(later).has_value());
    fake.clear_requests();
    EXPECT_TRUE(cache.look_up(client, later).ok());
    // Requests were made again, so the answer came from the server and not from anything the
    // failed attempt left behind.
    EXPECT_EQ(fake.request_count(), 2u);
    // The fake server is local to this test, so connections to it are closed before it is
    // destroyed at the end of the scope.
    HttpClient::close_connections();
}

}  // namespace
