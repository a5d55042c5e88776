/*
 * Uses one text box both to show mode messages and to take the user's feedback. Submitting moves
 * the trimmed text into a shared list and empties the box; resetting empties both. Readers get at
 * the list through the FeedbackSource interface, either by way of this widget or by holding the
 * list itself.
 */
#include "UI/userPromptManger.h"

#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "Core/Log.h"
#include "Core/TextTrim.h"

// submit_feedback() compares the trimmed box text with this, so the banner must itself come
// through trimming unchanged.
const QString userPromptManager::kModeBanner =
    QStringLiteral("Aid Prompts mode activated.\nClick Submit Feedback to Start");

userPromptManager::userPromptManager(QWidget* parent) : QWidget(parent) {
    setObjectName("user_prompt_manager");
    lyrics_display = new QTextEdit(this);
    lyrics_display->setObjectName("lyrics_display");
    lyrics_display->setPlaceholderText(QStringLiteral("Click Submit Feedback to Start"));

    submit_button = new QPushButton(QStringLiteral("Submit Feedback"), this);
    submit_button->setObjectName("submit_button");
    reset_button = new QPushButton(QStringLiteral("Reset Feedback"), this);
    reset_button->setObjectName("reset_button");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);  // framed by the pane switcher
    layout->setSpacing(4);
    layout->addWidget(lyrics_display);
    layout->addWidget(submit_button);
    layout->addWidget(reset_button);

    connect(submit_button, &QPushButton::clicked, this, &userPromptManager::submit_feedback);
    connect(reset_button, &QPushButton::clicked, this, &userPromptManager::reset_feedback);
}

std::vector<std::string> userPromptManager::get_feedback_list() const {
    return feedback_list->get_feedback_list();
}

// The returned pointer keeps the list alive after the widget is gone. The member is const, so a
// holder keeps seeing the same list that later submissions go to.
std::shared_ptr<FeedbackSource> userPromptManager::feedback_source() const { return feedback_list; }

// An unknown mode replaces the text with an error but leaves current_mode as it was; it stays
// unset until the first valid call.
void userPromptManager::set_mode(const QString& mode) {
    if (mode == QLatin1String("show_prompts")) {
        current_mode = mode;
        lyrics_display->setPlainText(QStringLiteral("Show Prompts mode activated."));
    } else if (mode == QLatin1String("aid_prompts")) {
        current_mode = mode;
        lyrics_display->setPlainText(kModeBanner);
    } else {
        lyrics_display->setPlainText(QStringLiteral("Error: Invalid mode selected."));
    }
}

void userPromptManager::submit_feedback() {
    const QString text = trim_text(lyrics_display->toPlainText());
    // The untouched banner is no feedback: the first click merely clears it to make room for
    // typing.
    if (text == kModeBanner) {
        lyrics_display->clear();
    } else if (!text.isEmpty()) {
        feedback_list->append(text.toStdString());
        lyrics_display->clear();
    } else {
        out::console("No feedback entered.");
    }
}

void userPromptManager::reset_feedback() {
    feedback_list->clear();
    lyrics_display->clear();
    // A placeholder shows only while the box is empty, hence the clear before it. The mode is not
    // changed by a reset.
    lyrics_display->setPlaceholderText(QStringLiteral("Feedback cleared. Enter new feedback."));
    out::console("User feedback has been reset.");
}
