#include "CommandLine.h"

namespace orlune_server {

namespace {

int parse_number(const std::string& text, int lo, int hi, const std::string& what) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(what + " must be a number, not \"" + text + "\"");
    const int v = std::stoi(text);
    if (v < lo || v > hi)
        throw UsageError(what + " must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            cl.help = true;
            return cl;
        }
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        if (a == "--listen") {
            const std::string& v = value();
            const auto colon = v.rfind(':');
            if (colon == std::string::npos) throw UsageError("--listen needs HOST:PORT, not \"" + v + "\"");
            std::string host = v.substr(0, colon);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            if (host.empty()) throw UsageError("--listen needs a host before the port");
            cl.host = host;
            cl.port = parse_number(v.substr(colon + 1), 0, 65535, "the port");
        } else if (a == "--config") {
            cl.config_path = value();
        } else if (a == "--db") {
            cl.store = value();
            if (cl.store.empty()) throw UsageError("--db needs a file path or a postgresql:// URL");
        } else if (a == "--threads") {
            cl.threads = parse_number(value(), 1, 1024, "--threads");
        } else if (a == "--lease-hours") {
            cl.lease_hours = parse_number(value(), 1, 87600, "--lease-hours");
        } else {
            throw UsageError("unknown argument \"" + a + "\"");
        }
    }
    if (cl.config_path.empty()) throw UsageError("--config FILE is required");
    return cl;
}

}  // namespace orlune_server
