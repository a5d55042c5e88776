/*
 * Builds the main window and runs the image-making backend from it. A runner is made from a
 * connected Spotify client or from a followed desktop player, and either way adopt_runner() ties
 * it to the controls, lyrics and preferences. start_backend() then starts its prompt loop and a
 * worker thread, while a timer refreshes the song and collects the images. Callbacks of the prompt
 * loop return as queued calls, through a link that the destructor clears, and are matched against
 * the current runner. stop_backend() is the shared way out for Stop, a refusal, the session limit,
 * a disconnect and destruction.
 */
#include "UI/GUIHandler.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>

#include "Authcation/SettingsDialog.h"
#include "Authcation/SpotifyPKCEAuth.h"
#include "Core/BackendWorker.h"
#include "Core/Log.h"
#include "Core/Result.h"
#include "Core/Settings.h"
#include "Core/main.h"
#include "Handlers/CurrentSongFinder.h"
#include "Handlers/PromptHandler.h"
#include "Handlers/SessionTally.h"
#include "Services/BackendPlace.h"
#include "Services/SpotifyClient.h"
#include "Services/Gateway.h"
#include "Services/SpotifyWait.h"
#include "Services/LyricsFinder.h"
#include "UI/ControlPanel.h"
#include "UI/FullScreenImageManager.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"
#include "UI/NoticeOverlay.h"
#include "Core/Preferences.h"
#include "UI/LyricsManager.h"
#include "UI/LyricsPage.h"
#include "UI/PlainMessageBox.h"
#include "UI/PlaybackControlsManager.h"
#include "UI/PromptManager.h"
#include "UI/SaveCoordinator.h"
#include "UI/WindowManager.h"
#include "UI/userPromptManger.h"

namespace {

const QStringList kStyleNames = {"AI",      "Cartoon", "Psychedelic", "Anime",      "Realistic", "Sad",
                                 "Happy",   "Dreamy",  "Fantasy",     "Surreal",    "Minimalist",
                                 "Vintage", "Comic",   "Outdoors",    "Love",       "Nightmare"};

// Asks the splitter for the control panel's whole width (and room for a
// vertical scroll bar) and takes it when the panel grows, so that the panel is
// never squeezed into scrolling sideways. The splitter on its own keeps the
// width it first gave.
class PanelScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

    QSize sizeHint() const override {
        if (!widget()) return QScrollArea::sizeHint();
        const int frame = 2 * frameWidth();
        return widget()->sizeHint() + QSize(frame + verticalScrollBar()->sizeHint().width(), frame);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // QScrollArea already filters its widget's events. A LayoutRequest says that the panel's
        // needs may have changed, as when the playback controls are inserted.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            updateGeometry();
            take_needed_width();
        }
        return QScrollArea::eventFilter(watched, event);
    }

private:
    void take_needed_width() {
        auto* splitter = qobject_cast<QSplitter*>(parentWidget());
        // sizes[0] and sizes[1] below rely on this: the parent is a splitter with two entries, and
        // this area is the left one.
        if (!splitter || splitter->count() != 2 || splitter->widget(0) != this) return;
        QList<int> sizes = splitter->sizes();
        const int wanted = sizeHint().width();
        // The area is only ever widened here, so extra width that the user gave it by dragging
        // stays.
        if (sizes[0] >= wanted) return;
        const int total = sizes[0] + sizes[1];
        // The right side gives up the room, but not below its own minimum. With 400 and 600 px,
        // 500 wanted and a minimum of 350, the result is 500 and 500. With a minimum of 550 the
        // two would add up to 1050, and setSizes() fits them into the room there is.
        sizes[1] = std::max(total - wanted, splitter->widget(1)->minimumSizeHint().width());
        sizes[0] = wanted;
        splitter->setSizes(sizes);
    }
};

