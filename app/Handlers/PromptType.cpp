/*
 * Holds the number of the process's current style and turns it into a name and an imagery text
 * through a fixed table. Selecting stores a number in an atomic, and the getters load that number
 * and search the table for its row, so readers and writers need no lock. A number outside the
 * table's range becomes 1 both when it is stored and when it is read.
 */
#include "Handlers/PromptType.h"

#include <atomic>

namespace {

// The one current style of the process. A plain number read and written whole
// never tears; name and imagery are looked up in the constant table.
std::atomic<int> g_current_style{1};

// These bounds repeat the numbers of the rows in table(). A seventeenth row added there without
// raising 16 here could not be selected: 17 would be stored as 1.
bool in_table(int number) { return number >= 1 && number <= 16; }

}  // namespace

// The rows are built on the first call; C++ makes that initialization happen once even when
// several threads arrive together.
const std::vector<PromptType::Style>& PromptType::table() {
    // Never destroyed: loop threads may still read it while the process exits.
    static const auto& styles = *new std::vector<Style>{
        {1, "AI",
         "subtle, context-adaptive visuals shaped entirely by the song’s tone and rhythm — without a "
         "predefined aesthetic"},
        {2, "Cartoon",
         "stylized imagery loosely inspired by animated art, with bold contrasts, smooth shapes, and playful "
         "exaggeration"},
        {3, "Psychedelic",
         "abstract, color-rich distortions evoking fluidity, layered textures, and shifting perception"},
        {4, "Anime",
         "animation-influenced styling with crisp linework, expressive motion, and vibrant emotional "
         "undertones"},
        {5, "Realistic",
         "naturalistic detail and lighting that enhances authenticity without overpowering mood or meaning"},
        {6, "Sad",
         "muted compositions with softened contrast and an atmosphere of emotional quiet or introspection"},
        {7, "Happy",
         "uplifted scenes with bright tones and light energy that hint at joy without becoming overly "
         "literal"},
        {8, "Dreamy", "soft, weightless imagery with pastel gradients, haze, and gentle surrealism"},
        {9, "Fantasy",
         "imaginative visual influences drawn from mythical or enchanted settings, lightly layered atop the "
         "core scene"},
        {10, "Surreal", "mildly illogical or dreamlike structures and arrangements that defy strict realism"},
        {11, "Minimalist", "simplified visual framing using clean space, light form, and restrained detail"},
        {12, "Vintage",
         "a retro-flavored texture with aged color tones and classic composition, lightly echoing older "
         "eras"},
        {13, "Comic",
         "visual stylization influenced by graphic storytelling: sharp contours, dynamic framing, and "
         "pop-art rhythm"},
        {14, "Outdoors", "open-air environments and natural elements that emphasize space, sky, and terrain"},
        {15, "Love", "emotive imagery gently shaped by warmth, closeness, and subtle intimacy"},
        {16, "Nightmare",
         "slightly disorienting or eerie visual tone — shadowed forms and unsettling mood used with "
         "restraint"},
    };
    return styles;
}

// Builds a new map for the caller, so changing it leaves the table alone.
std::map<int, std::string> PromptType::prompt_mapping() {
    std::map<int, std::string> m;
    for (const auto& s : table()) m.emplace(s.number, s.name);
    return m;
}

// Keyed by name, so walking the map goes alphabetically (AI, Anime, Cartoon) and not by number.
// Names must stay unique: emplace would keep the first row and drop a later one.
std::map<std::string, std::string> PromptType::imagery_mapping() {
    std::map<std::string, std::string> m;
    for (const auto& s : table()) m.emplace(s.name, s.imagery);
    return m;
}

void PromptType::select_prompt_type(int number) {
    g_current_style.store(in_table(number) ? number : 1, std::memory_order_release);
}

int PromptType::current_number() const {
    const int n = g_current_style.load(std::memory_order_acquire);
    return in_table(n) ? n : 1;
}

std::string PromptType::getCurPromp() const {
    const int n = current_number();
    // The fallback below is reached only if the table has no row for a number that in_table
    // accepts.
    for (const auto& s : table())
        if (s.number == n) return s.name;
    return "AI";
}

// Loads the style once, through its name. A caller that asks for the name and the imagery in two
// calls can get them from two styles if a selection falls between.
std::string PromptType::getImageryForPrompt() const {
    const std::string name = getCurPromp();
    for (const auto& s : table())
        if (name == s.name) return s.imagery;
    return kFallbackImagery;
}
