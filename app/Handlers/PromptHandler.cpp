/*
 * Runs a loop that turns the playing track into images. Each tick reads the player, takes on a new
 * track by gathering its mood, themes and opening prompts, renders at most one queued prompt, and
 * once the queue is empty starts a detached thread that writes the next batch. State shared with
 * that thread and with snapshot readers is guarded by mutex_, which is released around slow
 * requests; their results are then checked against the track they were made for. start() has to
 * come before prompt(), because the loop leaves at once while running is false.
 */
#include "Handlers/PromptHandler.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Core/Log.h"
#include "Core/TextTrim.h"
#include "Handlers/CurrentSongFinder.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/GptHandler.h"
#include "Services/LyricsClient.h"

namespace {

constexpr const char* kMissingFollowUpContext =
    "Missing required metadata or prompt context for follow-up generation.";

// An empty string counts as missing here, while shown() below prints it as it is and writes "None"
// only for an unset value.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string shown(const std::optional<std::string>& v) { return v ? *v : std::string("None"); }

// The result is never empty, which run_follow_up relies on: there an empty failure string means
// that nothing was thrown.
std::string describe(const std::exception& e) {
    std::string what = e.what();
    return what.empty() ? std::string("unknown failure") : what;
}

// The search resumes at the place of the cut, so pieces that follow each other directly all go:
// "------" loses "---" twice and ends empty. The piece must not be empty, since find would then
// match at the same place forever.
void remove_all(std::string& text, const std::string& piece) {
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
        text.erase(at, piece.size());
}

// Empty lines are kept, so "a\n\nb" gives "a", "" and "b", and an empty text gives one empty line.
// Both callers drop the blank ones after trimming.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Run flags and pacing

void RunFlag::lower() {
    {
        // The flag is changed under the mutex although it is atomic. Otherwise a waiter could find
        // it still up, miss the notification before it sleeps, and then sit out its full time.
        std::lock_guard<std::mutex> lock(mutex_);
        up_.store(false);
    }
    cv_.notify_all();
}

bool RunFlag::wait_for(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns early as soon as the flag is lowered, and at once if it already was. The predicate
    // also makes a spurious wake-up go back to waiting.
    cv_.wait_for(lock, d, [this] { return !up_.load(); });
    return up_.load();
}

// The answer of wait_for is dropped because the main loop tests the flag itself after each sleep.
Sleeper real_sleeper() {
    return [](std::chrono::milliseconds d, RunFlag& run) { run.wait_for(d); };
}

// ---------------------------------------------------------------------------
// Construction and lifecycle

PromptHandler::PromptHandler(std::shared_ptr<SpotifyClient> spotify_client,
                             std::shared_ptr<CurrentSongFinder> current_song_finder, std::string user_id,
                             std::shared_ptr<GenerationHandler> generation_handler,
                             std::shared_ptr<FeedbackSource> user_prompt_manager)
    : PromptHandler(std::move(spotify_client), std::move(current_song_finder), std::move(user_id),
                    std::move(generation_handler), std::move(user_prompt_manager),
                    std::make_shared<GptHandler>()) {}

// A null gpt_handler, sleeper or clock is replaced by the real one, so a caller can pass just the
// ones it wants to control. Inside the initialisers these names mean the parameters, not the
// members, so each is tested before it is moved from.
PromptHandler::PromptHandler(std::shared_ptr<SpotifyClient> spotify_client,
                             std::shared_ptr<CurrentSongFinder> current_song_finder, std::string user_id,
                             std::shared_ptr<GenerationHandler> generation_handler,
                             std::shared_ptr<FeedbackSource> user_prompt_manager,
                             std::shared_ptr<GptHandler> gpt_handler, Sleeper sleeper, SteadyClock clock)
    : spotify_client(std::move(spotify_client)),
      current_song_finder(std::move(current_song_finder)),
      user_id(std::move(user_id)),
      GenHandler(std::move(generation_handler)),
      userPromptManger(std::move(user_prompt_manager)),
      gpt_handler(gpt_handler ? std::move(gpt_handler) : std::make_shared<GptHandler>()),
      gateway(Gateway::process()),
      sleeper_(sleeper ? std::move(sleeper) : real_sleeper()),
      clock_(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

PromptHandler::~PromptHandler() = default;

// Makes the flag of a new run and ends the one before it. It does not set running, which is left
// to start(). The two mutexes are taken one after the other, never nested.
std::shared_ptr<RunFlag> PromptHandler::begin_run() {
    {
        // Stop cleared the track's prompts: kept as the track followed, it
        // could only rest. Forgotten, the next tick takes it on again (mood,
        // themes, opening prompts), and a result of the run before that lands
        // later is no longer taken for this run's.
        std::lock_guard<std::mutex> lock(mutex_);
        prev_song_id.reset();
    }
    // A new run asks the gateway again after a refusal.
    if (gateway) gateway->forget_refusal();
    // Both reports are made once per run, so they are armed again here.
    refusal_reported_.store(false);
    limit_reported_.store(false);
    std::lock_guard<std::mutex> lock(run_mutex_);
    // The older loop may still be inside a tick or a sleep. Lowering its flag before replacing it
    // wakes the sleep and makes that loop leave, so two loops do not go on side by side.
    if (current_run_) current_run_->lower();
    current_run_ = std::make_shared<RunFlag>();
    return current_run_;
}

// True tells the tick to return. stop() is called on every refusal, but the console line and the
// callback come only the first time in a run, by way of the exchange.
bool PromptHandler::end_if_refused() {
    const std::optional<std::string> why = gateway ? gateway->refused() : std::nullopt;
    if (!why) return false;
    stop();
    if (refusal_reported_.exchange(true)) return true;
    out::console("The Orlune gateway refused this account; the run ends.");
    std::function<void(const std::string&)> on_refused;
    {
        // The callback is copied under the lock and called after it is released. Called under
        // mutex_, it would deadlock as soon as it asked for a snapshot, since the mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        on_refused = on_refused_;
    }
    if (on_refused) on_refused(*why);
    return true;
}

// A limit of 0 or less means no limit, as does a missing tally. With a limit of 20, 19 images let
// the run go on and the 20th ends it. The tick asks both before and after rendering, so the run
// ends in the tick that reached the limit.
bool PromptHandler::end_if_session_limit() {
    const long long limit = session_image_limit.load();
    const std::shared_ptr<SessionTally> counted = tally.get();
    if (limit <= 0 || !counted || counted->images.load() < limit) return false;
    stop();
    if (limit_reported_.exchange(true)) return true;
    out::console("Stopped after " + std::to_string(limit) + " images this session (Preferences).");
    std::function<void(long long)> on_limit;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        on_limit = on_session_limit_;
    }
    if (on_limit) on_limit(limit);
    return true;
}

// Answers whether the tick should do nothing because the track has been paused for paused_grace or
// longer. Playing, or the setting to paint while paused, resets the pause, and the time playback
// was last seen is remembered for dating the next one.
bool PromptHandler::resting_while_paused(const SongRecord& song) {
    const auto now = clock_();
    if (song.playing || paint_while_paused.load()) {
        if (pause_said_) out::console("Playback goes on: so do prompts and images.");
        paused_since_.reset();
        pause_said_ = false;
        seen_playing_at_ = now;
        return false;
    }
    // A pause begins somewhere between two ticks, so it is dated from the last time playback was
    // seen, but no further back than kPauseLookBack. If that were 10 s, playback seen 3 s ago
    // would start the pause 3 s ago, and playback seen 60 s ago would start it 10 s ago.
    if (!paused_since_)
        paused_since_ = seen_playing_at_ ? std::max(*seen_playing_at_, now - kPauseLookBack) : now;
    if (now - *paused_since_ < paused_grace) return false;
    // The message appears once per pause; playback going on clears pause_said_ and so allows the
    // next one.
    if (!pause_said_) {
        pause_said_ = true;
        out::console("Paused for " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(paused_grace).count()) +
                     " s: no prompt or image requests until playback goes on.");
    }
    return true;
}