// Holds the prompt and feedback panes. Where the window is lower than the
// panes need (below about 700 px), they scroll as the control panel does, so
// that the window fits a 720-line screen with a panel; they never scroll sideways.
class PanesScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

    QSize minimumSizeHint() const override {
        const QSize base = QScrollArea::minimumSizeHint();
        if (!widget()) return base;
        // The width must hold the panes and a scroll bar, as there is no scrolling sideways; the
        // height stays the scroll area's own small minimum.
        return QSize(widget()->minimumSizeHint().width() + 2 * frameWidth() + verticalScrollBar()->sizeHint().width(),
                     base.height());
    }
    QSize sizeHint() const override {
        if (!widget()) return QScrollArea::sizeHint();
        return widget()->sizeHint() + QSize(2 * frameWidth(), 2 * frameWidth());
    }
};

// The song the refresh shows, or why there is none; never waits.
Result<SongRecord> song_playing_now(const Main* main) {
    // The two failures differ in kind: no runner or no finder is a matter of configuration, while
    // a finder without a song is a Service error.
    if (!main || !main->current_song_finder)
        return Error{ErrorKind::Config, 0, "Spotify is not connected.", std::nullopt};
    std::optional<SongRecord> song = main->current_song_finder->find_current_song_now();
    if (!song) return Error{ErrorKind::Service, 0, "No song is playing.", std::nullopt};
    return std::move(*song);
}

