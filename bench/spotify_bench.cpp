// Counts the Spotify Web API requests of one listener against the stand-in
// Spotify, with the real backend runner (generation loop and snapshot thread),
// the real playback controls' progress tick and the window's 5-second refresh,
// in shared and direct mode, while playing and while paused; then measures the
// longest time the GUI thread spends in one event while Spotify answers after
// 8 s. Console lines and log records go to /dev/null; the report to stdout.
//
//   spotify_bench [seconds per phase]     (default 60)

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Core/main.h"
#include "Handlers/CurrentSongFinder.h"
#include "Handlers/NowPlayingSource.h"
#include "Handlers/PromptType.h"
#include "Services/HttpClient.h"
#include "Services/SpotifyClient.h"
#include "UI/PlaybackControlsManager.h"
#include "devstack/FakeSpotify.h"
#include "tests/Handlers/engine_fakes.h"

using namespace std::chrono_literals;
using devstack::FakeItem;
using devstack::FakeSpotify;

namespace {

// The tracker, counting its calls by consumer: the GUI thread is the refresh;
// the thread that asks for the time context is the loop; the other the snapshot thread.
class CountingFinder : public CurrentSongFinder {
public:
    using CurrentSongFinder::CurrentSongFinder;
    std::optional<SongRecord> find_current_song() override {
        note(false);
        return CurrentSongFinder::find_current_song();
    }
    TimeContext get_time_context() override {
        note(true);
        return CurrentSongFinder::get_time_context();
    }
    std::map<std::string, long> calls() {
        std::lock_guard<std::mutex> l(m_);
        std::map<std::string, long> out;
        for (const auto& [id, n] : by_thread_) {
            const char* who = id == gui_ ? "refresh" : loop_.count(id) ? "loop" : "snapshot";
            out[who] += n;
        }
        return out;
    }
    std::thread::id gui_ = std::this_thread::get_id();

private:
    void note(bool time_context) {
        std::lock_guard<std::mutex> l(m_);
        ++by_thread_[std::this_thread::get_id()];
        if (time_context) loop_[std::this_thread::get_id()] = true;
    }
    std::mutex m_;
    std::map<std::thread::id, long> by_thread_;
    std::map<std::thread::id, bool> loop_;
};

struct Phase {
    long reads = 0;     // currently-playing requests
    long states = 0;    // playback-state requests (direct mode's progress tick)
    long progress_ticks = 0;
    std::map<std::string, long> finder_calls;
    double seconds = 0;
    long longest_event_ms = 0;
};

void spin(std::chrono::milliseconds span) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < span.count()) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(2ms);
    }
}

