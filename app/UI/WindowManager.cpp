/*
 * Stacks three pages above a row of buttons and raises one page at a time. Two pages come from the
 * caller and the lyrics page is made here. Each button's click runs one activate slot, which picks
 * the page and, for the two caller-supplied panes, also tells the pane its mode. The constructor
 * ends by running one of these slots itself, so a mode is set before the first click.
 */
#include "UI/WindowManager.h"

#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Core/Log.h"
#include "UI/LyricsManager.h"
#include "UI/LyricsPage.h"
#include "UI/WrappingRowLayout.h"
#include "UI/userPromptManger.h"

WindowManager::WindowManager(LyricsManager* lyrics_manager, userPromptManager* user_prompt_manager,
                             QWidget* parent)
    : QWidget(parent), lyrics_manager(lyrics_manager), user_prompt_manager(user_prompt_manager) {
    setObjectName("window_manager");
    stacked_widget = new QStackedWidget(this);
    stacked_widget->setObjectName("stacked_widget");
    // Adding a page hands it to the stack as its Qt parent, so the caller must not delete it
    // afterwards. Both pointers must be non-null, since the slots use them unchecked.
    stacked_widget->addWidget(lyrics_manager);
    stacked_widget->addWidget(user_prompt_manager);
    lyrics_page = new LyricsPage(this);
    stacked_widget->addWidget(lyrics_page);

    show_prompts_button = new QPushButton(QStringLiteral("Show Prompts Mode"), this);
    show_prompts_button->setObjectName("show_prompts_button");
    aid_prompts_button = new QPushButton(QStringLiteral("Aid Prompts Mode"), this);
    aid_prompts_button->setObjectName("aid_prompts_button");
    lyrics_button = new QPushButton(QStringLiteral("Lyrics Mode"), this);
    lyrics_button->setObjectName("lyrics_button");
    connect(show_prompts_button, &QPushButton::clicked, this, &WindowManager::activate_show_prompts_mode);
    connect(lyrics_button, &QPushButton::clicked, this, &WindowManager::activate_lyrics_mode);
    connect(aid_prompts_button, &QPushButton::clicked, this, &WindowManager::activate_aid_prompts_mode);

    auto* layout = new QVBoxLayout(this);
    // Tight, as in the control panel: the window's layout and the splitter
    // already frame the panes, and below about 700 px every pixel counts.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(stacked_widget);
    // One row where the panes are wide enough, wrapping on a narrow window
    // rather than squeezing the control panel beside them.
    auto* buttons = new WrappingRowLayout(nullptr, 4);
    buttons->setObjectName("mode_buttons");
    for (QPushButton* b : {show_prompts_button, aid_prompts_button, lyrics_button}) buttons->addWidget(b);
    // Built without a parent because this widget already has its column layout; adding it here
    // makes the column its owner.
    layout->addLayout(buttons);

    // Last, because it needs the filled stack. The first page added is current anyway; this call
    // is what sets the pane's mode.
    activate_show_prompts_mode();
}

void WindowManager::activate_show_prompts_mode() {
    out::console("Activating Show Prompts Mode");
    stacked_widget->setCurrentWidget(lyrics_manager);
    QWidget* page = stacked_widget->currentWidget();
    out::console(std::string("Current Widget: ") + (page ? page->metaObject()->className() : "None"));
    lyrics_manager->set_mode(QStringLiteral("show_prompts"));
}

// Entering the mode puts the banner into the pane's text box, replacing a draft not yet submitted;
// feedback already in the list stays.
void WindowManager::activate_aid_prompts_mode() {
    stacked_widget->setCurrentWidget(user_prompt_manager);
    user_prompt_manager->set_mode(QStringLiteral("aid_prompts"));
}

void WindowManager::activate_lyrics_mode() { stacked_widget->setCurrentWidget(lyrics_page); }
