// The signed-in session (its tokens and their renewal) and the renewal of the
// place on the Orlune backend, on a manual clock against the stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Services/AssignmentRenewer.h"
#include "Services/FirebaseAuthClient.h"
#include "Services/HttpClient.h"
#include "Services/SignedInSession.h"
#include "TestSupport.h"
#include "devstack/FakeClock.h"
#include "devstack/FakeFirebaseAuth.h"
#include "devstack/FakeOrluneBackend.h"

namespace {

using devstack::FakeFirebaseAuth;
using devstack::FakeOrluneBackend;
using devstack::ManualClock;
using nlohmann::json;
using testing_support::EnvGuard;
using testing_support::OutputCapture;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;  // real time the background threads get to act; never reached when all is well

bool log_mentions(const OutputCapture& output, const std::string& text) {
    for (const auto& line : output.log())
        if (line.find(text) != std::string::npos) return true;
    for (const auto& line : output.console())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A session on a manual clock, renewed by the stand-in Secure Token service.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auth_.start();
        backend_.start();
        env_.set("ORLUNE_ASSIGN_URL", backend_.base_url());
        client_ = std::make_shared<FirebaseAuthClient>("AIzaTestKey-0123456789", auth_.emulator_host());
        uid_ = auth_.add_user("listener@example.com", "secret-1");
    }
    void TearDown() override { HttpClient::close_connections(); }

    json sign_in() {
        auto r = client_->sign_in_with_email_and_password("listener@example.com", "secret-1");
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().describe());
        return r.ok() ? r.value() : json();
    }

    std::shared_ptr<SignedInSession> make_session() {
        SignedInSession::Options options;
        options.clock = clock_.clock();
        auto client = client_;
        options.refresher = [client](const std::string& token) { return client->refresh(token); };
        return std::make_shared<SignedInSession>(options);
    }

    size_t token_requests() const { return auth_.requests_to("/securetoken.googleapis.com/v1/token").size(); }

    EnvGuard env_;
    ManualClock clock_;
    FakeFirebaseAuth auth_{"demo-orlune", clock_.clock()};
    FakeOrluneBackend backend_;
    std::shared_ptr<FirebaseAuthClient> client_;
    std::string uid_;
};

TEST_F(SessionTest, BeginTakesASignInAnswerOnlyWhenItIsWhole) {
    const json whole = {{"localId", "u1"}, {"idToken", "id-1"}, {"refreshToken", "rt-1"}, {"expiresIn", "3600"}};
    struct Case {
        const char* what;
        const char* drop;
    };
    for (const Case& c : {Case{"no user id", "localId"}, Case{"no ID token", "idToken"},
                          Case{"no refresh token", "refreshToken"}}) {
        SCOPED_TRACE(c.what);
        auto session = make_session();
        json answer = whole;
        answer.erase(c.drop);
        EXPECT_FALSE(session->begin(answer));
        EXPECT_FALSE(session->tokens());
        EXPECT_FALSE(session->authorization());
        EXPECT_FALSE(session->next_renewal());
    }
    auto session = make_session();
    ASSERT_TRUE(session->begin(whole));
    const auto t = session->tokens();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->uid, "u1");
    EXPECT_EQ(t->id_token, "id-1");
    EXPECT_EQ(t->refresh_token, "rt-1");
    EXPECT_EQ(t->obtained_at, clock_.now());
    EXPECT_EQ(t->expires_at - t->obtained_at, std::chrono::seconds(3600));
    EXPECT_EQ(session->authorization(), std::make_pair(std::string("Authorization"), std::string("Bearer id-1")));

    // A short lifetime is renewed at three quarters of it.
    json short_lived = whole;
    short_lived["expiresIn"] = "600";
    ASSERT_TRUE(session->begin(short_lived));
    EXPECT_EQ(*session->next_renewal() - clock_.now(), std::chrono::seconds(450));

    session->end();
    EXPECT_FALSE(session->tokens());
    EXPECT_EQ(session->id_token(), "");
}

