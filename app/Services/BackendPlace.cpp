/*
 * Holds one user's backend place from renew() to leave(). renew() hands the user id to a
 * background renewer; leave() stops that renewer, posts the leave request on the calling thread
 * and then ends the shared session. The order matters, because the leave request takes its
 * authorization from the session that end() closes.
 */
#include "Services/BackendPlace.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>
#include <vector>

#include "Core/Log.h"
#include "Services/AnswerParse.h"
#include "Services/HttpClient.h"
#include "Services/SignedInSession.h"

BackendPlace::BackendPlace(std::string user_id) : user_id_(std::move(user_id)) {}

void BackendPlace::renew(AssignmentRenewer::Options options) {
    // The new renewer is built before the assignment destroys the old one.
    renewer_ = std::make_unique<AssignmentRenewer>(user_id_, std::move(options));
}

void BackendPlace::leave() {
    if (left_) return;
    // Set before the request goes out, so leaving is tried once even when the request fails.
    left_ = true;
    // A renewal landing after the leave request would take the place again.
    if (renewer_) renewer_->stop(kRenewalDrain);
    send_leave_request();
    SignedInSession::instance().end();
}

void BackendPlace::send_leave_request() {
    try {
        const std::string url = settings::backend_url(settings::kLeaveUrl) + "/decrementServerUser";
        const std::string body = nlohmann::json{{"userId", user_id_}}.dump();
        // The token the session holds now: renewal happens off this thread, never here.
        std::vector<std::pair<std::string, std::string>> headers;
        // Without an authorization the request still goes out, just without that header.
        if (auto authorization = SignedInSession::instance().authorization()) headers.push_back(*authorization);
        auto answer = HttpClient::send_json("POST", url, body, leave_timeout_ms, headers);
        if (!answer.ok()) {
            out::console("❌ Error calling decrementServerUser: " + answer.error().describe());
        } else if (answer.value().status == 200) {
            out::console("✅ Server user count decremented");
        } else {
            out::console("❌ Failed to decrement: " + answer::for_log(answer.value().body));
        }
    } catch (const std::exception& e) {
        out::console(std::string("❌ Error calling decrementServerUser: ") + e.what());
    }
}
