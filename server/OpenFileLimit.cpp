/*
 * Lifts the process's open-file limit as far as allowed and works out how many client connections
 * then fit beside the reserved descriptors.
 */
#include "OpenFileLimit.h"

#include <sys/resource.h>

namespace orlune_server {

ConnectionCap fit_connections(size_t wanted, std::uint64_t open_files) {
    if (open_files >= wanted + kReservedDescriptors) return {wanted, ""};
    // With 1024 descriptors and 10000 wanted the cap is 1024 - 64 = 960; at 65 or fewer it is 1,
    // so the unsigned subtraction cannot wrap.
    const size_t cap = open_files > kReservedDescriptors + 1 ? open_files - kReservedDescriptors : 1;
    return {cap, "--max-connections " + std::to_string(wanted) + " does not fit the open-file limit of " +
                     std::to_string(open_files) + ": serving at most " + std::to_string(cap) +
                     " connections (raise LimitNOFILE or ulimit -n)"};
}

std::uint64_t raise_open_file_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return UINT64_MAX;  // unknown: nothing to fit
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace orlune_server
