#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/SharedTypes.h"
#include "Handlers/PromptHandler.h"

class SpotifyClient;
class GenerationHandler;
class CurrentSongFinder;
class GptHandler;
class LyricsFinder;
struct Lyrics;
struct LyricsQuery;
class NowPlayingSource;
class PromptHandler;

// The backend of one Spotify connection: the generation loop, its tracker and
// renderer, and the snapshot thread. Shared between the window and the threads
// it starts; create it with std::make_shared.
class Main : public std::enable_shared_from_this<Main> {
public:
    // Collaborators to use instead of the ones Main builds itself (tests,
    // benchmark); every empty entry is built as usual.
    struct Parts {
        std::shared_ptr<GenerationHandler> generation_handler;
        std::shared_ptr<CurrentSongFinder> current_song_finder;
        std::shared_ptr<GptHandler> gpt_handler;
        Sleeper sleeper;  // pacing of both loops
        // The connection's now-playing source; built unless a tracker is given
        // or ORLUNE_SPOTIFY_POLL=direct.
        std::shared_ptr<NowPlayingSource> now_playing;
        // How lyrics are found. Unset: LRCLIB through the cache, unless the
        // prompt writer is scripted (then no lyrics at all).
        std::function<Lyrics(const LyricsQuery&)> lyrics_look_up;
        SteadyClock clock;  // the loop's pause and pacing rules
    };

    static constexpr std::chrono::milliseconds kSnapshotWait{1000};

    Main(std::shared_ptr<SpotifyClient> spotify_client, std::shared_ptr<FeedbackSource> user_prompt_manager,
         std::string userID, std::string api_key);
    Main(std::shared_ptr<SpotifyClient> spotify_client, std::shared_ptr<FeedbackSource> user_prompt_manager,
         std::string userID, std::string api_key, Parts parts);
    ~Main();

    void run();              // starts the loop and snapshot threads; returns at once
    void update_gui_data();  // the snapshot loop
    // The snapshot loop of a run whose flag came from begin_snapshot_run().
    void update_gui_data(const std::shared_ptr<RunFlag>& run);
    void stop_all_threads();
    // One pass of the snapshot loop, without its wait.
    void snapshot_pass();

    // Lowers the previous snapshot run's flag and gives a new one.
    std::shared_ptr<RunFlag> begin_snapshot_run();

    // Copies of the snapshots, taken under the generation-state mutex.
    std::vector<std::string> gui_prompts_snapshot() const;
    std::vector<std::string> url_list_snapshot() const;
    // The image URL history with the record of each image, from one holding.
    using ImageHistory = ::ImageHistory;
    ImageHistory image_history_snapshot() const;
    // Every image the loop rendered (the newest kRenderedKept), including
    // those that the histories lost to a clearing before the window looked.
    ImageHistory rendered_images() const;

    std::string key_value;
    std::shared_ptr<SpotifyClient> spotify_client;
    std::atomic<bool> running{true};
    std::shared_ptr<FeedbackSource> user_prompt_manger;
    std::string userID;
    std::shared_ptr<GenerationHandler> generation_handler;
    std::shared_ptr<CurrentSongFinder> current_song_finder;
    std::shared_ptr<PromptHandler> prompt_handler;
    // Shared by the tracker's callers and the playback controls; null in direct mode.
    std::shared_ptr<NowPlayingSource> now_playing;
    // Finds the followed track's lyrics for the prompt writer and the window;
    // null when this run has no way to find any.
    std::shared_ptr<LyricsFinder> lyrics_finder;
    // Whether the prompt writer asks for lyrics and uses them (off until set).
    void set_use_lyrics(bool on);
    // The sign-in's count of paid answers, kept by the renderer and the
    // writer and checked by the loop against its limit.
    void set_session_tally(const std::shared_ptr<SessionTally>& tally);
    // Guarded by the generation-state mutex; read them through the snapshot copies.
    std::vector<std::string> urlList;
    std::vector<std::string> gui_prompts;
    std::vector<ImageProvenance> provenanceList;

private:
    Sleeper sleeper_;
    std::mutex run_mutex_;
    std::shared_ptr<RunFlag> snapshot_run_;  // guarded by run_mutex_
};
