// Runs the generation engine against in-process stand-ins that answer at once
// and reports CPU time per tick and peak memory. The engine's own console lines
// and log records are sent to /dev/null (their formatting and writing still
// count); the report goes to the original standard output.
//
//   engine_bench [ticks]     (default 20000)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "Core/main.h"
#include "Handlers/PromptHandler.h"
#include "Handlers/PromptType.h"
#include "tests/Handlers/engine_fakes.h"

using namespace engine_fakes;
using namespace std::chrono_literals;

namespace {

struct Usage {
    double cpu_s;  // user + system, all threads
    double wall_s;
    long max_rss_kib;
};

Usage usage_now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double cpu =
        ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return {cpu, wall, ru.ru_maxrss};
}

// A track change every 200 ticks, a feedback change every 50, and the
// writer's usual answers: every branch of a normal tick is exercised.
void drive(FakeTracker& tracker, FeedbackList& feedback, long tick) {
    if (tick % 200 == 0)
        tracker.play(song("id-" + std::to_string(tick / 200), "Song", "Artist"), 1, 240);
    else
        tracker.set_elapsed(1 + tick % 200);
    if (tick % 50 == 25) feedback.append("more light " + std::to_string(tick));
    if (tick % 1000 == 999) feedback.clear();
}

}  // namespace

int main(int argc, char** argv) {
    const long ticks = argc > 1 ? std::atol(argv[1]) : 20000;
    if (ticks <= 0) return 2;

    std::FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    if (!report || !std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
        return 1;

    PromptType().select_prompt_type(1);
    const Usage at_start = usage_now();

    // 1. The tick alone, stepped one at a time; each follow-up batch is
    //    allowed to land before the next tick so every run does the same work.
    long rendered = 0;
    Usage stepped_end{};
    {
        auto tracker = std::make_shared<FakeTracker>();
        auto writer = std::make_shared<FakeWriter>();
        auto renderer = std::make_shared<FakeRenderer>();
        auto feedback = std::make_shared<FeedbackList>();
        auto loop =
            std::make_shared<PromptHandler>(nullptr, tracker, "bench-user", renderer, feedback, writer);
        for (long t = 0; t < ticks; ++t) {
            drive(*tracker, *feedback, t);
            loop->tick();
            loop->wait_for_follow_up(5s);
        }
        rendered = static_cast<long>(renderer->calls().size());
        stepped_end = usage_now();
    }

    // 2. The whole backend on its threads (loop + snapshot + follow-ups) with
    //    a pacing that does not sleep, until the loop has made `ticks` waits.
    Usage threaded_start = usage_now();
    long passes = 0;
    {
        auto tracker = std::make_shared<FakeTracker>();
        tracker->play(song("id-threaded", "Song", "Artist"), 1, 240);
        auto writer = std::make_shared<FakeWriter>();
        auto renderer = std::make_shared<FakeRenderer>();
        auto feedback = std::make_shared<FeedbackList>();
        CountingSleeper pacing;
        auto main = std::make_shared<Main>(nullptr, feedback, "bench-user", "BENCH_KEY_NAME",
                                           Main::Parts{renderer, tracker, writer, pacing.sleeper()});
        std::weak_ptr<Main> runner = main;
        std::weak_ptr<PromptHandler> loop = main->prompt_handler;
        // Both loops wait through the same pacing; stop after 2 * ticks passes.
        pacing.stop_after(static_cast<size_t>(2 * ticks), [m = main.get()] { m->stop_all_threads(); });
        main->run();
        main.reset();
        while (!runner.expired() || !loop.expired()) std::this_thread::sleep_for(1ms);
        passes = static_cast<long>(pacing.waits().size());
    }
    const Usage end = usage_now();

    const double stepped_cpu = stepped_end.cpu_s - at_start.cpu_s;
    const double stepped_wall = stepped_end.wall_s - at_start.wall_s;
    const double threaded_cpu = end.cpu_s - threaded_start.cpu_s;
    const double threaded_wall = end.wall_s - threaded_start.wall_s;

    std::fprintf(report, "engine_bench: %ld ticks against zero-latency stand-ins\n", ticks);
    std::fprintf(report, "  stepped ticks : %.2f us CPU/tick, %.2f us wall/tick, %ld renderings\n",
                 stepped_cpu / ticks * 1e6, stepped_wall / ticks * 1e6, rendered);
    std::fprintf(report, "  threaded run  : %.2f us CPU/pass (loop + snapshot passes: %ld), %.3f s wall\n",
                 threaded_cpu / passes * 1e6, passes, threaded_wall);
    std::fprintf(report, "  peak RSS      : %ld KiB at start, %ld KiB after stepped, %ld KiB at end\n",
                 at_start.max_rss_kib, stepped_end.max_rss_kib, end.max_rss_kib);
    std::fclose(report);
    return 0;
}
