#pragma once

#include <functional>
#include <string>
#include <vector>

// Console lines go to standard output, log records to standard error as
// "LEVEL:root:message". Each line is written whole and flushed at once so that
// lines from several threads never interleave and nothing is lost on a kill.
namespace out {

enum class Stream { Console, Log };

void console(const std::string& line);
void info(const std::string& message);
void error(const std::string& message);

// Python-style quoting of one text: single quotes unless the text holds a
// single quote and no double quote; backslash, line breaks and control
// characters escaped.
std::string quoted(const std::string& text);

// "['a', 'b']", each entry quoted as above; "[]" for an empty list.
std::string bracket(const std::vector<std::string>& items);

// Receives every line (without its trailing line break) as well as the real
// streams; used by tests to read what was said. Pass nullptr to remove.
using Sink = std::function<void(Stream, const std::string&)>;
void set_sink(Sink sink);

}  // namespace out
