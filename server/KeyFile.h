#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace orlune_server {

class KeyFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The paid keys the relays send: an env file of NAME=value lines
// (`Chat_Gpt_Key`, `STABLE_DIFF_KEY_<name>`); blank lines and # comments are
// skipped, a value may be quoted. Refused when group or others can read the
// file. The messages name the file and line, never a value.
std::map<std::string, std::string> load_key_file(const std::string& path);
std::map<std::string, std::string> parse_key_file(const std::string& text);

}  // namespace orlune_server
