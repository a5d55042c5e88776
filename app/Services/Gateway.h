#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Services/HttpClient.h"
#include "Services/RetryAfterWait.h"

class SignedInSession;

// A spending limit of the gateway: once it answers 429 for one kind of
// request, no request of that kind goes out until its Retry-After has passed.
class GatewayWait : public RetryAfterWait {
public:
    static constexpr std::chrono::seconds kUnreadableWait{60};  // Retry-After missing or unreadable
    static constexpr std::chrono::seconds kShortestWait{1};
    static constexpr std::chrono::seconds kLongestWait{24 * 3600};  // a daily cap ends within a day

    // `lead` begins the status line ("Image limit reached").
    GatewayWait(std::string request, std::string lead, Clock clock = {});

    // "<lead>: resuming in m:ss", or empty without a wait.
    std::string status_text() const;

private:
    const std::string lead_;
};

// The Orlune gateway as the engine meets it (gateway mode): it relays the chat
// model and the image service, holding their keys, and caps what one account
// spends. Every request carries the signed-in session's ID token. Shared by the
// prompt writer, the image client and the generation loop of a run, which also
// reads the waits and whether the gateway refused the account. Thread-safe.
class Gateway {
public:
    enum class Kind { Prompts, Images };

    struct Options {
        std::string url;                           // the gateway's address, without a trailing '/'
        std::shared_ptr<SignedInSession> session;  // null: SignedInSession::instance()
        RetryAfterWait::Clock clock;               // the waits' clock; empty: the steady clock
    };

    explicit Gateway(Options options);

    // The process's gateway when ORLUNE_GATEWAY_URL is usable, else null
    // (direct mode). Its waits count every request of the process.
    static std::shared_ptr<Gateway> process();

    const std::string& url() const { return url_; }
    GatewayWait& wait(Kind kind) { return kind == Kind::Images ? images_ : prompts_; }
    const GatewayWait& wait(Kind kind) const { return kind == Kind::Images ? images_ : prompts_; }
    // A wait of that kind is under way: a request that failed now was held back or limited.
    bool limited(Kind kind) const { return wait(kind).remaining().has_value(); }

    // POSTs a JSON body to url() + path with the session's bearer. While a wait
    // of `kind` runs nothing is sent and the 429 comes back at once; a 429
    // starts that wait. A 401 renews the ID token once and sends again; a
    // second 401 marks the account refused (see refused()), and so does a
    // request made without a session. Failures never hold a token.
    Result<HttpResponse> post(Kind kind, const std::string& path, const std::string& body, long timeout_ms,
                              size_t max_body_bytes);

    // Why the gateway will not serve this account (then the run ends); nothing while it does.
    std::optional<std::string> refused() const;
    // A new run tries the account again.
    void forget_refusal();

    // The status line of the limits: the image limit first, then the prompt limit; empty for none.
    std::string status_text() const;

    static constexpr const char* kRefusedText =
        "The Orlune gateway did not accept this sign-in, also after renewing it. Please sign in again.";

private:
    // Marks the account refused; says so in the log when the gateway did it.
    void refuse(bool by_gateway = true);

    const std::string url_;
    std::shared_ptr<SignedInSession> session_;
    GatewayWait prompts_;
    GatewayWait images_;
    mutable std::mutex mutex_;
    bool refused_ = false;  // guarded by mutex_
};
