#pragma once

#include <string>

namespace orlune_server {

// The current UTC time as 2024-05-01T12:00:00.000Z.
std::string utc_timestamp();

// Writes "<time> <text>" as one line to standard error; safe from any thread.
void log_to_stderr(const std::string& text);

}  // namespace orlune_server
