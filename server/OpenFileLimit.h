#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orlune_server {

// Descriptors kept for everything but client connections: the listening
// socket, the store's files or connections, certificate fetches, logs.
inline constexpr std::uint64_t kReservedDescriptors = 64;

struct ConnectionCap {
    size_t max_connections = 0;
    std::string note;  // one log line when the cap had to come down, else empty
};

// How many connections fit `open_files` descriptors: `wanted`, or the
// descriptors less the reserve when `wanted` does not fit (at least one).
ConnectionCap fit_connections(size_t wanted, std::uint64_t open_files);

// Raises the soft open-file limit to the hard one; the soft limit in force
// afterwards (unchanged when it cannot be raised; the largest number when
// it cannot be read).
std::uint64_t raise_open_file_limit();

}  // namespace orlune_server
