#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Core/Settings.h"
#include "Services/TimedWait.h"

class SignedInSession;

// Keeps the signed-in user's place on the Orlune backend while the main window
// is open: a background thread repeats the assignment request (same body as
// at sign-in, with the session's current ID token) once every period. The
// backend renews the place's lease on each one; places whose holder stopped
// asking are given back. The answer is not used: the key name the app renders
// with stays the one of the sign-in. A failure is only logged and the next
// period tries again. Nothing here touches a widget.
class AssignmentRenewer {
public:
    static constexpr std::chrono::minutes kPeriod{30};

    struct Options {
        timed_wait::Clock clock;  // empty: the system clock
        std::chrono::milliseconds period = kPeriod;
        long timeout_ms = settings::timeout_ms::kBackend;
        // Where the ID token comes from; null: SignedInSession::instance().
        // Must outlive the renewer's thread (the process-wide one always does).
        std::shared_ptr<const SignedInSession> session;
    };

    // Starts at once; the first request goes one period from now.
    explicit AssignmentRenewer(std::string user_id);
    AssignmentRenewer(std::string user_id, Options options);
    ~AssignmentRenewer();
    AssignmentRenewer(const AssignmentRenewer&) = delete;
    AssignmentRenewer& operator=(const AssignmentRenewer&) = delete;

    // No request starts after this. A request under way is waited for at most
    // `wait_for_request` (real time) so that a leave request sent next does
    // not overtake it.
    void stop(std::chrono::milliseconds wait_for_request = std::chrono::milliseconds(0));

    std::optional<timed_wait::TimePoint> next_request() const;  // nothing once stopped
    unsigned long attempts() const;
    unsigned long successes() const;
    // Waits (real time, at most `timeout`) until at least `count` requests ended.
    bool wait_for_attempts(unsigned long count, std::chrono::milliseconds timeout) const;

private:
    struct State;
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};
