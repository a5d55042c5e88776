/*
 * Sends finished lines to standard output or standard error and formats text for them. console,
 * info and error all end in write_line, which holds one mutex while it writes, flushes and then
 * calls the sink. set_sink takes the same mutex, so the sink is not swapped in the middle of a
 * line.
 */
#include "Core/Log.h"

#include <cstdio>
#include <mutex>

namespace out {
namespace {

// Never destroyed: detached threads may still write while the process exits.
std::mutex& write_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

Sink& sink_slot() {
    static auto* s = new Sink;
    return *s;
}

void write_line(Stream stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(write_mutex());
    std::FILE* f = stream == Stream::Console ? stdout : stderr;
    std::string whole = line;
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), f);
    std::fflush(f);
    // The sink runs while the lock is held and std::mutex is not recursive, so a sink must not
    // call console, info, error or set_sink.
    if (sink_slot()) sink_slot()(stream, line);
}

}  // namespace

void console(const std::string& line) { write_line(Stream::Console, line); }
void info(const std::string& message) { write_line(Stream::Log, "INFO:root:" + message); }
void error(const std::string& message) { write_line(Stream::Log, "ERROR:root:" + message); }

void set_sink(Sink sink) {
    std::lock_guard<std::mutex> lock(write_mutex());
    sink_slot() = std::move(sink);
}

std::string quoted(const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    // Text with both kinds of quote stays in single quotes and has its single quotes escaped: it's
    // "x" becomes 'it\'s "x"'.
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string r(1, q);
    // Taken as unsigned, bytes from 0x80 up do not count as below 0x20, so UTF-8 text passes
    // through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '\\': r += "\\\\"; break;
            case '\n': r += "\\n"; break;
            case '\r': r += "\\r"; break;
            case '\t': r += "\\t"; break;
            default:
                if (c == static_cast<unsigned char>(q)) {
                    r += '\\';
                    r += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    r += buf;
                } else {
                    r += static_cast<char>(c);
                }
        }
    }
    r += q;
    return r;
}

std::string bracket(const std::vector<std::string>& items) {
    std::string r = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) r += ", ";
        r += quoted(items[i]);
    }
    r += "]";
    return r;
}

}  // namespace out
