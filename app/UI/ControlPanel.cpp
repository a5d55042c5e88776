#include "UI/ControlPanel.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "Core/BrowserLauncher.h"

namespace {

// Tighter than the style's defaults: the panel has about 240 px of height.
constexpr int kMargin = 4;
constexpr int kSpacing = 4;

}  // namespace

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
    // Long titles wrap instead of widening the panel.
    song_info_label->setWordWrap(true);
    artist_bio_label->setWordWrap(true);
    // Song and artist links open through our launcher, which keeps our keys
    // out of the browser's environment; only web addresses are opened.
    for (QLabel* label : {song_info_label, artist_bio_label}) {
        label->setOpenExternalLinks(false);
        connect(label, &QLabel::linkActivated, this, [](const QString& link) {
            const QUrl url(link);
            if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
                browser_launcher::open_detached(url.toString(QUrl::FullyEncoded).toStdString());
        });
    }
    start_button = new QPushButton(QStringLiteral("Start"), this);
    start_button->setObjectName("start_button");
    stop_button = new QPushButton(QStringLiteral("Stop"), this);
    stop_button->setObjectName("stop_button");
    settings_button = new QPushButton(QStringLiteral("Settings"), this);
    settings_button->setObjectName("settings_button");
    preferences_button = new QPushButton(QStringLiteral("Preferences"), this);
    preferences_button->setObjectName("preferences_button");
    change_font_button = new QPushButton(QStringLiteral("Change Prompt Font"), this);
    change_font_button->setObjectName("change_font_button");
    controls_layout = new QVBoxLayout;
    controls_layout->setObjectName("controls_layout");
    controls_layout->setContentsMargins(0, 0, 0, 0);

    prompt_list->setFont(QFont(QStringLiteral("Arial"), 14));
    prompt_list->addItems(prompt_types);
    // The list takes the height its column has, and never less than four rows;
    // its own preferred height (a fixed 192 px) would push the panel into scrolling.
    prompt_list->setSizePolicy(prompt_list->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    const int row = prompt_types.isEmpty() ? prompt_list->fontMetrics().height() : prompt_list->sizeHintForRow(0);
    prompt_list->setMinimumHeight(4 * row + 2 * prompt_list->frameWidth());

    song_info_box = new QGroupBox(QStringLiteral("Song Info"), this);
    song_info_box->setObjectName("song_info_box");
    auto* song_layout = new QVBoxLayout(song_info_box);
    song_layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    song_layout->setSpacing(2);
    song_layout->addWidget(song_info_label);
    song_layout->addWidget(artist_bio_label);
    wait_label = new QLabel(song_info_box);
    wait_label->setTextFormat(Qt::PlainText);
    wait_label->setObjectName("wait_label");
    wait_label->setWordWrap(true);
    wait_label->hide();  // takes no room while there is no wait
    song_layout->addWidget(wait_label);

    button_row = new QHBoxLayout;
    button_row->setObjectName("button_row");
    button_row->setSpacing(kSpacing);
    button_row->addWidget(settings_button);
    button_row->addWidget(preferences_button);
    button_row->addWidget(start_button);
    button_row->addWidget(stop_button);

    auto* prompts_box = new QGroupBox(QStringLiteral("Prompts"), this);
    prompts_box->setObjectName("prompts_box");
    auto* prompts_layout = new QVBoxLayout(prompts_box);
    prompts_layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    prompts_layout->addWidget(prompt_list);

    auto* left = new QVBoxLayout;
    left->setObjectName("left_column");
    left->setSpacing(kSpacing);
    left->addWidget(song_info_box);
    left->addLayout(controls_layout);
    left->addLayout(button_row);
    left->addStretch();  // the widgets keep to the top

    auto* right = new QVBoxLayout;
    right->setObjectName("right_column");
    right->setSpacing(kSpacing);
    right->addWidget(prompts_box, 1);
    right->addWidget(change_font_button);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(kSpacing);
    layout->addLayout(left, 3);
    layout->addLayout(right, 2);

    connect(start_button, &QPushButton::clicked, this, &ControlPanel::start_clicked);
    connect(stop_button, &QPushButton::clicked, this, &ControlPanel::stop_clicked);
    connect(settings_button, &QPushButton::clicked, this, &ControlPanel::settings_clicked);
    connect(preferences_button, &QPushButton::clicked, this, &ControlPanel::preferences_clicked);
    // A click picks a style, and so does Enter on the item the keyboard (or an
    // assistive tool) has reached; moving the selection alone picks nothing.
    // Where one click also activates the item (a style's choice), the two
    // signals of that click count once.
    connect(prompt_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        just_clicked_ = item;
        QTimer::singleShot(0, this, [this] { just_clicked_ = nullptr; });
        emit prompt_selected(item->text());
    });
    connect(prompt_list, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        if (item == just_clicked_) return;
        emit prompt_selected(item->text());
    });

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