// The same test as above without asking the player or changing anything. The tick repeats it
// before each costly step, because the requests in between can take long enough for the grace to
// run out within one tick.
bool PromptHandler::pause_outlasted_grace() const {
    return paused_since_ && !paint_while_paused.load() && clock_() - *paused_since_ >= paused_grace;
}

// The gap is counted from the start of the last render, not its end: with a gap of 20 s, a render
// that took 15 s leaves 5 s to wait. Before the first render, or with a gap of 0 or less, an image
// is due at once.
bool PromptHandler::image_due() const {
    const int gap = min_image_gap_s.load();
    return gap <= 0 || !last_render_start_ || clock_() - *last_render_start_ >= std::chrono::seconds(gap);
}

void PromptHandler::start() { running.store(true); }

// Lowering the run's flag as well as running wakes a loop that is sleeping between ticks. A
// request already under way is not interrupted; its caller notices the stop afterwards.
void PromptHandler::stop() {
    running.store(false);
    std::lock_guard<std::mutex> lock(run_mutex_);
    if (current_run_) current_run_->lower();
}

void PromptHandler::prompt() { prompt(begin_run()); }

void PromptHandler::prompt(const std::shared_ptr<RunFlag>& run) {
    out::info("🚀 [PromptHandler] Stage: Starting main generation loop");
    while (running.load() && run->up()) {
        tick_unless_lowered(run.get());
        // The tick itself may have ended the run, on a refusal or at the session limit, so this is
        // tested again before sleeping.
        if (!running.load() || !run->up()) break;
        try {
            sleeper_(kTickWait, *run);
        } catch (...) {
            // A failing wait must not end the thread by terminate; pace by the flag instead.
            run->wait_for(kTickWait);
        }
    }
}

// One tick outside any run: a null flag never counts as lowered.
void PromptHandler::tick() { tick_unless_lowered(nullptr); }

