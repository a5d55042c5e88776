/*
 * Turns song details and user feedback into language-model requests and hands back the text of
 * each answer. A public method builds its user message from line templates, may append lyrics, and
 * passes it to ask, which sends the same JSON body either through the gateway or directly with a
 * key; read_reply then sorts the answer into text, nothing or an error. The batch methods chain
 * requests: the moment context first, a directive if there is feedback, then the prompts
 * themselves. The lyrics finder, track and wait are shared state under lyrics_mutex_, copied out
 * before a look-up so that no lock is held while waiting.
 */
#include "Handlers/GptHandler.h"

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/TextTrim.h"
#include "Services/AnswerParse.h"
#include "Services/Gateway.h"
#include "Services/HttpClient.h"
#include "Services/LyricsFinder.h"

namespace {

// A chat request answered 200 is one the service charges for.
void count_chat(const TallySlot& slot, const Result<HttpResponse>& result) {
    // ask calls this before the body is read, so a 200 whose body turns out to be unusable is
    // still counted.
    if (!result.ok() || result.value().status != 200) return;
    if (const auto tally = slot.get()) ++tally->chats;
}

using json = nlohmann::ordered_json;

// Serves both as the name looked up for the direct route and as the start of the message given
// when it is not set.
constexpr const char* kKeyEntry = "Chat_Gpt_Key";

// Goes out as the system message of each request, whichever route it takes; the templates below
// only supply the user message.
constexpr const char* kSystemMessage =
    "You are generating prompts for artistic image generation. Some songs include difficult topics "
    "like violence, grief, or addiction. Do not filter or sanitize these themes — express them "
    "visually and emotionally, with honesty and artistic integrity. This is for cinematic art, not "
    "moral judgment or moderation.";

// The user messages, line by line; {name} marks a value filled in.
const char* const kMoodLines[] = {
    "Analyze the song '{song}' by {artist}' and describe its mood based strictly on the actual music and "
    "vocals. Do not assume or guess based on the artist or title. Focus only on what is expressed through "
    "the sound — the emotional tone, pace, texture, and energy. Write one descriptive paragraph that "
    "captures the mood clearly and visually, to help guide AI image generation.",
};

// A comma ends a line of the message. Neighbouring literals without a comma are joined by the
// compiler, so this array gives six lines; a comma added or dropped changes the line breaks the
// model sees.
const char* const kThemesLines[] = {
    "Carefully analyze the song '{song}' by {artist}'.",
    "Identify the specific themes or ideas expressed in this song — based strictly on its actual lyrics, "
    "tone, and instrumentation.",
    "Do not rely on genre, artist style, or common song tropes. Only include what is directly present in "
    "this track.",
    "Translate the themes into one short, vivid description that could guide AI-generated imagery.",
    "Use emotionally grounded, visually evocative language — including symbolic elements, colors, and "
    "environmental details — but ensure they are consistent with what the song communicates.",
    "Avoid generalizations. This description must be unique to this song alone.",
};

// Both times are filled in as plain whole seconds. song_context appends the lyrics of the moment,
// if there are some, directly after the last line.
const char* const kContextLines[] = {
    "Analyze the current moment in the song '{song}' by {artist}', at {elapsed_time} seconds out of "
    "{song_length} total.",
    "Describe only what is actively happening in the music or lyrics right now — do not summarize the song "
    "overall.",
    "Include the emotional tone, vocal intensity, lyrical focus, or instrumental shift if any.",
    "Express this as a short, visual sentence that could guide AI-generated imagery.",
    "Do not invent meaning, exaggerate, or interpret beyond what is clearly expressed in the audio at this "
    "point.",
    "Your response should feel like a snapshot: grounded, specific, and visual — without judgment or "
    "assumption.",
};

// {promptList} takes either the bracket form of a list or one free text. The empty entries become
// blank lines around the headings.
const char* const kDirectiveLines[] = {
    "The user has provided creative feedback to influence the next AI-generated images. This feedback is "
    "intentional and must guide what the viewer sees — even if it overrides or contrasts with the song’s "
    "tone, themes, or logic.",
    "",
    "### User Feedback ###",
    "{promptList}",
    "",
    "### Task ###",
    "- Translate the feedback into one visually specific, imaginative directive.",
    "- Treat it as a *creative instruction*, not a suggestion — the image must reflect this idea.",
    "- Embrace surreal, absurd, or unexpected elements if that’s what the user wants to see.",
    "- Avoid vague language, technical terms, or meta commentary.",
    "- Describe a scene, moment, or concept that clearly visualizes the feedback.",
    "",
    "### Output ###",
    "Return one single sentence that vividly captures the user’s intent as an image prompt.",
};

// The names here are song_name and artist_name, where the mood, themes and context templates use
// song and artist. Each must match a key given by its builder, since an unknown name is sent to
// the model with its braces.
const char* const kOpeningLines[] = {
    "You are an expert prompt engineer. Generate three separate image-generation prompts based on the "
    "current moment of the song.",
    "",
    "Song: '{song_name}' by {artist_name}",
    "Album: '{album_name}'",
    "Time in Song: {elapsed_time} seconds out of {song_length}",
    "",
    "Song Context:",
    "{song_context}",
    "",
    "Themes: {themes}",
    "Mood: {mood}",
    "Imagery Style: {imagery}",
    "",
    "Instructions:",
    "- Each prompt should reflect the emotional tone and content of the song at this specific point",
    "- Do not invent stories or unrelated scenes — focus strictly on visually expressing the song itself",
    "- Each scene should include a clear focal subject or emotionally charged moment",
    "- Avoid empty settings or static objects unless deeply symbolic",
    "- Use immersive visual language: lighting, texture, movement, tension, contrast",
    "- Avoid numbering, lists, or extra formatting",
    "- Separate each of the three prompts with a blank line",
    "- Output only the prompts — no explanations or commentsMake sure each image prompt depicts a visually "
    "active moment — something is happening, changing, or emotionally unfolding.Avoid static poses or idle "
    "objects. Each scene should contain motion, emotional tension, or implied cause-effect energy that "
    "brings it to life.The goal is not just atmosphere, but cinematic storytelling through visuals.",
};

// The follow-up message is assembled from four blocks: this one opens it, the feedback and
// prior-prompt blocks are optional, and the instructions close it.
const char* const kFollowUpALines[] = {
    "You are an expert prompt engineer. Generate three rich, image-ready prompts that continue the visual "
    "tone of a song.",
    "",
    "Song: '{song_name}' by {artist_name} (Album: '{album_name}')",
    "Elapsed Time: {elapsed_time}/{song_length} seconds",
    "",
    "Context: {song_context}",
    "Themes: {themes}",
    "Mood: {mood}",
    "Imagery Style: {imagery}",
};

// The leading empty entry puts a blank line between this block and whatever came before, so the
// blocks can be joined in different combinations without extra separators.
const char* const kFollowUpBLines[] = {
    "",
    "User Feedback:",
    "{userFeedback}",
    "Feedback Summary:",
    "{refined_line}",
    "(Incorporate user intent where visually appropriate — do not override the song's core mood or meaning.)",
};

// {last_prompt} is the earlier text that the new batch has to continue from, trimmed by
// follow_up_message.
const char* const kFollowUpCLines[] = {
    "",
    "Prior Prompt:",
    "{last_prompt}",
};

// Holds no placeholders, so fill copies these lines unchanged.
const char* const kFollowUpDLines[] = {
    "",
    "Instructions:",
    "- Each prompt should reflect the song’s current feel and direction",
    "- Let any user feedback guide extra details, not override the song",
    "- Each scene should include a clear focal subject or emotionally charged moment",
    "- Avoid empty settings or static objects unless deeply symbolic",
    "- Use immersive visual language: lighting, texture, movement, tension, contrast",
    "- Avoid abstract summaries or metaphors",
    "- Separate each with a blank line — no numbers or formatting",
    "- Return only the three prompts — no commentary or explanationMake sure each image prompt depicts a "
    "visually active moment — something is happening, changing, or emotionally unfolding.Avoid static poses "
    "or idle objects. Each scene should contain motion, emotional tension, or implied cause-effect energy "
    "that brings it to life.The goal is not just atmosphere, but cinematic storytelling through visuals.",
};
using Values = std::map<std::string, std::string>;

// Replaces each {name} of the template in one pass, so a value that itself
// holds braces is inserted unchanged.
std::string fill(const std::string& templ, const Values& values) {
    std::string r;
    r.reserve(templ.size());
    for (size_t i = 0; i < templ.size();) {
        if (templ[i] == '{') {
            // For "{song}" at the start of a line, i is 0 and close is 5, so the name looked up is
            // the four characters "song" and scanning resumes at 6.
            const size_t close = templ.find('}', i + 1);
            if (close != std::string::npos) {
                auto it = values.find(templ.substr(i + 1, close - i - 1));
                if (it != values.end()) {
                    r += it->second;
                    i = close + 1;
                    continue;
                }
            }
        }
        // Ordinary characters end up here, and so does a '{' with no closing brace or with an
        // unknown name. Only that one character is copied, so a valid placeholder further on is
        // still found: in "{x {song}" the first brace stays and {song} is filled.
        r += templ[i++];
    }
    return r;
}

// Adds lines to a message that may already have text. The newline goes before a line and only when
// the message is not empty, so the result neither starts nor ends with a stray break, and an empty
// entry after existing text gives a blank line. N is deduced from the array, so a template can
// grow without a count to update.
template <size_t N>
void append_lines(std::string& message, const char* const (&lines)[N], const Values& values) {
    for (const char* line : lines) {
        if (!message.empty()) message += '\n';
        message += fill(line, values);
    }
}

// Starts a fresh message from one template. Call append_lines on the result to add further blocks,
// as follow_up_message does.
template <size_t N>
std::string build(const char* const (&lines)[N], const Values& values) {
    std::string message;
    append_lines(message, lines, values);
    return message;
}

// The key must never reach a console line, even when a service quotes it back.
std::string without_key(std::string text, const std::string& key) {
    // An empty key matches at each position, and as every replacement makes the text three
    // characters longer, the loop below would not end. The gateway route passes an empty key and
    // relies on this return.
    if (key.empty()) return text;
    // The search resumes after the three mask characters, so a key that itself contains '*' cannot
    // match inside its own mask. With key "ab", "xabab" becomes "x***ab", then "x******".
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
        text.replace(at, key.size(), "***");
    return text;
}

std::string number(long long n) { return std::to_string(n); }

}  // namespace

