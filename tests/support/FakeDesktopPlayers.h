#pragma once

// A scripted set of desktop players: what the session bus would show, without
// a bus. Header-only: only the window tests include it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Handlers/DesktopPlayers.h"
#include "Handlers/NowPlayingSource.h"

namespace testing_support {

class FakeDesktopPlayers : public DesktopPlayers {
public:
    // Replaces the players on the "bus" and tells the listener, as a player coming or going would.
    void set_players(std::vector<Seen> players) {
        std::function<void()> tell;
        {
            std::lock_guard<std::mutex> l(m_);
            players_ = std::move(players);
            tell = on_change_;
        }
        if (tell) tell();
    }

    std::vector<Seen> seen() const override {
        std::lock_guard<std::mutex> l(m_);
        return players_;
    }
    // The pinned player if it is there, else the first one not excluded.
    std::optional<Seen> followed() const override {
        std::lock_guard<std::mutex> l(m_);
        for (const Seen& p : players_) {
            const bool excluded = std::find(choice_.excluded.begin(), choice_.excluded.end(), p.service) !=
                                  choice_.excluded.end();
            if (excluded) continue;
            if (choice_.pinned.empty() || choice_.pinned == p.service) return p;
        }
        return std::nullopt;
    }
    void set_choice(const Choice& choice) override {
        std::lock_guard<std::mutex> l(m_);
        choice_ = choice;
        ++choices_set_;
    }
    void set_on_change(std::function<void()> on_change) override {
        std::lock_guard<std::mutex> l(m_);
        on_change_ = std::move(on_change);
    }
    // A source without a reader and without a Spotify client: it asks nobody.
    std::shared_ptr<NowPlayingSource> make_source() override {
        auto source = std::make_shared<NowPlayingSource>(nullptr);
        std::lock_guard<std::mutex> l(m_);
        sources_.push_back(source);
        return source;
    }

    Choice choice() const {
        std::lock_guard<std::mutex> l(m_);
        return choice_;
    }
    int choices_set() const {
        std::lock_guard<std::mutex> l(m_);
        return choices_set_;
    }
    std::vector<std::shared_ptr<NowPlayingSource>> sources() const {
        std::lock_guard<std::mutex> l(m_);
        return sources_;
    }
    bool listening() const {
        std::lock_guard<std::mutex> l(m_);
        return static_cast<bool>(on_change_);
    }

private:
    mutable std::mutex m_;
    std::vector<Seen> players_;
    Choice choice_;
    int choices_set_ = 0;
    std::function<void()> on_change_;
    std::vector<std::shared_ptr<NowPlayingSource>> sources_;
};

inline DesktopPlayers::Seen player(std::string service, std::string identity) {
    return {std::move(service), std::move(identity), true, true};
}

}  // namespace testing_support