// A player's Identity as a button or box title shows it: control characters
// blanked, cut to a readable length, and "&" kept from becoming a shortcut.
QString shown_identity(const std::string& identity) {
    constexpr int kLongest = 48;
    QString text = QString::fromStdString(identity);
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
    text = text.simplified();
    // The longest result of the cut is 47 characters and the ellipsis. Ampersands are doubled only
    // afterwards, since a cut between two of them would leave a single one that makes a shortcut.
    if (text.size() > kLongest) text = text.left(kLongest - 1) + QChar(0x2026);
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

// Shared by the window and the callbacks it gives to prompt loops, so it lasts as long as any of
// them. A callback holds the mutex while it posts, and the destructor takes the same mutex to
// clear the pointer: a post is either made while the window exists or not at all.
struct GUIHandler::RenderingLink {
    std::mutex mutex;
    GUIHandler* window = nullptr;  // null once the window is being destroyed
};

GUIHandler::GUIHandler(const QString& user_id_in, const QString& api_key_in, QWidget* parent)
    : QWidget(parent) {
    setObjectName("main_gui");
    connected_spotify_user.reset();
    user_id = user_id_in;
    api_key = api_key_in;
    spotify_client = nullptr;

    lyrics_manager = new LyricsManager(this);
    lyrics_manager->setObjectName("lyrics_manager");
    user_prompt_manager = new userPromptManager(this);
    user_prompt_manager->setObjectName("user_prompt_manager");
    window_manager = new WindowManager(lyrics_manager, user_prompt_manager, this);
    window_manager->setObjectName("window_manager");

    image_panel = new ImagePanel(this);
    image_panel->setObjectName("image_panel");
    control_panel = new ControlPanel(kStyleNames, this);
    control_panel->setObjectName("control_panel");
    image_manager = new ImageManager(image_panel->image_label, image_panel->prev_image_button,
                                     image_panel->next_image_button, this);
    image_manager->setObjectName("image_manager");
    image_manager->new_image_hint = image_panel->new_image_hint;
    prompt_manager = new PromptManager(control_panel->prompt_list, this);
    prompt_manager->setObjectName("prompt_manager");

    rendering_link_ = std::make_shared<RenderingLink>();
    rendering_link_->window = this;
    main = nullptr;
    backend_thread = nullptr;
    backend_worker = nullptr;
    feedback_list.clear();
    // One tally serves the window for its whole life. Each runner is handed this same object, so
    // the counts in the wait line go on when a new runner takes over.
    session_tally = std::make_shared<SessionTally>();

    // Runners are built through these two functions. The first takes a Spotify client; the second
    // passes null in its place and supplies a now-playing source instead.
    main_factory = [](std::shared_ptr<SpotifyClient> client, std::shared_ptr<FeedbackSource> feedback,
                      std::string uid, std::string key) {
        return std::make_shared<Main>(std::move(client), std::move(feedback), std::move(uid), std::move(key));
    };
    follow_main_factory = [](std::shared_ptr<NowPlayingSource> source, std::shared_ptr<FeedbackSource> feedback,
                             std::string uid, std::string key) {
        Main::Parts parts;
        parts.now_playing = std::move(source);
        return std::make_shared<Main>(nullptr, std::move(feedback), std::move(uid), std::move(key), std::move(parts));
    };

    setWindowTitle(QStringLiteral("Orlune"));
    setGeometry(150, 100, 1024, 700);

    // Margins kept small: under the 400 px image the control panel needs every
    // pixel of a 700 px window.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    layout->addWidget(image_panel);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName("splitter");
    auto* scroll_area = new PanelScrollArea(splitter);
    scroll_area->setObjectName("scroll_area");
    scroll_area->setWidgetResizable(true);
    scroll_area->setWidget(control_panel);
    splitter->addWidget(scroll_area);
    auto* panes_area = new PanesScrollArea(splitter);
    panes_area->setObjectName("panes_scroll_area");
    panes_area->setWidgetResizable(true);
    panes_area->setFrameShape(QFrame::NoFrame);
    panes_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panes_area->setWidget(window_manager);
    splitter->addWidget(panes_area);
    // The two-column control panel keeps the width it needs to show everything
    // (about half at 1024 px); any further width goes to the prompt panes.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setChildrenCollapsible(false);
    layout->addWidget(splitter);

    connect(image_panel->prev_image_button, &QPushButton::clicked, image_manager, &ImageManager::show_prev_image);
    connect(image_panel->next_image_button, &QPushButton::clicked, image_manager, &ImageManager::show_next_image);
    connect(image_panel->new_image_hint, &QPushButton::clicked, image_manager, &ImageManager::show_newest_image);
    // A viewer that has just opened knows neither song nor lyric line, so both are pushed to it at
    // once instead of at the next refresh.
    connect(image_manager, &ImageManager::full_screen_opened, this, [this] { update_now_playing(); });
    connect(control_panel, &ControlPanel::start_clicked, this, &GUIHandler::start_backend);
    connect(control_panel, &ControlPanel::stop_clicked, this, &GUIHandler::stop_backend);
    connect(control_panel, &ControlPanel::settings_clicked, this, &GUIHandler::open_settings_dialog);
    connect(control_panel, &ControlPanel::prompt_selected, prompt_manager,
            qOverload<const QString&>(&PromptManager::select_prompt_type));
    connect(control_panel->change_font_button, &QPushButton::clicked, lyrics_manager,
            &LyricsManager::change_text_size);

    notice = new NoticeOverlay(this);
    saving = new SaveCoordinator(this, image_manager, notice);
    connect(control_panel, &ControlPanel::preferences_clicked, saving, &SaveCoordinator::open_preferences_dialog);
    connect(saving, &SaveCoordinator::preferences_changed, this, &GUIHandler::apply_lyrics_preferences);
    connect(saving, &SaveCoordinator::preferences_changed, this, &GUIHandler::apply_generation_preferences);
    // The signal connected above brings only later changes, so the preferences already loaded are
    // applied by hand. Those for generation need a runner and are applied in adopt_runner().
    apply_lyrics_preferences(saving->preferences);
    // Looks the players up at each call: desktop_players can be set or replaced after this point,
    // and until then the list is empty.
    saving->players_seen = [this] {
        return desktop_players ? desktop_players->seen() : std::vector<DesktopPlayers::Seen>{};
    };
    connect(saving, &SaveCoordinator::preferences_changed, this, [this](const Preferences& preferences) {
        if (desktop_players) desktop_players->set_choice(preferences.players);
        update_source_title();
    });
    connect(window_manager->lyrics_page, &LyricsPage::current_line_changed, this,
            &GUIHandler::update_full_screen_lyric_line);
    connect(image_manager, &ImageManager::full_screen_opened, this, &GUIHandler::update_full_screen_lyric_line);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this), &QShortcut::activated, saving,
            &SaveCoordinator::save_current_image);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), this), &QShortcut::activated, saving,
            &SaveCoordinator::save_current_image_as);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this), &QShortcut::activated, saving,
            &SaveCoordinator::open_preferences_dialog);
    // End follows the newest image again wherever the focus is in the window:
    // the prompt pane (or the style list) would otherwise take the key for
    // itself. Text being typed keeps its End; editors claim the key first.
    auto* end_key = new QShortcut(QKeySequence(Qt::Key_End), this);
    end_key->setObjectName("end_shortcut");
    connect(end_key, &QShortcut::activated, image_manager, &ImageManager::show_newest_image);
    connect(image_manager, &ImageManager::save_requested, saving,
            [this](bool ask_where) { ask_where ? saving->save_current_image_as() : saving->save_current_image(); });
    connect(image_manager, &ImageManager::image_appended, saving, &SaveCoordinator::handle_new_image);

    update_timer = new QTimer(this);
    update_timer->setObjectName("update_timer");
    connect(update_timer, &QTimer::timeout, this, &GUIHandler::update_song_info);

    wait_timer = new QTimer(this);
    wait_timer->setObjectName("wait_timer");
    connect(wait_timer, &QTimer::timeout, this, &GUIHandler::update_wait_line);
    // Runs for the window's whole life, unlike update_timer, so that a wait or a limit stays up to
    // date in the panel while the backend is stopped.
    wait_timer->start(kWaitLineTickMs);

    clear_spotify_cache();
    place = std::make_unique<BackendPlace>(user_id.toStdString());
    place->renew();
}