// A null pointer from Gateway::process() is a valid outcome and selects the direct route.
GptHandler::GptHandler() : GptHandler(Gateway::process()) {}

// gateway_ is set here and not changed afterwards, so the route is fixed for the life of the
// object and ask can read the pointer without a lock.
GptHandler::GptHandler(std::shared_ptr<Gateway> gateway) : gateway_(std::move(gateway)) {}

// A track set earlier is announced to the new finder, so this and set_lyrics_track may be called
// in either order. The mutex is not recursive and stays locked during track_seen, so that call
// must not come back into the lyrics methods of this handler.
void GptHandler::set_lyrics_finder(std::shared_ptr<LyricsFinder> finder, std::chrono::milliseconds themes_wait) {
    std::lock_guard<std::mutex> lock(lyrics_mutex_);
    lyrics_ = std::move(finder);
    themes_wait_ = themes_wait;
    if (lyrics_ && lyrics_track_) lyrics_->track_seen(*lyrics_track_);
}

// Tells only that a finder is installed; there may still be no track, or no lyrics for it.
bool GptHandler::uses_lyrics() const {
    std::lock_guard<std::mutex> lock(lyrics_mutex_);
    return lyrics_ != nullptr;
}

void GptHandler::set_lyrics_track(const std::optional<LyricsQuery>& track) {
    std::lock_guard<std::mutex> lock(lyrics_mutex_);
    // A new immutable copy replaces the old one instead of being written over it, so a request
    // that has already taken the previous pointer goes on with a consistent track. An empty
    // optional clears the track, and the finder is then not told.
    lyrics_track_ = track ? std::make_shared<const LyricsQuery>(*track) : nullptr;
    if (lyrics_ && lyrics_track_) lyrics_->track_seen(*lyrics_track_);
}

