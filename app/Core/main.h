#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/SharedTypes.h"

class SpotifyClient;
class GenerationHandler;
class CurrentSongFinder;
class PromptHandler;

// The backend of one Spotify connection: the generation loop, its tracker and
// renderer, and the snapshot thread. Shared between the window and the threads
// it starts; create it with std::make_shared.
class Main : public std::enable_shared_from_this<Main> {
public:
    Main(std::shared_ptr<SpotifyClient> spotify_client,
         std::shared_ptr<FeedbackSource> user_prompt_manager, std::string userID,
         std::string api_key);
    ~Main();

    void run();              // starts the loop and snapshot threads; returns at once
    void update_gui_data();  // the snapshot loop
    void stop_all_threads();

    // Copies of the snapshots, taken under the generation-state mutex.
    std::vector<std::string> gui_prompts_snapshot() const;
    std::vector<std::string> url_list_snapshot() const;

    std::string key_value;
    std::shared_ptr<SpotifyClient> spotify_client;
    std::atomic<bool> running{true};
    std::shared_ptr<FeedbackSource> user_prompt_manger;
    std::string userID;
    std::shared_ptr<GenerationHandler> generation_handler;
    std::shared_ptr<CurrentSongFinder> current_song_finder;
    std::shared_ptr<PromptHandler> prompt_handler;
};