// Callbacks are cut off first and the runner is stopped last. stop_backend() still uses the
// control panel, the image manager and the timer, which exist until Qt deletes the window's
// children after this body.
GUIHandler::~GUIHandler() {
    if (desktop_players) desktop_players->set_on_change({});
    {
        std::lock_guard<std::mutex> lock(rendering_link_->mutex);
        rendering_link_->window = nullptr;
    }
    // A window that goes away without being closed still lets the backend know,
    // and its runner must not go on rendering for nobody.
    place->leave();
    stop_backend();
}

// Names and addresses come from outside and are escaped: a "<" in a title would otherwise be read
// as markup, and a quote in the address would end the href.
QString GUIHandler::link(const std::string& url, const std::string& text) {
    return QStringLiteral("<a href=\"%1\">%2</a>")
        .arg(QString::fromStdString(url).toHtmlEscaped(), QString::fromStdString(text).toHtmlEscaped());
}

// A missing file is no error, and a failed removal is only logged, so neither keeps the window
// from being built.
void GUIHandler::clear_spotify_cache() {
    QFile file(QString::fromStdString(SpotifyPKCEAuth::default_cache_path()));
    if (!file.exists()) {
        out::info("No Spotify cache found at startup.");
        return;
    }
    if (file.remove())
        out::info("Spotify cache cleared at startup.");
    else
        out::error("Error clearing Spotify cache: " + file.errorString().toStdString());
}

void GUIHandler::open_settings_dialog() {
    if (user_id.isEmpty()) return;
    auto* dialog = new SettingsDialog(user_id, spotify_client, connected_spotify_user.value_or(QString()), this);
    connect(dialog, &SettingsDialog::spotify_disconnected, this, &GUIHandler::handle_spotify_disconnected);
    // exec() runs an event loop, so handle_spotify_disconnected() can drop the client and the
    // runner while the dialog is open. Members read before this line may have changed after it.
    const int result = dialog->exec();
    const bool connected = result == QDialog::Accepted && dialog->spotify_client;
    // A Spotify connection ends the run that follows a desktop player; the next Start uses Spotify.
    if (connected && following_) stop_backend();
    if (connected) {
        spotify_client = dialog->spotify_client;
        connected_spotify_user = dialog->connected_user_display_name;
        if (connected_spotify_user->isNull()) connected_spotify_user.reset();
    }
    // A closed dialog has ended its sign-in; nothing reaches it any more.
    dialog->deleteLater();
    if (!connected) return;
    initialize_main_with_spotify();
    show_plain_box(this, QMessageBox::Information, QStringLiteral("Spotify Connected"),
                   QStringLiteral("Spotify connection established successfully as %1.")
                       .arg(connected_spotify_user.value_or(QString())));
}

void GUIHandler::initialize_main_with_spotify() {
    main = main_factory(spotify_client, user_prompt_manager->feedback_source(), user_id.toStdString(),
                        api_key.toStdString());
    out::info("Main initialized with Spotify client.");
    adopt_runner();
}