// The ID token is exchanged before it is 50 minutes old; afterwards the new one
// is what the backend calls carry, and the next renewal is planned from it.
TEST_F(SessionTest, RenewsTheIdTokenBeforeFiftyMinutesAndTheNewOneIsUsedAfterwards) {
    OutputCapture output;
    auto session = make_session();
    const json answer = sign_in();
    ASSERT_TRUE(session->begin(answer));
    const auto first = *session->tokens();
    const auto due = *session->next_renewal();
    EXPECT_GE(due - first.obtained_at, 40min);
    EXPECT_LT(due - first.obtained_at, 50min);

    AssignmentRenewer::Options place;
    place.clock = clock_.clock();
    place.session = session;
    AssignmentRenewer renewer(uid_, place);

    // 30 minutes: the place is renewed with the token of the sign-in.
    clock_.advance(30min);
    ASSERT_TRUE(renewer.wait_for_attempts(1, kWait));
    EXPECT_EQ(session->attempts(), 0u);

    // The renewal point: the Secure Token service gives a new ID token.
    clock_.set(due);
    ASSERT_TRUE(session->wait_for_attempts(1, kWait));
    EXPECT_EQ(session->renewals(), 1u);
    EXPECT_EQ(token_requests(), 1u);
    const auto second = *session->tokens();
    EXPECT_NE(second.id_token, first.id_token);
    EXPECT_EQ(second.uid, uid_);
    EXPECT_EQ(second.obtained_at, due);
    EXPECT_EQ(*session->next_renewal(), due + SignedInSession::kRenewAfter);
    const auto request = auth_.requests_to("/securetoken.googleapis.com/v1/token")[0];
    EXPECT_EQ(request.param("key"), "AIzaTestKey-0123456789");
    EXPECT_NE(request.body.find("grant_type=refresh_token"), std::string::npos);

    // 60 minutes: the place is renewed with the new token.
    clock_.set(first.obtained_at + 60min);
    ASSERT_TRUE(renewer.wait_for_attempts(2, kWait));
    EXPECT_EQ(backend_.bearer_tokens("/assignServer"),
              (std::vector<std::string>{first.id_token, second.id_token}));

    // No token or refresh token ever reaches the output.
    for (const std::string& secret : {first.id_token, first.refresh_token, second.id_token, second.refresh_token})
        EXPECT_FALSE(log_mentions(output, secret));
    EXPECT_TRUE(output.log_has("INFO:root:ID token renewed."));
}

TEST_F(SessionTest, AFailedRenewalKeepsTheTokenAndIsTriedAgainAMinuteLater) {
    OutputCapture output;
    auto session = make_session();
    ASSERT_TRUE(session->begin(sign_in()));
    const auto first = *session->tokens();
    auth_.failures().fail_next(503);

    clock_.set(*session->next_renewal());
    ASSERT_TRUE(session->wait_for_attempts(1, kWait));
    EXPECT_EQ(session->renewals(), 0u);
    EXPECT_EQ(session->id_token(), first.id_token);
    EXPECT_EQ(*session->next_renewal(), clock_.now() + SignedInSession::kRetryAfterFailure);
    bool logged = false;
    for (const auto& line : output.log()) logged |= line.rfind("ERROR:root:Error renewing the ID token: ", 0) == 0;
    EXPECT_TRUE(logged);

    clock_.advance(SignedInSession::kRetryAfterFailure);
    ASSERT_TRUE(session->wait_for_attempts(2, kWait));
    EXPECT_EQ(session->renewals(), 1u);
    EXPECT_NE(session->id_token(), first.id_token);
    for (const std::string& secret : {first.id_token, first.refresh_token})
        EXPECT_FALSE(log_mentions(output, secret));
}

// A scripted exchange that waits until the test lets it answer.
struct HeldRefresher {
    std::mutex m;
    std::condition_variable cv;
    bool called = false;
    bool release = false;
    json answer;

    Result<json> operator()(const std::string&) {
        std::unique_lock<std::mutex> lock(m);
        called = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return answer;
    }
    bool wait_called() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kWait, [&] { return called; });
    }
    void let_go() {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
};