// ---------------------------------------------------------------------------
// The tick

void PromptHandler::tick_unless_lowered(const RunFlag* run) {
    // Ticks of an ending run and of the next one never overlap: the fields of
    // the loop thread (PrevTime, time_context, the feedback copies) stay single-threaded.
    std::lock_guard<std::mutex> tick_lock(tick_mutex_);
    // Tested only once the lock is held, because the run may have been ended while this thread
    // waited for another run's tick to finish.
    if (run && !run->up()) return;
    try {
        if (end_if_refused() || end_if_session_limit()) return;
        const std::optional<SongRecord> song = current_song_finder->find_current_song();
        if (!song) {
            out::console("No song currently playing. Retrying...");
            paused_since_.reset();  // a paused track seen later counts its pause from then
            seen_playing_at_.reset();
            pause_said_ = false;
            std::lock_guard<std::mutex> lock(mutex_);
            prompts.push_back(kNoSongText);
            cut_history_locked(prompts);
            return;
        }

        // Long paused, the track keeps its place (its queue, its history, its
        // moment): playing on resumes it without taking it on afresh.
        if (resting_while_paused(*song)) return;

        time_context = current_song_finder->get_time_context();
        const long long elapsed = time_context.elapsed_time;

        // This comes before any prompt work, so that a changed directive already applies to a
        // follow-up batch started in the same tick. The list is fetched even while prompts are
        // limited, but the writer is asked only when they are not.
        if (!pause_outlasted_grace() && check_user_prompt() && !limited(Gateway::Kind::Prompts)) update_feedback();

        bool went_back = false;
        bool new_track = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The same track at an earlier position counts as started over: 180 s followed by 2 s,
            // but also a seek from 90 s back to 60 s. An equal position does not, so a paused
            // track is left alone.
            if (prev_song_id && *prev_song_id == song->id && elapsed < PrevTime) {
                went_back = true;
                clear_data_locked();
            }
            new_track = !prev_song_id || *prev_song_id != song->id;
        }
        if (went_back) out::console("🔁 Detected repeat or manual restart — clearing prompt state.");

        // Stored only after the comparison above, and for a new track too, so that the next tick
        // compares with this track's own position.
        PrevTime = elapsed;

        // When the limit holds the track back, prev_song_id is left as it was, so later ticks keep
        // finding the track new until it can be taken on.
        if (new_track) {
            // Taken on once the prompt limit has passed: its mood, themes and opening prompts need the writer.
            if (limited(Gateway::Kind::Prompts)) return;
            handle_song_switch(*song, song->id);
            if (end_if_refused()) return;
        }

        // Read after the switch above, which lifts the block for a new track and may set it again
        // when the opening prompts fail.
        bool blocked;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocked = generation_blocked;
        }
        if (!blocked && !limited(Gateway::Kind::Images) && image_due() && !pause_outlasted_grace()) process_prompts();
        if (end_if_refused() || end_if_session_limit()) return;

        bool follow_up;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // All three are read under one lock. The follow-up thread queues its batch before it
            // clears its mark, so an empty queue without a mark really means that nothing is on
            // its way.
            follow_up = workingPrompts.empty() && !generation_blocked && !follow_up_in_flight_;
        }
        if (follow_up && !limited(Gateway::Kind::Prompts) && !pause_outlasted_grace())
            generate_follow_up_prompts_threaded(time_context);
    } catch (const std::exception& e) {
        // A failed tick is reported and the loop goes on; the next tick starts again from the
        // player's answer.
        out::console("Unexpected error in prompt loop: " + describe(e));
    } catch (...) {
        out::console("Unexpected error in prompt loop: unknown failure");
    }
}

// ---------------------------------------------------------------------------
// Generation state

void PromptHandler::clear_data() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear_data_locked();
}

// The caller holds mutex_. The track's metadata, generation_blocked and the finished images in
// rendered_ are left alone, so clearing a track's prompts loses no image.
void PromptHandler::clear_data_locked() {
    workingPrompts.clear();
    prompts.clear();
    GeneratedList.clear();
    GeneratedProvenance.clear();
    prompt_context_.clear();
}

// Keeps the newest entries, which stand at the end: with a limit of 50, a list of 52 loses its
// first two.
void PromptHandler::cut_history_locked(std::vector<std::string>& list) const {
    if (list.size() > MAX_HISTORY)
        list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(MAX_HISTORY));
}

PromptHandler::Origin PromptHandler::origin_locked() const {
    // The moment is left empty here; generate_follow_up_batch fills it in once it has read the
    // position for its request.
    return Origin{prev_song_id, track_serial_, other_track_seen_, {}};
}

bool PromptHandler::still_current_locked(const Origin& origin) const {
    // The id alone is not enough: going from track A to B and back to A gives the same id, but a
    // serial two higher, so a batch from the first visit is still turned away. other_track_seen is
    // left out because it only calls for a check with the player.
    return origin.song_id == prev_song_id && origin.track_serial == track_serial_;
}

