#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Writes every text the engine asks of the language model, one Chat
// Completions request each. No state between requests; the key is read from
// Chat_Gpt_Key at each request. Methods are virtual so that the engine's tests
// can script the writer.
class GptHandler {
public:
    // Raised by generate_the_rest when its own directive request gives nothing.
    struct Failure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    GptHandler() = default;
    virtual ~GptHandler() = default;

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
};
