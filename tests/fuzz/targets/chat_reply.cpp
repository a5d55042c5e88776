// The prompt writer's reply extraction: a text or a failure, never both; a
// text only from a 2xx; no failure text holds the key, however the answer quotes it.
#include <string>

#include "../FuzzCheck.h"
#include "Handlers/GptHandler.h"

FUZZ_TARGET(chat_reply) {
    if (size < 1) return;
    const std::string key = "sk-fuzz-SECRET-0123456789";
    const long status = fuzz::status_of(data[0]);
    const std::string body =
        fuzz::with_secret(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), key);
    const GptHandler::Reply r = GptHandler::read_reply(status, body, key);
    FUZZ_CHECK(!(r.text && r.error), "a reply is both a text and a failure");
    if (r.error) FUZZ_CHECK(r.error->find(key) == std::string::npos, "a failure text holds the key");
    if (r.text) {
        FUZZ_CHECK(!r.text->empty(), "an empty text is given");
        FUZZ_CHECK(status >= 200 && status < 300, "a text is taken from an error status");
    }
}
