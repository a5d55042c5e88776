#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "Core/Result.h"
#include "Services/TimedWait.h"

// The Firebase tokens of the signed-in user, kept for the calls to the Orlune
// backend, which must prove who is calling. Sign-in and account creation fill
// it; the backend calls read it. A background thread renews the ID token
// through the Secure Token service well before it is an hour old, so a caller
// (the leave request on close, on the GUI thread) only ever reads a token and
// never waits for a renewal. Every member may be called from any thread.
class SignedInSession {
public:
    using TimePoint = timed_wait::TimePoint;
    using Clock = timed_wait::Clock;
    // Exchanges a refresh token (FirebaseAuthClient::refresh's answer: idToken,
    // refreshToken, userId, expiresIn).
    using Refresher = std::function<Result<nlohmann::json>(const std::string& refresh_token)>;

    struct Tokens {
        std::string uid;
        std::string id_token;
        std::string refresh_token;
        TimePoint obtained_at;
        TimePoint expires_at;
    };

    struct Options {
        Clock clock;          // empty: the system clock
        Refresher refresher;  // empty: the Secure Token service as FIREBASE_API_KEY and
                              // FIREBASE_AUTH_EMULATOR_HOST name it at the time of the renewal
    };

    // An ID token is renewed this long after it was obtained (or at three
    // quarters of a shorter lifetime), comfortably before it is 50 minutes old.
    static constexpr std::chrono::minutes kRenewAfter{45};
    // After a failed renewal the next attempt comes this much later.
    static constexpr std::chrono::minutes kRetryAfterFailure{1};

    SignedInSession();
    explicit SignedInSession(Options options);
    ~SignedInSession();
    SignedInSession(const SignedInSession&) = delete;
    SignedInSession& operator=(const SignedInSession&) = delete;

    // The process-wide session of the application (never destroyed).
    static SignedInSession& instance();

    // Starts a session from the answer of a sign-in or an account creation
    // (localId, idToken, refreshToken, expiresIn). False, and the session
    // unchanged, when the answer lacks one of them.
    bool begin(const nlohmann::json& sign_in_answer);
    void begin(Tokens tokens);
    // Forgets the tokens; renewal stops until the next begin.
    void end();

    std::optional<Tokens> tokens() const;
    // The current ID token; empty without a session.
    std::string id_token() const;
    // ("Authorization", "Bearer <ID token>"), or nothing without a session.
    std::optional<std::pair<std::string, std::string>> authorization() const;

    // Exchanges the refresh token now, on the calling thread (a service refused
    // the ID token before its time). True when the session holds a new token.
    bool renew_now();

    // When the renewal thread will next exchange the refresh token; nothing without a session.
    std::optional<TimePoint> next_renewal() const;
    // Renewals tried and renewals that gave a new token, since construction.
    unsigned long attempts() const;
    unsigned long renewals() const;
    // Waits (real time, at most `timeout`) until at least `count` renewals were tried.
    bool wait_for_attempts(unsigned long count, std::chrono::milliseconds timeout) const;

private:
    struct State;
    static void renew_loop(std::shared_ptr<State> state);
    // One exchange of the refresh token the session holds; `lock` (on
    // state->mutex) is held on entry and on return, released during the request.
    static bool renew_once(State& state, std::unique_lock<std::mutex>& lock);

    std::shared_ptr<State> state_;
};
