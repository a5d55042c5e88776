/*
 * Drives play, pause and skip buttons and a progress slider from the user's actions and a
 * one-second timer. A click goes to send, which runs the command on its own thread through
 * desktop_command or spotify_command and brings the result back to the application's thread, where
 * the widgets are changed. The timer calls update_progress, which reads the shared source, or the
 * Spotify client when there is none, then updates the slider and labels and emits position_read.
 * is_seeking holds the display still during a drag, active turns the progress display on, and can_
 * limits which buttons may be enabled.
 */
#include "UI/PlaybackControlsManager.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <thread>

#include "Core/Log.h"
#include "Core/main.h"
#include "Handlers/LocalPlayer.h"
#include "Handlers/NowPlayingSource.h"
#include "Services/SpotifyClient.h"

namespace {

// QSlider holds an int, so a negative time becomes 0 and one above INT_MAX, about 24.8 days in
// milliseconds, stays at INT_MAX.
int to_slider(long long ms) { return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX)); }

Error no_client() { return Error{ErrorKind::Config, 0, "no Spotify client", std::nullopt}; }

// Runs one Spotify operation and prints "{prefix}{error}" when it fails.
template <class Op>
bool attempt(const std::shared_ptr<SpotifyClient>& client, const std::string& prefix, Op op) {
    // Without a client the operation is not called; the failure is printed like a failed request.
    const Status status = client ? op(*client) : Status(no_client());
    if (status.ok()) return true;
    out::console(prefix + status.error().describe());
    return false;
}

}  // namespace

PlaybackControlsManager::PlaybackControlsManager(std::shared_ptr<Main> main_runner, QWidget* parent)
    : QWidget(parent), main(std::move(main_runner)) {
    setObjectName("playback_controls");
    spotify_client = main ? main->spotify_client : nullptr;
    is_seeking = false;

    prev_button = new QPushButton(QString(QChar(0x23EE)), this);
    prev_button->setObjectName("prev_button");
    play_button = new QPushButton(QString(QChar(0x25B6)), this);
    play_button->setObjectName("play_button");
    pause_button = new QPushButton(QString(QChar(0x23F8)), this);
    pause_button->setObjectName("pause_button");
    next_button = new QPushButton(QString(QChar(0x23ED)), this);
    next_button->setObjectName("next_button");
    // Sized to their symbols rather than Qt's wide default, so that the row fits
    // the narrow control panel of the main window.
    for (QPushButton* b : {prev_button, play_button, pause_button, next_button}) {
        const int symbol = b->fontMetrics().horizontalAdvance(b->text());
        b->setFixedWidth(symbol + 2 * b->style()->pixelMetric(QStyle::PM_ButtonMargin) + 12);
    }

    // A failed query counts as "not playing" and prints nothing. The shared
    // source is read, not asked: before its first answer the buttons take the
    // first one that comes.
    bool is_playing = false;
    now_playing = main ? main->now_playing : nullptr;
    try {
        if (now_playing) {
            const NowPlayingSource::Reading r = now_playing->current();
            first_state_pending_ = !r.have;
            // The order matters: a failed answer has no value to read, and a good one may still
            // hold no playback state.
            is_playing = r.answer.ok() && r.answer.value() && NowPlayingSource::is_playing(*r.answer.value());
        } else if (spotify_client) {
            auto state = spotify_client->playback_state();
            is_playing = state.ok() && state.value() && NowPlayingSource::is_playing(*state.value());
        }
    } catch (const std::exception&) {
        is_playing = false;
    }
    set_play_pause(is_playing);

    progress_bar = new QSlider(Qt::Horizontal, this);
    progress_bar->setObjectName("progress_bar");
    progress_bar->setMinimum(0);
    // A placeholder range; update_progress sets the maximum to the track's length, so that slider
    // values are milliseconds.
    progress_bar->setMaximum(100);
    progress_bar->setValue(0);
    // Both signals come from the user's handling of the slider; the setValue() calls in
    // update_progress do not cause them.
    connect(progress_bar, &QSlider::sliderPressed, this, &PlaybackControlsManager::start_seeking);
    connect(progress_bar, &QSlider::sliderReleased, this, &PlaybackControlsManager::seek_to_position);

    show_abilities();

    current_time_label = new QLabel(QStringLiteral("0:00"), this);
    current_time_label->setObjectName("current_time_label");
    duration_label = new QLabel(QStringLiteral("0:00"), this);
    duration_label->setObjectName("duration_label");

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(prev_button);
    buttons->addWidget(play_button);
    buttons->addWidget(pause_button);
    buttons->addWidget(next_button);
    auto* progress = new QHBoxLayout;
    progress->addWidget(current_time_label);
    progress->addWidget(progress_bar);
    progress->addWidget(duration_label);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);  // it sits inside the control panel's margins
    layout->setSpacing(4);
    layout->addLayout(buttons);
    layout->addLayout(progress);

    connect(prev_button, &QPushButton::clicked, this, &PlaybackControlsManager::prev_track);
    connect(play_button, &QPushButton::clicked, this, &PlaybackControlsManager::play);
    connect(pause_button, &QPushButton::clicked, this, &PlaybackControlsManager::pause);
    connect(next_button, &QPushButton::clicked, this, &PlaybackControlsManager::next_track);

    update_timer = new QTimer(this);
    update_timer->setObjectName("update_timer");
    connect(update_timer, &QTimer::timeout, this, &PlaybackControlsManager::update_progress);
    update_timer->start(1000);

    active = false;
}

