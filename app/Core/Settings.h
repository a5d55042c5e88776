#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Addresses of the outside services and the time-outs of every request.
// Each address is an environment entry whose default reaches the real service.
namespace settings {

inline constexpr const char* kSpotifyApiBaseUrl = "SPOTIFY_API_BASE_URL";
inline constexpr const char* kSpotifyAccountsBaseUrl = "SPOTIFY_ACCOUNTS_BASE_URL";
inline constexpr const char* kOpenAiBaseUrl = "OPENAI_BASE_URL";
inline constexpr const char* kStableDiffBaseUrl = "STABLE_DIFF_BASE_URL";
inline constexpr const char* kFirebaseAuthEmulatorHost = "FIREBASE_AUTH_EMULATOR_HOST";
inline constexpr const char* kFirebaseDatabaseEmulatorHost = "FIREBASE_DATABASE_EMULATOR_HOST";
inline constexpr const char* kAssignUrl = "ORLUNE_ASSIGN_URL";
inline constexpr const char* kLeaveUrl = "ORLUNE_LEAVE_URL";
inline constexpr const char* kDownloadUrl = "ORLUNE_DOWNLOAD_URL";
inline constexpr const char* kLrclibBaseUrl = "LRCLIB_BASE_URL";
// Set: the app holds no paid key and reaches the chat model, the image service
// and the place backend through this gateway, with the user's ID token.
inline constexpr const char* kGatewayUrl = "ORLUNE_GATEWAY_URL";

// The entry's value when it is set and not empty, else its default (empty for
// entries without one). A trailing '/' is dropped from addresses.
std::string get(const char* name);

// The entry's value, or nothing when unset (an empty value is returned as is).
std::optional<std::string> env(const char* name);

// The gateway's address, without a trailing '/'.
struct Gateway {
    bool on = false;
    std::string url;    // when on
    std::string error;  // when set but unusable: why (then on stays false)
};
// ORLUNE_GATEWAY_URL must be https://, or http:// on a loopback address (a
// token sent in the clear must not leave the machine).
Gateway gateway();
Gateway gateway_from(const std::string& value);

// The base address of the Orlune backend's place requests (kAssignUrl or
// kLeaveUrl): the gateway's in gateway mode, else the entry's own.
std::string backend_url(const char* entry);

namespace timeout_ms {
inline constexpr long kConnect = 10'000;
inline constexpr long kSpotify = 10'000;
inline constexpr long kChat = 90'000;
inline constexpr long kTextToImage = 120'000;
inline constexpr long kImageDownload = 30'000;
inline constexpr long kFirebase = 15'000;
inline constexpr long kBackend = 5'000;
inline constexpr long kSpotifyBrowserStep = 5 * 60'000;
inline constexpr long kSpotifyTokenExchange = 15'000;
inline constexpr long kLyrics = 8'000;
}  // namespace timeout_ms

// The largest answer each service may send; a larger one fails that request.
namespace max_body_bytes {
inline constexpr size_t kKiB = 1024u;
inline constexpr size_t kMiB = 1024u * kKiB;
inline constexpr size_t kSpotify = 1 * kMiB;          // Web API and accounts
inline constexpr size_t kTextToImage = 1 * kMiB;
inline constexpr size_t kIdentityToolkit = 1 * kMiB;
inline constexpr size_t kBackend = 1 * kMiB;
inline constexpr size_t kTokenExchange = 64 * kKiB;   // service account and Secure Token
inline constexpr size_t kChat = 4 * kMiB;
inline constexpr size_t kDatabase = 64 * kMiB;        // the users read grows with the user count
inline constexpr size_t kImageDownload = 50 * kMiB;
inline constexpr size_t kLyrics = 2 * kMiB;           // a search answers up to 20 songs' lyrics
// A request that names no cap of its own.
inline constexpr size_t kDefault = 1 * kMiB;
}  // namespace max_body_bytes

inline constexpr size_t kImageDownloadMaxBytes = max_body_bytes::kImageDownload;
inline constexpr size_t kSpotifyAccountsMaxBytes = max_body_bytes::kSpotify;

}  // namespace settings
