/*
 * Turns a prompt into a varied answer without running a model. The message's opening words decide
 * its kind, fixed markers in the text yield the song, artist, position and feedback, and a hash of
 * those facts seeds a Dice that picks phrases from the word lists. The phrases are then joined
 * into the sentence for that kind, or into three prompts. Nothing is kept between calls, so equal
 * messages get equal text. Opening words and markers must match the incoming wording exactly; a
 * fact whose marker is missing stays empty or zero.
 */
#include "devstack/DemoWriter.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "devstack/Dice.h"

namespace devstack {
namespace {

using Words = std::vector<const char*>;

// Searching backwards from position 0 can match only at the very start, so the rest of the message
// is never scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Text made only of blanks gives an empty string; past that check the search for the last
// non-blank character cannot fail.
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The text between `open` and the next `close` (from the start of `from`).
std::string between(const std::string& s, const std::string& open, const std::string& close,
                    size_t from = 0) {
    // A missing opening marker gives an empty result, while a missing closing one gives everything
    // to the end of the text.
    const size_t a = s.find(open, from);
    if (a == std::string::npos) return {};
    const size_t b = s.find(close, a + open.size());
    return s.substr(a + open.size(), b == std::string::npos ? std::string::npos : b - a - open.size());
}

// The rest of the line that starts with `label`.
std::string line_after(const std::string& s, const std::string& label) {
    // The line break before the label keeps a mention in mid-line from matching. It also means
    // that a label on the first line of the message is not found.
    const size_t at = s.find("\n" + label);
    if (at == std::string::npos) return {};
    return trimmed(between(s, "\n" + label, "\n", at));
}

// What a message says about the song and the listener's wishes. Times are in seconds. Fields that
// a kind of message does not fill stay empty or zero, and a length of zero counts as unknown.
struct Facts {
    std::string song, artist, imagery, mood, feedback;
    long long elapsed = 0, length = 0;
};

// Reads the digits right after the label and stops at the first other character, so "83 seconds"
// gives 83. A missing label or text that is no number gives 0.
long long number_after(const std::string& s, const std::string& label) {
    const size_t at = s.find(label);
    return at == std::string::npos ? 0 : std::atoll(s.c_str() + at + label.size());
}

// Each group of kinds has its own layout and markers, so a change to one prompt's wording must be
// followed in its branch here as well as in kind_of.
Facts read_facts(DemoWriter::Kind kind, const std::string& m) {
    Facts f;
    using K = DemoWriter::Kind;
    if (kind == K::Mood || kind == K::Themes || kind == K::Context) {
        // The marker is 10 characters long, hence the offsets below. If it is absent, the second
        // search starts past the end and fails too, leaving both song and artist empty.
        const size_t open = m.find("the song '");
        const size_t by = m.find("' by ", open);
        if (open != std::string::npos && by != std::string::npos) {
            f.song = m.substr(open + 10, by - open - 10);
            f.artist = between(m, "' by ", "'", by);
        }
        if (kind == K::Context) {
            f.elapsed = number_after(m, "', at ");
            f.length = number_after(m, "seconds out of ");
        }
    } else if (kind == K::Opening || kind == K::FollowUp) {
        const std::string line = line_after(m, "Song: '");
        // Taking the last "' by " keeps a title that contains those characters whole. For example,
        // "Neon Rain' by The Paper Lanterns (Album: 'Streetlight Hymns')" gives the song Neon
        // Rain, and the artist is then cut before the album part.
        const size_t by = line.rfind("' by ");
        if (by != std::string::npos) {
            f.song = line.substr(0, by);
            f.artist = line.substr(by + 5);
            const size_t album = f.artist.find(" (Album: '");
            if (album != std::string::npos) f.artist.resize(album);
        }
        if (kind == K::Opening) {
            f.elapsed = number_after(m, "Time in Song: ");
            f.length = number_after(m, "seconds out of ");
        } else {
            f.elapsed = number_after(m, "Elapsed Time: ");
            // The elapsed number just read serves as the marker for the length: with "Elapsed
            // Time: 83/198" the search is for "83/" and yields 198. The elapsed time must
            // therefore be read first.
            f.length = number_after(m, std::to_string(f.elapsed) + "/");
        }
        f.imagery = line_after(m, "Imagery Style: ");
        f.mood = line_after(m, "Mood: ");
        // The summary is preferred; the raw feedback above it is used only when the summary is
        // missing or blank.
        std::string summary = trimmed(between(m, "Feedback Summary:\n", "\n(Incorporate"));
        f.feedback =
            summary.empty() ? trimmed(between(m, "User Feedback:\n", "\nFeedback Summary:")) : summary;
    } else if (kind == K::Directive) {
        std::string list = trimmed(between(m, "### User Feedback ###\n", "\n\n### Task ###"));
        // "['a', 'b']" reads as "a and b".
        if (list.size() >= 2 && list.front() == '[' && list.back() == ']')
            list = list.substr(1, list.size() - 2);
        // Commas separate items only outside quotes, and an item closes with the same quote
        // character that opened it. So ["it's blue, mostly", 'more fog'] becomes "it's blue,
        // mostly and more fog".
        std::string out, item;
        bool quoted = false;
        char quote = 0;
        for (char c : list) {
            if (!quoted && (c == '\'' || c == '"')) {
                quoted = true;
                quote = c;
            } else if (quoted && c == quote) {
                quoted = false;
            } else if (!quoted && c == ',') {
                // Blank items are dropped, so they leave no stray "and" behind.
                if (!trimmed(item).empty()) out += (out.empty() ? "" : " and ") + trimmed(item);
                item.clear();
            } else {
                item += c;
            }
        }
        // The last item has no comma after it and has to be added here.
        if (!trimmed(item).empty()) out += (out.empty() ? "" : " and ") + trimmed(item);
        f.feedback = out;
    }
    return f;
}

// Pads the seconds to two digits, so 65 gives 1:05. Minutes are not turned into hours: 3725 gives
// 62:05.
std::string clock_text(long long seconds) {
    std::ostringstream o;
    o << seconds / 60 << ':' << (seconds % 60 < 10 ? "0" : "") << seconds % 60;
    return o.str();
}

// Where in the song the moment falls.
const char* phase(long long elapsed, long long length) {
    // An unknown length would otherwise lead to a division by zero.
    if (length <= 0) return "the opening bars";
    // Divided as doubles, since whole-number division would give 0 for every moment before the
    // end. 83 of 198 seconds is about 0.42, the rising pre-chorus; a position past the end falls
    // through to the outro.
    const double t = static_cast<double>(elapsed) / static_cast<double>(length);
    if (t < 0.12) return "the opening bars";
    if (t < 0.3) return "the first verse";
    if (t < 0.45) return "the rising pre-chorus";
    if (t < 0.62) return "the chorus";
    if (t < 0.78) return "the bridge";
    if (t < 0.92) return "the final chorus";
    return "the fading outro";
}

// The first words of a feedback text, without its final full stop, lower-case first.
std::string short_clause(const std::string& text, size_t max_words) {
    std::istringstream in(text);
    std::string word, out;
    // Reading word by word also turns line breaks into single spaces, which keeps a prompt in one
    // paragraph when the feedback spans several lines.
    for (size_t n = 0; n < max_words && in >> word; ++n) out += (out.empty() ? "" : " ") + word;
    while (!out.empty() && (out.back() == '.' || out.back() == '!' || out.back() == ',')) out.pop_back();
    // A second capital marks an abbreviation, which is left alone: "VHS grain." becomes "VHS
    // grain", but "More fog." becomes "more fog". The casts are needed because these functions are
    // undefined for negative char values, such as bytes of accented letters.
    if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
        !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1]))))
        out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
}