QString PlaybackControlsManager::format_time(long long milliseconds) {
    // 185,000 ms gives 3:05. There is no hour field, so 3,725,000 ms gives 62:05, and a negative
    // time gives 0:00.
    const long long seconds = std::max(0LL, milliseconds) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void PlaybackControlsManager::set_play_pause(bool is_playing) {
    // At most one of the two is enabled; when can_ forbids the one that fits the state, both are
    // off.
    play_button->setEnabled(!is_playing && can_.play);
    pause_button->setEnabled(is_playing && can_.pause);
}

void PlaybackControlsManager::send(Command command, long long position_ms, std::function<void(bool)> done) {
    // Counted up here and down in the queued call, not on the worker thread, so the count needs no
    // lock as long as send is called on the application's thread.
    ++commands_in_flight_;
    // The widget may be destroyed while the command runs. The worker holds its own shared pointers
    // to the client and the source, and only hands the guard on without looking through it.
    QPointer<PlaybackControlsManager> guard(this);
    std::thread([guard, client = spotify_client, source = now_playing, command, position_ms,
                 done = std::move(done)]() mutable {
        // A desktop source goes to the local player alone; otherwise the Spotify path is taken,
        // which may still try a local player first.
        const bool ok = source && source->desktop()
                            ? desktop_command(source->local_player(), command, position_ms)
                            : spotify_command(client, source, command, position_ms);
        // What the command changed is read at once, not at the next scheduled read.
        if (ok && source) source->poke();
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        // The call is queued on the application object, which does not depend on the widget's
        // life. The guard is tested on that thread, where widgets are destroyed as well, so it
        // cannot turn null between the test and the use.
        QMetaObject::invokeMethod(
            app,
            [guard, ok, done = std::move(done)] {
                if (!guard) return;
                --guard->commands_in_flight_;
                if (done) done(ok);
            },
            Qt::QueuedConnection);
    }).detach();
}

// Tries the local player first, and the || calls the Web API only when there is none or it
// refuses. A local refusal is not printed, only a failed Web API request. Seek skips the local
// player.
bool PlaybackControlsManager::spotify_command(const std::shared_ptr<SpotifyClient>& client,
                                              const std::shared_ptr<NowPlayingSource>& source, Command command,
                                              long long position_ms) {
    bool ok = false;
    // The desktop player on this machine takes play, pause, next and previous without the Web API.
    std::shared_ptr<LocalPlayer> local =
        source && command != Command::Seek && source->following_local_player() ? source->local_player()
                                                                               : nullptr;
    try {
        switch (command) {
            case Command::Play:
                ok = (local && local->play()) ||
                     attempt(client, "Error playing track: ", [](SpotifyClient& c) { return c.start_playback(); });
                break;
            case Command::Pause:
                ok = (local && local->pause()) ||
                     attempt(client, "Error pausing track: ", [](SpotifyClient& c) { return c.pause_playback(); });
                break;
            case Command::Next:
                ok = (local && local->next()) || attempt(client, "Error skipping to next track: ",
                                                         [](SpotifyClient& c) { return c.next_track(); });
                break;
            case Command::Previous:
                ok = (local && local->previous()) ||
                     attempt(client, "Error skipping to previous track: ",
                             [](SpotifyClient& c) { return c.previous_track(); });
                break;
            case Command::Seek:
                ok = attempt(client, "Error seeking track: ",
                             [position_ms](SpotifyClient& c) { return c.seek_to_position(position_ms); });
                break;
        }
    } catch (...) {
        // An exception that leaves a std::thread function ends the program, so every one is turned
        // into a failure here.
        ok = false;
    }
    return ok;
}

bool PlaybackControlsManager::desktop_command(const std::shared_ptr<LocalPlayer>& local, Command command,
                                              long long position_ms) {
    // Without a Spotify connection the followed desktop player is the only way.
    const auto done = [](bool ok, const char* prefix) {
        // Each refusal prints its command's prefix: a refused pause gives "Error pausing track:
        // the player did not take it".
        if (!ok) out::console(std::string(prefix) + "the player did not take it");
        return ok;
    };
    if (!local) return done(false, "Error controlling playback: ");
    try {
        switch (command) {
            case Command::Play:
                return done(local->play(), "Error playing track: ");
            case Command::Pause:
                return done(local->pause(), "Error pausing track: ");
            case Command::Next:
                return done(local->next(), "Error skipping to next track: ");
            case Command::Previous:
                return done(local->previous(), "Error skipping to previous track: ");
            case Command::Seek:
                return done(local->seek(position_ms), "Error seeking track: ");
        }
    } catch (...) {
    }
    // Reached after an exception, which counts as a failure and prints nothing.
    return false;
}

void PlaybackControlsManager::show_abilities() {
    // For a source that is not a desktop one, can_ and the buttons stay as they are.
    if (!now_playing || !now_playing->desktop()) return;
    const std::shared_ptr<LocalPlayer> local = now_playing->local_player();
    const std::optional<LocalPlayer::State> st = local ? local->state() : std::nullopt;
    // Nothing followed: nothing to control.
    can_ = st && st->track ? st->can : LocalPlayer::Abilities{false, false, false, false, false};
    prev_button->setEnabled(can_.go_previous);
    next_button->setEnabled(can_.go_next);
    // Shown, but only to be read, where the player cannot seek in this track.
    progress_bar->setEnabled(can_.seek);
    // set_play_pause reads can_, so it has to come after the new abilities are stored.
    set_play_pause(st && st->playing);
}

void PlaybackControlsManager::play() {
    // The buttons change over only once the command has succeeded, so a failed one leaves them
    // showing the old state.
    send(Command::Play, 0, [this](bool ok) {
        if (ok) set_play_pause(true);
    });
}

void PlaybackControlsManager::pause() {
    send(Command::Pause, 0, [this](bool ok) {
        if (ok) set_play_pause(false);
    });
}

// No callback is needed: a successful command pokes the source, and the display follows from a
// later update_progress.
void PlaybackControlsManager::next_track() { send(Command::Next, 0, {}); }

void PlaybackControlsManager::prev_track() { send(Command::Previous, 0, {}); }

// From here until a seek succeeds, update_progress leaves the slider alone, so it does not jump
// under the user's hand.
void PlaybackControlsManager::start_seeking() { is_seeking = true; }

void PlaybackControlsManager::seek_to_position() {
    const long long position_ms = progress_bar->value();
    // On failure is_seeking stays true, so the display holds still until a later release succeeds.
    send(Command::Seek, position_ms, [this](bool ok) {
        if (ok) is_seeking = false;
    });
}

void PlaybackControlsManager::update_progress() {
    // Abilities are refreshed even while progress updates are inactive, but not during a drag,
    // when the slider could be disabled under the user.
    if (!is_seeking) show_abilities();
    if (is_seeking || !active) return;
    try {
        Result<std::optional<nlohmann::json>> state = std::optional<nlohmann::json>{};
        if (now_playing) {
            const NowPlayingSource::Reading r = now_playing->current();
            if (!r.have) return;  // nothing heard yet; the display stays as it is
            if (first_state_pending_) {
                first_state_pending_ = false;
                // Makes up for a constructor that found no reading, and runs only once.
                set_play_pause(r.answer.ok() && r.answer.value() && NowPlayingSource::is_playing(*r.answer.value()));
            }
            state = r.answer;
        } else {
            state = spotify_client ? spotify_client->playback_state() : no_client();
        }
        if (!state.ok()) {
            out::console("Error updating progress: " + state.error().describe());
            return;
        }
        if (!state.value() || !NowPlayingSource::is_playing(*state.value())) {
            // Paused: the position still holds, for whoever follows the words.
            if (state.value() && state.value()->is_object()) {
                // find() is used because a paused answer may lack the field or hold null there,
                // and at() would throw on a missing one.
                const auto p = state.value()->find("progress_ms");
                if (p != state.value()->end() && p->is_number_integer()) emit position_read(p->get<long long>(), false);
            }
            return;
        }

        const nlohmann::json& s = *state.value();
        const nlohmann::json& item = s.at("item");
        if (!item.is_object()) {
            out::console("Error updating progress: the playback state has no track item");
            return;
        }
        // Both numbers are read before a widget is touched, so a missing or misshapen field goes
        // to the catch below with the display unchanged.
        const long long progress_ms = s.at("progress_ms").get<long long>();
        const long long duration_ms = item.at("duration_ms").get<long long>();

        // The maximum goes first because QSlider cuts a value to its range: with the initial
        // maximum of 100, a position of 95,000 ms would end up as 100.
        progress_bar->setMaximum(to_slider(duration_ms));
        progress_bar->setValue(to_slider(progress_ms));
        current_time_label->setText(format_time(progress_ms));
        emit position_read(progress_ms, true);
        duration_label->setText(format_time(duration_ms));
    } catch (const nlohmann::json::exception& e) {
        // The answer is not ours: a field of the wrong shape gives the JSON reader's own description.
        out::console(std::string("Error updating progress: ") + e.what());
    }
}

// Switches only the progress display and position_read; the timer keeps running either way.
void PlaybackControlsManager::activate_updates() { active = true; }

void PlaybackControlsManager::deactivate_updates() { active = false; }
