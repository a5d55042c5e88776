#pragma once

#include <QObject>
#include <QString>
#include <exception>
#include <memory>
#include <string>

class Main;

// Starts a backend runner from the QThread that the main window makes for
// each Start: started -> run() -> finished().
class BackendWorker : public QObject {
    Q_OBJECT
public:
    explicit BackendWorker(std::shared_ptr<Main> main_backend, QObject* parent = nullptr);

    // "{message}\n\nTraceback:\n{trace}" for a failure: {message} is the
    // innermost failure's description; {trace} lists, outermost first, the
    // operations it passed through (the frames nested around it), then the
    // failure's type and description.
    static std::string error_text(const std::exception& failure, const std::string& outer_frame);

    std::shared_ptr<Main> main;

signals:
    void finished();
    void error(QString text);

public slots:
    void run();
};
