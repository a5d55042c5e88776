/*
 * Keeps the signed-in user's tokens in a State shared with one detached renewal thread. begin
 * stores tokens and starts the thread the first time; renew_loop sleeps until next_renewal and
 * then runs renew_once, which renew_now also runs on its caller's thread. The state's mutex guards
 * what changes after construction, and it is released while a request is under way. `generation`
 * tells whoever slept or waited for an answer that the session has changed meanwhile, and
 * `changed` wakes the sleepers.
 */
#include "Services/SignedInSession.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Core/Log.h"
#include "Services/AnswerParse.h"
#include "Services/FirebaseAuthClient.h"

namespace {

using nlohmann::json;

// Accepts any JSON value: one that is not an object gives an empty string, as a missing field
// does.
std::string text_of(const json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Firebase gives a lifetime in seconds as text ("3600"); a missing or odd one
// counts as the usual hour.
std::chrono::seconds lifetime_of(const json& j) {
    constexpr std::chrono::seconds kUsual{3600};
    if (!j.is_object()) return kUsual;
    // The first spelling present decides, even when its value is unusable: an expiresIn of "0" is
    // below the range and gives the usual hour, without a look at expires_in.
    for (const char* key : {"expiresIn", "expires_in"}) {
        auto it = j.find(key);
        if (it == j.end()) continue;
        const auto seconds = answer::integer_in(*it, 1, answer::kMaxLifetimeSeconds);
        return seconds ? std::chrono::seconds(*seconds) : kUsual;
    }
    return kUsual;
}

}  // namespace

// Held by shared_ptr from both the session and the thread, so it lasts until the later of them
// lets go.
struct SignedInSession::State {
    Clock clock;
    Refresher refresher;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::optional<Tokens> tokens;
    // Moves at every begin and end, so a renewal that was under way when the
    // session changed is dropped.
    unsigned long generation = 0;
    // Set by a failed renewal and then used in place of the time worked out from the lifetime.
    // begin, end and a successful renewal clear it.
    std::optional<TimePoint> retry_at;
    bool stopping = false;
    // thread_started never goes back to false, so a session starts at most one thread;
    // thread_running tells the destructor when that thread has left its loop.
    bool thread_started = false;
    bool thread_running = false;
    unsigned long attempts = 0;
    unsigned long renewals = 0;

    // Caller holds mutex.
    std::optional<TimePoint> next_renewal() const {
        if (!tokens) return std::nullopt;
        if (retry_at) return *retry_at;
        const auto lifetime = tokens->expires_at - tokens->obtained_at;
        // A lifetime of 3600 s gives 45 minutes by either rule, 1800 s gives 1350 s, and 7200 s is
        // held to 45 minutes.
        const auto after = std::min<std::chrono::system_clock::duration>(kRenewAfter, lifetime * 3 / 4);
        // Tokens that expire before they were obtained would give a time before obtained_at; they
        // are due at once instead.
        return tokens->obtained_at + std::max<std::chrono::system_clock::duration>(after, {});
    }
};

SignedInSession::SignedInSession() : SignedInSession(Options{}) {}

SignedInSession::SignedInSession(Options options) : state_(std::make_shared<State>()) {
    state_->clock = std::move(options.clock);
    state_->refresher = std::move(options.refresher);
    if (!state_->refresher)
        state_->refresher = [](const std::string& refresh_token) { return FirebaseAuthClient().refresh(refresh_token); };
}

// The wait releases the mutex so that the loop can see `stopping` and leave. A renewal under way
// is waited for; without a thread this returns at once.
SignedInSession::~SignedInSession() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    // The renewal thread reads the clock and the refresher it was given,
    // which may go with their owner right after this.
    state_->changed.wait(lock, [this] { return !state_->thread_running; });
}

SignedInSession& SignedInSession::instance() {
    // Never destroyed: its renewal thread may still be in a request at exit.
    static SignedInSession* session = new SignedInSession();
    return *session;
}

bool SignedInSession::begin(const json& answer) {
    Tokens t;
    t.uid = text_of(answer, "localId");
    t.id_token = text_of(answer, "idToken");
    t.refresh_token = text_of(answer, "refreshToken");
    // Checked before anything is stored, so an incomplete answer leaves the present session as it
    // was.
    if (t.uid.empty() || t.id_token.empty() || t.refresh_token.empty()) return false;
    t.obtained_at = timed_wait::now(state_->clock);
    t.expires_at = t.obtained_at + lifetime_of(answer);
    begin(std::move(t));
    return true;
}

// Replaces any session held before. A renewal under way for the old one finds the generation moved
// and drops its answer.
void SignedInSession::begin(Tokens tokens) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->tokens = std::move(tokens);
        state_->retry_at.reset();
        ++state_->generation;
        // Decided under the lock, so two calls at the same time start one thread. thread_running
        // is set here and not by the thread, or a destructor that came first would not wait for
        // it.
        start = !state_->thread_started;
        state_->thread_started = true;
        if (start) state_->thread_running = true;
    }
    state_->changed.notify_all();
    // Detached, holding the state it needs: the process-wide session is never
    // destroyed, so nothing waits for a renewal under way at exit.
    if (start) std::thread(renew_loop, state_).detach();
}

