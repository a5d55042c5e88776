#pragma once

// A client connection that sends and reads bytes exactly as given, and the
// requests no well-behaved HTTP client sends, for the backend's tests and
// benchmark.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace raw_socket {

class Socket {
public:
    explicit Socket(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // A server that stops reading without closing fails the send instead of hanging the test.
        timeval send_wait{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool ok() const { return fd_ >= 0; }
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    // False once the peer has closed or reset.
    bool send(const std::string& data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Everything until the peer closes or `wait` passes without a byte.
    std::string read_until_closed(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::string out;
        while (read_some(out, wait)) {
        }
        return out;
    }
    // One whole answer (its header and a Content-Length body), or what came
    // before the peer closed or `wait` passed without a byte.
    std::string read_answer(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::string out;
        for (;;) {
            const auto end = out.find("\r\n\r\n");
            if (end != std::string::npos) {
                static const std::regex length("\r\ncontent-length: *([0-9]+)\r\n", std::regex::icase);
                std::smatch m;
                const std::string head = out.substr(0, end + 2);
                const size_t body = std::regex_search(head, m, length) ? std::stoul(m[1]) : 0;
                if (out.size() >= end + 4 + body) return out;
            }
            if (!read_some(out, wait)) return out;
        }
    }
    // True when the peer closed the connection within `wait`.
    bool closed_within(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) return true;
            }
        }
        return false;
    }

private:
    bool read_some(std::string& out, std::chrono::milliseconds wait) {
        char buf[8192];
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        out.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
};

// The status of every answer in `answers`, in order.
inline std::vector<int> statuses(const std::string& answers) {
    std::vector<int> out;
    static const std::regex status_line("HTTP/1\\.1 (\\d{3}) ");
    for (std::sregex_iterator it(answers.begin(), answers.end(), status_line), end; it != end; ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

// A line of /proc/<pid>/status in KiB (VmRSS: resident now, VmHWM: the peak), or -1.
inline long memory_kib(pid_t pid, const std::string& field = "VmRSS") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The two parts of a chunked body that the HTTP parser keeps whole until they
// end: a chunk's size line with its extensions, and the trailer block.
struct ChunkedFlood {
    const char* name;
    std::string opening;  // the request up to where the flood begins
    std::string line;     // repeated without end
};

inline std::vector<ChunkedFlood> chunked_floods() {
    const std::string head = "POST /assignServer HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n";
    return {{"chunk extensions", head + "1", ";ext=" + std::string(1000, 'e')},
            {"trailer", head + "1\r\nx\r\n0\r\n", "X-Trailer: " + std::string(1000, 't') + "\r\n"}};
}

}  // namespace raw_socket
