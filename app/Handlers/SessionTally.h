#pragma once

#include <atomic>
#include <memory>

// What one sign-in has spent on the paid services: text-to-image answers
// with status "success" and chat requests answered 200. The window that the
// sign-in opened owns it and shows it; the engine of each Spotify connection
// counts into it, so it outlives Stop, Start and a new connection.
struct SessionTally {
    std::atomic<long long> images{0};
    std::atomic<long long> chats{0};
};

// A slot for the tally shared with other threads: set on one thread, read on
// any (null: nothing is counted).
class TallySlot {
public:
    void set(std::shared_ptr<SessionTally> tally) { std::atomic_store(&tally_, std::move(tally)); }
    std::shared_ptr<SessionTally> get() const { return std::atomic_load(&tally_); }

private:
    std::shared_ptr<SessionTally> tally_;
};
