#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace orlune_server {

struct CommandLine {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string config_path;
    std::string store = "orlune-backend.db";
    int threads = 64;
    int lease_hours = 24;
    bool help = false;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kUsage =
    "usage: orlune-backend --config FILE [--listen HOST:PORT] [--db STORE] [--threads N]\n"
    "                      [--lease-hours N]\n"
    "  --listen HOST:PORT  address to serve on (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --config FILE       the image servers: {\"servers\": [{\"server_id\", \"api_key\", \"capacity\"}]}\n"
    "  --db STORE          a SQLite file (default orlune-backend.db) or a postgresql:// URL\n"
    "  --threads N         connections served at once (default 64)\n"
    "  --lease-hours N     free a place its holder has not renewed for N hours (default 24)\n";

// Throws UsageError naming the fault.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace orlune_server