// Ties a new runner to the window, whichever way it was made. main must be set and have its
// prompt_handler, since both are used here without a check.
void GUIHandler::adopt_runner() {
    watch_renderings();
    playback_controls = new PlaybackControlsManager(main);
    control_panel->insert_playback_controls(playback_controls);
    playback_controls->activate_updates();
    connect(playback_controls, &PlaybackControlsManager::position_read, window_manager->lyrics_page,
            &LyricsPage::set_position);
    // The preferences may have changed while there was no runner to take them, so each new one
    // gets the current values here.
    main->set_use_lyrics(saving->preferences.use_lyrics);
    main->set_session_tally(session_tally);
    apply_generation_preferences(saving->preferences);
    if (main->lyrics_finder) {
        // Found on the finder's thread; shown on this one while the page exists.
        QPointer<LyricsPage> page = window_manager->lyrics_page;
        main->lyrics_finder->set_listener([page](const LyricsQuery& track, const Lyrics& lyrics) {
            // The call is posted to the application and not to the page: the page belongs to the
            // GUI thread and may go at any moment, so its pointer is tested only there, when the
            // call runs. Without an application object there is no thread left to post to.
            QCoreApplication* app = QCoreApplication::instance();
            if (!app) return;
            QMetaObject::invokeMethod(
                app,
                [page, title = QString::fromStdString(track.title), artist = QString::fromStdString(track.artist),
                 lyrics] {
                    if (page) page->set_lyrics(title, artist, lyrics);
                },
                Qt::QueuedConnection);
        });
    }
    // The full screen's elapsed time moves with the progress bar, not only at refreshes.
    if (playback_controls->update_timer)
        connect(playback_controls->update_timer, &QTimer::timeout, this, &GUIHandler::update_now_playing);
}

void GUIHandler::handle_spotify_disconnected() {
    // Must come before release_runner(), because stopping needs main to end the threads and to
    // hand over the last images.
    stop_backend();
    const bool had_controls = playback_controls;
    release_runner();
    if (had_controls) out::info("Playback controls removed after Spotify disconnect.");
    spotify_client = nullptr;
    // Start stays enabled without a runner: pressing it leads to offer_desktop_player().
    control_panel->enable_start_stop(true, false);
}

void GUIHandler::release_runner() {
    if (playback_controls) {
        control_panel->controls_layout->removeWidget(playback_controls);
        playback_controls->hide();
        // Deleted from the event loop and not here, so that a signal of the controls that is still
        // being handled can finish first.
        playback_controls->deleteLater();
        playback_controls = nullptr;
    }
    main = nullptr;
    // Cleared before the title is updated, which reads it to choose between the player's name and
    // the plain title.
    following_ = false;
    update_source_title();
}

void GUIHandler::set_desktop_players(std::shared_ptr<DesktopPlayers> players) {
    // The former object may have other owners and go on calling, so its callback is taken away
    // before this window lets go of it.
    if (desktop_players) desktop_players->set_on_change({});
    desktop_players = std::move(players);
    if (!desktop_players) return;
    desktop_players->set_choice(saving->preferences.players);
    // Called on any thread; the title changes on this one. The destructor
    // stops the calls, and posts not yet run go with the window.
    desktop_players->set_on_change(
        [this] { QMetaObject::invokeMethod(this, [this] { update_source_title(); }, Qt::QueuedConnection); });
}

bool GUIHandler::following_desktop_player() const { return following_ && main; }

bool GUIHandler::make_follow_runner() {
    // Checked again even after offer_desktop_player() saw a player: it may have gone while the box
    // was open.
    if (!desktop_players || !follow_main_factory || !desktop_players->followed()) return false;
    main = follow_main_factory(desktop_players->make_source(), user_prompt_manager->feedback_source(),
                               user_id.toStdString(), api_key.toStdString());
    if (!main) return false;
    // Marks the runner as one that lasts for a single run: stop_backend() releases it at the end,
    // whereas a Spotify runner stays for the next Start.
    following_ = true;
    out::info("Main initialized to follow a desktop player.");
    adopt_runner();
    update_source_title();
    return true;
}