// A counter rather than a flag, so that each render can compare it with the value it copied at its
// own start and nobody has to reset it. The caller holds mutex_.
void PromptHandler::note_other_track_seen_locked() { ++other_track_seen_; }

// Keeps, for each prompt, the track position and the feedback that applied when it was asked for,
// since both may have changed by the time it is rendered. The caller holds mutex_.
void PromptHandler::note_batch_locked(const std::vector<std::string>& batch, const TimeContext& moment) {
    // Prompts that were never rendered (a dropped track, a blocked one) must not pile up.
    if (prompt_context_.size() > 4 * MAX_HISTORY) prompt_context_.clear();
    for (const std::string& entry : batch) {
        // The key is the trimmed text because process_prompts trims a prompt before it looks up
        // its context. The same text noted twice keeps the later context.
        const std::string key = trim_text(entry);
        if (!key.empty())
            prompt_context_[key] = BatchContext{moment, feedback_in_effect_, Feedback_Prompt.value_or("")};
    }
}

ImageProvenance PromptHandler::track_provenance_locked(const std::string& prompt, const std::string& track_id) {
    ImageProvenance record;
    record.prompt = prompt;
    record.track_id = track_id;
    record.title = Song.value_or("");
    record.artist = Artist.value_or("");
    record.album = AlbumName.value_or("");
    record.mood = Mood.value_or("");
    record.themes = Themes.value_or("");
    // The context is used up here: its strings are moved out and the entry is erased. A prompt
    // that goes back into the queue therefore has to have its context stored again, as
    // process_prompts does.
    auto context = prompt_context_.find(record.prompt);
    if (context != prompt_context_.end()) {
        record.elapsed_s = context->second.moment.elapsed_time;
        record.length_s = context->second.moment.song_length;
        record.feedback = std::move(context->second.feedback);
        record.directive = std::move(context->second.directive);
        prompt_context_.erase(context);
    } else {
        // Without a noted context the feedback in effect now is taken, and the elapsed time and
        // length keep their defaults.
        record.feedback = feedback_in_effect_;
        record.directive = Feedback_Prompt.value_or("");
    }
    return record;
}

// ---------------------------------------------------------------------------
// Taking on a track

void PromptHandler::handle_song_switch(const SongRecord& current_song, const std::string& song_id) {
    out::console("🎵 New song detected: " + current_song.name + " by " + current_song.artist);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Id, serial and cleared lists change together, so from here on a batch written for the
        // track before fails still_current_locked and cannot enter this track's queue during the
        // slow requests below.
        prev_song_id = song_id;
        ++track_serial_;
        clear_data_locked();
    }
    prepare_metadata(current_song);
    if (limited(Gateway::Kind::Prompts) || (gateway && gateway->refused())) {
        forget_track_for_now();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A failure on an earlier track must not bar this one. The block has to be lifted before
        // the opening prompts are asked for, because their failure sets it again.
        generation_blocked = false;
    }
    const std::vector<std::string> opening = generate_initial_prompts();
    if (opening.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    workingPrompts.insert(workingPrompts.end(), opening.begin(), opening.end());
    note_batch_locked(opening, opening_moment_);
}

void PromptHandler::forget_track_for_now() {
    out::console("The gateway held this track's prompts back; they are asked for once it allows.");
    std::lock_guard<std::mutex> lock(mutex_);
    // With no track remembered, the next tick finds the playing one new and takes it on from the
    // start. Results still on their way no longer match either, as their origin holds an id.
    prev_song_id.reset();
    clear_data_locked();
}

void PromptHandler::prepare_metadata(const SongRecord& current_song) {
    out::info("📥 [PromptHandler] Stage: Preparing metadata for current song");
    out::console("PromptHandler userPromptManager ID: " +
                 std::to_string(identity_of(userPromptManger.get())));
    try {
        const std::string song = current_song.name;
        const std::string artist = current_song.artist;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Each answer below is stored under its own short lock, so snapshot readers are not
            // held up while mood and themes are being requested.
            Song = song;
            Artist = artist;
            // The prompt writer is told no album; the player's one is kept for the images' records.
            Album = std::string("Unknown Album");
            AlbumName = current_song.album;
        }
        // The lyrics are looked up aside from here on; the themes request waits a little for them.
        // (The track's length is read only then: every read of the player counts.)
        if (gpt_handler->uses_lyrics())
            gpt_handler->set_lyrics_track(LyricsQuery{song, artist, current_song.album,
                                                      current_song_finder->get_time_context().song_length});
        else
            gpt_handler->set_lyrics_track(std::nullopt);
        // A mood or theme that comes back unset does not stop here: generate_initial_prompts finds
        // the field missing and gives no prompts.
        std::optional<std::string> mood = gpt_handler->findMood(song, artist);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Mood = mood;
        }
        std::optional<std::string> themes = gpt_handler->findTheams(song, artist);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Themes = themes;
        }
        const std::string imagery = selected_prompt_type.getImageryForPrompt();
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Imagery = imagery;
            line = "Metadata prepared: " + shown(Song) + ", " + shown(Artist) + ", " + shown(Album) +
                   ", Mood: " + shown(Mood) + ", Themes: " + shown(Themes);
        }
        out::console(line);
    } catch (const std::exception& e) {
        out::console("Error preparing metadata: " + describe(e));
    }
}