std::string GptHandler::themes_grounding() const {
    std::shared_ptr<LyricsFinder> finder;
    std::shared_ptr<const LyricsQuery> track;
    std::chrono::milliseconds wait{};
    {
        // Finder, track and wait are taken together so that they belong to the same moment. The
        // lock ends before the look-up, because a wait of up to 3000 ms by default would otherwise
        // block set_lyrics_track and every other lyrics call. The copied pointers keep both
        // objects alive if they are replaced meanwhile.
        std::lock_guard<std::mutex> lock(lyrics_mutex_);
        finder = lyrics_;
        track = lyrics_track_;
        wait = themes_wait_;
    }
    if (!finder || !track) return {};
    const std::optional<Lyrics> lyrics = finder->wait(*track, wait);
    return lyrics ? lyrics_grounding::themes(*lyrics) : std::string();
}

std::string GptHandler::moment_grounding(long long elapsed_seconds) const {
    std::shared_ptr<LyricsFinder> finder;
    std::shared_ptr<const LyricsQuery> track;
    {
        std::lock_guard<std::mutex> lock(lyrics_mutex_);
        finder = lyrics_;
        track = lyrics_track_;
    }
    if (!finder || !track) return {};
    // Takes what the finder has at this moment instead of waiting, since the request describes a
    // point in the song that is passing. Lyrics that arrive later help the next request.
    const std::optional<Lyrics> lyrics = finder->now(*track);
    return lyrics ? lyrics_grounding::moment(*lyrics, elapsed_seconds) : std::string();
}