// True means that a runner now exists, which start_backend() relies on when it goes on to use
// main. With no player the box has only its Ok button, and the answer is false.
bool GUIHandler::offer_desktop_player() {
    const std::optional<DesktopPlayers::Seen> player =
        desktop_players ? desktop_players->followed() : std::optional<DesktopPlayers::Seen>{};
    if (player && saving->preferences.follow_without_asking) return make_follow_runner();
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Not Authenticated"),
                    QStringLiteral("Please connect your Spotify account before starting."), QMessageBox::Ok, this);
    box.setObjectName("not_authenticated_box");
    QPushButton* follow = nullptr;
    if (player) {
        follow = box.addButton(QStringLiteral("Follow %1").arg(shown_identity(player->identity)),
                               QMessageBox::AcceptRole);
        follow->setObjectName("follow_button");
    }
    // Enter therefore closes the box without following the player; that takes a deliberate click.
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    return follow && box.clickedButton() == follow && make_follow_runner();
}

void GUIHandler::update_source_title() {
    QString title = QStringLiteral("Song Info");
    if (following_desktop_player()) {
        // The name is replaced only while a player is there. If it goes during the run, the title
        // keeps the last name known instead of falling back to "Song Info".
        if (const auto player = desktop_players ? desktop_players->followed() : std::nullopt)
            followed_identity_ = shown_identity(player->identity);
        if (!followed_identity_.isEmpty()) title = QStringLiteral("Following %1").arg(followed_identity_);
    } else {
        followed_identity_.clear();
    }
    if (control_panel->song_info_box->title() != title) control_panel->song_info_box->setTitle(title);
}

void GUIHandler::watch_renderings() {
    // Held weakly because the callbacks are stored in the prompt handler itself: a strong pointer
    // would make it own itself and never be freed. It also tells a queued call which runner it
    // came from.
    std::weak_ptr<PromptHandler> loop = main->prompt_handler;
    main->prompt_handler->set_on_rendered([link = rendering_link_, loop](const ImageHistory& images) {
        std::lock_guard<std::mutex> lock(link->mutex);
        GUIHandler* window = link->window;
        if (!window) return;
        // Posts that have not run when the window goes are dropped with it.
        QMetaObject::invokeMethod(
            window, [window, loop, images] { window->rendering_landed(loop, images); }, Qt::QueuedConnection);
    });
    main->prompt_handler->set_on_refused([link = rendering_link_, loop](const std::string& why) {
        std::lock_guard<std::mutex> lock(link->mutex);
        GUIHandler* window = link->window;
        if (!window) return;
        const QString message = QString::fromStdString(why);
        QMetaObject::invokeMethod(
            window, [window, loop, message] { window->gateway_refused(loop, message); }, Qt::QueuedConnection);
    });
    main->prompt_handler->set_on_session_limit([link = rendering_link_, loop](long long limit) {
        std::lock_guard<std::mutex> lock(link->mutex);
        GUIHandler* window = link->window;
        if (!window) return;
        QMetaObject::invokeMethod(
            window, [window, loop, limit] { window->session_limit_reached(loop, limit); }, Qt::QueuedConnection);
    });
}

bool GUIHandler::is_current(const std::weak_ptr<PromptHandler>& loop) const {
    // Compares owners: two pointers have the same one when neither orders before the other. This
    // works without locking and also after the loop has gone, so a late call from a dropped runner
    // is told apart from the current one.
    return main && main->prompt_handler && !loop.owner_before(main->prompt_handler) &&
           !main->prompt_handler.owner_before(loop);
}

void GUIHandler::gateway_refused(const std::weak_ptr<PromptHandler>& loop, const QString& message) {
    // Only the run of this window's runner ends here; a dropped runner's loop has ended on its own.
    if (!is_current(loop)) return;
    // If the runner followed a desktop player, it is released in here, so nothing after this line
    // may use main.
    stop_backend();
    handle_backend_error(message);
}

void GUIHandler::session_limit_reached(const std::weak_ptr<PromptHandler>& loop, long long limit) {
    if (!is_current(loop)) return;
    stop_backend();
    // Set after the stop and cleared only by the next Start, so the reason stays in the wait line
    // while the backend is idle.
    session_stop_line = QStringLiteral("Stopped after %1 images this session (Preferences).").arg(limit);
    update_wait_line();
}