// Reads the imagery again so that a style picked since the track was taken on applies to the next
// request. It does nothing until song, artist, mood and themes are all there; the imagery itself
// may be missing.
void PromptHandler::refresh_metadata() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!present(Song) || !present(Artist) || !present(Mood) || !present(Themes)) return;
    }
    const std::string imagery = selected_prompt_type.getImageryForPrompt();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Imagery = imagery;
    }
    out::console("Metadata refreshed with new imagery: " + imagery);
}

std::vector<std::string> PromptHandler::generate_initial_prompts() {
    out::info("🧠 [PromptHandler] Stage: Generating initial prompts");
    {
        // This doubles as the mark that a field is missing: the joining spaces alone make it
        // non-empty, even if every field were an empty string.
        std::string values;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!present(Song) || !present(Artist) || !present(Mood) || !present(Themes) || !present(Imagery))
                values = shown(Song) + " " + shown(Artist) + " " + shown(Mood) + " " + shown(Themes) + " " +
                         shown(Imagery);
        }
        if (!values.empty()) {
            out::console("Missing required metadata fields for prompt generation.");
            out::console(values);
            return {};
        }
    }
    // Tells a wait from a failure. Held back, the track is forgotten and taken on again later;
    // otherwise its lists are cleared, the history is left with one explaining text, and rendering
    // and follow-ups stay blocked until a track is taken on again.
    const auto failed = [this](const std::string& why) {
        if (limited(Gateway::Kind::Prompts) || (gateway && gateway->refused())) {
            // A wait, not a failure: the track is taken on again once the limit has passed.
            forget_track_for_now();
            return std::vector<std::string>{};
        }
        out::console("[GPT ERROR] Initial prompt generation failed: " + why);
        std::lock_guard<std::mutex> lock(mutex_);
        clear_data_locked();
        prompts.assign(1, kGptUnavailableText);
        generation_blocked = true;
        return std::vector<std::string>{};
    };
    // The writer and the finder are virtual and may throw: whatever they raise ends the opening the same way.
    try {
        refresh_metadata();
        std::string song, artist, album, themes, mood, imagery;
        {
            // The fields are copied so that the request below runs without the lock.
            std::lock_guard<std::mutex> lock(mutex_);
            song = Song.value_or("");
            artist = Artist.value_or("");
            album = Album.value_or("");
            themes = Themes.value_or("");
            mood = Mood.value_or("");
            imagery = Imagery.value_or("");
        }
        const TimeContext now = current_song_finder->get_time_context();
        // Kept for handle_song_switch, which notes it with the prompts: the position at which they
        // were asked for, not the one at which the answer came.
        opening_moment_ = now;
        const std::optional<std::string> answer = gpt_handler->generate_sequential_prompts(
            song, artist, album, themes, mood, imagery, now.elapsed_time, now.song_length);
        if (!answer) return failed("the language model gave no answer");
        return split_opening_prompts(*answer);
    } catch (const std::exception& e) {
        return failed(describe(e));
    }
}

// ---------------------------------------------------------------------------
// Rendering