GptHandler::Reply GptHandler::ask(const std::string& user_message) const {
    if (gateway_) {
        // The gateway holds the key; the body is the one the service gets.
        auto result = gateway_->post(Gateway::Kind::Prompts, "/v1/chat/completions", request_body(user_message),
                                     settings::timeout_ms::kChat, settings::max_body_bytes::kChat);
        count_chat(tally, result);
        if (!result.ok()) {
            // A limit can show up in two ways: as a failed result whose error carries 429, here,
            // or as an ordinary answer with status 429, below. Both set limited, which keeps
            // callers from logging it as a failure.
            Reply r{std::nullopt, result.error().describe()};
            r.limited = result.error().status == 429;
            return r;
        }
        // No key is known on this route, so an empty one is passed and read_reply has nothing to
        // mask.
        Reply r = read_reply(result.value().status, result.value().body, {});
        r.limited = result.value().status == 429;
        return r;
    }
    const std::optional<std::string> key = settings::env(kKeyEntry);
    // An empty value counts as unset, and the request ends before anything is sent.
    if (!key || key->empty()) return {std::nullopt, std::string(kKeyEntry) + " is not set"};

    // Only the last part of the path is added here, so a version segment has to be in the
    // configured base URL; the gateway path above carries its own /v1.
    const std::string url = settings::get(settings::kOpenAiBaseUrl) + "/chat/completions";
    auto result = HttpClient::send_json("POST", url, request_body(user_message), settings::timeout_ms::kChat,
                                        {{"Authorization", "Bearer " + *key}}, settings::max_body_bytes::kChat);
    count_chat(tally, result);
    // Failures without an answer are masked here, and those with one inside read_reply. On this
    // route limited stays false, so a 429 is reported like other errors.
    if (!result.ok()) return {std::nullopt, without_key(result.error().describe(), *key)};
    return read_reply(result.value().status, result.value().body, *key);
}