// The lists are fitted to the sentences that use them: subjects are singular to agree with the
// verbs in kActions, and they start in lower case because they also appear in mid-sentence. No
// list may be empty, as Dice::from takes a remainder by its size. Adding, removing or reordering
// entries changes the answers for existing seeds.
const Words kSubjects = {"a lone dancer in a red coat",
                         "a girl in a yellow raincoat",
                         "an old drummer",
                         "a skater on a rooftop",
                         "a paper fox",
                         "a cyclist with no lights",
                         "a lighthouse keeper",
                         "a choir of silhouettes",
                         "a boy with a kite",
                         "a woman in a silver dress",
                         "a street musician",
                         "a pair of runaway lovers",
                         "a wolf made of smoke",
                         "a child holding a lantern",
                         "a sailor at the helm"};
const Words kActions = {"spins through",
                        "sprints along",
                        "leaps across",
                        "reaches out over",
                        "stumbles through",
                        "drifts above",
                        "pushes against the wind on",
                        "tears a path through",
                        "dances barefoot across",
                        "climbs toward the edge of"};
const Words kPlaces = {"rain-slicked neon streets",
                       "a moonlit wheat field",
                       "a crowded subway platform",
                       "a cliff above a stormy sea",
                       "a glowing greenhouse",
                       "a rooftop at dusk",
                       "a flooded ballroom",
                       "an empty highway at dawn",
                       "a frozen lake cracking underfoot",
                       "a carnival whose rides spin in the dark",
                       "a forest of burning birches",
                       "a desert highway under a thunderhead"};