void GUIHandler::rendering_landed(const std::weak_ptr<PromptHandler>& loop, const ImageHistory& images) {
    // While the backend runs, images join the history at the pace of the refresh.
    if (is_current(loop) && update_timer->isActive()) return;
    // Reached by a rendering that lands after the stop, or that comes from a runner since
    // replaced: it still joins the history, as no refresh would bring it.
    hand_over_images(images);
}

void GUIHandler::hand_over_images(const ImageHistory& images) {
    // Addresses already fetched are skipped; one whose download failed is tried again.
    image_manager->fetch_and_display_image(images.urls, images.provenance);
}

void GUIHandler::start_backend() {
    // Without a runner the user is offered a desktop player; a refusal returns before the buttons
    // or any state have changed.
    if (!main && !offer_desktop_player()) return;
    control_panel->enable_start_stop(false, true);
    session_stop_line.clear();
    update_wait_line();
    main->running = true;
    main->prompt_handler->start();

    // Neither the worker nor the thread gets a parent, since an object with a parent cannot be
    // moved to another thread. They end themselves instead: the worker's finished() quits the
    // thread's event loop and schedules the worker's deletion, and the thread's finished() then
    // schedules its own.
    auto* worker = new BackendWorker(main);
    auto* thread = new QThread;
    thread->setObjectName("backend_thread");
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &BackendWorker::run);
    connect(worker, &BackendWorker::finished, thread, &QThread::quit);
    connect(worker, &BackendWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // This window lives on the GUI thread, so an error raised in the worker is queued and handled
    // there, where a message box may be shown.
    connect(worker, &BackendWorker::error, this, &GUIHandler::handle_backend_error);
    backend_worker = worker;
    backend_thread = thread;

    // adopt_runner() switched the updates on for a new runner, but a stop switches them off, so a
    // second run needs this.
    if (playback_controls) playback_controls->activate_updates();
    thread->start();
    update_timer->start(kRefreshIntervalMs);
}

// Also called when nothing was started, as on a disconnect or in the destructor, so each part is
// tested before it is stopped.
void GUIHandler::stop_backend() {
    control_panel->enable_start_stop(true, false);
    try {
        if (playback_controls) playback_controls->deactivate_updates();
        if (main) {
            // The runner is told to stop before the wait below; otherwise the GUI thread could be
            // held there for as long as the worker runs.
            main->stop_all_threads();
            main->prompt_handler->stop();
            // The refresh ends here: the images rendered since the last one join the history now.
            hand_over_images(main->rendered_images());
        }
        // From here on, renderings still queued for this window go straight into the history,
        // since rendering_landed() holds them back only while this timer is active.
        if (update_timer->isActive()) update_timer->stop();
        if (backend_thread && backend_thread->isRunning()) {
            // quit() ends only the thread's event loop. A worker still inside run() has to return
            // first, and wait() blocks the window until it does.
            backend_thread->quit();
            backend_thread->wait();
        }
        backend_worker = nullptr;
        backend_thread = nullptr;
    } catch (const std::exception& e) {
        out::error(std::string("Error during backend shutdown: ") + e.what());
    }
    // A run that follows a desktop player ends with its Stop; the next Start asks again.
    if (following_) release_runner();
}

void GUIHandler::handle_backend_error(const QString& message) {
    out::error("Backend error: " + message.toStdString());
    show_plain_box(this, QMessageBox::Critical, QStringLiteral("Backend Error"), message);
}

void GUIHandler::update_song_info() {
    feedback_list = user_prompt_manager->get_feedback_list();
    if (!feedback_list.empty()) out::info("User Feedback: " + out::bracket(feedback_list));

    const Result<SongRecord> song = song_playing_now(main.get());
    // The last song stays on display, and the lyrics and images below wait for a refresh that
    // finds one.
    if (!song) {
        out::error("Error updating song info: " + song.error().describe());
        return;
    }
    const SongRecord& now = song.value();
    control_panel->set_song_info(link(now.song_url, now.name), link(now.artist_url, now.artist));
    now_title_ = QString::fromStdString(now.name);
    now_artist_ = QString::fromStdString(now.artist);
    window_manager->lyrics_page->set_song(now_title_, now_artist_);
    update_now_playing();

    // main is set here, because song_playing_now() gives an error without it.
    lyrics_manager->update_lyrics(now.name, now.artist, main->gui_prompts_snapshot());
    // Every image rendered, also those a change of track cleared from the snapshot before this refresh.
    hand_over_images(main->rendered_images());
}