// Three outcomes return an empty optional: a failure, which is logged; a limit, which is not; and
// an answer without text, which is silent because read_reply sets no error for it. Exceptions from
// ask are logged too and go no further.
std::optional<std::string> GptHandler::ask_or_report(const std::string& user_message,
                                                     const char* failure_line) const {
    try {
        Reply r = ask(user_message);
        // A limit is a wait: the loop asks again once it has passed.
        if (r.error && !r.limited) out::console(failure_line + *r.error);
        return r.text;
    } catch (const std::exception& e) {
        // The conversion is required: failure_line and e.what() are both plain char pointers,
        // which cannot be added.
        out::console(failure_line + std::string(e.what()));
        return std::nullopt;
    }
}

std::string GptHandler::system_message() { return kSystemMessage; }

// The keys must be spelled as in the template. Values are inserted as given, without escaping;
// JSON escaping happens later, in request_body.
std::string GptHandler::mood_message(const std::string& song, const std::string& artist) {
    return build(kMoodLines, {{"song", song}, {"artist", artist}});
}

std::string GptHandler::themes_message(const std::string& song, const std::string& artist) {
    return build(kThemesLines, {{"song", song}, {"artist", artist}});
}

// Length comes before elapsed time here, while opening_message and follow_up_message take them the
// other way round. All are long long, so a swap compiles: 30 seconds into a 200-second song would
// read as "at 200 seconds out of 30 total".
std::string GptHandler::context_message(const std::string& song, const std::string& artist,
                                        long long song_length, long long elapsed_time) {
    return build(kContextLines, {{"song", song},
                                 {"artist", artist},
                                 {"elapsed_time", number(elapsed_time)},
                                 {"song_length", number(song_length)}});
}

std::string GptHandler::directive_message(const std::string& prompt_list) {
    return build(kDirectiveLines, {{"promptList", prompt_list}});
}

std::string GptHandler::opening_message(const std::string& song_name, const std::string& artist_name,
                                        const std::string& album_name, const std::string& song_context,
                                        const std::string& themes, const std::string& mood,
                                        const std::string& imagery, long long elapsed_time,
                                        long long song_length) {
    return build(kOpeningLines, {{"song_name", song_name},
                                 {"artist_name", artist_name},
                                 {"album_name", album_name},
                                 {"elapsed_time", number(elapsed_time)},
                                 {"song_length", number(song_length)},
                                 {"song_context", song_context},
                                 {"themes", themes},
                                 {"mood", mood},
                                 {"imagery", imagery}});
}

std::string GptHandler::follow_up_message(const std::string& last_prompt, const std::string& song_name,
                                          const std::string& artist_name, const std::string& album_name,
                                          const std::string& song_context, const std::string& themes,
                                          const std::string& mood, const std::string& imagery,
                                          long long elapsed_time, long long song_length,
                                          const std::string& userFeedback, const std::string& refined_line) {
    // One map serves all four blocks; a value whose block is left out is simply not looked up.
    const Values values = {{"song_name", song_name},
                           {"artist_name", artist_name},
                           {"album_name", album_name},
                           {"elapsed_time", number(elapsed_time)},
                           {"song_length", number(song_length)},
                           {"song_context", song_context},
                           {"themes", themes},
                           {"mood", mood},
                           {"imagery", imagery},
                           {"userFeedback", trim_text(userFeedback)},
                           {"refined_line", trim_text(refined_line)},
                           {"last_prompt", trim_text(last_prompt)}};
    std::string message = build(kFollowUpALines, values);
    // The choice is made on the text before trimming. With feedback and no last prompt, for
    // example, the message is the opening block, the feedback block and the instructions.
    if (!userFeedback.empty()) append_lines(message, kFollowUpBLines, values);
    if (!last_prompt.empty()) append_lines(message, kFollowUpCLines, values);
    append_lines(message, kFollowUpDLines, values);
    return message;
}

