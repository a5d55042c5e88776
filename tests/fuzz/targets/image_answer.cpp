// The image client's answer handling: a failure or a readable answer; the
// log text is the body as received, one line, cut short, and neither it nor
// a failure text holds the key.
#include <string>

#include "../FuzzCheck.h"
#include "Handlers/GenerationHandler.h"
#include "Services/AnswerParse.h"

FUZZ_TARGET(image_answer) {
    if (size < 1) return;
    const std::string key = "sd-fuzz-SECRET-0123456789";
    const long status = fuzz::status_of(data[0]);
    const std::string body =
        fuzz::with_secret(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), key);
    const auto a = GenerationHandler::read_answer(status, body, {key});
    if (a.error) {
        FUZZ_CHECK(a.error->find(key) == std::string::npos, "a failure text holds the key");
        FUZZ_CHECK(!a.address, "a failure names an image");
        return;
    }
    FUZZ_CHECK(status >= 200 && status < 300, "an answer is taken from an error status");
    FUZZ_CHECK(a.log_text.find(key) == std::string::npos, "the log text holds the key");
    FUZZ_CHECK(!fuzz::holds_control(a.log_text), "the log text is not one line");
    FUZZ_CHECK(a.log_text.size() <= answer::kLogBytes + 3, "the log text is not cut short");
    if (body.size() <= answer::kLogBytes && !fuzz::holds_control(body) && body.find(key) == std::string::npos)
        FUZZ_CHECK(a.log_text == body, "the log text is not the body as received");
}
