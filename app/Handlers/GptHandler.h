#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Handlers/SessionTally.h"

class Gateway;
class LyricsFinder;
struct LyricsQuery;

// Writes every text the engine asks of the language model, one Chat
// Completions request each. No state between requests; the key is read from
// Chat_Gpt_Key at each request, or, in gateway mode, the requests go through
// the gateway with the user's ID token and no key. Methods are virtual so
// that the engine's tests can script the writer.
class GptHandler {
public:
    // Raised by generate_the_rest when its own directive request gives nothing.
    struct Failure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Gateway mode when ORLUNE_GATEWAY_URL is usable, else direct.
    GptHandler();
    // Through the given gateway; null: direct, with Chat_Gpt_Key.
    explicit GptHandler(std::shared_ptr<Gateway> gateway);
    virtual ~GptHandler() = default;

    // Lyrics ground the themes and moment-context requests: the finder looks
    // them up (null: no lyrics, every request as without them). The themes
    // request waits at most `themes_wait` for a look-up under way; the others
    // never wait.
    static constexpr std::chrono::milliseconds kThemesLyricsWait{3000};
    void set_lyrics_finder(std::shared_ptr<LyricsFinder> finder,
                           std::chrono::milliseconds themes_wait = kThemesLyricsWait);
    bool uses_lyrics() const;
    // The track the next requests are for; its look-up starts now, aside.
    void set_lyrics_track(const std::optional<LyricsQuery>& track);
    // What the themes and moment-context requests get after their own text
    // (empty without lyrics).
    std::string themes_grounding() const;
    std::string moment_grounding(long long elapsed_seconds) const;

    // Where the chat requests answered 200 are counted (null: nowhere).
    TallySlot tally;

    virtual std::optional<std::string> findMood(const std::string& song, const std::string& artist);
    virtual std::optional<std::string> findTheams(const std::string& song, const std::string& artist);
    virtual std::optional<std::string> findSongContex(const std::string& song, const std::string& artist,
                                                      long long song_length, long long elapsed_time);
    virtual std::optional<std::string> generateUserPrompt(const std::vector<std::string>& promptList);
    virtual std::optional<std::string> generateUserPrompt(const std::string& promptText);
    virtual std::optional<std::string> generate_sequential_prompts(
        const std::string& song_name, const std::string& artist_name, const std::string& album_name,
        const std::string& themes, const std::string& mood, const std::string& imagery,
        long long elapsed_time, long long song_length);
    // userFeedback empty: no directive request and no feedback block.
    virtual std::optional<std::string> generate_the_rest(
        const std::string& last_prompt, const std::string& song_name, const std::string& artist_name,
        const std::string& album_name, const std::string& themes, const std::string& mood,
        const std::string& imagery, long long elapsed_time, long long song_length,
        const std::string& userFeedback);

    // The request texts, built exactly as sent. Pure, so they can be checked
    // without a service.
    static constexpr const char* kModel = "gpt-4.1-nano";
    static std::string system_message();
    static std::string mood_message(const std::string& song, const std::string& artist);
    static std::string themes_message(const std::string& song, const std::string& artist);
    static std::string context_message(const std::string& song, const std::string& artist,
                                       long long song_length, long long elapsed_time);
    // prompt_list: a Feedback list in bracket form, or a text as given.
    static std::string directive_message(const std::string& prompt_list);
    static std::string opening_message(const std::string& song_name, const std::string& artist_name,
                                       const std::string& album_name, const std::string& song_context,
                                       const std::string& themes, const std::string& mood,
                                       const std::string& imagery, long long elapsed_time,
                                       long long song_length);
    // The feedback block is left out when userFeedback is empty, the prior-prompt
    // block when last_prompt is empty; both texts and refined_line are trimmed.
    static std::string follow_up_message(const std::string& last_prompt, const std::string& song_name,
                                         const std::string& artist_name, const std::string& album_name,
                                         const std::string& song_context, const std::string& themes,
                                         const std::string& mood, const std::string& imagery,
                                         long long elapsed_time, long long song_length,
                                         const std::string& userFeedback, const std::string& refined_line);
    // "['a', 'b']": each entry in single quotes, or double quotes when it holds
    // a single quote and no double quote; line breaks written as \n.
    static std::string bracket_form(const std::vector<std::string>& promptList);
    // The whole JSON request: the model and exactly the two messages.
    static std::string request_body(const std::string& user_message);

    // What one answer gave: a text, no text (null or empty content), or a
    // failure. No failure text holds the key. `limited`: the gateway's prompt
    // limit held the request back, a wait rather than a failure.
    struct Reply {
        std::optional<std::string> text;
        std::optional<std::string> error;
        bool limited = false;
    };
    static Reply read_reply(long status, const std::string& body, const std::string& key);

    // Fills {song_context} when the moment-context request gave nothing.
    static constexpr const char* kNoSongContext = "";

private:
    Reply ask(const std::string& user_message) const;
    // One request whose failure is written as "<failure_line><error>" and turned into nothing.
    std::optional<std::string> ask_or_report(const std::string& user_message, const char* failure_line) const;
    std::optional<std::string> song_context(const std::string& song, const std::string& artist,
                                            long long song_length, long long elapsed_time);
    std::optional<std::string> directive(const std::string& prompt_list);

    std::shared_ptr<Gateway> gateway_;
    mutable std::mutex lyrics_mutex_;
    std::shared_ptr<LyricsFinder> lyrics_;
    std::shared_ptr<const LyricsQuery> lyrics_track_;
    std::chrono::milliseconds themes_wait_ = kThemesLyricsWait;
};
