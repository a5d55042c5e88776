// How long the prompt writer's requests wait for lyrics when the lyrics
// service is slow: a look-up that answers after 5 s, a chat stand-in that
// answers at once. The themes request may wait up to its 3 s; the moment
// request must not wait at all. Also the lyrics requests per track played
// once and played again, against the LRCLIB stand-in through the cache.
//
//   lyrics_bench

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "Core/Settings.h"
#include "Handlers/GptHandler.h"
#include "Services/HttpClient.h"
#include "Services/LyricsCache.h"
#include "Services/LyricsFinder.h"
#include "devstack/DemoPlaylist.h"
#include "devstack/FakeLrclib.h"
#include "devstack/FakeOpenAI.h"

namespace {
using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
}  // namespace

int main() {
    HttpClient::global_init();
    devstack::FakeOpenAI chat;
    chat.start();
    setenv("OPENAI_BASE_URL", (chat.base_url() + "/v1").c_str(), 1);
    setenv("Chat_Gpt_Key", "sk-bench", 1);
    unsetenv("ORLUNE_GATEWAY_URL");

    GptHandler gpt;
    gpt.set_lyrics_finder(std::make_shared<LyricsFinder>([](const LyricsQuery&) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return Lyrics::instrumental();
    }));
    const LyricsQuery track{"Slow Song", "Band", "Album", 240};
    gpt.set_lyrics_track(track);
    auto t = Clock::now();
    gpt.findSongContex("Slow Song", "Band", 240, 30);
    const double moment_ms = ms_since(t);
    t = Clock::now();
    gpt.findTheams("Slow Song", "Band");
    const double themes_ms = ms_since(t);
    std::printf("lyrics answering after 5 s: moment-context request %.0f ms, themes request %.0f ms "
                "(goals: no wait; at most 3 s of waiting)\n",
                moment_ms, themes_ms);

    // Requests per track, through the cache, against the stand-in's playlist.
    devstack::FakeLrclib lrclib;
    for (auto& record : devstack::FakeLrclib::demo_catalogue(devstack::demo_playlist())) lrclib.add(std::move(record));
    lrclib.start();
    const auto dir = std::filesystem::temp_directory_path() / "orlune-lyrics-bench";
    std::filesystem::remove_all(dir);
    LyricsClient client(lrclib.base_url());
    LyricsCache cache(dir.string());
    size_t tracks = 0;
    for (int round = 0; round < 2; ++round) {
        const unsigned long long before = lrclib.total_requests();
        tracks = 0;
        for (const auto& song : devstack::demo_playlist()) {
            if (song.type != "track" || song.artists.empty()) continue;
            cache.look_up(client, LyricsQuery{song.name, song.artists[0].name, song.album_name, song.duration_ms / 1000});
            ++tracks;
        }
        std::printf("%s: %llu lyrics requests for %zu tracks\n", round == 0 ? "played once" : "played again",
                    lrclib.total_requests() - before, tracks);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