void PromptHandler::process_prompts() {
    // Takes one prompt off the queue and renders it without holding mutex_, then sorts the result
    // into one of four cases: the track is gone, the prompt was held back, the image came, or the
    // render failed.
    out::info("🎨 [PromptHandler] Stage: Processing prompt into image");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (workingPrompts.empty()) return;
    }
    try {
        // The player is asked again because taking on the track may have taken a while since the
        // tick's own answer. When it names no track, the prompt is still rendered for the track
        // being followed.
        const std::optional<SongRecord> song = current_song_finder->find_current_song();
        std::string prompt_text;
        Origin origin;
        ImageProvenance record;
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (song && (!prev_song_id || *prev_song_id != song->id)) {
                changed = true;
                clear_data_locked();
            } else {
                // The queue can have been cleared between the first look and this lock, and
                // front() on an empty queue is undefined.
                if (workingPrompts.empty()) return;
                prompt_text = trim_text(workingPrompts.front());
                workingPrompts.pop_front();
                origin = origin_locked();
                // Taken now, while the fields are this track's: the image may
                // come back after the loop has moved on to the next track.
                if (!prompt_text.empty())
                    record = track_provenance_locked(prompt_text, origin.song_id.value_or(""));
            }
        }
        if (changed) {
            out::console("Song changed while processing prompts. Exiting.");
            return;
        }

        if (prompt_text.empty()) {
            out::console("Skipped empty prompt");
            return;
        }

        // Read for every prompt, so a style picked while prompts wait applies to the next one.
        const std::string style = selected_prompt_type.getCurPromp();
        if (!GenHandler) {
            out::console("Error processing prompt: no image generation client");
            return;
        }
        // Set before the request, so a render that fails or is held back counts towards the gap
        // between images as well.
        last_render_start_ = clock_();
        const std::optional<std::string> url = GenHandler->render_with_style(style, prompt_text);
        if (url) {
            record.style = style;
            record.model_id = GenHandler->last_model_id;
            record.negative_prompt = GenHandler->request_negative_prompt;
            record.steps = GenHandler->num_inference_steps;
            record.guidance = GenHandler->guidance_scale.value;
            record.width = GenHandler->width;
            record.height = GenHandler->height;
            record.created_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
        }

        // Held back by the image limit (or a refused account): the prompt waits at the head of the queue.
        const bool held = !url && (limited(Gateway::Kind::Images) || (gateway && gateway->refused()));

        // Another thread heard of another track meanwhile. That may be a quick
        // Next and Previous or a flicker of the service, so one answer of our
        // own decides; dropping on a flicker would leave the track resting.
        bool confirm;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            confirm = origin.other_track_seen != other_track_seen_;
        }
        bool track_gone = false;
        if (confirm) {
            const std::optional<SongRecord> now = current_song_finder->confirm_current_song();
            // No answer does not count as gone, so a player that briefly reports nothing does not
            // cost the track its image.
            track_gone = now && now->id != origin.song_id;
        }

        bool elsewhere = false;
        std::function<void(const ImageHistory&)> on_rendered;
        ImageHistory rendered;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (track_gone || !still_current_locked(origin)) {
                // The track it was made for is gone: in the histories of the
                // track followed now it would mislabel that one.
                elsewhere = true;
            } else if (held) {
                // The prompt returns to the head so that the order is kept, together with the
                // context that track_provenance_locked took out. Without it the later image would
                // be recorded with no position and with whatever feedback applies by then.
                workingPrompts.push_front(prompt_text);
                prompt_context_[prompt_text] = BatchContext{TimeContext{record.elapsed_s, record.length_s},
                                                            record.feedback, record.directive};
            } else if (url) {
                // The address and its record are added together and both lists are cut to the same
                // length, so one index fits both.
                GeneratedList.push_back(*url);
                GeneratedProvenance.push_back(record);
                prompts.push_back(prompt_text + "\n");
                cut_history_locked(GeneratedList);
                if (GeneratedProvenance.size() > MAX_HISTORY)
                    GeneratedProvenance.erase(GeneratedProvenance.begin(),
                                              GeneratedProvenance.end() - static_cast<std::ptrdiff_t>(MAX_HISTORY));
                cut_history_locked(prompts);
            } else {
                // The block also keeps the tick from asking for follow-ups, which would otherwise
                // be handed this error text as the last prompt.
                prompts.push_back(kImageServerText);
                generation_blocked = true;
            }
            // A paid image is never lost: the window takes its images from
            // here, whatever was cleared before it looked.
            if (url) {
                // The record is moved from here, so this has to stay after the copy into
                // GeneratedProvenance. It also runs when the track is gone, which is how such an
                // image is kept.
                rendered_.emplace_back(*url, std::move(record));
                while (rendered_.size() > kRenderedKept) rendered_.pop_front();
                on_rendered = on_rendered_;
                if (on_rendered) rendered = rendered_images_locked();
            }
        }
        if (elsewhere && url)
            out::console("Track changed while the image was rendering — it joins the image history under its own track.");
        else if (!url && !elsewhere && !held)
            out::console("[GEN ERROR] Image generation failed — model may be down");
        // Called with a copy of the images and without the lock, so the callback may ask this
        // object for its state.
        if (on_rendered) on_rendered(rendered);
    } catch (const std::exception& e) {
        out::console("Error processing prompt: " + describe(e));
    }
}

// ---------------------------------------------------------------------------
// Follow-up prompts

void PromptHandler::generate_follow_up_prompts_threaded(const TimeContext& time_context) {
    out::info("🧠 [PromptHandler] Stage: Generating follow-up prompts");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The tick has already looked, but testing and setting the mark under one lock is what
        // rules out two batches at once.
        if (follow_up_in_flight_) return;  // at most one batch in flight
        follow_up_in_flight_ = true;
    }
    try {
        // The thread co-owns the loop, so a runner dropped meanwhile stays valid for it.
        std::shared_ptr<PromptHandler> self = shared_from_this();
        // The thread gets the flag of the run that started it. If a new run begins meanwhile, the
        // batch still sees its own flag lowered and keeps quiet about missing state.
        std::shared_ptr<RunFlag> run;
        {
            std::lock_guard<std::mutex> lock(run_mutex_);
            run = current_run_;
        }
        // The time context is captured by value, because the reference leads to a member that the
        // loop overwrites in its next tick.
        std::thread([self, time_context, run] {
            try {
                self->run_follow_up(time_context, run);
            } catch (...) {
                // Nothing may escape a thread; run_follow_up has reported what it could.
            }
        }).detach();
    } catch (const std::exception& e) {
        out::console("Error starting follow-up prompts thread: " + describe(e));
        std::lock_guard<std::mutex> lock(mutex_);
        // No thread started, so nobody else would clear the mark, and no follow-up batch would
        // ever be asked for again.
        follow_up_in_flight_ = false;
        follow_up_done_.notify_all();
    }
}