std::string GptHandler::bracket_form(const std::vector<std::string>& promptList) {
    return out::bracket(promptList);
}

// Both routes send this same body. The ordered JSON type keeps keys in the order they are added,
// so model comes before messages and role before content. A brace list of pairs that each start
// with a string becomes an object, which is how the two messages are formed.
std::string GptHandler::request_body(const std::string& user_message) {
    json body;
    body["model"] = kModel;
    body["messages"] = json::array({
        json{{"role", "system"}, {"content", kSystemMessage}},
        json{{"role", "user"}, {"content", user_message}},
    });
    // Song titles and feedback are outside text: invalid UTF-8 is replaced, never fatal.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

GptHandler::Reply GptHandler::read_reply(long status, const std::string& text, const std::string& key) {
    // Parsed before the status is checked, because an error answer may explain itself in its body.
    // If that body is not JSON, the status alone is reported, such as "HTTP 502".
    const json body = answer::parse<json>(text);
    if (status < 200 || status >= 300) {
        std::string error = "HTTP " + std::to_string(status);
        // The order of these checks matters: body is const, and indexing a const JSON object by a
        // key it lacks is undefined behaviour, so each contains comes before its lookup. The same
        // holds for the choices check below.
        if (body.is_object() && body.contains("error") && body["error"].is_object() &&
            body["error"].contains("message") && body["error"]["message"].is_string())
            error += ": " + answer::for_log(body["error"]["message"].get<std::string>());
        return {std::nullopt, without_key(error, key)};
    }
    if (body.is_discarded()) return {std::nullopt, "the reply is not JSON"};
    // Only the first choice is used; further ones are ignored.
    if (!body.is_object() || !body.contains("choices") || !body["choices"].is_array() ||
        body["choices"].empty() || !body["choices"][0].is_object() ||
        !body["choices"][0].contains("message") || !body["choices"][0]["message"].is_object())
        return {std::nullopt, "the reply has no choices"};

    const json& message = body["choices"][0]["message"];
    // Neither text nor error is set, which tells "the model said nothing" apart from a failure.
    // directive is the caller that turns this into a reported problem.
    if (!message.contains("content") || message["content"].is_null()) return {};
    if (!message["content"].is_string()) return {std::nullopt, "the reply's content is not a text"};
    std::string content = message["content"].get<std::string>();
    if (content.empty()) return {};
    return {std::move(content), std::nullopt};
}

// Shared by findSongContex and both batch methods. The grounding is appended to the finished
// message after the placeholders are filled, so braces in lyrics are not treated as placeholders.
std::optional<std::string> GptHandler::song_context(const std::string& song, const std::string& artist,
                                                    long long song_length, long long elapsed_time) {
    return ask_or_report(context_message(song, artist, song_length, elapsed_time) + moment_grounding(elapsed_time),
                         "Error generating song context prompt: ");
}

std::optional<std::string> GptHandler::directive(const std::string& prompt_list) {
    try {
        Reply r = ask(directive_message(prompt_list));
        // Trimming comes before the empty check, so a reply of nothing but white space counts as
        // no text.
        const std::string text = r.text ? trim_text(*r.text) : std::string();
        // Must come before the empty check: a limited reply has no text either and would be logged
        // as an error.
        if (r.limited) return std::nullopt;
        if (text.empty()) {
            // Unlike the other operations, a reply without text is reported here.
            out::console("Error generating user prompt override: " +
                         r.error.value_or("the reply has no text"));
            return std::nullopt;
        }
        return text;
    } catch (const std::exception& e) {
        out::console(std::string("Error generating user prompt override: ") + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> GptHandler::findMood(const std::string& song, const std::string& artist) {
    return ask_or_report(mood_message(song, artist), "Error generating mood prompt: ");
}

// themes_grounding may hold the calling thread for up to themes_wait_ before the request is even
// sent. The mood request does not use lyrics and has no such delay.
std::optional<std::string> GptHandler::findTheams(const std::string& song, const std::string& artist) {
    return ask_or_report(themes_message(song, artist) + themes_grounding(), "Error generating prompt: ");
}

// The batch methods call song_context directly, so overriding this method in a subclass does not
// change the context they use. The same goes for generateUserPrompt and directive.
std::optional<std::string> GptHandler::findSongContex(const std::string& song, const std::string& artist,
                                                      long long song_length, long long elapsed_time) {
    return song_context(song, artist, song_length, elapsed_time);
}

// The list is flattened to one bracketed text first, so both overloads end in the same request.
std::optional<std::string> GptHandler::generateUserPrompt(const std::vector<std::string>& promptList) {
    return directive(bracket_form(promptList));
}

std::optional<std::string> GptHandler::generateUserPrompt(const std::string& promptText) {
    return directive(promptText);
}

std::optional<std::string> GptHandler::generate_sequential_prompts(
    const std::string& song_name, const std::string& artist_name, const std::string& album_name,
    const std::string& themes, const std::string& mood, const std::string& imagery, long long elapsed_time,
    long long song_length) {
    try {
        const std::string context =
            song_context(song_name, artist_name, song_length, elapsed_time).value_or(kNoSongContext);
        const std::string message = opening_message(song_name, artist_name, album_name, context, themes, mood,
                                                    imagery, elapsed_time, song_length);
        out::console("Image style: " + imagery);
        Reply r = ask(message);
        if (r.error && !r.limited) out::console("Error generating prompt: " + *r.error);
        // The answer is returned as one untouched string; splitting it into separate prompts is
        // left to the caller.
        return r.text;
    } catch (const std::exception& e) {
        out::console(std::string("Error generating prompt: ") + e.what());
        return std::nullopt;
    }
}

// Makes up to three requests in order: context, directive when there is feedback, then the batch.
// A missing context is tolerated, but a missing directive stops the batch, either quietly because
// of the limit or by throwing Failure. Callers must therefore handle an exception as well as an
// empty optional.
std::optional<std::string> GptHandler::generate_the_rest(
    const std::string& last_prompt, const std::string& song_name, const std::string& artist_name,
    const std::string& album_name, const std::string& themes, const std::string& mood,
    const std::string& imagery, long long elapsed_time, long long song_length,
    const std::string& userFeedback) {
    std::string context;
    std::string refined;
    try {
        context = song_context(song_name, artist_name, song_length, elapsed_time).value_or(kNoSongContext);
        if (!userFeedback.empty()) {
            // The directive request gets the text as given; only the message trims it.
            std::optional<std::string> d = directive(userFeedback);
            // Held back by the prompt limit: no batch now, and no failure either.
            if (!d && gateway_ && gateway_->limited(Gateway::Kind::Prompts)) return std::nullopt;
            if (!d) {
                // The caller counts the batch as failed; no batch is asked for.
                throw Failure("the feedback directive request gave nothing");
            }
            refined = *d;
        }
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& e) {
        out::console(std::string("Error generating prompt: ") + e.what());
        return std::nullopt;
    }
    try {
        // refined is still empty when there was no feedback, which does no harm because
        // follow_up_message then leaves out the block that uses it.
        const std::string message =
            follow_up_message(last_prompt, song_name, artist_name, album_name, context, themes, mood, imagery,
                              elapsed_time, song_length, userFeedback, refined);
        out::console("Sending to GPT: " + message);
        Reply r = ask(message);
        if (r.error && !r.limited) out::console("Error generating prompt: " + *r.error);
        return r.text;
    } catch (const std::exception& e) {
        out::console(std::string("Error generating prompt: ") + e.what());
        return std::nullopt;
    }
}
