#pragma once

#include <mutex>
#include <string>
#include <vector>

// The track playing now. A change of id is a change of track.
struct SongRecord {
    std::string id;
    std::string name;
    std::string artist;
    std::string song_url;
    std::string artist_url;
    std::string album;  // the album's name; empty when the answer names none
    bool playing = true;  // false while the player is paused on it
};

// Position in the current track, in whole seconds; 0 and 0 when nothing plays.
struct TimeContext {
    long long elapsed_time = 0;
    long long song_length = 0;
};

// Anything that hands out a copy of the user's Feedback list, from any thread.
class FeedbackSource {
public:
    virtual ~FeedbackSource() = default;
    virtual std::vector<std::string> get_feedback_list() const = 0;
};

// The Feedback list itself: submitted texts, oldest first. Shared between the
// feedback pane and the backend threads so that neither outlives it.
class FeedbackList : public FeedbackSource {
public:
    std::vector<std::string> get_feedback_list() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    void append(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(text);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> items_;
};
