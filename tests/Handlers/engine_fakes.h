/*
 * Replaces the generation loop's collaborators by overriding their virtual calls: a song and its
 * time come from the tracker, texts from the writer, numbered image URLs from the renderer, and
 * the waits between passes go to a sleeper that writes them down. Tests set the answers and read
 * the records from their own thread while the loop runs on others, so each fake guards its state
 * with its own mutex. No fake holds that mutex while it waits at a Gate, which lets a test look at
 * the records or change answers during a held call. A test that closes a Gate has to open it
 * again, or the held caller waits forever.
 */
#pragma once

// In-process stand-ins for the tracker, the prompt writer and the renderer of
// the generation loop. They answer at once unless a test closes a Gate, record
// every call, and turn down what the real services turn down (the renderer
// refuses a prompt that is exactly "---", as the text-to-image client does).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/SharedTypes.h"
#include "Handlers/CurrentSongFinder.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/GptHandler.h"
#include "Handlers/PromptHandler.h"
#include "devstack/FakeClock.h"

namespace engine_fakes {

// Holds callers while closed; lets a test see that a call is under way.
class Gate {
public:
    // Holds callers that come later; those already through are not affected. A waiter checks open_
    // again when it wakes, so closing right after open() can keep it waiting.
    void close() {
        std::lock_guard<std::mutex> l(m_);
        open_ = false;
    }
    void open() {
        {
            // The flag changes under the mutex, so a caller between its check and its sleep cannot
            // miss the wake-up.
            std::lock_guard<std::mutex> l(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Counts the caller before it waits, so wait_entered(1) returns while that caller is still
    // held.
    void pass() {
        std::unique_lock<std::mutex> l(m_);
        ++entered_;
        cv_.notify_all();
        // Waiting releases m_, so open() and entered() can run meanwhile. With the gate open this
        // returns at once.
        cv_.wait(l, [this] { return open_; });
    }
    // Counts entries since construction, whether held or not, and the count is never reset: to see
    // a second call, wait for 2. Gives false if the timeout passes first.
    bool wait_entered(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, timeout, [&] { return entered_ >= n; });
    }
    int entered() const {
        std::lock_guard<std::mutex> l(m_);
        return entered_;
    }

private:
    mutable std::mutex m_;
    // Shared by callers waiting for the gate and tests waiting for a count, hence notify_all:
    // notify_one could wake the wrong kind of waiter.
    std::condition_variable cv_;
    bool open_ = true;
    int entered_ = 0;
};

// Both links are put together from the arguments as they are, spaces included. Fields not named
// here keep their defaults.
inline SongRecord song(const std::string& id, const std::string& name, const std::string& artist) {
    return SongRecord{id, name, artist, "https://open.spotify.com/track/" + id,
                      "https://open.spotify.com/artist/" + artist};
}

class FakeTracker : public CurrentSongFinder {
public:
    FakeTracker() : CurrentSongFinder(nullptr) {}

    // Replaces the whole record, so a pause made with set_playing does not carry over to the next
    // play().
    void play(const SongRecord& s, long long elapsed, long long length = 200) {
        std::lock_guard<std::mutex> l(m_);
        song_ = s;
        time_ = TimeContext{elapsed, length};
    }
    void play_nothing() {
        std::lock_guard<std::mutex> l(m_);
        song_.reset();
        time_ = TimeContext{0, 0};
    }
    void set_elapsed(long long elapsed) {
        std::lock_guard<std::mutex> l(m_);
        time_.elapsed_time = elapsed;
    }
    // The player pauses on the track (or plays on); its position stays.
    void set_playing(bool playing) {
        std::lock_guard<std::mutex> l(m_);
        // Without a song this does nothing, and the value is not kept for a later one.
        if (song_) song_->playing = playing;
    }
    // Answers given to the next find_current_song calls before the steady one.
    void script_songs(std::vector<std::optional<SongRecord>> answers) {
        std::lock_guard<std::mutex> l(m_);
        // Added behind answers still waiting. An empty optional is an answer too: that call finds
        // nothing playing.
        for (auto& a : answers) scripted_.push_back(std::move(a));
    }

    // The next find_current_song call takes its answer, then waits at
    // held_find until a test opens it: an answer that is stale on return.
    void hold_next_find() {
        // The gate is closed before the flag is set. The other way round, a call could see the
        // flag and slip through a gate still open.
        held_find.close();
        std::lock_guard<std::mutex> l(m_);
        hold_next_ = true;
    }
    Gate held_find;

    // Takes a scripted answer if one is left, else the steady song, and fixes it before any
    // waiting. If it took song A and is held, and the test then calls play() with B and opens the
    // gate, it still returns A.
    std::optional<SongRecord> find_current_song() override {
        std::optional<SongRecord> answer;
        bool hold = false;
        {
            std::lock_guard<std::mutex> l(m_);
            ++find_calls_;
            if (!scripted_.empty()) {
                answer = scripted_.front();
                scripted_.pop_front();
            } else {
                answer = song_;
            }
            hold = hold_next_;
            // Cleared under the same lock that read it, so exactly one call is held even when
            // several arrive together.
            hold_next_ = false;
        }
        if (hold) held_find.pass();
        return answer;
    }
    // The window's call: the same scripted answers.
    std::optional<SongRecord> find_current_song_now() override { return find_current_song(); }
    TimeContext get_time_context() override {
        std::lock_guard<std::mutex> l(m_);
        ++time_calls_;
        // Follows the steady song, not the script: a scripted song comes with the steady song's
        // time, or with zeros if none is set.
        return song_ ? time_ : TimeContext{0, 0};
    }

    // Includes the find_current_song_now calls, which go through find_current_song.
    int find_calls() const {
        std::lock_guard<std::mutex> l(m_);
        return find_calls_;
    }
    int time_calls() const {
        std::lock_guard<std::mutex> l(m_);
        return time_calls_;
    }

private:
    mutable std::mutex m_;
    std::optional<SongRecord> song_;
    TimeContext time_;
    std::deque<std::optional<SongRecord>> scripted_;
    bool hold_next_ = false;
    int find_calls_ = 0;
    int time_calls_ = 0;
};

// What the writer was asked, in order.
struct WriterCall {
    std::string kind;  // mood, themes, directive, opening, follow_up
    // In the order of the writer's parameters, without the times. A follow_up has eight, from the
    // last prompt at 0 to the user feedback at 7; an opening has six.
    std::vector<std::string> args;
    // Filled for opening and follow_up; the other kinds leave both times at 0.
    long long elapsed = 0;
    long long length = 0;
};

class FakeWriter : public GptHandler {
public:
    // One scripted follow-up answer: a text, nothing, or a failure.
    struct Answer {
        // Ignored when fail is set. An Answer with neither stands for a writer that gave nothing.
        std::optional<std::string> text;
        bool fail = false;
    };

    // This setter and the three below replace the steady answer, which is repeated until changed;
    // nullopt makes the writer give nothing.
    void set_mood(std::optional<std::string> v) { set(mood_, std::move(v)); }
    void set_themes(std::optional<std::string> v) { set(themes_, std::move(v)); }
    void set_opening(std::optional<std::string> v) { set(opening_, std::move(v)); }
    void set_follow_up(std::optional<std::string> v) { set(follow_up_, std::move(v)); }
    void script_follow_ups(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> l(m_);
        for (auto& a : answers) scripted_.push_back(std::move(a));
    }

    // A held follow-up is already recorded but has not picked its answer, so answers changed
    // before the gate opens still reach it. The tracker's gate works the other way: there the
    // answer is taken first.
    Gate follow_up_gate;

    std::optional<std::string> findMood(const std::string& s, const std::string& a) override {
        record({"mood", {s, a}});
        return get(mood_);
    }
    std::optional<std::string> findTheams(const std::string& s, const std::string& a) override {
        record({"themes", {s, a}});
        return get(themes_);
    }
    // Runs inside each directive request (a test's way to let time pass during one).
    std::function<void()> on_directive;

    std::optional<std::string> generateUserPrompt(const std::vector<std::string>& list) override {
        record({"directive", list});
        // Runs on the requesting thread with no lock held, so it may use the setters and calls().
        // The function object itself is read without a lock and should be set before requests
        // begin.
        if (on_directive) on_directive();
        // Tells how many texts went in: a list of two gives "Directive from 2 texts".
        return "Directive from " + std::to_string(list.size()) + " texts";
    }
    std::optional<std::string> generate_sequential_prompts(const std::string& song_name,
                                                           const std::string& artist_name,
                                                           const std::string& album_name,
                                                           const std::string& themes, const std::string& mood,
                                                           const std::string& imagery, long long elapsed_time,
                                                           long long song_length) override {
        record({"opening",
                {song_name, artist_name, album_name, themes, mood, imagery},
                elapsed_time,
                song_length});
        return get(opening_);
    }
    std::optional<std::string> generate_the_rest(const std::string& last_prompt, const std::string& song_name,
                                                 const std::string& artist_name,
                                                 const std::string& album_name, const std::string& themes,
                                                 const std::string& mood, const std::string& imagery,
                                                 long long elapsed_time, long long song_length,
                                                 const std::string& userFeedback) override {
        record({"follow_up",
                {last_prompt, song_name, artist_name, album_name, themes, mood, imagery, userFeedback},
                elapsed_time,
                song_length});
        follow_up_gate.pass();
        Answer a;
        {
            std::lock_guard<std::mutex> l(m_);
            if (!scripted_.empty()) {
                a = scripted_.front();
                scripted_.pop_front();
            } else {
                a.text = follow_up_;
            }
        }
        // The scripted entry is gone from the queue by now, so a failure uses up one answer and
        // the next call gets the one after it.
        if (a.fail) throw GptHandler::Failure("directive request gave nothing");
        return a.text;
    }

    std::vector<WriterCall> calls() const {
        std::lock_guard<std::mutex> l(m_);
        return calls_;
    }
    std::vector<WriterCall> calls_of(const std::string& kind) const {
        std::vector<WriterCall> r;
        // calls() locks and copies. Taking m_ here as well would deadlock, since std::mutex is not
        // recursive.
        for (auto& c : calls())
            if (c.kind == kind) r.push_back(c);
        return r;
    }
    size_t count(const std::string& kind) const { return calls_of(kind).size(); }

private:
    void set(std::optional<std::string>& field, std::optional<std::string> v) {
        std::lock_guard<std::mutex> l(m_);
        field = std::move(v);
    }
    std::optional<std::string> get(const std::optional<std::string>& field) const {
        std::lock_guard<std::mutex> l(m_);
        return field;
    }
    void record(WriterCall c) {
        std::lock_guard<std::mutex> l(m_);
        calls_.push_back(std::move(c));
    }

    mutable std::mutex m_;
    std::optional<std::string> mood_ = std::string("calm");
    std::optional<std::string> themes_ = std::string("rain");
    std::optional<std::string> opening_ = std::string("Scene one\nScene two\nScene three");
    std::optional<std::string> follow_up_ = std::string("Next one\nNext two\nNext three");
    std::deque<Answer> scripted_;
    std::vector<WriterCall> calls_;
};

class FakeRenderer : public GenerationHandler {
public:
    FakeRenderer() : GenerationHandler("FAKE_STABLE_DIFF_KEY_NAME") {}

    Gate gate;

    // The next renderings give nothing (the service is down) while set.
    void set_down(bool down) {
        // down_ is read after the gate, so a change made while a rendering is held applies to that
        // rendering too.
        std::lock_guard<std::mutex> l(m_);
        down_ = down;
    }
    void throw_next(const std::string& what) {
        std::lock_guard<std::mutex> l(m_);
        // Good for one rendering. An empty text means nothing is set, so it cannot be used to ask
        // for a throw.
        throw_next_ = what;
    }

    std::optional<std::string> render_with_style(const std::string& style,
                                                 const std::string& prompt) override {
        int n;
        {
            std::lock_guard<std::mutex> l(m_);
            calls_.emplace_back(style, prompt);
            // The number of this call, from 1, taken under the lock so that parallel renderings
            // differ. Refused calls count as well: if the first gives nothing, the second returns
            // "2.png".
            n = static_cast<int>(calls_.size());
            if (!throw_next_.empty()) {
                std::string w = throw_next_;
                // Cleared before the throw, so the rendering after it works again. The throwing
                // call is recorded but never reaches the gate, and wait_entered does not count it.
                throw_next_.clear();
                throw std::runtime_error(w);
            }
        }
        gate.pass();
        std::lock_guard<std::mutex> l(m_);
        // Returns before the tally, so only renderings that gave an image are counted.
        if (down_ || prompt == "---") return std::nullopt;
        // Counted as the real client counts a success answer.
        if (const auto counted = tally.get()) ++counted->images;
        return "https://img.test/" + std::to_string(n) + ".png";
    }

    std::vector<std::pair<std::string, std::string>> calls() const {
        std::lock_guard<std::mutex> l(m_);
        return calls_;
    }
    std::vector<std::string> prompts() const {
        std::vector<std::string> r;
        for (auto& c : calls()) r.push_back(c.second);
        return r;
    }

private:
    mutable std::mutex m_;
    bool down_ = false;
    std::string throw_next_;
    std::vector<std::pair<std::string, std::string>> calls_;
};

// Pacing that never sleeps: counts the waits asked for and lets a test end the
// run after a number of them.
class CountingSleeper {
public:
    // The returned function keeps a pointer to this object, which must outlive every loop that
    // uses it. The duration asked for is only recorded; the real wait is pause_, 0 ms unless set.
    Sleeper sleeper() {
        return [this](std::chrono::milliseconds d, RunFlag& run) {
            std::function<void()> at_limit;
            std::chrono::milliseconds pause;
            {
                std::lock_guard<std::mutex> l(m_);
                pause = pause_;
                waits_.push_back(d);
                threads_.push_back(std::this_thread::get_id());
                // Compares for equality, so with a limit of 3 the action runs at the third wait
                // and not again at the fourth. It is copied here and called after the lock is
                // released, so it may call this object's methods.
                if (limit_ && waits_.size() == *limit_) at_limit = on_limit_;
            }
            if (at_limit) at_limit();
            // Give the follow-up thread a chance to land between passes.
            run.wait_for(pause);
        };
    }
    // Waits are counted from construction, not from this call; a limit already passed never fires.
    void stop_after(size_t waits, std::function<void()> action) {
        std::lock_guard<std::mutex> l(m_);
        limit_ = waits;
        on_limit_ = std::move(action);
    }
    void set_pause(std::chrono::milliseconds p) {
        std::lock_guard<std::mutex> l(m_);
        pause_ = p;
    }
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard<std::mutex> l(m_);
        return waits_;
    }
    // Parallel to waits(): entry i is the thread that asked for wait i.
    std::vector<std::thread::id> threads() const {
        std::lock_guard<std::mutex> l(m_);
        return threads_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::chrono::milliseconds> waits_;
    std::vector<std::thread::id> threads_;
    std::optional<size_t> limit_;
    std::function<void()> on_limit_;
    std::chrono::milliseconds pause_{0};
};

// The loop's steady clock, read from a clock that moves only when a test moves it.
inline SteadyClock steady_clock_of(const devstack::ManualClock& clock) {
    // Captures the clock by reference, so the clock must outlive the returned function. Two
    // readings differ by exactly as much as the test moved the clock between them.
    return [&clock] { return std::chrono::steady_clock::time_point(clock.now().time_since_epoch()); };
}

// A feedback pane whose list can be made to fail.
class ThrowingFeedback : public FeedbackSource {
public:
    // Throws at every read, so a caller has to cope without getting even an empty list.
    std::vector<std::string> get_feedback_list() const override {
        throw std::runtime_error("feedback pane is gone");
    }
};

}  // namespace engine_fakes
