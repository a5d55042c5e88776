#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/ImageProvenance.h"
#include "Core/SharedTypes.h"
#include "Handlers/PromptType.h"
#include "Handlers/SessionTally.h"
#include "Services/Gateway.h"

class SpotifyClient;
class CurrentSongFinder;
class GenerationHandler;
class GptHandler;
class Main;

// The flag of one run of a loop. Each Start gets a fresh one and Stop lowers
// it, so a loop from an earlier run can never be revived by a later Start.
// Lowering it also cuts short a wait in progress, so Stop and exit are prompt.
class RunFlag {
public:
    bool up() const { return up_.load(); }
    void lower();
    // Waits for `d` or until the flag is lowered; gives whether it is still up.
    bool wait_for(std::chrono::milliseconds d);

private:
    std::atomic<bool> up_{true};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Image addresses with the record of each, entry for entry.
struct ImageHistory {
    std::vector<std::string> urls;
    std::vector<ImageProvenance> provenance;
};

// Waits between the passes of a loop. Production waits on the run flag for
// real; tests and the benchmark inject one that returns at once.
using Sleeper = std::function<void(std::chrono::milliseconds, RunFlag&)>;
Sleeper real_sleeper();
// The time the loop's own rules (pause, pacing) go by; tests inject a fake one.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The generation loop: follows the playing track and turns it into prompts
// and images. Create it with std::make_shared; its threads co-own it.
class PromptHandler : public std::enable_shared_from_this<PromptHandler> {
public:
    static constexpr std::chrono::milliseconds kTickWait{1000};
    // A track paused this long gets no prompt or image request until it plays on.
    static constexpr std::chrono::milliseconds kPausedGrace{60000};

    PromptHandler(std::shared_ptr<SpotifyClient> spotify_client,
                  std::shared_ptr<CurrentSongFinder> current_song_finder, std::string user_id,
                  std::shared_ptr<GenerationHandler> generation_handler,
                  std::shared_ptr<FeedbackSource> user_prompt_manager);
    // The same with a given prompt writer and pacing (tests, benchmark).
    PromptHandler(std::shared_ptr<SpotifyClient> spotify_client,
                  std::shared_ptr<CurrentSongFinder> current_song_finder, std::string user_id,
                  std::shared_ptr<GenerationHandler> generation_handler,
                  std::shared_ptr<FeedbackSource> user_prompt_manager,
                  std::shared_ptr<GptHandler> gpt_handler, Sleeper sleeper = {}, SteadyClock clock = {});
    ~PromptHandler();

    // Runs ticks until `running` is false or Stop ends this run.
    void prompt();
    // The same for a run flag taken from begin_run() before the thread started.
    void prompt(const std::shared_ptr<RunFlag>& run);
    // Lowers the flag of the previous run and gives the flag of a new one.
    // The new run takes the playing track on afresh, as the first run does.
    std::shared_ptr<RunFlag> begin_run();

    void start();
    void stop();

    // One tick's steps, without the wait that follows them.
    void tick();

    void clear_data();
    void handle_song_switch(const SongRecord& current_song, const std::string& song_id);
    void prepare_metadata(const SongRecord& current_song);
    void refresh_metadata();
    std::vector<std::string> generate_initial_prompts();
    void process_prompts();
    void generate_follow_up_prompts_threaded(const TimeContext& time_context);
    std::vector<std::string> generate_follow_up_prompts(const TimeContext& time_context);
    bool check_user_prompt();
    void update_feedback();

    // Waits until no follow-up generation is in flight; false on time-out.
    bool wait_for_follow_up(std::chrono::milliseconds timeout);

