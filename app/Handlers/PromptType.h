#pragma once

#include <map>
#include <string>
#include <vector>

// The current image style. Every PromptType is a handle on the one
// process-wide style, so that two places that construct one see each other's
// selection at once. The style is held as one atomic number; a reader always
// sees a whole style.
class PromptType {
public:
    struct Style {
        int number;
        const char* name;
        const char* imagery;
    };

    PromptType() = default;

    void select_prompt_type(int number);    // 1..16; anything else selects AI
    std::string getCurPromp() const;        // name of the current style
    std::string getImageryForPrompt() const;
    int current_number() const;

    static const std::vector<Style>& table();            // the sixteen styles, in order
    static std::map<int, std::string> prompt_mapping();  // number -> name
    static std::map<std::string, std::string> imagery_mapping();  // name -> imagery
    static constexpr const char* kFallbackImagery = "abstract and experimental visuals";
};
