/*
 * Formats the current UTC time to the millisecond and writes timestamped log lines to standard
 * error, one thread at a time.
 */
#include "LogLine.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace orlune_server {

std::string utc_timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

void log_to_stderr(const std::string& text) {
    static std::mutex mutex;
    // Built before the lock is taken, so lines from two threads can land slightly out of timestamp
    // order.
    const std::string line = utc_timestamp() + " " + text + "\n";
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace orlune_server