// The thread isn't stopped: it wakes, finds no tokens and sleeps until the next begin.
void SignedInSession::end() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->tokens.reset();
        state_->retry_at.reset();
        ++state_->generation;
    }
    state_->changed.notify_all();
}

std::optional<SignedInSession::Tokens> SignedInSession::tokens() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tokens;
}

std::string SignedInSession::id_token() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tokens ? state_->tokens->id_token : std::string();
}

std::optional<std::pair<std::string, std::string>> SignedInSession::authorization() const {
    // Reads the token through one locked call and then works on its own copy, so an end in between
    // cannot split the check from the use.
    const std::string token = id_token();
    if (token.empty()) return std::nullopt;
    return std::make_pair(std::string("Authorization"), "Bearer " + token);
}

std::optional<SignedInSession::TimePoint> SignedInSession::next_renewal() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->next_renewal();
}

unsigned long SignedInSession::attempts() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->attempts;
}

unsigned long SignedInSession::renewals() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->renewals;
}

// `count` is a total since construction, not a number of further renewals: to wait for one more,
// pass attempts() + 1.
bool SignedInSession::wait_for_attempts(unsigned long count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->attempts >= count; });
}

// False also when the session changed during the request. After a success the generation moves, so
// a renewal that the thread began earlier with the old token is dropped when it returns.
bool SignedInSession::renew_now() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->tokens) return false;
    const bool renewed = renew_once(*state_, lock);
    // The renewal thread works out its next time from the new token.
    if (renewed) ++state_->generation;
    state_->changed.notify_all();
    return renewed;
}

// The session must hold tokens on entry, as they are read unchecked. True only when a new token
// was stored.
bool SignedInSession::renew_once(State& state, std::unique_lock<std::mutex>& lock) {
    const unsigned long generation = state.generation;
    // A copy, because begin or end may replace the tokens while the lock is released.
    const Tokens held = *state.tokens;
    // Without this, id_token() and the other readers would block for the length of the request.
    lock.unlock();
    auto answer = state.refresher(held.refresh_token);
    const TimePoint now = timed_wait::now(state.clock);
    lock.lock();

    // Counted for dropped and failed answers too, so wait_for_attempts sees each finished try.
    ++state.attempts;
    if (state.generation != generation || !state.tokens) {
        // Signed in anew or out meanwhile: this answer belongs to the old session.
        return false;
    }
    // The uid came from the sign-in, so a token for another account can never take the place of
    // this user's.
    if (!answer.ok() || text_of(answer.value(), "idToken").empty() ||
        text_of(answer.value(), "userId") != held.uid) {
        // The old tokens stay: callers go on reading the present ID token while the next attempt
        // is pending.
        state.retry_at = now + kRetryAfterFailure;
        // The refresh client keeps every token out of its error texts.
        out::error("Error renewing the ID token: " +
                   (answer.ok() ? std::string("the answer is for another account or has no token")
                                : answer.error().describe()));
        return false;
    }
    Tokens fresh = held;
    fresh.id_token = text_of(answer.value(), "idToken");
    const std::string refresh = text_of(answer.value(), "refreshToken");
    // An answer without a refresh token keeps the one held, which the next renewal needs.
    if (!refresh.empty()) fresh.refresh_token = refresh;
    fresh.obtained_at = now;
    fresh.expires_at = now + lifetime_of(answer.value());
    state.tokens = std::move(fresh);
    state.retry_at.reset();
    ++state.renewals;
    out::info("ID token renewed.");
    return true;
}

// Takes its own shared_ptr, and holds the lock except while waiting and during the request in
// renew_once.
void SignedInSession::renew_loop(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stopping) {
        const auto due = state->next_renewal();
        // Read under the same lock as `due`. A change before the wait starts is then seen by its
        // predicate, even though its notification came too early.
        const unsigned long generation = state->generation;
        if (!due) {
            state->changed.wait(lock, [&] { return state->stopping || state->generation != generation; });
            continue;
        }
        const bool woken = timed_wait::until(lock, state->changed, state->clock, *due, [&] {
            return state->stopping || state->generation != generation;
        });
        // The session changed or is stopping, so `due` is out of date: go round again and work it
        // out afresh.
        if (woken) continue;

        renew_once(*state, lock);
        // Wakes wait_for_attempts. The generation stays, since the loop itself reads the new due
        // time next.
        state->changed.notify_all();
    }
    // Tells the destructor that the clock and the refresher are no longer used; what follows
    // touches only the state this thread co-owns.
    state->thread_running = false;
    state->changed.notify_all();
}
