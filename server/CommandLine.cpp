/*
 * Turns the program's arguments into one checked set of settings, or throws UsageError with a
 * message that names the option at fault. A single pass over the arguments checks each value by
 * itself as it is read, and numbers go through one shared range check. Rules that span several
 * options wait until the pass is over, so the options may come in any order. Nothing is opened,
 * resolved or contacted here: paths and addresses are judged only by their text.
 */
#include "CommandLine.h"

#include <arpa/inet.h>

namespace orlune_server {

namespace {

// Accepts plain decimal digits only, so a sign, a space or a trailing letter is refused instead of
// being skipped or cut off as std::stoi would do. Both ends of the range are allowed.
int parse_number(const std::string& text, int lo, int hi, const std::string& what) {
    // The nine-digit limit keeps std::stoi from overflowing: 999999999 still fits a 32-bit int.
    // Leading zeros count as digits, so "0080" gives 80 but "0000000080" is refused for its
    // length.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(what + " must be a number, not \"" + text + "\"");
    const int v = std::stoi(text);
    if (v < lo || v > hi)
        throw UsageError(what + " must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

}  // namespace

// The arguments must come without the program's name, which would be refused as unknown. When an
// option with a value is repeated, the last one wins.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help ends the parse at once: later arguments are not looked at and the required options
        // are not asked for. A bad argument before it still throws.
        if (a == "-h" || a == "--help") {
            cl.help = true;
            return cl;
        }
        // Takes the next argument as the option's value and moves i past it, so call it once per
        // option. The reference a was bound before i moved and still names the option in the
        // messages. The value is taken as it stands, even when it begins with a dash.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        if (a == "--listen") {
            const std::string& v = value();
            // The last colon parts host from port, since an IPv6 host has colons of its own:
            // "[::1]:8080" gives "[::1]" and 8080, and the brackets are then dropped to leave
            // "::1".
            const auto colon = v.rfind(':');
            if (colon == std::string::npos) throw UsageError("--listen needs HOST:PORT, not \"" + v + "\"");
            std::string host = v.substr(0, colon);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            if (host.empty()) throw UsageError("--listen needs a host before the port");
            cl.host = host;
            // Port 0 is let through because binding to it picks a free port. "localhost:" fails
            // here, as the empty text is not a number.
            cl.port = parse_number(v.substr(colon + 1), 0, 65535, "the port");
        } else if (a == "--config") {
            cl.config_path = value();
        } else if (a == "--db") {
            cl.store = value();
            if (cl.store.empty()) throw UsageError("--db needs a file path or a postgresql:// URL");
        } else if (a == "--threads") {
            cl.threads = parse_number(value(), 1, 1024, "--threads");
        } else if (a == "--firebase-project") {
            cl.firebase_project = value();
            // Refusing an empty id here lets the checks after the loop read an empty project as
            // "option not given".
            if (cl.firebase_project.empty() ||
                cl.firebase_project.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") !=
                    std::string::npos)
                throw UsageError("--firebase-project needs a project id (lower-case letters, digits, -)");
        } else if (a == "--certs-url") {
            cl.certs_url = value();
            // rfind with position 0 can match only at the start, so this is a prefix test. It is
            // case-sensitive.
            if (cl.certs_url.rfind("https://", 0) != 0 && cl.certs_url.rfind("http://", 0) != 0)
                throw UsageError("--certs-url needs an http:// or https:// address");
        } else if (a == "--no-auth") {
            cl.no_auth = true;
        } else if (a == "--accept-emulator-tokens") {
            cl.accept_emulator_tokens = true;
        } else if (a == "--trust-proxy") {
            const std::string& v = value();
            // Sixteen bytes hold an IPv6 address, and an IPv4 one needs only four of them.
            unsigned char buf[16];
            char text[INET6_ADDRSTRLEN];
            // Parsing the address and printing it again gives one standard spelling, so
            // "2001:DB8:0:0::1" is stored as "2001:db8::1" and can be compared as text. Host names
            // are refused.
            if (inet_pton(AF_INET, v.c_str(), buf) == 1)
                cl.trust_proxy = inet_ntop(AF_INET, buf, text, sizeof text);
            else if (inet_pton(AF_INET6, v.c_str(), buf) == 1)
                cl.trust_proxy = inet_ntop(AF_INET6, buf, text, sizeof text);
            else
                throw UsageError("--trust-proxy needs an IP address, not \"" + v + "\"");
        } else if (a == "--no-limits") {
            // Only this flag changes; the limit options are still parsed and range-checked,
            // whether they come before or after it.
            cl.limits = false;
        } else if (a == "--max-connections") {
            cl.max_connections = parse_number(value(), 1, 1000000, "--max-connections");
        } else if (a == "--max-connections-per-address") {
            cl.max_connections_per_address =
                parse_number(value(), 1, 1000000, "--max-connections-per-address");
        } else if (a == "--account-rate") {
            cl.account_rate = parse_number(value(), 1, 1000000, "--account-rate");
        } else if (a == "--account-burst") {
            cl.account_burst = parse_number(value(), 1, 1000000, "--account-burst");
        } else if (a == "--request-timeout") {
            cl.request_timeout = parse_number(value(), 1, 3600, "--request-timeout");
        } else if (a == "--idle-timeout") {
            cl.idle_timeout = parse_number(value(), 1, 3600, "--idle-timeout");
        } else if (a == "--lease-hours") {
            cl.lease_hours = parse_number(value(), 1, 87600, "--lease-hours");
        } else if (a == "--images-per-hour") {
            cl.images_per_hour = parse_number(value(), 1, 1000000, "--images-per-hour");
        } else if (a == "--images-per-day") {
            cl.images_per_day = parse_number(value(), 1, 1000000, "--images-per-day");
        } else if (a == "--chats-per-hour") {
            cl.chats_per_hour = parse_number(value(), 1, 1000000, "--chats-per-hour");
        } else if (a == "--keys") {
            cl.keys_path = value();
            if (cl.keys_path.empty()) throw UsageError("--keys needs a file");
        } else if (a == "--relay-chat" || a == "--relay-images") {
            std::string url = value();
            if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
                throw UsageError(a + " needs an http:// or https:// address");
            while (!url.empty() && url.back() == '/') url.pop_back();
            (a == "--relay-chat" ? cl.relay_chat : cl.relay_images) = url;
        } else if (a == "--relay-connections") {
            cl.relay_connections = parse_number(value(), 1, 20000, "--relay-connections");
        } else if (a == "--chat-model") {
            cl.chat_model = value();
            if (cl.chat_model.empty()) throw UsageError("--chat-model needs a model name");
        } else if (a == "--service-account") {
            cl.service_account_path = value();
            if (cl.service_account_path.empty()) throw UsageError("--service-account needs a file");
        } else if (a == "--database-url" || a == "--identity-toolkit") {
            // Same treatment as the relay addresses; the sign-in code expects the database's
            // address without a trailing '/'.
            std::string url = value();
            if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
                throw UsageError(a + " needs an http:// or https:// address");
            while (!url.empty() && url.back() == '/') url.pop_back();
            (a == "--database-url" ? cl.database_url : cl.identity_toolkit) = url;
        } else if (a == "--firebase-api-key") {
            cl.firebase_api_key = value();
            if (cl.firebase_api_key.empty()) throw UsageError("--firebase-api-key needs a key");
        } else if (a == "--build-username-index") {
            cl.build_username_index = true;
        } else {
            throw UsageError("unknown argument \"" + a + "\"");
        }
    }
    // Building the index is a job of its own, so it returns before the rules for serving: neither
    // --config nor a choice of authentication is needed, and the web API key isn't either.
    if (cl.build_username_index) {
        if (cl.service_account_path.empty() || cl.database_url.empty())
            throw UsageError("--build-username-index needs --service-account FILE and --database-url URL");
        return cl;
    }
    // The rule runs one way: the account needs both other options, while either of those without
    // the account passes.
    if (!cl.service_account_path.empty() && (cl.database_url.empty() || cl.firebase_api_key.empty()))
        throw UsageError("--service-account needs --database-url URL and --firebase-api-key KEY");
    // An empty value given to --config ends up here too, with the same message as a missing
    // option.
    if (cl.config_path.empty()) throw UsageError("--config FILE is required");
    // Together with the next check this leaves exactly one of the two: a project to verify tokens
    // against, or no verification at all.
    if (cl.no_auth && !cl.firebase_project.empty())
        throw UsageError("--no-auth and --firebase-project exclude each other");
    if (!cl.no_auth && cl.firebase_project.empty())
        throw UsageError("--firebase-project ID is required (or --no-auth on a loopback address)");
    // A proxy in front makes a loopback listener public: whatever it forwards
    // comes from everyone.
    if (!cl.trust_proxy.empty() && cl.no_auth)
        throw UsageError("--no-auth is refused with --trust-proxy: the proxy makes this address public");
    // Combining the emulator option with --no-auth fails as well, at the demo- check below,
    // because the project is then empty and has no such prefix.
    if (!cl.trust_proxy.empty() && cl.accept_emulator_tokens)
        throw UsageError(
            "--accept-emulator-tokens is refused with --trust-proxy: the proxy makes this address public");
    // The Auth emulator's projects are named demo-*; a real project's tokens are always signed.
    if (cl.accept_emulator_tokens && cl.firebase_project.rfind("demo-", 0) != 0)
        throw UsageError("--accept-emulator-tokens needs a --firebase-project that begins with demo-");
    return cl;
}

}  // namespace orlune_server