    // Copies taken under the state mutex.
    std::vector<std::string> prompts_snapshot() const;
    std::vector<std::string> generated_list_snapshot() const;
    std::vector<std::string> working_prompts_snapshot() const;
    std::optional<std::string> prev_song_id_snapshot() const;
    bool generation_blocked_snapshot() const;
    bool follow_up_in_flight() const;
    std::optional<std::string> feedback_prompt_snapshot() const;
    // Every rendering that succeeded, newest last (at most kRenderedKept):
    // also those the histories above lost to a clearing or a change of
    // track. Each record names the track its prompt was written for.
    ImageHistory rendered_images_snapshot() const;
    // Called on the loop thread, without the state mutex, after each
    // rendering that succeeded, with the rendered images as they are then.
    void set_on_rendered(std::function<void(const ImageHistory&)> on_rendered);
    // Called once per run, on the loop thread, when the gateway refused the
    // account: the run has ended, and the text says why.
    void set_on_refused(std::function<void(const std::string&)> on_refused);
    // Called once per run, on the loop thread, when the sign-in's images
    // reached session_image_limit: the run has ended as by Stop.
    void set_on_session_limit(std::function<void(long long limit)> on_limit);

    // The user's choices (Preferences), read at every tick.
    std::atomic<bool> paint_while_paused{false};  // paused tracks are painted on as playing ones
    std::atomic<int> min_image_gap_s{0};          // at most one rendering every this many seconds; 0: no pacing
    std::atomic<long long> session_image_limit{0};  // the run stops at this many images of the sign-in; 0: never
    // The sign-in's count, which the limit is checked against.
    TallySlot tally;
    // Loop thread only; set before the loop runs.
    std::chrono::milliseconds paused_grace{kPausedGrace};
    // A pause is dated from the last tick that saw the track playing, but no
    // further back than this (a tick held up long says little of when it began).
    static constexpr std::chrono::milliseconds kPauseLookBack{5000};

    // Number that names the feedback pane object in console lines.
    static std::uintptr_t identity_of(const FeedbackSource* source);

    // Text helpers of the two prompt answers.
    static std::vector<std::string> split_opening_prompts(const std::string& answer);
    static std::vector<std::string> clean_follow_up_prompts(const std::string& answer);

    static constexpr const char* kNoSongText = "No song currently playing.";
    static constexpr const char* kGptUnavailableText =
        "GPT is currently unavailable. Please try again shortly.";
    static constexpr const char* kImageServerText =
        "We're having trouble connecting to the image server. Images may be delayed or "
        "unavailable for now.";

    std::shared_ptr<SpotifyClient> spotify_client;
    std::shared_ptr<CurrentSongFinder> current_song_finder;
    std::string user_id;
    std::shared_ptr<GenerationHandler> GenHandler;
    std::shared_ptr<FeedbackSource> userPromptManger;
    std::shared_ptr<GptHandler> gpt_handler;
    // The gateway the writer and the renderer go through; null in direct mode.
    // Its limits are waits: nothing of a limited kind is asked for until they pass.
    std::shared_ptr<Gateway> gateway;

    // Guarded by the state mutex.
    std::optional<std::string> prev_song_id;
    std::optional<std::string> Song;
    std::optional<std::string> Artist;
    std::optional<std::string> Album;
    std::optional<std::string> Imagery;
    std::optional<std::string> Mood;
    std::optional<std::string> Themes;

    // Loop thread only.
    TimeContext time_context;

    PromptType selected_prompt_type;

    // Guarded by the state mutex.
    std::optional<std::string> Feedback_Prompt;

    // Loop thread only.
    std::vector<std::string> feedback_list;
    std::vector<std::string> user_feedback;

    static constexpr size_t MAX_HISTORY = 20;
    // Far more than are rendered between two refreshes of the window.
    static constexpr size_t kRenderedKept = 2 * MAX_HISTORY;

    // Guarded by the state mutex.
    std::vector<std::string> prompts;
    std::deque<std::string> workingPrompts;
    std::vector<std::string> GeneratedList;
    // Where each image of GeneratedList came from, entry for entry.
    std::vector<ImageProvenance> GeneratedProvenance;
    // The album named by the player (Album above is what the prompt writer is told).
    std::optional<std::string> AlbumName;

    std::atomic<bool> running{true};

    // Guarded by the state mutex.
    bool generation_blocked = false;

    // Loop thread only.
    long long PrevTime = 0;

private:
    friend class Main;

