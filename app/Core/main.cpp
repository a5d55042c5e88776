#include "Core/main.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "Core/Log.h"
#include "Core/env_loader.h"
#include "Handlers/CurrentSongFinder.h"
#include "Handlers/GenerationHandler.h"
#include "Handlers/GptHandler.h"
#include "Handlers/MprisLocalPlayer.h"
#include "Handlers/NowPlayingSource.h"
#include "Services/LyricsCache.h"
#include "Services/LyricsFinder.h"

namespace {

// Runs one step of run(); a failure comes out wrapped in a frame that names
// the step, which the worker turns into its trace.
template <typename Step>
auto traced(const char* frame, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::system_error&) {
        throw;  // a thread that cannot start is reported by run itself
    } catch (...) {
        std::throw_with_nested(std::runtime_error(frame));
    }
}

}  // namespace

Main::Main(std::shared_ptr<SpotifyClient> spotify_client, std::shared_ptr<FeedbackSource> user_prompt_manager,
           std::string userID, std::string api_key)
    : Main(std::move(spotify_client), std::move(user_prompt_manager), std::move(userID), std::move(api_key),
           Parts{}) {}

Main::Main(std::shared_ptr<SpotifyClient> spotify_client_in,
           std::shared_ptr<FeedbackSource> user_prompt_manager, std::string userID_in, std::string api_key,
           Parts parts) {
    load_environment();

    key_value = std::move(api_key);
    spotify_client = std::move(spotify_client_in);
    user_prompt_manger = std::move(user_prompt_manager);
    userID = std::move(userID_in);
    running.store(true);
    sleeper_ = parts.sleeper ? parts.sleeper : real_sleeper();

    if (parts.lyrics_look_up)
        lyrics_finder = std::make_shared<LyricsFinder>(std::move(parts.lyrics_look_up));
    else if (!parts.gpt_handler)
        lyrics_finder = std::make_shared<LyricsFinder>(
            LyricsFinder::through(std::make_shared<LyricsClient>(), std::make_shared<LyricsCache>()));
    generation_handler = parts.generation_handler ? std::move(parts.generation_handler)
                                                  : std::make_shared<GenerationHandler>(key_value);
    now_playing = std::move(parts.now_playing);
    if (!now_playing && !parts.current_song_finder && spotify_client && NowPlayingSource::shared_mode())
        now_playing = NowPlayingSource::create(spotify_client);
    // The desktop client on this machine, when it is there, spares most Web API
    // reads; a run without Spotify follows what its source gives.
    if (now_playing && spotify_client && !parts.now_playing && !now_playing->local_player())
        if (auto local = MprisLocalPlayer::on_session_bus()) now_playing->set_local_player(std::move(local));
    current_song_finder = parts.current_song_finder
                              ? std::move(parts.current_song_finder)
                              : std::make_shared<CurrentSongFinder>(spotify_client, now_playing);
    prompt_handler =
        std::make_shared<PromptHandler>(spotify_client, current_song_finder, userID, generation_handler,
                                        user_prompt_manger, std::move(parts.gpt_handler), sleeper_,
                                        std::move(parts.clock));

    urlList.clear();
    gui_prompts.clear();
}

Main::~Main() = default;

void Main::set_use_lyrics(bool on) {
    if (prompt_handler && prompt_handler->gpt_handler)
        prompt_handler->gpt_handler->set_lyrics_finder(on ? lyrics_finder : nullptr);
}

void Main::set_session_tally(const std::shared_ptr<SessionTally>& tally) {
    if (generation_handler) generation_handler->tally.set(tally);
    if (!prompt_handler) return;
    prompt_handler->tally.set(tally);
    if (prompt_handler->gpt_handler) prompt_handler->gpt_handler->tally.set(tally);
}

std::shared_ptr<RunFlag> Main::begin_snapshot_run() {
    std::lock_guard<std::mutex> lock(run_mutex_);
    if (snapshot_run_) snapshot_run_->lower();
    snapshot_run_ = std::make_shared<RunFlag>();
    return snapshot_run_;
}

