// The lyrics service's answers as the lyrics client reads them: any record
// gives one of the four states, a synced one with lines; Retry-After only
// within range.
#include <string>

#include "../FuzzCheck.h"
#include "Services/AnswerParse.h"
#include "Services/LyricsClient.h"

// Checks Retry-After first, then feeds the body's records to the reader. The final title_key call
// has no property to check; its result is dropped and it runs only to exercise the code.
FUZZ_TARGET(lyrics_answer) {
    const auto response = fuzz::response_of(data, size);
    if (!response) return;
    const HttpResponse& resp = *response;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (const auto wait = LyricsClient::retry_after_seconds(resp))
        FUZZ_CHECK(*wait >= 0 && *wait <= LyricsWait::kLongestWait.count(), "Retry-After out of range");

    // Two fields come from the input, the album is fixed, and the last value is the first byte, 0
    // to 255.
    const LyricsQuery track{std::string(fuzz::field(in, 2)), std::string(fuzz::field(in, 3)), "Album",
                            static_cast<long long>(data[0])};
    const auto answer = answer::parse(resp.body);
    const auto read = [&](const nlohmann::json& record) {
        const Lyrics l = LyricsClient::lyrics_of(record);
        if (l.state == Lyrics::State::Synced) FUZZ_CHECK(!l.lines.empty(), "synced lyrics without lines");
        if (l.state == Lyrics::State::Plain) FUZZ_CHECK(!l.text.empty(), "plain lyrics without words");
        if (LyricsClient::same_song(record, track))
            FUZZ_CHECK(record.is_object() && record.contains("trackName"), "a match without a title");
    };
    // An array is read record by record. Other JSON that parses, even a bare number or null, goes
    // to the same lambda, so the reader must cope with records that are not objects. Only a body
    // that fails to parse is skipped.
    if (answer.is_array())
        for (const auto& record : answer) read(record);
    else if (!answer.is_discarded())
        read(answer);
    (void)LyricsClient::title_key(track.title);
}
