// Firebase Authentication, Realtime Database and token-exchange answers: no
// failure text holds a secret or breaks the line; a lifetime taken is within
// range; a token taken is not empty.
#include <string>

#include "../FuzzCheck.h"
#include "Services/AnswerParse.h"
#include "Services/FirebaseAuthClient.h"
#include "Services/FirebaseDatabase.h"
#include "Services/ServiceAccount.h"

// Byte 0 picks one of three readers, byte 1 gives the status, and the rest is the body, hence the
// minimum of two bytes.
FUZZ_TARGET(firebase_answer) {
    if (size < 2) return;
    const std::string api_key = "AIza-fuzz-SECRET-0123456789";
    const std::string password = "pass-fuzz-SECRET-42";
    HttpResponse resp;
    resp.status = fuzz::status_of(data[1]);
    const std::string raw(reinterpret_cast<const char*>(data) + 2, size - 2);
    // "@K" stands for the key, "@P" for the password.
    std::string body = fuzz::with_secret(raw, api_key);
    // The search resumes after the inserted password, so replaced text is not scanned again and
    // the loop ends once no marker is left.
    for (size_t p = body.find("@P"); p != std::string::npos; p = body.find("@P", p + password.size()))
        body.replace(p, 2, password);
    resp.body = body;
    // Finds a secret only when it appears verbatim and in full.
    const auto no_secret = [&](const std::string& text) {
        return text.find(api_key) == std::string::npos && text.find(password) == std::string::npos;
    };

    switch (data[0] % 3) {
    // Only this reader is handed the two secrets, so only its failure texts are searched for them.
    // The other two readers get the response alone.
    case 0: {
        auto r = FirebaseAuthClient::read_answer(resp, {api_key, password});
        if (!r.ok()) {
            FUZZ_CHECK(no_secret(r.error().message), "an authentication failure holds a secret");
            FUZZ_CHECK(!fuzz::holds_control(r.error().message), "an authentication failure breaks the line");
            return;
        }
        FUZZ_CHECK(r.value().is_object(), "an authentication answer taken is not an object");
        // Either spelling may be absent. One that is present must be a value that integer_in
        // accepts between 0 and kMaxLifetimeSeconds.
        for (const char* k : {"expiresIn", "expires_in"})
            if (r.value().contains(k))
                FUZZ_CHECK(answer::integer_in(r.value().at(k), 0, answer::kMaxLifetimeSeconds).has_value(),
                           "a lifetime out of range is taken");
        break;
    }
    case 1: {
        auto r = FirebaseDatabase::read_answer(resp);
        if (!r.ok()) {
            FUZZ_CHECK(!fuzz::holds_control(r.error().message), "a database failure breaks the line");
            // The limit leaves three bytes on top of kLogBytes, as the checks on the image log
            // text and the Spotify refusals do.
            FUZZ_CHECK(r.error().message.size() <= answer::kLogBytes + 3, "a database failure is not cut short");
        } else {
            FUZZ_CHECK(resp.status >= 200 && resp.status < 300, "a database refusal is taken as an answer");
        }
        break;
    }
    default: {
        auto r = ServiceAccount::read_token_answer(resp);
        if (!r.ok()) {
            FUZZ_CHECK(!fuzz::holds_control(r.error().message), "a token failure breaks the line");
            return;
        }
        // Stricter than the database reader above: a token may come only from status 200, not from
        // another 2xx.
        FUZZ_CHECK(resp.status == 200, "a token is taken from a refusal");
        FUZZ_CHECK(!r.value().access_token.empty(), "an empty token is taken");
        FUZZ_CHECK(r.value().expires_in >= 0 && r.value().expires_in <= answer::kMaxLifetimeSeconds,
                   "a token lifetime out of range is taken");
        break;
    }
    }
}
