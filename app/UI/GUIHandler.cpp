#include "UI/GUIHandler.h"

#include <QCloseEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Authcation/SettingsDialog.h"
#include "Authcation/SpotifyPKCEAuth.h"
#include "Core/BackendWorker.h"
#include "Core/Log.h"
#include "Core/Settings.h"
#include "Core/main.h"
#include "Handlers/CurrentSongFinder.h"
#include "Handlers/PromptHandler.h"
#include "Services/HttpClient.h"
#include "Services/SpotifyClient.h"
#include "Services/SpotifyWait.h"
#include "UI/ControlPanel.h"
#include "UI/ImageManager.h"
#include "UI/ImagePanel.h"
#include "UI/LyricsManager.h"
#include "UI/PlaybackControlsManager.h"
#include "UI/PromptManager.h"
#include "UI/WindowManager.h"
#include "UI/userPromptManger.h"

namespace {

const QStringList kStyleNames = {"AI",      "Cartoon", "Psychedelic", "Anime",      "Realistic", "Sad",
                                 "Happy",   "Dreamy",  "Fantasy",     "Surreal",    "Minimalist",
                                 "Vintage", "Comic",   "Outdoors",    "Love",       "Nightmare"};

}  // namespace

GUIHandler::GUIHandler(const QString& user_id_in, const QString& api_key_in, QWidget* parent)
    : QWidget(parent), leave_timeout_ms(settings::timeout_ms::kBackend) {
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
    prompt_manager = new PromptManager(control_panel->prompt_list, this);
    prompt_manager->setObjectName("prompt_manager");

    main = nullptr;
    backend_thread = nullptr;
    backend_worker = nullptr;
    feedback_list.clear();

    main_factory = [](std::shared_ptr<SpotifyClient> client, std::shared_ptr<FeedbackSource> feedback,
                      std::string uid, std::string key) {
        return std::make_shared<Main>(std::move(client), std::move(feedback), std::move(uid), std::move(key));
    };

    setWindowTitle(QStringLiteral("Orlune"));
    setGeometry(150, 100, 1024, 700);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(image_panel);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName("splitter");
    auto* scroll_area = new QScrollArea(splitter);
    scroll_area->setObjectName("scroll_area");
    scroll_area->setWidgetResizable(true);
    scroll_area->setWidget(control_panel);
    splitter->addWidget(scroll_area);
    splitter->addWidget(window_manager);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    layout->addWidget(splitter);

    connect(image_panel->prev_image_button, &QPushButton::clicked, image_manager, &ImageManager::show_prev_image);
    connect(image_panel->next_image_button, &QPushButton::clicked, image_manager, &ImageManager::show_next_image);
    connect(control_panel, &ControlPanel::start_clicked, this, &GUIHandler::start_backend);
    connect(control_panel, &ControlPanel::stop_clicked, this, &GUIHandler::stop_backend);
    connect(control_panel, &ControlPanel::settings_clicked, this, &GUIHandler::open_settings_dialog);
    connect(control_panel, &ControlPanel::prompt_selected, prompt_manager,
            qOverload<const QString&>(&PromptManager::select_prompt_type));
    connect(control_panel->change_font_button, &QPushButton::clicked, lyrics_manager,
            &LyricsManager::change_text_size);

    update_timer = new QTimer(this);
    update_timer->setObjectName("update_timer");
    connect(update_timer, &QTimer::timeout, this, &GUIHandler::update_song_info);

    wait_timer = new QTimer(this);
    wait_timer->setObjectName("wait_timer");
    connect(wait_timer, &QTimer::timeout, this, &GUIHandler::update_wait_line);
    wait_timer->start(250);

    clear_spotify_cache();
}

GUIHandler::~GUIHandler() {
    // The worker thread ends right after starting the loops; never leave it running
    // behind a destroyed window.
    if (backend_thread && backend_thread->isRunning()) {
        backend_thread->quit();
        backend_thread->wait();
    }
}

QString GUIHandler::link(const std::string& url, const std::string& text) {
    return QStringLiteral("<a href=\"%1\">%2</a>")
        .arg(QString::fromStdString(url).toHtmlEscaped(), QString::fromStdString(text).toHtmlEscaped());
}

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
    const int result = dialog->exec();
    if (result == QDialog::Accepted && dialog->spotify_client) {
        spotify_client = dialog->spotify_client;
        connected_spotify_user = dialog->connected_user_display_name;
        if (connected_spotify_user->isNull()) connected_spotify_user.reset();
        initialize_main_with_spotify();
        QMessageBox::information(this, QStringLiteral("Spotify Connected"),
                                 QStringLiteral("Spotify connection established successfully as %1.")
                                     .arg(connected_spotify_user.value_or(QString())));
    }
}

