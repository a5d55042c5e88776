#pragma once

#include <QWidget>

class LyricsManager;
class LyricsPage;
class QPushButton;
class QStackedWidget;
class userPromptManager;

// The pane switcher: the prompt pane, the feedback pane and the lyrics page
// stacked, with a button for each in one row.
class WindowManager : public QWidget {
    Q_OBJECT
public:
    WindowManager(LyricsManager* lyrics_manager, userPromptManager* user_prompt_manager,
                  QWidget* parent = nullptr);

public slots:
    void activate_show_prompts_mode();
    void activate_aid_prompts_mode();
    void activate_lyrics_mode();

public:
    LyricsManager* lyrics_manager = nullptr;
    userPromptManager* user_prompt_manager = nullptr;
    QStackedWidget* stacked_widget = nullptr;
    QPushButton* show_prompts_button = nullptr;
    QPushButton* aid_prompts_button = nullptr;
    LyricsPage* lyrics_page = nullptr;
    QPushButton* lyrics_button = nullptr;
};
