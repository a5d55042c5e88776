// The loop's splitting and cleaning of the prompt writer's answers: one
// prompt per line that is not blank, none spanning lines; opening prompts
// trimmed and never empty; follow-up prompts without any "---".
#include <string>

#include "../FuzzCheck.h"
#include "Core/TextTrim.h"
#include "Handlers/PromptHandler.h"

FUZZ_TARGET(prompt_split) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    size_t non_blank = 0;
    for (size_t start = 0;;) {
        const size_t end = answer.find('\n', start);
        const std::string line = answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!trim_text(line).empty()) ++non_blank;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const auto opening = PromptHandler::split_opening_prompts(answer);
    FUZZ_CHECK(opening.size() == non_blank, "opening prompts are not one per non-blank line");
    for (const auto& p : opening) {
        FUZZ_CHECK(!p.empty() && p.find('\n') == std::string::npos, "an opening prompt is empty or spans lines");
        FUZZ_CHECK(trim_text(p) == p, "an opening prompt is not trimmed");
        FUZZ_CHECK(answer.find(p) != std::string::npos, "an opening prompt is not from the answer");
    }
    const auto follow_up = PromptHandler::clean_follow_up_prompts(answer);
    FUZZ_CHECK(follow_up.size() == non_blank, "follow-up prompts are not one per non-blank line");
    for (const auto& p : follow_up) {
        FUZZ_CHECK(p.find('\n') == std::string::npos, "a follow-up prompt spans lines");
        FUZZ_CHECK(p.find("---") == std::string::npos, "a follow-up prompt keeps a ---");
    }
}