// An answer that comes back after the session changed, or that is for another
// account, never replaces the tokens the session holds.
TEST_F(SessionTest, ARenewalThatNoLongerFitsTheSessionIsDropped) {
    const json signed_in = {{"localId", "u1"}, {"idToken", "id-1"}, {"refreshToken", "rt-1"}, {"expiresIn", "3600"}};
    const json fresh = {{"userId", "u1"}, {"idToken", "id-2"}, {"refreshToken", "rt-2"}, {"expiresIn", "3600"}};
    const json foreign = {{"userId", "u9"}, {"idToken", "id-9"}, {"refreshToken", "rt-9"}, {"expiresIn", "3600"}};
    enum class Meanwhile { SignedOut, SignedInAgain, Nothing };
    struct Case {
        const char* what;
        Meanwhile meanwhile;
        json answer;
        std::string token_after;  // "" for no session
    };
    const std::vector<Case> cases = {
        {"signed out meanwhile", Meanwhile::SignedOut, fresh, ""},
        {"signed in anew meanwhile", Meanwhile::SignedInAgain, fresh, "id-other"},
        {"an answer for another account", Meanwhile::Nothing, foreign, "id-1"},
        {"a fitting answer", Meanwhile::Nothing, fresh, "id-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto held = std::make_shared<HeldRefresher>();
        held->answer = c.answer;
        SignedInSession::Options options;
        options.clock = clock_.clock();
        options.refresher = [held](const std::string& t) { return (*held)(t); };
        SignedInSession session(options);
        ASSERT_TRUE(session.begin(signed_in));
        clock_.set(*session.next_renewal());
        ASSERT_TRUE(held->wait_called());
        if (c.meanwhile == Meanwhile::SignedOut) session.end();
        if (c.meanwhile == Meanwhile::SignedInAgain)
            session.begin(json{{"localId", "u1"}, {"idToken", "id-other"}, {"refreshToken", "rt-o"}});
        held->let_go();
        ASSERT_TRUE(session.wait_for_attempts(1, kWait));
        EXPECT_EQ(session.id_token(), c.token_after);
    }
}

// The place is asked for again every period with the same body and the
// session's token; a refusal waits for the next period; the answer's key is
// not taken up.
TEST_F(SessionTest, ThePlaceIsRenewedEveryPeriodAndAFailureWaitsForTheNextOne) {
    OutputCapture output;
    // A session whose token stays as it is for the whole hour.
    SignedInSession::Options options;
    options.clock = clock_.clock();
    options.refresher = [](const std::string&) -> Result<json> {
        return Error{ErrorKind::Transport, 0, "offline", {}};
    };
    auto session = std::make_shared<SignedInSession>(options);
    ASSERT_TRUE(session->begin(sign_in()));
    const std::string token = session->id_token();
    backend_.set_require_token(true);
    backend_.set_assignment("server-7", "STABLE_DIFF_KEY_Z");

    AssignmentRenewer::Options place;
    place.clock = clock_.clock();
    place.session = session;
    const auto start = clock_.now();
    AssignmentRenewer renewer(uid_, place);
    EXPECT_EQ(*renewer.next_request(), start + AssignmentRenewer::kPeriod);

    backend_.set_assign_answer(FakeOrluneBackend::Answer::Unavailable);
    clock_.advance(30min);
    ASSERT_TRUE(renewer.wait_for_attempts(1, kWait));
    EXPECT_EQ(renewer.successes(), 0u);
    EXPECT_TRUE(output.log_has("ERROR:root:Error renewing the server assignment: HTTP 503: No servers available"));
    // Not tried again before the next period.
    EXPECT_EQ(*renewer.next_request(), start + 60min);

    backend_.set_assign_answer(FakeOrluneBackend::Answer::Normal);
    clock_.advance(30min);
    ASSERT_TRUE(renewer.wait_for_attempts(2, kWait));
    EXPECT_EQ(renewer.successes(), 1u);
    EXPECT_TRUE(output.log_has("INFO:root:Server assignment renewed."));
    EXPECT_EQ(*renewer.next_request(), start + 90min);

    const auto requests = backend_.requests_to("/assignServer");
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(json::parse(r.body), (json{{"userId", uid_}}));
        EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    }
    EXPECT_EQ(backend_.assigned().at(uid_), "server-7");
    // Nothing said on the console, where the user could see it, and no token in the log.
    EXPECT_TRUE(output.console().empty());
    EXPECT_FALSE(log_mentions(output, token));
}

TEST_F(SessionTest, WithoutASessionNoRequestIsSent) {
    OutputCapture output;
    auto session = make_session();
    AssignmentRenewer::Options place;
    place.clock = clock_.clock();
    place.session = session;
    AssignmentRenewer renewer(uid_, place);
    clock_.advance(30min);
    ASSERT_TRUE(renewer.wait_for_attempts(1, kWait));
    EXPECT_EQ(renewer.successes(), 0u);
    EXPECT_TRUE(backend_.requests_to("/assignServer").empty());
    EXPECT_TRUE(output.log_has("ERROR:root:Error renewing the server assignment: nobody is signed in"));
}

// Stopping waits for a request under way (so that a leave request sent next
// cannot overtake it) and no request follows.
TEST_F(SessionTest, StopWaitsForTheRequestUnderWayAndEndsTheRenewals) {
    auto session = make_session();
    ASSERT_TRUE(session->begin(sign_in()));
    backend_.set_delay(300ms);
    AssignmentRenewer::Options place;
    place.clock = clock_.clock();
    place.session = session;
    AssignmentRenewer renewer(uid_, place);
    clock_.advance(30min);
    // Wait until the request is at the backend, then stop.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (backend_.bearer_tokens("/assignServer").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(backend_.bearer_tokens("/assignServer").size(), 1u);
    renewer.stop(kWait);
    EXPECT_EQ(renewer.attempts(), 1u);
    EXPECT_FALSE(renewer.next_request());

    backend_.set_delay(0ms);
    clock_.advance(5 * AssignmentRenewer::kPeriod);
    EXPECT_FALSE(renewer.wait_for_attempts(2, 100ms));
    EXPECT_EQ(backend_.bearer_tokens("/assignServer").size(), 1u);
}

}  // namespace