void PromptHandler::run_follow_up(const TimeContext& time_context, const std::shared_ptr<RunFlag>& run) {
    // Whatever happens, the mark is cleared when the thread ends, and only
    // after the batch is in the queue, so the loop never sees an empty queue
    // and no mark while the batch is still on its way.
    struct ClearMark {
        // This destructor takes mutex_ itself, so the lock that guards the queue below must sit in
        // an inner scope that ends first; held to the end of the function it would deadlock.
        PromptHandler& loop;
        ~ClearMark() {
            std::lock_guard<std::mutex> lock(loop.mutex_);
            loop.follow_up_in_flight_ = false;
            loop.follow_up_done_.notify_all();
        }
    } clear_mark{*this};

    std::vector<std::string> batch;
    Origin origin;
    try {
        batch = generate_follow_up_batch(time_context, &origin, run.get());
    } catch (const std::exception& e) {
        out::console("Error generating follow-up prompts: " + describe(e));
        batch.clear();
    } catch (...) {
        out::console("Error generating follow-up prompts: unknown failure");
        batch.clear();
    }

    bool dropped = false;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            if (!batch.empty()) {
                // Checked under the same lock as the insertion, so the track cannot change between
                // the two.
                if (still_current_locked(origin)) {
                    workingPrompts.insert(workingPrompts.end(), batch.begin(), batch.end());
                    note_batch_locked(batch, origin.moment);
                } else
                    dropped = true;
            }
        } catch (const std::exception& e) {
            // Kept and printed after the lock is released, as is the dropped mark.
            failure = describe(e);
        }
    }
    if (!failure.empty()) out::console("Error generating follow-up prompts: " + failure);
    if (dropped) out::console("Track changed while follow-up prompts were being written — dropping them.");
}

std::vector<std::string> PromptHandler::generate_follow_up_prompts(const TimeContext& time_context) {
    // Runs on the calling thread and hands the batch back without queuing it. Without a run flag,
    // missing context is always reported.
    return generate_follow_up_batch(time_context, nullptr);
}

// Gives an empty batch when context is missing, when the writer gives nothing, or when cleaning
// leaves nothing. The time_context passed in is only logged; the request uses a position read just
// before it is sent.
std::vector<std::string> PromptHandler::generate_follow_up_batch(const TimeContext& time_context, Origin* origin,
                                                                 const RunFlag* run) {
    out::info("🧠 [PromptHandler] Stage: Generating follow-up prompts");
    out::info("🔄 [PromptHandler] Generating follow-up prompts with time_context: {'elapsed_time': " +
              std::to_string(time_context.elapsed_time) +
              ", 'song_length': " + std::to_string(time_context.song_length) + "}");

    // A batch of a run that Stop ended finds the next run's state, or none: it says nothing.
    const auto say_missing = [run] {
        if (!run || run->up()) out::console(kMissingFollowUpContext);
    };
    auto context_missing = [this] {
        return !present(Song) || !present(Artist) || !present(Mood) || !present(Themes) ||
               !present(Imagery) || prompts.empty();
    };
    bool missing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A first look that spares the imagery and the request when there is nothing to build on.
        // The history has to hold an entry too, since its last prompt is what the writer continues
        // from.
        missing = context_missing();
    }
    if (missing) {
        say_missing();
        return {};
    }

    refresh_metadata();

    std::string last_prompt, song, artist, album, themes, mood, imagery, feedback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested under the lock that also covers the copying, which is what makes prompts.back()
        // and the dereferenced fields valid.
        missing = context_missing();  // the state may have been cleared meanwhile
        if (!missing) {
            last_prompt = prompts.back();
            song = *Song;
            artist = *Artist;
            album = Album.value_or("");
            themes = *Themes;
            mood = *Mood;
            imagery = *Imagery;
            feedback = Feedback_Prompt.value_or("");
            // Taken together with the fields, so the origin names the very track whose song, mood
            // and themes go into the request.
            if (origin) *origin = origin_locked();
        }
    }
    if (missing) {
        say_missing();
        return {};
    }

    const TimeContext now = current_song_finder->get_time_context();
    if (origin) origin->moment = now;
    const std::optional<std::string> answer = gpt_handler->generate_the_rest(
        last_prompt, song, artist, album, themes, mood, imagery, now.elapsed_time, now.song_length, feedback);
    if (!answer || answer->empty()) {
        // Held back by the prompt limit: a wait, asked for again once it has passed.
        if (!limited(Gateway::Kind::Prompts)) out::console("Empty response from GPT model.");
        return {};
    }
    std::vector<std::string> cleaned = clean_follow_up_prompts(*answer);
    if (cleaned.empty()) {
        out::console("No valid prompts found after cleanup.");
        return {};
    }
    std::vector<std::string> batch;
    batch.reserve(cleaned.size() + 2);
    // The batch gets a blank entry in front and another behind. Each takes a tick of its own in
    // process_prompts, which skips it without a request: three prompts make five entries, and the
    // next batch is due only after the fifth.
    batch.emplace_back();
    for (auto& p : cleaned) batch.push_back(std::move(p));
    batch.emplace_back();
    return batch;
}

