#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace orlune_server {

// One image server that users can be assigned to. `api_key` is the name of the
// environment entry that holds the image-service key on the user's machine,
// never the key itself.
struct ServerEntry {
    std::string server_id;
    std::string api_key;
    long long capacity = 0;
};

struct ServerConfig {
    std::vector<ServerEntry> servers;  // in file order; ties in load go to the earlier one
};

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kKeyNamePrefix = "STABLE_DIFF_KEY_";

// Reads {"servers": [{"server_id": ..., "api_key": ..., "capacity": ...}, ...]}.
// Throws ConfigError naming the first fault found.
ServerConfig parse_server_config(const std::string& text);
ServerConfig load_server_config(const std::string& path);

}  // namespace orlune_server