void GUIHandler::update_wait_line() {
    // With no client, as in a run that follows a desktop player, the wait kept for the whole
    // process is read instead.
    const std::shared_ptr<SpotifyWait> wait = spotify_client ? spotify_client->wait() : SpotifyWait::process();
    std::string line = SpotifyWait::status_text(wait->remaining());
    // Spotify's wait first, then the gateway's limits.
    const std::shared_ptr<Gateway> gateway = main && main->prompt_handler ? main->prompt_handler->gateway : nullptr;
    if (line.empty() && gateway) line = gateway->status_text();
    // Then why the session limit ended the run, then what the session has spent so far.
    QString text = QString::fromStdString(line);
    if (text.isEmpty()) text = session_stop_line;
    // Each count is read once, as the backend may raise it meanwhile; the test and the text below
    // then use the same numbers.
    const long long images = session_tally->images.load(), chats = session_tally->chats.load();
    if (text.isEmpty() && (images > 0 || chats > 0))
        text = QStringLiteral("This session: %1 images · %2 prompt requests").arg(images).arg(chats);
    QLabel* label = control_panel->wait_label;
    if (label->text() != text) label->setText(text);
    label->setVisible(!text.isEmpty());
}

void GUIHandler::update_now_playing() {
    FullScreenImageManager* viewer = image_manager->fullscreen_viewer;
    if (!viewer) return;
    QString elapsed, length;
    // Without playback controls both times stay empty, and the viewer leaves out its time line
    // when the length is empty.
    if (playback_controls && playback_controls->current_time_label && playback_controls->duration_label) {
        elapsed = playback_controls->current_time_label->text();
        length = playback_controls->duration_label->text();
    }
    viewer->set_now_playing(now_title_, now_artist_, elapsed, length);
}

void GUIHandler::apply_lyrics_preferences(const Preferences& preferences) {
    LyricsPage* page = window_manager->lyrics_page;
    page->set_enabled_lyrics(preferences.use_lyrics);
    if (main) main->set_use_lyrics(preferences.use_lyrics);
    page->set_global_offset_ms(preferences.lyrics_offset_ms);
    // Needs both settings: with lyrics switched off the line is hidden even if its own setting is
    // on.
    full_screen_lyric_line_ = preferences.use_lyrics && preferences.full_screen_lyric_line;
    update_full_screen_lyric_line();
}

void GUIHandler::apply_generation_preferences(const Preferences& preferences) {
    // With no runner there is nothing to set yet; adopt_runner() calls this again for the next
    // one.
    if (!main || !main->prompt_handler) return;
    PromptHandler& loop = *main->prompt_handler;
    loop.paint_while_paused = preferences.paint_while_paused;
    loop.min_image_gap_s = preferences.min_image_gap_s;
    loop.session_image_limit = preferences.session_image_limit;
}

void GUIHandler::update_full_screen_lyric_line() {
    FullScreenImageManager* viewer = image_manager->fullscreen_viewer;
    if (!viewer) return;
    // An empty text hides the line, so switching the preference off takes effect in a viewer that
    // is already open.
    viewer->set_lyric_line(full_screen_lyric_line_ ? window_manager->lyrics_page->current_line_text() : QString());
}

void GUIHandler::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F) {
        // The key gets here only if the focused child did not take it, so an "f" typed into an
        // editor does not open the viewer.
        image_manager->toggle_full_screen_image(this);
        return;
    }
    QWidget::keyPressEvent(event);
}

void GUIHandler::closeEvent(QCloseEvent* event) {
    // The destructor calls leave() as well, so it has to bear a second call when a closed window
    // is destroyed. The runner is not stopped here; the destructor does that.
    place->leave();
    event->accept();
    emit closed();
}
