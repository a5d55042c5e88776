#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Core/Lyrics.h"
#include "Services/LyricsClient.h"
#include "Core/Result.h"

// What LRCLIB said of each track, one file per track, so that a track played
// again costs no request. "none" is asked again after a week (the service
// grows); the folder is kept under 20 MB by dropping the least recently used
// files. Files are replaced whole (written beside and renamed), so a crash or
// a second Orlune never leaves half a file. One instance may be used from
// several threads.
class LyricsCache {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::chrono::hours kNoneLifetime{7 * 24};
    static constexpr std::uint64_t kMaxFolderBytes = 20ull * 1000 * 1000;
    // A file larger than this is not one of ours.
    static constexpr std::int64_t kMaxFileBytes = 4 * 1024 * 1024;

    // Empty folder: default_folder(). No clock: the system clock.
    explicit LyricsCache(std::string folder = {}, Clock clock = {},
                         std::uint64_t max_folder_bytes = kMaxFolderBytes);

    // $XDG_CACHE_HOME/orlune/lyrics, with ~/.cache when XDG_CACHE_HOME is unset or not absolute.
    static std::string default_folder();
    const std::string& folder() const { return folder_; }

    // What was kept for the track; nothing when it was never kept, its "none"
    // is older than a week, or its file is unreadable.
    std::optional<Lyrics> load(const LyricsQuery& track);
    // Keeps what was found for the track, replacing what was kept before, then
    // cuts the folder to its size.
    Status store(const LyricsQuery& track, const Lyrics& lyrics);

    // The kept lyrics, or else what the client finds, kept for next time.
    // Failures of the client are not kept: the track is asked again next time.
    Result<Lyrics> look_up(const LyricsClient& client, const LyricsQuery& track);

    // The file of a track inside the folder: a digest of every field of the query.
    static std::string file_name(const LyricsQuery& track);

private:
    std::string path_of(const LyricsQuery& track) const;
    void touch(const std::string& path) const;
    void cut_to_size(const std::string& keep);

    std::string folder_;
    Clock clock_;
    std::uint64_t max_folder_bytes_;
    std::mutex mutex_;  // one reader or writer of the folder at a time within the process
};
