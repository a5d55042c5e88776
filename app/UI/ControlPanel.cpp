#include "UI/ControlPanel.h"

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

ControlPanel::ControlPanel(const QStringList& prompt_types, QWidget* parent) : QWidget(parent) {
    setObjectName("control_panel");

    prompt_list = new QListWidget(this);
    prompt_list->setObjectName("prompt_list");
    song_info_label = new QLabel(QStringLiteral("Current Song Info: None"), this);
    song_info_label->setObjectName("song_info_label");
    artist_bio_label = new QLabel(QStringLiteral("Artist Bio: None"), this);
    artist_bio_label->setObjectName("artist_bio_label");
    song_info_label->setTextFormat(Qt::RichText);
    artist_bio_label->setTextFormat(Qt::RichText);
    // Long titles wrap instead of widening the narrow panel.
    song_info_label->setWordWrap(true);
    artist_bio_label->setWordWrap(true);
    start_button = new QPushButton(QStringLiteral("Start"), this);
    start_button->setObjectName("start_button");
    stop_button = new QPushButton(QStringLiteral("Stop"), this);
    stop_button->setObjectName("stop_button");
    settings_button = new QPushButton(QStringLiteral("Settings"), this);
    settings_button->setObjectName("settings_button");
    change_font_button = new QPushButton(QStringLiteral("Change Prompt Font"), this);
    change_font_button->setObjectName("change_font_button");
    controls_layout = new QVBoxLayout;
    controls_layout->setObjectName("controls_layout");

    prompt_list->setFont(QFont(QStringLiteral("Arial"), 14));
    prompt_list->addItems(prompt_types);

    auto* song_box = new QGroupBox(QStringLiteral("Song Info"), this);
    auto* song_layout = new QVBoxLayout(song_box);
    song_layout->addWidget(song_info_label);
    song_layout->addWidget(artist_bio_label);
    wait_label = new QLabel(song_box);
    wait_label->setObjectName("wait_label");
    wait_label->setWordWrap(true);
    wait_label->hide();  // takes no room while there is no wait
    song_layout->addWidget(wait_label);

    auto* prompts_box = new QGroupBox(QStringLiteral("Prompts"), this);
    auto* prompts_layout = new QVBoxLayout(prompts_box);
    prompts_layout->addWidget(prompt_list);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(song_box);
    layout->addLayout(controls_layout);
    layout->addWidget(prompts_box);
    layout->addWidget(settings_button);
    layout->addWidget(start_button);
    layout->addWidget(stop_button);
    layout->addWidget(change_font_button);
    layout->addStretch();

    connect(start_button, &QPushButton::clicked, this, &ControlPanel::start_clicked);
    connect(stop_button, &QPushButton::clicked, this, &ControlPanel::stop_clicked);
    connect(settings_button, &QPushButton::clicked, this, &ControlPanel::settings_clicked);
    // itemClicked, not currentItemChanged: only a mouse click picks a style.
    connect(prompt_list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { emit prompt_selected(item->text()); });

    stop_button->setEnabled(false);
}

void ControlPanel::insert_playback_controls(QWidget* widget) { controls_layout->addWidget(widget); }

void ControlPanel::set_song_info(const QString& song_text, const QString& artist_text) {
    song_info_label->setText(song_text);
    artist_bio_label->setText(artist_text);
}

void ControlPanel::enable_start_stop(bool start_enabled, bool stop_enabled) {
    start_button->setEnabled(start_enabled);
    stop_button->setEnabled(stop_enabled);
}
