#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Core/Result.h"

// Opens web pages the way the desktop does (each command of BROWSER, then
// xdg-open), in a process of our own whose environment holds none of our
// keys: a browser, or whatever BROWSER names, has no business with them.
namespace browser_launcher {

// Whether an environment entry of this name holds a secret: the client secret,
// the language model's and the image service's keys, the Firebase key, and any
// name ending in _KEY, _SECRET or _TOKEN (letter case aside).
bool is_secret_name(std::string_view name);

// The process environment as "NAME=value" entries, secrets left out. Take it
// on the thread that may change the environment (the GUI thread).
std::vector<std::string> clean_environment();

// Runs BROWSER's commands (':'-separated; "%s" stands for the URL, else the
// URL is appended), then xdg-open, with `env` as their whole environment and
// no shell in between. The first command that is still running after a
// moment, or that ends with status 0, has opened the page. Blocks up to a few
// seconds per command; a failure names every command tried.
Status open(const std::string& url, const std::vector<std::string>& env);

// For the GUI thread: takes the clean environment now, opens the page on a
// thread of its own and returns at once. A failure goes to the log.
void open_detached(const std::string& url);

}  // namespace browser_launcher
