#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/Log.h"
#include "devstack/LocalKeys.h"

// The address of a peer that scripts/test started (from the environment entry
// `var`). Run by hand without it the test is skipped; under scripts/test, which
// sets ORLUNE_REQUIRE_PEERS, a missing peer fails the test instead.
#define ORLUNE_PEER_OR_SKIP(out_var, var)                                        \
    do {                                                                         \
        const char* peer_value_ = std::getenv(var);                              \
        if (!peer_value_ || !*peer_value_) {                                     \
            if (std::getenv("ORLUNE_REQUIRE_PEERS")) FAIL() << var " is not set"; \
            GTEST_SKIP() << var " is not set";                                   \
        }                                                                        \
        out_var = peer_value_;                                                   \
    } while (0)

namespace testing_support {

// Collects every console line and log record written while it lives.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    std::vector<std::string> console() const;
    std::vector<std::string> log() const;
    bool console_has(const std::string& line) const;   // an exact line
    bool log_has(const std::string& record) const;     // an exact record, e.g. "INFO:root:..."
    size_t console_count(const std::string& line) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> console_;
    std::vector<std::string> log_;
};

// Sets or unsets environment entries and puts every one back as it was.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// Keys and ports as the stand-in process makes them.
using devstack::free_loopback_port;
using devstack::make_rsa_key_pair;
using devstack::pem_key_pair;
using devstack::PemKeyPair;

}  // namespace testing_support