// True once no batch is in flight, at once if there was none; false when the time ran out first.
bool PromptHandler::wait_for_follow_up(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return follow_up_done_.wait_for(lock, timeout, [this] { return !follow_up_in_flight_; });
}

// ---------------------------------------------------------------------------
// Feedback

bool PromptHandler::check_user_prompt() {
    // Without a feedback source the tick skips feedback altogether.
    if (!userPromptManger) return false;
    feedback_list = userPromptManger->get_feedback_list();
    return true;
}

void PromptHandler::update_feedback() {
    // An unchanged list costs no request. user_feedback is the list last dealt with, and it is
    // moved on only at the end, so a return because of the prompt limit leaves the difference
    // standing for the next tick.
    if (feedback_list == user_feedback) return;
    std::optional<std::string> directive = gpt_handler->generateUserPrompt(feedback_list);
    // Held back by the prompt limit: the directive is asked for again once it has passed.
    if (!directive && limited(Gateway::Kind::Prompts)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unset directive that is not due to the limit is stored too and replaces the earlier
        // one; the writer is then not asked again until the list changes.
        Feedback_Prompt = std::move(directive);
        feedback_in_effect_ = feedback_list;
    }
    // This copy belongs to the ticks and needs no lock. feedback_in_effect_ above holds the same
    // list for code that reads it under mutex_.
    user_feedback = feedback_list;
    out::console("Prompted feedback: " + out::bracket(user_feedback));
}

// ---------------------------------------------------------------------------
// Copies and text helpers

std::vector<std::string> PromptHandler::prompts_snapshot() const {
    // The snapshots return copies made under the lock, so a caller can keep one while the loop
    // goes on changing the original.
    std::lock_guard<std::mutex> lock(mutex_);
    return prompts;
}

std::vector<std::string> PromptHandler::generated_list_snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return GeneratedList;
}

std::vector<std::string> PromptHandler::working_prompts_snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {workingPrompts.begin(), workingPrompts.end()};
}

std::optional<std::string> PromptHandler::prev_song_id_snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prev_song_id;
}

bool PromptHandler::generation_blocked_snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_blocked;
}

bool PromptHandler::follow_up_in_flight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return follow_up_in_flight_;
}

std::optional<std::string> PromptHandler::feedback_prompt_snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Feedback_Prompt;
}

ImageHistory PromptHandler::rendered_images_snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rendered_images_locked();
}

// The caller holds mutex_. Addresses and records come out in the same order, oldest first, so one
// index fits both lists.
ImageHistory PromptHandler::rendered_images_locked() const {
    ImageHistory images;
    images.urls.reserve(rendered_.size());
    images.provenance.reserve(rendered_.size());
    for (const auto& [url, record] : rendered_) {
        images.urls.push_back(url);
        images.provenance.push_back(record);
    }
    return images;
}

// A render that has already copied the earlier callback may still call it once after this returns.
// An empty function turns the call off.
void PromptHandler::set_on_rendered(std::function<void(const ImageHistory&)> on_rendered) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_rendered_ = std::move(on_rendered);
}

void PromptHandler::set_on_refused(std::function<void(const std::string&)> on_refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_refused_ = std::move(on_refused);
}

void PromptHandler::set_on_session_limit(std::function<void(long long)> on_limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_session_limit_ = std::move(on_limit);
}

std::uintptr_t PromptHandler::identity_of(const FeedbackSource* source) {
    return reinterpret_cast<std::uintptr_t>(source);
}

// One prompt per line that is not blank. Bullets and dashes stay, unlike in
// clean_follow_up_prompts.
std::vector<std::string> PromptHandler::split_opening_prompts(const std::string& answer) {
    std::vector<std::string> result;
    for (const auto& line : split_lines(answer)) {
        std::string t = trim_text(line);
        if (!t.empty()) result.push_back(std::move(t));
    }
    return result;
}

std::vector<std::string> PromptHandler::clean_follow_up_prompts(const std::string& answer) {
    std::vector<std::string> result;
    for (const auto& line : split_lines(answer)) {
        std::string t = trim_text(line);
        if (t.empty()) continue;
        // The marks are removed after the trim, so "• red fox" leaves " red fox" and a line of
        // "---" leaves an empty entry. process_prompts trims again and skips what is empty, and
        // note_batch_locked trims its keys in the same way.
        remove_all(t, "•");
        remove_all(t, "---");
        result.push_back(std::move(t));
    }
    return result;
}
