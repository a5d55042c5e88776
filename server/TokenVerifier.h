#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orlune_server {

// Who a token proves the caller to be, or why it proves nothing.
struct TokenCheck {
    std::optional<std::string> uid;
    std::string error;
    bool unavailable = false;  // the keys could not be had: the server's fault, not the caller's
};

// What a fetch of the certificates gave: the body and how long it may be kept
// (Cache-Control max-age), or an error.
struct CertsFetch {
    bool ok = false;
    std::string body;
    std::optional<std::chrono::seconds> max_age;
    std::string error;
};

// Google's published keys of the Secure Token service.
inline constexpr const char* kGoogleCertsUrl =
    "https://www.googleapis.com/robot/v1/metadata/x509/securetoken@system.gserviceaccount.com";

// libcurl GET with certificate verification, time-outs and a size cap.
CertsFetch fetch_certs(const std::string& url);

// Checks Firebase ID tokens: an RS256 signature by one of the certificates
// published at the certs address ({kid: PEM}), aud = the project, iss =
// https://securetoken.google.com/<project>, exp and iat within five minutes of
// skew, a non-empty sub. The certificates are kept as long as their
// Cache-Control says; an unknown kid fetches them again, at most once a minute.
// Safe to call from many threads.
class TokenVerifier {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    using Fetch = std::function<CertsFetch(const std::string& url)>;

    struct Options {
        std::string project;
        std::string certs_url = kGoogleCertsUrl;
        // The Firebase Authentication emulator's unsigned (alg "none") tokens.
        bool accept_unsigned = false;
        Clock clock;         // token times (default: the system clock)
        SteadyClock steady;  // cache ages (default: the steady clock)
        Fetch fetch;         // default: fetch_certs
    };

    explicit TokenVerifier(Options options);
    ~TokenVerifier();
    TokenVerifier(const TokenVerifier&) = delete;
    TokenVerifier& operator=(const TokenVerifier&) = delete;

    TokenCheck verify(const std::string& token);

    // How many times the certificates were fetched (for tests and logs).
    int fetches() const;

    static constexpr std::chrono::seconds kSkew{300};
    static constexpr std::chrono::seconds kRefetchGap{60};

private:
    struct Keys;
    std::shared_ptr<const Keys> keys_for(const std::string& kid);
    std::shared_ptr<const Keys> refresh(std::chrono::steady_clock::time_point now);

    Options options_;
    mutable std::mutex mutex_;  // keys_, fetched_at_, fetches_
    std::mutex fetch_mutex_;    // one fetch at a time
    std::shared_ptr<const Keys> keys_;
    std::optional<std::chrono::steady_clock::time_point> fetched_at_;
    int fetches_ = 0;
};

}  // namespace orlune_server
