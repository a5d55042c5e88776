#pragma once

#include <string>

#include "devstack/FakeOpenAI.h"

namespace devstack {

// Writes the demo's language-model answers: recognises which of the app's
// six requests a user message is and answers in the shape the app expects,
// the song, artist, moment and feedback steering the words.
class DemoWriter {
public:
    enum class Kind { Mood, Themes, Context, Directive, Opening, FollowUp, Other };

    // What the user message asks for.
    static Kind kind_of(const std::string& user_message);
    // The answer to one user message.
    static std::string write(const std::string& user_message);
    // For FakeOpenAI::set_responder: answers the last user message of a request.
    static FakeOpenAI::Responder responder();
};

}  // namespace devstack