    // Which track a request was made for: results are kept only while that
    // track is still the one being followed.
    struct Origin {
        std::optional<std::string> song_id;
        std::uint64_t track_serial = 0;
        std::uint64_t other_track_seen = 0;
        TimeContext moment;  // the moment of the track a batch was written for
    };

    // What a queued prompt was written under, kept until it is rendered.
    struct BatchContext {
        TimeContext moment;
        std::vector<std::string> feedback;
        std::string directive;
    };

    // Caller holds mutex_.
    void clear_data_locked();
    ImageHistory rendered_images_locked() const;
    // The record of a prompt about to be rendered for the track followed now:
    // the track's fields and what its batch was written under.
    ImageProvenance track_provenance_locked(const std::string& prompt, const std::string& track_id);
    void cut_history_locked(std::vector<std::string>& list) const;
    Origin origin_locked() const;
    bool still_current_locked(const Origin& origin) const;
    // Another thread's tracker answer named another track than prev_song_id.
    // Only a hint: a rendering under way confirms it before dropping its result.
    void note_other_track_seen_locked();
    void note_batch_locked(const std::vector<std::string>& batch, const TimeContext& moment);

    void tick_unless_lowered(const RunFlag* run);
    bool limited(Gateway::Kind kind) const { return gateway && gateway->limited(kind); }
    // The gateway refused the account: stops the run and reports it once. True then.
    bool end_if_refused();
    // The sign-in reached its image limit: stops the run and reports it once. True then.
    bool end_if_session_limit();
    // The track has been paused for paused_grace (and the user wants no
    // painting while paused): this tick asks for nothing.
    bool resting_while_paused(const SongRecord& song);
    // The pause this tick began in has since lasted paused_grace: a tick that
    // started just before must not spend after it.
    bool pause_outlasted_grace() const;
    // The pacing lets the next rendering start now.
    bool image_due() const;
    // The prompt limit stopped taking on the track: forget it, so that a later tick takes it on again.
    void forget_track_for_now();
    // `run`: the run a background batch was started for (none when asked directly).
    std::vector<std::string> generate_follow_up_batch(const TimeContext& time_context, Origin* origin,
                                                      const RunFlag* run = nullptr);
    void run_follow_up(const TimeContext& time_context, const std::shared_ptr<RunFlag>& run);

    mutable std::mutex mutex_;  // the state mutex
    std::condition_variable follow_up_done_;
    bool follow_up_in_flight_ = false;  // guarded by mutex_
    std::uint64_t track_serial_ = 0;      // guarded by mutex_; grows on each song switch of the loop
    std::uint64_t other_track_seen_ = 0;  // guarded by mutex_; see note_other_track_seen_locked
    std::map<std::string, BatchContext> prompt_context_;  // guarded by mutex_; by trimmed prompt
    std::vector<std::string> feedback_in_effect_;           // guarded by mutex_
    TimeContext opening_moment_;                            // loop thread only
    std::deque<std::pair<std::string, ImageProvenance>> rendered_;  // guarded by mutex_
    std::function<void(const ImageHistory&)> on_rendered_;  // guarded by mutex_
    std::function<void(const std::string&)> on_refused_;    // guarded by mutex_
    std::function<void(long long)> on_session_limit_;      // guarded by mutex_
    std::atomic<bool> refusal_reported_{false};
    std::atomic<bool> limit_reported_{false};
    // Loop thread only: since when the followed track is paused, whether that
    // was said, and when the last rendering started.
    std::optional<std::chrono::steady_clock::time_point> paused_since_;
    // The last tick that saw the track playing: the pause began after it.
    std::optional<std::chrono::steady_clock::time_point> seen_playing_at_;
    bool pause_said_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_render_start_;

    std::mutex tick_mutex_;  // ticks never overlap, also across runs
    std::mutex run_mutex_;
    std::shared_ptr<RunFlag> current_run_;  // guarded by run_mutex_
    Sleeper sleeper_;
    SteadyClock clock_;
};
