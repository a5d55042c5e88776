/*
 * Sends JSON requests to the gateway for two kinds of request, prompts and images, each with its
 * own wait. A post first checks the refusal flag, then the wait of its kind, then the session's
 * authorization, and only then goes out. A 429 feeds the wait and a repeated 401 sets the flag, so
 * later calls stop before the network. The flag is shared by both kinds and holds until
 * forget_refusal() clears it.
 */
#include "Services/Gateway.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "Core/Log.h"
#include "Core/Settings.h"
#include "Services/AnswerParse.h"
#include "Services/SignedInSession.h"

namespace {

// Seconds as digits (the gateway counts to the next hour or day); anything
// past the longest wait counts as the longest wait.
std::optional<long> retry_after_seconds(const HttpResponse& response) {
    const std::string v = response.header("retry-after");
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const long longest = static_cast<long>(GatewayWait::kLongestWait.count());
    // Ten digits or more skip the parsing. Shorter values are capped: "90000" becomes 86400, one
    // day.
    if (v.size() > 9) return longest;
    return std::min<long>(static_cast<long>(answer::decimal_in(v, 0, 999'999'999).value_or(0)), longest);
}

}  // namespace

GatewayWait::GatewayWait(std::string request, std::string lead, Clock clock)
    : RetryAfterWait("The Orlune gateway", std::move(request), {kUnreadableWait, kShortestWait, kLongestWait},
                     std::move(clock)),
      lead_(std::move(lead)) {}

std::string GatewayWait::status_text() const { return resuming_text(lead_, remaining()); }

Gateway::Gateway(Options options)
    : url_(std::move(options.url)),
      session_(std::move(options.session)),
      prompts_("prompt request", "Prompt limit reached", options.clock),
      images_("image request", "Image limit reached", options.clock) {
    // The deleter does nothing because the singleton is not owned here; a normal one would delete
    // it with the last Gateway.
    if (!session_) session_ = std::shared_ptr<SignedInSession>(&SignedInSession::instance(), [](auto*) {});
}

std::shared_ptr<Gateway> Gateway::process() {
    const settings::Gateway setting = settings::gateway();
    if (!setting.on) return nullptr;
    static std::mutex mutex;
    static std::shared_ptr<Gateway> shared;
    std::lock_guard<std::mutex> lock(mutex);
    // A changed address gives a new Gateway without waits or refusal; holders of the old one keep
    // it alive through their own pointer.
    if (!shared || shared->url() != setting.url) shared = std::make_shared<Gateway>(Options{setting.url, {}, {}});
    return shared;
}

Result<HttpResponse> Gateway::post(Kind kind, const std::string& path, const std::string& body, long timeout_ms,
                                   size_t max_body_bytes) {
    GatewayWait& limit = wait(kind);
    for (int round = 1;; ++round) {
        // Checked in every round, since another thread may have set the flag or started a wait
        // while this one was renewing the token.
        if (auto why = refused()) return Error{ErrorKind::Service, 401, *why, {}};
        if (auto held_back = limit.refusal()) return *held_back;
        const auto authorization = session_->authorization();
        if (!authorization) {
            // Signed out (the app is closing, or the account left): the run
            // ends as after a refusal, but the gateway refused nothing.
            refuse(false);
            return Error{ErrorKind::Config, 0, "nobody is signed in", {}};
        }
        auto answer = HttpClient::send_json("POST", url_ + path, body, timeout_ms, {*authorization}, max_body_bytes);
        // A transport failure or time-out is returned as it is: it neither starts a wait nor marks
        // the account.
        if (!answer.ok()) return answer;
        const long status = answer.value().status;
        if (status == 429) {
            limit.asked_to_wait(retry_after_seconds(answer.value()));
            return answer;
        }
        if (status != 401) return answer;
        if (round == 2) {
            refuse();
            return answer;
        }
        out::info("The Orlune gateway did not accept the ID token; renewing it.");
        // Sent again whatever the renewal gave: another thread may have renewed it meanwhile.
        session_->renew_now();
    }
}

void Gateway::refuse(bool by_gateway) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first refusal wins, so several threads failing together log the error at most once.
    if (refused_) return;
    refused_ = true;
    if (by_gateway) out::error("The Orlune gateway refused this account's sign-in.");
}

std::optional<std::string> Gateway::refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!refused_) return std::nullopt;
    return std::string(kRefusedText);
}

void Gateway::forget_refusal() {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = false;
}

std::string Gateway::status_text() const {
    // Read once, so that the text tested for emptiness is the one returned, even if the wait ends
    // in between.
    const std::string images = images_.status_text();
    return images.empty() ? prompts_.status_text() : images;
}