Phase run_phase(FakeSpotify& spotify, bool shared, bool playing, std::chrono::milliseconds span) {
    qputenv("ORLUNE_SPOTIFY_POLL", shared ? "shared" : "direct");
    auto client = std::make_shared<SpotifyClient>(FakeSpotify::kDefaultToken, spotify.base_url());
    std::shared_ptr<NowPlayingSource> source = shared ? NowPlayingSource::create(client) : nullptr;
    auto finder = std::make_shared<CountingFinder>(client, source);
    Main::Parts parts;
    parts.current_song_finder = finder;
    parts.generation_handler = std::make_shared<engine_fakes::FakeRenderer>();
    parts.gpt_handler = std::make_shared<engine_fakes::FakeWriter>();
    parts.now_playing = source;
    auto main = std::make_shared<Main>(client, std::make_shared<FeedbackList>(), "bench-user", "BENCH_KEY",
                                       std::move(parts));
    if (playing)
        spotify.play();
    else
        spotify.pause();

    // What connecting does: the playback controls, their progress tick on.
    auto controls = std::make_unique<PlaybackControlsManager>(main);
    controls->activate_updates();
    long ticks = 0;
    QObject::connect(controls->update_timer, &QTimer::timeout, [&ticks] { ++ticks; });
    spin(1500ms);  // settled after connecting; the count starts at Start

    const size_t reads0 = spotify.requests_to("/me/player/currently-playing").size();
    const size_t states0 = spotify.requests_to("/me/player").size();
    ticks = 0;
    // Start: the window's refresh every 5 s, the backend's loops.
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, [&] { main->current_song_finder->find_current_song(); });
    refresh.start(5000);
    main->running = true;
    main->prompt_handler->start();
    main->run();

    // The GUI thread's longest event: a 10 ms timer that falls behind by as much.
    QElapsedTimer since;
    since.start();
    long longest = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    qint64 last = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = since.elapsed();
        longest = std::max<long>(longest, static_cast<long>(now - last - 10));
        last = now;
    });
    probe.start(10);
    QElapsedTimer wall;
    wall.start();
    spin(span);
    probe.stop();
    refresh.stop();

    Phase p;
    p.seconds = wall.elapsed() / 1000.0;
    main->stop_all_threads();
    p.reads = static_cast<long>(spotify.requests_to("/me/player/currently-playing").size() - reads0);
    p.states = static_cast<long>(spotify.requests_to("/me/player").size() - states0);
    p.progress_ticks = ticks;
    p.finder_calls = finder->calls();
    p.longest_event_ms = std::max(0L, longest);
    controls.reset();
    if (source) source->stop();
    spin(1200ms);  // the loops see their flags fall
    return p;
}

void report(std::FILE* out, const char* name, const Phase& p) {
    const double total = static_cast<double>(p.reads + p.states);
    std::fprintf(out, "  %-26s %6.1f s: %5ld requests = %.2f/s (currently-playing %ld, playback state %ld)\n", name,
                 p.seconds, p.reads + p.states, total / p.seconds, p.reads, p.states);
    std::fprintf(out, "  %-26s          consumer calls: loop %ld, snapshot %ld, refresh %ld, progress tick %ld; "
                      "longest GUI event %ld ms\n",
                 "", p.finder_calls.count("loop") ? p.finder_calls.at("loop") : 0,
                 p.finder_calls.count("snapshot") ? p.finder_calls.at("snapshot") : 0,
                 p.finder_calls.count("refresh") ? p.finder_calls.at("refresh") : 0, p.progress_ticks,
                 p.longest_event_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const long seconds = argc > 1 ? std::atol(argv[1]) : 60;
    if (seconds <= 0) return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    if (!out || !std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) return 1;

    HttpClient::global_init();
    PromptType().select_prompt_type(1);
    FakeSpotify spotify;
    spotify.start();
    spotify.set_tracks({FakeItem::track("b1", "Bench One", 200000, {"a1", "Band"}),
                        FakeItem::track("b2", "Bench Two", 200000, {"a1", "Band"})});
    const auto span = std::chrono::milliseconds(seconds * 1000);

    std::fprintf(out, "spotify_bench: one listener, %ld s per phase, stand-in Spotify answering at once\n", seconds);
    report(out, "shared, playing", run_phase(spotify, true, true, span));
    report(out, "shared, paused", run_phase(spotify, true, false, span));
    report(out, "direct, playing", run_phase(spotify, false, true, span));
    report(out, "direct, paused", run_phase(spotify, false, false, span));
    std::fflush(out);

    // Spotify answering after 8 s.
    spotify.failures().set_delay(8000ms);
    const auto slow = std::chrono::milliseconds(std::max(20L, seconds / 2) * 1000);
    std::fprintf(out, "spotify_bench: stand-in Spotify answering after 8 s\n");
    report(out, "shared, playing, slow", run_phase(spotify, true, true, slow));
    std::fflush(out);
    report(out, "direct, playing, slow", run_phase(spotify, false, true, slow));
    spotify.failures().set_delay(0ms);
    HttpClient::close_connections();
    std::fclose(out);
    std::_Exit(0);  // detached backend threads may still be in their last pass
}