void GUIHandler::initialize_main_with_spotify() {
    main = main_factory(spotify_client, user_prompt_manager->feedback_source(), user_id.toStdString(),
                        api_key.toStdString());
    out::info("Main initialized with Spotify client.");
    playback_controls = new PlaybackControlsManager(main);
    control_panel->insert_playback_controls(playback_controls);
    playback_controls->activate_updates();
}

void GUIHandler::handle_spotify_disconnected() {
    stop_backend();
    if (playback_controls) {
        control_panel->controls_layout->removeWidget(playback_controls);
        playback_controls->hide();
        playback_controls->deleteLater();
        playback_controls = nullptr;
        out::info("Playback controls removed after Spotify disconnect.");
    }
    main = nullptr;
    spotify_client = nullptr;
    control_panel->enable_start_stop(true, false);
}

void GUIHandler::start_backend() {
    if (!main) {
        QMessageBox::warning(this, QStringLiteral("Not Authenticated"),
                             QStringLiteral("Please connect your Spotify account before starting."));
        return;
    }
    control_panel->enable_start_stop(false, true);
    main->running = true;
    main->prompt_handler->start();

    auto* worker = new BackendWorker(main);
    auto* thread = new QThread;
    thread->setObjectName("backend_thread");
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &BackendWorker::run);
    connect(worker, &BackendWorker::finished, thread, &QThread::quit);
    connect(worker, &BackendWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(worker, &BackendWorker::error, this, &GUIHandler::handle_backend_error);
    backend_worker = worker;
    backend_thread = thread;

    if (playback_controls) playback_controls->activate_updates();
    thread->start();
    update_timer->start(kRefreshIntervalMs);
}

void GUIHandler::stop_backend() {
    control_panel->enable_start_stop(true, false);
    try {
        if (playback_controls) playback_controls->deactivate_updates();
        if (main) {
            main->stop_all_threads();
            main->prompt_handler->stop();
        }
        if (update_timer->isActive()) update_timer->stop();
        if (backend_thread && backend_thread->isRunning()) {
            backend_thread->quit();
            backend_thread->wait();
        }
        backend_worker = nullptr;
        backend_thread = nullptr;
    } catch (const std::exception& e) {
        out::error(std::string("Error during backend shutdown: ") + e.what());
    }
}

void GUIHandler::handle_backend_error(const QString& message) {
    out::error("Backend error: " + message.toStdString());
    QMessageBox::critical(this, QStringLiteral("Backend Error"), message);
}

void GUIHandler::update_song_info() {
    try {
        feedback_list = user_prompt_manager->get_feedback_list();
        if (!feedback_list.empty()) out::info("User Feedback: " + out::bracket(feedback_list));

        if (!main || !main->current_song_finder) throw std::runtime_error("Spotify is not connected.");
        const auto song = main->current_song_finder->find_current_song();
        if (!song) throw std::runtime_error("No song is playing.");

        control_panel->set_song_info(link(song->song_url, song->name), link(song->artist_url, song->artist));
        control_panel->song_info_label->setOpenExternalLinks(true);
        control_panel->artist_bio_label->setOpenExternalLinks(true);

        lyrics_manager->update_lyrics(song->name, song->artist, main->gui_prompts_snapshot());
        image_manager->fetch_and_display_image(main->url_list_snapshot());
    } catch (const std::exception& e) {
        out::error(std::string("Error updating song info: ") + e.what());
    }
}

void GUIHandler::update_wait_line() {
    const std::shared_ptr<SpotifyWait> wait = spotify_client ? spotify_client->wait() : SpotifyWait::process();
    const QString text = QString::fromStdString(SpotifyWait::status_text(wait->remaining()));
    QLabel* label = control_panel->wait_label;
    if (label->text() != text) label->setText(text);
    label->setVisible(!text.isEmpty());
}

void GUIHandler::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F) {
        image_manager->toggle_full_screen_image(this);
        return;
    }
    QWidget::keyPressEvent(event);
}

void GUIHandler::send_leave_request() {
    try {
        const std::string url = settings::get(settings::kLeaveUrl) + "/decrementServerUser";
        const std::string body = nlohmann::json{{"userId", user_id.toStdString()}}.dump();
        auto answer = HttpClient::send_json("POST", url, body, leave_timeout_ms);
        if (!answer.ok()) {
            out::console("❌ Error calling decrementServerUser: " + answer.error().describe());
        } else if (answer.value().status == 200) {
            out::console("✅ Server user count decremented");
        } else {
            out::console("❌ Failed to decrement: " + answer.value().body);
        }
    } catch (const std::exception& e) {
        out::console(std::string("❌ Error calling decrementServerUser: ") + e.what());
    }
}

void GUIHandler::closeEvent(QCloseEvent* event) {
    send_leave_request();
    event->accept();
}
