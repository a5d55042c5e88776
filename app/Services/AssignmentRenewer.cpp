/*
 * Repeats a request to the backend once per period, on a detached thread, until it is stopped. The
 * AssignmentRenewer and the thread share one State, whose mutex guards the schedule, the counters
 * and the flags by which stop() and run() tell each other where they are. A failed request is
 * logged and counted as an attempt, and the next one waits for its usual time.
 */
#include "Services/AssignmentRenewer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Core/Log.h"
#include "Services/AnswerParse.h"
#include "Services/HttpClient.h"
#include "Services/SignedInSession.h"

namespace {

using nlohmann::json;

// Empty when the request did what it should, else why not.
std::string renew_once(const std::string& user_id, const SignedInSession& session, long timeout_ms) {
    // Asked for at every request, so a renewal uses the authorization the session gives at that
    // moment.
    const auto authorization = session.authorization();
    if (!authorization) return "nobody is signed in";
    std::string body;
    try {
        // dump() throws on a string that is not valid UTF-8; that becomes a reason to log and does
        // not end the thread.
        body = json{{"userId", user_id}}.dump();
    } catch (const json::exception&) {
        return "the user id is not valid UTF-8";
    }
    HttpRequest req;
    req.method = "POST";
    req.url = settings::backend_url(settings::kAssignUrl) + "/assignServer";
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, *authorization};
    req.timeout_ms = timeout_ms;
    // Connecting may not take longer than the whole request is allowed.
    req.connect_timeout_ms = std::min(req.connect_timeout_ms, timeout_ms);
    req.max_body_bytes = settings::max_body_bytes::kBackend;
    auto r = HttpClient::perform(req);
    if (!r.ok()) return r.error().describe();
    if (r.value().status == 200) return {};
    // A body that is not JSON is no object, so the reason stays at the status alone, such as "HTTP
    // 503".
    const json answer = answer::parse(r.value().body);
    std::string why = "HTTP " + std::to_string(r.value().status);
    if (answer.is_object() && answer.contains("error") && answer.at("error").is_string())
        why += ": " + answer::for_log(answer.at("error").get<std::string>());
    return why;
}

}  // namespace

struct AssignmentRenewer::State {
    std::string user_id;
    timed_wait::Clock clock;
    std::chrono::milliseconds period;
    long timeout_ms;
    std::shared_ptr<const SignedInSession> session;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    bool in_request = false;
    bool ended = false;
    timed_wait::TimePoint due;
    unsigned long attempts = 0;
    unsigned long successes = 0;
};

AssignmentRenewer::AssignmentRenewer(std::string user_id) : AssignmentRenewer(std::move(user_id), Options{}) {}

AssignmentRenewer::AssignmentRenewer(std::string user_id, Options options) : state_(std::make_shared<State>()) {
    state_->user_id = std::move(user_id);
    state_->clock = std::move(options.clock);
    // At least 1 ms, because with a period of zero the due time would not move on and requests
    // would follow each other without a pause.
    state_->period = std::max(options.period, std::chrono::milliseconds(1));
    state_->timeout_ms = options.timeout_ms;
    state_->session = std::move(options.session);
    // The process-wide session is not owned here, hence the deleter that does nothing.
    if (!state_->session)
        state_->session = std::shared_ptr<const SignedInSession>(&SignedInSession::instance(), [](auto*) {});
    // The first request comes one full period after construction, not at once.
    state_->due = timed_wait::now(state_->clock) + state_->period;
    // Detached: it holds the state it needs, and a request under way at exit
    // must not hold the process.
    std::thread(run, state_).detach();
}

AssignmentRenewer::~AssignmentRenewer() { stop(); }

// Waits up to wait_for_request for a request under way. If it is still running then, the second
// wait passes too and this returns; the thread finishes later on its own reference to State. A
// second call is harmless, since ended stays true.
void AssignmentRenewer::stop(std::chrono::milliseconds wait_for_request) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, wait_for_request, [&] { return !state_->in_request; });
    // Out of a request the thread ends at once: wait for that, so that what it
    // holds has gone when this returns.
    state_->changed.wait(lock, [&] { return state_->ended || state_->in_request; });
}

std::optional<timed_wait::TimePoint> AssignmentRenewer::next_request() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return std::nullopt;
    return state_->due;
}

unsigned long AssignmentRenewer::attempts() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->attempts;
}

unsigned long AssignmentRenewer::successes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->successes;
}

// Failed requests count as well. False means the timeout came first.
bool AssignmentRenewer::wait_for_attempts(unsigned long count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->attempts >= count; });
}

void AssignmentRenewer::run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stopping) {
        // A stop wakes this wait and leaves the loop without another request.
        if (timed_wait::until(lock, state->changed, state->clock, state->due, [&] { return state->stopping; }))
            break;
        // Set before the lock is released, so stop() can tell a request under way from a thread
        // about to end.
        state->in_request = true;
        lock.unlock();
        const std::string failure = renew_once(state->user_id, *state->session, state->timeout_ms);
        if (failure.empty())
            out::info("Server assignment renewed.");
        else
            out::error("Error renewing the server assignment: " + failure);
        const auto now = timed_wait::now(state->clock);
        lock.lock();
        state->in_request = false;
        ++state->attempts;
        if (failure.empty()) ++state->successes;
        // Keep to the period's beat; after a long stall, start again from now.
        state->due += state->period;
        // With a period of 10 minutes and a request due at minute 10, one that ends at minute 11
        // is followed at minute 20. If it ends at minute 25, minute 20 has passed, so the next is
        // due at minute 35.
        if (state->due <= now) state->due = now + state->period;
        state->changed.notify_all();
    }
    state->in_request = false;
    // The session goes now rather than with this thread's last reference, so
    // that whoever stopped the renewals knows it has gone.
    auto session = std::move(state->session);
    // The last reference may destroy the session, which should not happen under the mutex. ended
    // is set only afterwards, as stop() relies on it.
    lock.unlock();
    session.reset();
    lock.lock();
    state->ended = true;
    state->changed.notify_all();
}