void Main::run() {
    out::console("Main userPromptManager ID: " +
                 std::to_string(PromptHandler::identity_of(user_prompt_manger.get())));

    // Each thread co-owns the runner and the loop, so a runner that the window
    // drops meanwhile lives until its last thread has ended.
    std::shared_ptr<Main> self =
        traced("Main::run (taking a shared reference to the runner)", [this] { return shared_from_this(); });
    std::shared_ptr<PromptHandler> loop = traced("Main::run (looking up the generation loop)", [this] {
        if (!prompt_handler) throw std::logic_error("the runner has no generation loop");
        return prompt_handler;
    });
    // Flags are raised here, before the threads exist, so a Stop that comes
    // before a thread has begun still ends it.
    std::shared_ptr<RunFlag> loop_run =
        traced("Main::run (raising the loop's run flag)", [&loop] { return loop->begin_run(); });
    std::shared_ptr<RunFlag> snapshot_run =
        traced("Main::run (raising the snapshot run flag)", [this] { return begin_snapshot_run(); });

    // Start asks Spotify at once rather than at the next scheduled read.
    if (now_playing) now_playing->poke();

    try {
        std::thread([self, loop, loop_run] {
            try {
                loop->prompt(loop_run);
            } catch (...) {
                // The loop reports its own failures; nothing may escape a thread.
            }
        }).detach();
        std::thread([self, snapshot_run] {
            try {
                self->update_gui_data(snapshot_run);
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        out::error(std::string("Error starting threads: ") + e.what());
    }
}

void Main::update_gui_data() { update_gui_data(begin_snapshot_run()); }

void Main::update_gui_data(const std::shared_ptr<RunFlag>& run) {
    while (running.load() && run->up()) {
        snapshot_pass();
        if (!running.load() || !run->up()) break;
        try {
            sleeper_(kSnapshotWait, *run);
        } catch (...) {
            run->wait_for(kSnapshotWait);
        }
    }
}

void Main::snapshot_pass() {
    if (!prompt_handler) {
        out::error("Error updating GUI data: the runner has no generation loop");
        return;
    }
    try {
        PromptHandler& loop = *prompt_handler;
        std::uint64_t serial_before;
        std::optional<std::string> id_before;
        {
            std::lock_guard<std::mutex> lock(loop.mutex_);
            serial_before = loop.track_serial_;
            id_before = loop.prev_song_id;
        }
        std::optional<SongRecord> song = current_song_finder->find_current_song();
        // An answer held through a 429 wait or a back-off may be long out of
        // date; before it clears anything a new one must say the same.
        if (song && current_song_finder->answer_is_old()) {
            bool other;
            {
                std::lock_guard<std::mutex> lock(loop.mutex_);
                other = !loop.prev_song_id || *loop.prev_song_id != song->id;
            }
            if (other) song = current_song_finder->confirm_current_song();
        }
        bool changed = false;
        std::vector<std::string> prompts_copy, urls_copy;
        {
            std::lock_guard<std::mutex> lock(loop.mutex_);
            // An answer naming the track the loop has left while the answer was
            // on its way is stale: clearing on it would wipe the queue of the
            // track the loop has just taken on, and that track would rest.
            const bool stale = song && loop.track_serial_ != serial_before && id_before &&
                               *id_before == song->id;
            // The new-track test, its clearing and the copies in one holding,
            // so the loop never sees the state half cleared.
            if (song && !stale && (!loop.prev_song_id || *loop.prev_song_id != song->id)) {
                changed = true;
                // When the loop took on a track while this answer was on its
                // way, the answer may predate it: it must not make the loop
                // doubt what it is doing for the track it took on meanwhile.
                if (loop.track_serial_ == serial_before) loop.note_other_track_seen_locked();
                loop.clear_data_locked();
            }
            gui_prompts = loop.prompts;
            urlList = loop.GeneratedList;
            provenanceList = loop.GeneratedProvenance;
            prompts_copy = gui_prompts;
            urls_copy = urlList;
        }
        if (changed) out::console("Song changed. Clearing data.");
        out::info("GUI Prompts: " + out::bracket(prompts_copy));
        out::info("Image URLs: " + out::bracket(urls_copy));
    } catch (const std::exception& e) {
        out::error(std::string("Error updating GUI data: ") + e.what());
    } catch (...) {
        out::error("Error updating GUI data: unknown failure");
    }
}

void Main::stop_all_threads() {
    running.store(false);
    {
        std::lock_guard<std::mutex> lock(run_mutex_);
        if (snapshot_run_) snapshot_run_->lower();
    }
    if (prompt_handler) {
        prompt_handler->stop();
        prompt_handler->clear_data();
    }
}

std::vector<std::string> Main::gui_prompts_snapshot() const {
    if (!prompt_handler) return gui_prompts;  // no loop, so no thread writes it
    std::lock_guard<std::mutex> lock(prompt_handler->mutex_);
    return gui_prompts;
}

Main::ImageHistory Main::image_history_snapshot() const {
    if (!prompt_handler) return {urlList, provenanceList};
    std::lock_guard<std::mutex> lock(prompt_handler->mutex_);
    return {urlList, provenanceList};
}

Main::ImageHistory Main::rendered_images() const {
    return prompt_handler ? prompt_handler->rendered_images_snapshot() : ImageHistory{};
}

std::vector<std::string> Main::url_list_snapshot() const {
    if (!prompt_handler) return urlList;
    std::lock_guard<std::mutex> lock(prompt_handler->mutex_);
    return urlList;
}