const Words kLight = {"under flickering sodium lamps",     "as golden-hour light cuts through dust",
                      "lit by a storm of fireflies",       "in cold blue moonlight",
                      "beneath strobing stage lights",     "while lightning splits the sky",
                      "in the glow of a thousand candles", "against a blood-orange sunset",
                      "through drifting violet fog"};
const Words kMotion = {"sparks trailing from every step",
                       "confetti caught mid-air",
                       "hair whipping in the wind",
                       "petals scattering into the dark",
                       "reflections splintering in the puddles",
                       "glass raining down in slow motion",
                       "birds bursting upward from the ground",
                       "ribbons of light unspooling behind",
                       "waves crashing higher with every beat",
                       "dust rising in spirals"};
// Follows the article "a" in the mood answer, so entries must start with a consonant sound.
const Words kTempo = {"slow, heavy",    "restless, driving", "loose, swaying",
                      "tight, pulsing", "hushed, lilting",   "breathless, galloping"};
const Words kTexture = {"warm analogue synths",
                        "brittle guitar lines",
                        "a thick, rolling bass",
                        "close, breathy vocals",
                        "shimmering reverb-soaked keys",
                        "hand drums and claps",
                        "a string section that swells and recedes"};
const Words kFeeling = {"longing",         "defiant joy",      "late-night loneliness",
                        "quiet hope",      "restless freedom", "bittersweet nostalgia",
                        "tender devotion", "simmering anger"};
const Words kColors = {"amber and deep teal", "washed-out pinks and grey", "electric blue and black",
                       "gold and rust",       "violet and silver",         "emerald and midnight blue"};
const Words kSymbols = {"an open road",
                        "a burning letter",
                        "a broken clock",
                        "a lit window in the rain",
                        "a paper boat",
                        "a tide pulling out",
                        "a swing moving on its own",
                        "a city seen from above"};
// Complete clauses, unlike the other lists, because each one supplies the main verb of the context
// answer.
const Words kMoments = {"the vocals climb into a held high note",
                        "the drums drop out and a lone guitar rings",
                        "a wall of harmonies crashes in",
                        "the bass locks into a hypnotic groove",
                        "the singer's voice cracks on a whispered line",
                        "the beat doubles and the chords brighten",
                        "everything falls silent except a trembling piano"};
const Words kTwists = {"bathed in swirling light", "while the sky folds like paper above",
                       "as gravity loosens its grip on everything", "with colours bleeding into the air",
                       "as if seen through a rain-streaked window"};

// Every prompt shares the same scene pattern, feedback and imagery. The index adds the difference:
// 0 names the song and its current phase, 1 adds a texture when the artist is known, and 2 adds
// nothing.
std::string prompt_line(Dice& p, const Facts& f, int index) {
    std::string s = std::string(p.from(kSubjects)) + " " + p.from(kActions) + " " + p.from(kPlaces) + " " +
                    p.from(kLight) + ", " + p.from(kMotion);
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    if (index == 0 && !f.song.empty())
        s += ", during " + std::string(phase(f.elapsed, f.length)) + " of '" + f.song + "'";
    if (index == 1 && !f.artist.empty()) s += ", the air trembling with " + std::string(p.from(kTexture));
    // The clause arrives without its final stop, so the one added at the end is not doubled. The
    // limits of 14 and 4 words keep long feedback or style text from swamping the scene.
    if (!f.feedback.empty()) s += ", " + short_clause(f.feedback, 14);
    if (!f.imagery.empty()) s += ", in a " + short_clause(f.imagery, 4) + " style";
    return s + ".";
}

