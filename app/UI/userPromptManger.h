#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/SharedTypes.h"

class QPushButton;
class QTextEdit;

// The feedback pane: the user's free-text feedback that steers later prompts.
// The Feedback list itself lives in a shared FeedbackList so that backend
// threads can read it (as copies) without ever touching this widget.
class userPromptManager : public QWidget, public FeedbackSource {
    Q_OBJECT
public:
    explicit userPromptManager(QWidget* parent = nullptr);

    // A copy of the Feedback list; safe from any thread.
    std::vector<std::string> get_feedback_list() const override;
    // The list itself, for readers that must not depend on the widget's lifetime.
    std::shared_ptr<FeedbackSource> feedback_source() const;

    void set_mode(const QString& mode);

    static const QString kModeBanner;

public slots:
    void submit_feedback();
    void reset_feedback();

public:
    QTextEdit* lyrics_display = nullptr;
    QPushButton* submit_button = nullptr;
    QPushButton* reset_button = nullptr;
    const std::shared_ptr<FeedbackList> feedback_list = std::make_shared<FeedbackList>();
    std::optional<QString> current_mode;
};
