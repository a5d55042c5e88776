#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

// Failures come back as values, not exceptions: those of outside services,
// and every other one that only carries a message to show or log.
enum class ErrorKind {
    Transport,  // no connection, refused, TLS failure, reset
    Timeout,    // the request ran past its time-out
    TooLarge,   // the answer was bigger than allowed
    Service,    // the service answered with an error status
    Parse,      // the answer could not be read
    Config,     // a setting or credential is missing or unusable
    Storage,    // a local file could not be read or written
};

struct Error {
    ErrorKind kind = ErrorKind::Transport;
    long status = 0;                   // HTTP status, for Service errors
    std::string message;               // readable description
    std::optional<long> retry_after;   // seconds, when the service said so

    std::string describe() const {
        if (kind == ErrorKind::Service && status != 0)
            return "HTTP " + std::to_string(status) + (message.empty() ? "" : ": " + message);
        return message;
    }
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
    Result(Error error) : v_(std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(v_); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Done {};
using Status = Result<Done>;