// One Dice serves all three prompts, so each takes further numbers from the sequence; a new one
// per prompt would repeat the same scene. The blank lines mark where one prompt ends and the next
// begins.
std::string three_prompts(const Facts& f, std::uint64_t seed) {
    Dice p(seed);
    return prompt_line(p, f, 0) + "\n\n" + prompt_line(p, f, 1) + "\n\n" + prompt_line(p, f, 2);
}

}  // namespace

// No opening here is the start of another, so the order of the tests does not matter. The two
// expert prompts differ only in their last word, "separate" or "rich", and must be compared that
// far.
DemoWriter::Kind DemoWriter::kind_of(const std::string& m) {
    if (starts_with(m, "Analyze the current moment in the song '")) return Kind::Context;
    if (starts_with(m, "Analyze the song '")) return Kind::Mood;
    if (starts_with(m, "Carefully analyze the song '")) return Kind::Themes;
    if (starts_with(m, "The user has provided creative feedback")) return Kind::Directive;
    if (starts_with(m, "You are an expert prompt engineer. Generate three separate")) return Kind::Opening;
    if (starts_with(m, "You are an expert prompt engineer. Generate three rich")) return Kind::FollowUp;
    return Kind::Other;
}

std::string DemoWriter::write(const std::string& m) {
    const Kind kind = kind_of(m);
    const Facts f = read_facts(kind, m);
    // The kind shifts the hash's starting value, so that mood and themes of one song draw from
    // different sequences. Line breaks keep neighbouring facts apart in the hashed text. Imagery
    // is left out: changing it alters the style words of a prompt but not its scene.
    const std::uint64_t seed =
        Dice::hash(f.song + '\n' + f.artist + '\n' + std::to_string(f.elapsed) + '\n' + f.feedback,
                   0xcbf29ce484222325ULL + static_cast<std::uint64_t>(kind));
    Dice p(seed);
    const std::string song = f.song.empty() ? "this song" : "'" + f.song + "'";
    const std::string by = f.artist.empty() ? "" : " by " + f.artist;
    switch (kind) {
        case Kind::Mood:
            return song + by + " moves at a " + p.from(kTempo) + " pace, carried by " + p.from(kTexture) +
                   " and " + p.from(kTexture) + ". The feeling is one of " + p.from(kFeeling) +
                   ", never quite resolved: " +
                   "the energy gathers, pulls back, then spills over again. Picture " + p.from(kColors) +
                   " light " + p.from(kLight) + ", with " + p.from(kMotion) + ".";
        case Kind::Themes:
            return std::string(p.from(kFeeling)) + " and " + p.from(kFeeling) + ", pictured as " +
                   p.from(kSymbols) + " in " + p.from(kColors) + ", " + p.from(kPlaces) + " all around it.";
        // With 83 of 198 seconds into Neon Rain this begins "At 1:23, in the rising pre-chorus of
        // 'Neon Rain'".
        case Kind::Context: {
            std::string s = "At " + clock_text(f.elapsed) + ", in " + phase(f.elapsed, f.length) + " of " +
                            song + ", " + p.from(kMoments) + " — like " + p.from(kSubjects) + " " +
                            p.from(kLight) + ".";
            return s;
        }
        case Kind::Directive: {
            const std::string want = f.feedback.empty() ? std::string("something unexpected") : f.feedback;
            return "Fill the frame with " + want + ", " + p.from(kTwists) + ", as " + p.from(kSubjects) +
                   " " + p.from(kActions) + " " + p.from(kPlaces) + ".";
        }
        case Kind::Opening:
        case Kind::FollowUp:
            // Passes the seed rather than p, so the prompts start their own sequence from the
            // beginning.
            return three_prompts(f, seed);
        case Kind::Other:
            break;
    }
    // Reached only by messages of no known kind, which get this same sentence whatever they say.
    return "Warm, driving and wistful, with a bright pulse under hazy vocals.";
}

// The function captures nothing and looks only at the last user message, so earlier turns of a
// conversation do not affect the answer.
FakeOpenAI::Responder DemoWriter::responder() {
    return [](const nlohmann::json& request) {
        return FakeOpenAI::Reply::content(write(FakeOpenAI::last_user_message(request)));
    };
}

}  // namespace devstack
