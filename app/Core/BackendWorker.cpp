/*
 * Runs the backend and turns whatever it throws into an error signal, so that no exception escapes
 * into Qt's event loop. The finished signal follows in every case, after the error signal if there
 * is one. The text of an error is built by walking the nested exceptions from the outermost to the
 * innermost.
 */
#include "Core/BackendWorker.h"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Core/main.h"

namespace {

std::string type_name(const std::type_info& type) {
    int status = 0;
    // The demangled name is allocated with malloc, hence the free below; on failure the pointer is
    // null, which free accepts, and the raw name is used.
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && readable) ? readable : type.name();
    std::free(readable);
    return name;
}

// Walks the chain of nested failures: each wrapper names an operation, the
// innermost one is what went wrong.
void unwind(const std::exception& e, std::vector<std::string>& frames, std::string& message,
            std::string& innermost) {
    try {
        // Does nothing when `e` carries no nested exception, and control then falls through to the
        // innermost case below the handlers.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        frames.push_back(e.what());
        unwind(inner, frames, message, innermost);
        return;
    } catch (...) {
        frames.push_back(e.what());
        message = "unknown failure";
        innermost = "unknown failure";
        return;
    }
    message = e.what();
    if (message.empty()) message = "unknown failure";
    innermost = type_name(typeid(e)) + ": " + message;
}

}  // namespace

BackendWorker::BackendWorker(std::shared_ptr<Main> main_backend, QObject* parent)
    : QObject(parent), main(std::move(main_backend)) {}

// A runtime_error "no disk" wrapped by "load" gives the message "no disk", then the frames
// BackendWorker::run and load, then "std::runtime_error: no disk".
std::string BackendWorker::error_text(const std::exception& failure, const std::string& outer_frame) {
    std::vector<std::string> frames{outer_frame};
    std::string message, innermost;
    unwind(failure, frames, message, innermost);
    std::string trace;
    for (const auto& f : frames) trace += "  in " + f + "\n";
    trace += innermost;
    return message + "\n\nTraceback:\n" + trace;
}

void BackendWorker::run() {
    try {
        if (!main) throw std::logic_error("the worker has no backend runner");
        main->run();
    } catch (const std::exception& e) {
        emit error(QString::fromStdString(error_text(e, "BackendWorker::run")));
    } catch (...) {
        emit error(QStringLiteral("unknown failure\n\nTraceback:\n  in BackendWorker::run\nunknown failure"));
    }
    // Sent after failures too, so whoever waits for the end of the run isn't left waiting.
    emit finished();
}
