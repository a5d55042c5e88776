/*
 * Turns env-style text into a map of names to values and gives up at the first faulty line, so no
 * partial map comes back. load_key_file() checks the file's mode before opening it, then passes
 * the contents to parse_key_file(), which works on text alone. Parse errors therefore know only
 * the line, and the loader adds the path on the way out.
 */
#include "KeyFile.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace orlune_server {

namespace {

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

std::map<std::string, std::string> parse_key_file(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("export ", 0) == 0) line = trimmed(line.substr(7));
        const auto eq = line.find('=');
        const std::string name = eq == std::string::npos ? line : trimmed(line.substr(0, eq));
        // The message leaves out the line's text, since a line without = may be a bare key.
        if (eq == std::string::npos || name.empty() ||
            name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
                std::string::npos)
            throw KeyFileError("line " + std::to_string(n) + " is not NAME=value");
        std::string value = trimmed(line.substr(eq + 1));
        // Only a matching pair is stripped. A value of just two quotes becomes empty and is
        // refused below.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (value.empty()) throw KeyFileError("line " + std::to_string(n) + " (" + name + ") has no value");
        // A repeated name keeps its last value.
        keys[name] = value;
    }
    return keys;
}

std::map<std::string, std::string> load_key_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw KeyFileError("cannot read the keys file " + path);
    if (st.st_mode & (S_IRGRP | S_IROTH))
        throw KeyFileError("the keys file " + path + " can be read by group or others (chmod 600 it)");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw KeyFileError("cannot read the keys file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    try {
        return parse_key_file(text.str());
    } catch (const KeyFileError& e) {
        throw KeyFileError("the keys file " + path + ": " + e.what());
    }
}

}  // namespace orlune_server
