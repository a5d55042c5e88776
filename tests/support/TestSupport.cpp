/*
 * Gives tests scoped helpers whose destructors undo what they did: captured program output,
 * changed environment entries and a temporary directory. Output arrives through a process-wide
 * sink and is kept in two lists under one mutex, which the queries copy before searching.
 */
#include "TestSupport.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testing_support {

OutputCapture::OutputCapture() {
    out::set_sink([this](out::Stream s, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        (s == out::Stream::Console ? console_ : log_).push_back(line);
    });
}

// The sink's lambda holds this object's pointer, so it must be gone before the members are. No
// earlier sink is put back, so captures do not nest.
OutputCapture::~OutputCapture() { out::set_sink(nullptr); }

std::vector<std::string> OutputCapture::console() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return console_;
}

std::vector<std::string> OutputCapture::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

bool OutputCapture::console_has(const std::string& line) const { return console_count(line) > 0; }

bool OutputCapture::log_has(const std::string& record) const {
    auto l = log();
    return std::find(l.begin(), l.end(), record) != l.end();
}

size_t OutputCapture::console_count(const std::string& line) const {
    auto c = console();
    return static_cast<size_t>(std::count(c.begin(), c.end(), line));
}

void OutputCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    console_.clear();
    log_.clear();
}

EnvGuard::~EnvGuard() {
    // An empty optional marks an entry that did not exist, which differs from one set to "".
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void EnvGuard::remember(const std::string& name) {
    // Only the first change saves: after set A=1 and set A=2, the value from before both comes
    // back.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so it needs this writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orlune-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code, remove_all reports filesystem failures without throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream f(file(name), std::ios::binary);
    f << content;
}

}  // namespace testing_support
