/*
 * Launches a child with posix_spawn, learns its port from what it prints, and reaps it. start()
 * calls spawn() and polls the output file for a new "listening on" line, so port() and base_url()
 * are useful only after it succeeds. running() is the one place that calls waitpid; it keeps the
 * status in exit_status_, which wait_exit() and the destructor rely on. One object can be started
 * again after its process has ended, and the output files then grow.
 */
#pragma once

// Runs the real orlune-backend executable for tests and the benchmark. Its
// standard output and error go to files, so a chatty process never blocks on a
// full pipe.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace backend_process {

// A file that does not exist yet reads as empty, which lets start() count lines before the first
// launch.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class BackendProcess {
public:
    // `args` follow the executable's name; `out_prefix` names the two output files.
    BackendProcess(std::string executable, std::vector<std::string> args, std::string out_prefix)
        : executable_(std::move(executable)), args_(std::move(args)), out_prefix_(std::move(out_prefix)) {}
    ~BackendProcess() {
        // SIGKILL cannot be caught, and the wait afterwards reaps the child so that no zombie is
        // left behind.
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
    }
    // A copy would hold the same pid, and both destructors would try to kill and reap it.
    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;

    void spawn() {
        // The pointers lead into the member strings, and the list must end with a null pointer.
        std::vector<char*> argv;
        argv.push_back(executable_.data());
        for (auto& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Appending keeps the output of earlier launches, which is why start() compares counts
        // instead of looking for any line.
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path().c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        const int rc = posix_spawn(&pid_, executable_.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With -1 running() reports false. That guard matters because kill() takes -1 to mean
        // every process the caller may signal.
        if (rc != 0) pid_ = -1;
        // Without the reset, running() would report a relaunched process as ended because of its
        // predecessor's status.
        exit_status_.reset();
    }

    // Spawns and waits for the "listening on" line; false when the process ended
    // or stayed silent.
    bool start(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        // Must be counted before spawn(): if an earlier launch left one line, only a second one
        // means the new process is listening.
        const size_t seen = listening_lines();
        spawn();
        if (pid_ <= 0) return false;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            if (listening_lines() > seen) {
                static const std::regex re("listening on [^ ]*:([0-9]+) ");
                std::smatch m;
                std::string last;
                std::istringstream lines(read_file(stdout_path()));
                for (std::string line; std::getline(lines, line);)
                    if (line.find("listening on") != std::string::npos) last = line;
                if (std::regex_search(last, m, re)) port_ = std::stoi(m[1]);
                return true;
            }
            if (!running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool running() {
        if (pid_ <= 0 || exit_status_) return false;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child lives and its pid once it has ended.
        // That call reaps the child, so the status is stored at once and never asked for again.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = status;
            return false;
        }
        return true;
    }

    void signal(int sig) {
        // Asking running() first avoids signalling a pid that was already reaped and may belong to
        // another process.
        if (running()) ::kill(pid_, sig);
    }

    // The raw wait status, or nothing when the process did not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds wait) {
        // Each running() call in the loop does the reaping. The result is also empty when nothing
        // was ever spawned.
        const auto until = std::chrono::steady_clock::now() + wait;
        while (running()) {
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return exit_status_;
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string stdout_path() const { return out_prefix_ + ".out"; }
    std::string stderr_path() const { return out_prefix_ + ".err"; }
    std::string output() const { return read_file(stdout_path()); }
    std::string errors() const { return read_file(stderr_path()); }

private:
    size_t listening_lines() const {
        const std::string text = read_file(stdout_path());
        size_t n = 0;
        for (size_t p = text.find("listening on"); p != std::string::npos;
             p = text.find("listening on", p + 1))
            ++n;
        return n;
    }

    std::string executable_;
    std::vector<std::string> args_;
    std::string out_prefix_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::optional<int> exit_status_;
};

}  // namespace backend_process
