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

    // Callers: Firebase ID tokens of this project, checked against these certificates.
    std::string firebase_project;
    std::string certs_url =
        "https://www.googleapis.com/robot/v1/metadata/x509/securetoken@system.gserviceaccount.com";
    bool no_auth = false;                 // loopback only, never with trust_proxy
    bool accept_emulator_tokens = false;  // the same, and only for a demo-* project
    std::string trust_proxy;              // an IP address, or empty

    bool limits = true;
    int max_connections = 10000;
    int max_connections_per_address = 256;
    int account_rate = 30;  // requests per minute per account
    int account_burst = 10;
    int request_timeout = 10;  // seconds
    int idle_timeout = 30;     // seconds

    // Spend per account (kept with --no-limits too: they cap what the keys cost).
    int images_per_hour = 240;
    int images_per_day = 2000;
    int chats_per_hour = 240;

    // The relays: the paid keys, and where they are spent.
    std::string keys_path;
    std::string relay_chat = "https://api.openai.com/v1";
    std::string relay_images = "https://modelslab.com";
    std::string chat_model = "gpt-4.1-nano";
    // Over HTTP/2 one connection carries many relays; an HTTP/1.1 upstream
    // needs one connection per relay in flight.
    int relay_connections = 64;

    // Username sign-in and the name index: the backend's own service account.
    std::string service_account_path;
    std::string database_url;
    std::string firebase_api_key;
    std::string identity_toolkit = "https://identitytoolkit.googleapis.com";
    bool build_username_index = false;  // fill usernames/ from the records, then exit
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kUsage =
    "usage: orlune-backend --config FILE (--firebase-project ID | --no-auth) [options]\n"
    "  --listen HOST:PORT  address to serve on (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --config FILE       the image servers: {\"servers\": [{\"server_id\", \"api_key\", \"capacity\"}]}\n"
    "  --db STORE          a SQLite file (default orlune-backend.db) or a postgresql:// URL\n"
    "  --threads N         threads that make the store calls (default 64)\n"
    "  --firebase-project ID   callers must send a Firebase ID token of this project\n"
    "  --certs-url URL     the token signing certificates (default Google's securetoken x509 address)\n"
    "  --no-auth           do not check callers (only on a loopback address, never with --trust-proxy)\n"
    "  --accept-emulator-tokens  also take the Auth emulator's unsigned tokens (only on loopback, never\n"
    "                      with --trust-proxy, only for a demo-* project)\n"
    "  --trust-proxy ADDR  take the client address from X-Forwarded-For on connections from ADDR\n"
    "  --max-connections N (default 10000)  --max-connections-per-address N (default 256)\n"
    "  --account-rate N    requests per minute per account (default 30), --account-burst N (default 10)\n"
    "  --no-limits         no connection or rate limits (benchmarks)\n"
    "  --request-timeout S a whole request must arrive within S seconds (default 10)\n"
    "  --idle-timeout S    idle keep-alive connections are closed after S seconds (default 30)\n"
    "  --lease-hours N     free a place its holder has not renewed for N hours (default 24)\n"
    "  --images-per-hour N images one account may render per UTC hour (default 240)\n"
    "  --images-per-day N  images one account may render per UTC day (default 2000)\n"
    "  --chats-per-hour N  chat answers one account may get per UTC hour (default 240)\n"
    "  --keys FILE         the paid keys (Chat_Gpt_Key=..., STABLE_DIFF_KEY_<name>=...; mode 600): relays\n"
    "                      POST /v1/chat/completions and POST /api/v1/enterprise/text2img\n"
    "  --relay-chat URL    the chat service's /v1 base (default https://api.openai.com/v1)\n"
    "  --relay-images URL  the image service's base address (default https://modelslab.com)\n"
    "  --chat-model NAME   the only chat model relayed (default gpt-4.1-nano)\n"
    "  --relay-connections N  connections to each upstream (default 64); further relays wait for one\n"
    "  --service-account FILE  the backend's own Google service-account key (mode 600): reads the\n"
    "                      username index for POST /signInWithUsername\n"
    "  --database-url URL  the Realtime Database's address\n"
    "  --firebase-api-key KEY  the Firebase web API key, for the password sign-in\n"
    "  --identity-toolkit URL  the Identity Toolkit's base (default https://identitytoolkit.googleapis.com)\n"
    "  --build-username-index  with --service-account and --database-url: fill usernames/ from the\n"
    "                      records (the oldest account keeps a name shared in another case; the others\n"
    "                      are listed), then exit\n";

// Throws UsageError naming the fault.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace orlune_server
