/*
 * Answers a small JSON API over HTTP: sign-in, image server places, spend counts, health, and chat
 * and image calls passed on to upstream services. One event loop thread owns the sockets, and each
 * connection is a Session that reads a request and hands a copy of it to a worker. The worker
 * checks token, limits and store, then posts the answer back to the loop. An answer may instead
 * carry an upstream call, which the loop starts and whose result goes through a worker again. Call
 * bind() before run() or start(); stop() queues the shutdown on the loop, and the destructor waits
 * for it.
 */
#include "BackendService.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

#include "Core/RenderingTable.h"
#include "LogLine.h"
#include "RelayClient.h"

namespace orlune_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr size_t kMaxUserIdBytes = 256;
constexpr int kMaxJsonDepth = 16;
constexpr size_t kMaxLoggedPath = 200;
constexpr size_t kMaxDrainBytes = 64 * 1024;
// Room in the read buffer beyond the header limit. Beast keeps a chunk's size
// line (with its extensions) and the whole trailer block in the buffer until
// they end, and limits neither: a buffer that cannot grow is what bounds them.
constexpr size_t kReadSlackBytes = 4096;
constexpr size_t kBucketsPruneAt = 50000;

ApiResponse answer(int status, const json& body) { return {status, body.dump(), {}, std::nullopt}; }

ApiResponse error_answer(int status, const std::string& message) {
    return answer(status, json{{"error", message}});
}

// The path is the client's text: keep the log line one printable line.
std::string loggable(beast::string_view text) {
    // '%' is escaped along with spaces, control bytes and bytes above 0x7e, so an escape in the
    // log can't be confused with text the client sent: "/a b%" becomes "/a%20b%25". The length is
    // tested before each byte is added, so the result can pass 200 by two characters plus the
    // dots. Empty text becomes "-" to keep the number of columns in the log line.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= kMaxLoggedPath) {
            out += "...";
            break;
        }
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out.empty() ? "-" : out;
}

// A store's message on one line.
std::string one_line(std::string text) {
    // The cast matters where char is signed: without it the bytes of a UTF-8 letter would be
    // negative, count as below 0x20 and be blanked.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

void write_stderr_line(const std::string& line) {
    // Workers and the loop thread both log, so the lock keeps lines whole and the flush makes each
    // one visible at once.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// The path of a request target, percent-decoded (an undecodable escape stays as sent).
std::string path_of(const std::string& target) {
    // The query is cut off before decoding, so an escaped "%3F" stays part of the path. Decoding
    // runs once: "/%61ssignServer?x=1" gives "/assignServer", while "%2561" gives "%61" and is not
    // decoded again. Routing, token checks and the log share this function, so they agree on what
    // the path is.
    const std::string raw = target.substr(0, target.find('?'));
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string path;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
            path += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
            i += 2;
        } else {
            path += raw[i];
        }
    }
    return path;
}

// The token of "Bearer <token>" (the scheme in any letter case), or empty.
std::string bearer_token(const std::string& header) {
    // Traced for "bearer  abc ": the scheme matches at 0, the byte after it is a space, i moves to
    // 7 and then past the second space, and end drops the trailing one, which leaves "abc". The
    // length is tested first because the comparison reads six bytes and the test after it a
    // seventh.
    size_t i = 0;
    while (i < header.size() && header[i] == ' ') ++i;
    if (header.size() < i + 7 || !beast::iequals(beast::string_view(header.data() + i, 6), "Bearer") ||
        header[i + 6] != ' ')
        return {};
    i += 7;
    while (i < header.size() && header[i] == ' ') ++i;
    size_t end = header.size();
    while (end > i && header[end - 1] == ' ') --end;
    return header.substr(i, end - i);
}

// A token bucket per key. take() gives 0 when a request may go on (and takes
// a token when asked to), else the seconds until one is there.
class Buckets {
public:
    // The rate is kept in tokens per second. A burst below 1 is raised to 1, since a bucket that
    // could not hold a whole token would refuse every request.
    Buckets(double per_minute, double burst) : rate_(per_minute / 60.0), burst_(std::max(1.0, burst)) {}

    double take(const std::string& key, Clock::time_point now, bool consume = true) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Pruning comes before the lookup, because it may erase entries and would invalidate an
        // iterator taken earlier.
        if (map_.size() >= kBucketsPruneAt) prune(now);
        auto [it, added] = map_.try_emplace(key, Bucket{burst_, now});
        Bucket& b = it->second;
        // A new bucket starts full with the current time, so there is nothing to refill.
        if (!added) refill(b, now);
        if (b.tokens >= 1.0) {
            if (consume) b.tokens -= 1.0;
            return 0;
        }
        // The time until the missing part of a token has grown. At 30 per minute the rate is 0.5
        // per second, so a bucket holding 0.2 gives 0.8 / 0.5 = 1.6 seconds. With a rate of zero
        // no token ever comes back, and an hour is named instead of dividing by zero.
        return rate_ > 0 ? (1.0 - b.tokens) / rate_ : 3600.0;
    }

private:
    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    void refill(Bucket& b, Clock::time_point now) {
        const double elapsed = std::chrono::duration<double>(now - b.at).count();
        // Callers read the clock before they get the lock, so a later caller can bring an earlier
        // time. Such a time is ignored; otherwise tokens would be taken away and the same interval
        // counted twice.
        if (elapsed > 0) {
            b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
            b.at = now;
        }
    }
    // A full bucket says nothing that a new one would not.
    void prune(Clock::time_point now) {
        // Each bucket is refilled first, since its stored count dates from its last use. One that
        // is still short of full stays, because dropping it would hand its key a fresh burst.
        for (auto it = map_.begin(); it != map_.end();) {
            refill(it->second, now);
            it = it->second.tokens >= burst_ ? map_.erase(it) : std::next(it);
        }
    }

    const double rate_;
    const double burst_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> map_;
};

ApiResponse too_many(double seconds, const std::string& message) {
    ApiResponse r = error_answer(429, message);
    // Rounded up to whole seconds, so that a client that waits as told finds a token: 1.6 becomes
    // 2. Rounded down it would come back too early and be refused again.
    r.headers.emplace_back("Retry-After", std::to_string(static_cast<long long>(std::ceil(seconds))));
    return r;
}

// Threads for the calls that wait (store, certificate fetches).
class WorkerPool {
public:
    explicit WorkerPool(int threads) {
        for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { work(); });
    }
    // The flag is set under the lock so that a worker can't miss it between testing its condition
    // and going to sleep. Jobs still queued are run before the threads end, so whatever they refer
    // to must outlive the pool.
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // Reached with an empty queue only when stopping; while jobs remain, a stopping
                // worker goes on taking them.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Run without the lock, so a slow job holds up neither post() nor the other workers. A
            // job must not throw: an exception that leaves a thread's function ends the process.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class Session;

constexpr const char* kChatPath = "/v1/chat/completions";
constexpr const char* kImagePath = "/api/v1/enterprise/text2img";

bool is_relay_route(const std::string& path) { return path == kChatPath || path == kImagePath; }

}  // namespace

// The order of the members matters, since they are destroyed from the last to the first. The pool
// goes first and joins its workers while the loop they post to still exists. The loop goes later
// and destroys handlers that never ran; these may hold the last reference to a Session, whose
// destructor needs the connection counts and their mutex, declared further up.
struct BackendService::Impl {
    Impl(BackendService& service, const ServiceOptions& options)
        : owner(service),
          opts(options),
          accounts(options.account_requests_per_minute, options.account_burst),
          sign_in_by_address(options.sign_in.per_address_per_minute, options.sign_in.per_address_burst),
          sign_in_by_name(options.sign_in.per_name_per_minute, options.sign_in.per_name_burst),
          failed_auth(options.failed_auth_per_minute, options.failed_auth_burst),
          acceptor(ioc),
          retry_timer(ioc),
          relays(ioc, options.relay.max_connections_per_upstream),
          pool(options.threads) {}

    void do_accept();
    void on_accept(tcp::socket socket);
    void shut_down();
    // The clock of the rate limits, which the options can replace. Socket deadlines and logged
    // latencies don't go through it.
    Clock::time_point now() const { return opts.clock ? opts.clock() : Clock::now(); }
    void log(const std::string& line) { owner.log_line(line); }

    BackendService& owner;
    const ServiceOptions& opts;
    Buckets accounts;
    Buckets sign_in_by_address;
    Buckets sign_in_by_name;
    Buckets failed_auth;

    // Open connections, in all and per address; the sessions to tell at stop.
    std::mutex conn_mutex;
    size_t connections = 0;
    std::unordered_map<std::string, size_t> per_address;
    std::set<Session*> sessions;

    // Guards the two flags below, which run() and stop() touch from different threads.
    std::mutex state_mutex;
    bool serving = false;
    bool stop_requested = false;
    bool stopping = false;  // io thread only

    // The hint 1 tells Asio that one thread runs the loop. Code marked as belonging to the io
    // thread relies on that and takes no lock.
    asio::io_context ioc{1};
    tcp::acceptor acceptor;
    asio::steady_timer retry_timer;
    RelayClient relays;  // io thread only
    WorkerPool pool;
};

namespace {

// One client connection, serving its requests one after another. Each pending operation holds a
// shared_ptr to the session, so it lives as long as something is outstanding and is destroyed when
// the last handler lets go. Its fields belong to the loop thread; a worker gets copies of what it
// needs and passes the session back by posting to the loop.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(BackendService::Impl& impl, tcp::socket socket, std::string peer)
        : impl_(impl),
          stream_(std::move(socket)),
          idle_timer_(impl.ioc),
          buffer_(impl.opts.max_header_bytes + kReadSlackBytes),
          peer_(std::move(peer)) {}

    // Undoes what on_accept() counted. An address whose count falls to zero is erased, so the map
    // holds addresses with open connections rather than every one seen.
    ~Session() {
        std::lock_guard<std::mutex> lock(impl_.conn_mutex);
        impl_.sessions.erase(this);
        --impl_.connections;
        auto it = impl_.per_address.find(peer_);
        if (it != impl_.per_address.end() && --it->second == 0) impl_.per_address.erase(it);
    }

    void start() { wait_for_request(); }

    // The service stops: an idle connection closes now, a busy one after its answer.
    void on_stop() {
        // The answer may already be on its way out when the stop comes, so the flag is set here as
        // well as tested in write(); on_written() reads it and closes. A session in Reading, which
        // includes draining, is closed at once.
        if (state_ == State::Busy)
            close_after_ = true;
        else
            close();
    }

private:
    // Idle waits for a first byte, Reading takes in a request or drains leftovers, Busy spans
    // making and writing the answer, and Closed is final. Handlers that were queued before a
    // change test the state to find out whether they still apply.
    enum class State { Idle, Reading, Busy, Closed };

    // Waits for the first byte of the next request without holding a buffer,
    // so that an idle connection costs little.
    void wait_for_request() {
        if (impl_.stopping) return close();
        // The last read may have brought in the start of the next request. Those bytes have left
        // the socket already, so waiting for it to become readable could last until the idle timer
        // closes the connection.
        if (buffer_.size() > 0) return read_header();
        state_ = State::Idle;
        idle_timer_.expires_after(std::chrono::seconds(impl_.opts.keep_alive_seconds));
        idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // Cancelling doesn't recall a timer handler that is already queued with success. The
            // state test keeps such a late one from closing a connection that has begun to read.
            if (!ec && self->state_ == State::Idle) self->close();
        });
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    [self = shared_from_this()](beast::error_code ec) {
                                        self->idle_timer_.cancel();
                                        // When the idle timer closed the connection, this wait
                                        // ends with an error and close() finds nothing left to do.
                                        if (ec || self->state_ != State::Idle) return self->close();
                                        self->read_header();
                                    });
    }

    void read_header() {
        state_ = State::Reading;
        // A Beast parser serves a single message, so each request gets a new one, with its limits
        // set before any byte is parsed.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(impl_.opts.max_header_bytes));
        parser_->body_limit(impl_.opts.max_body_bytes);
        // One deadline for the whole request, however slowly it trickles in.
        stream_.expires_after(std::chrono::seconds(impl_.opts.request_timeout_seconds));
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec) return on_read_error(ec);
        const auto& req = parser_->get();
        // A body framed two ways is a smuggling attempt: refuse rather than guess.
        const bool has_te = req.count(http::field::transfer_encoding) > 0;
        // Refused are a Transfer-Encoding next to a Content-Length, and a Transfer-Encoding that
        // doesn't end in chunked, for which the end of the body can't be told.
        if (has_te && (req.count(http::field::content_length) > 0 || !parser_->chunked()))
            return refuse(400, "conflicting or unsupported body framing");
        if (is_relay_route(path_of(std::string(req.target())))) parser_->body_limit(impl_.opts.relay.max_body_bytes);
        // A request without a body, such as a plain GET, is complete here; there is nothing to
        // read.
        if (parser_->is_done()) return on_request();
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            // Static because the write is asynchronous and keeps a reference to the bytes after
            // this function has returned.
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            return asio::async_write(stream_, asio::buffer(kContinue),
                                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                         if (ec) return self->close();
                                         self->read_body();
                                     });
        }
        read_body();
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->on_read_error(ec);
                             self->on_request();
                         });
    }

    void on_read_error(beast::error_code ec) {
        if (ec == http::error::header_limit) return refuse(431, "the request's header is too large");
        if (ec == http::error::body_limit) return refuse(400, "request body is too large");
        if (ec == http::error::buffer_overflow)
            return refuse(400, "a chunk's size line or the trailer is too long");
        // Any HTTP error is built here just to get at its category. Parse errors share that
        // category and are answered with 400, while socket errors and timeouts have others and
        // fall through to close(). The two exceptions are parse errors that mean the peer has
        // gone.
        if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return refuse(400, "bad request");
        // The peer left, the deadline passed or the service stops: nothing to answer.
        close();
    }

    std::string client_address() const {
        // The header is believed only when the connection comes from the configured proxy. Any
        // client can write X-Forwarded-For, and believing it would let one choose the address its
        // limits are counted under.
        if (impl_.opts.trust_proxy.empty() || peer_ != impl_.opts.trust_proxy) return peer_;
        const auto& req = parser_->get();
        auto it = req.find("X-Forwarded-For");
        if (it == req.end()) return peer_;
        // The proxy appends the address it saw last.
        std::string list(it->value());
        // The text after the last comma; without a comma, the whole value. Entries before it may
        // have been sent by the client itself.
        std::string last = list.substr(list.rfind(',') == std::string::npos ? 0 : list.rfind(',') + 1);
        const auto b = last.find_first_not_of(" \t");
        const auto e = last.find_last_not_of(" \t");
        if (b == std::string::npos) return peer_;
        last = last.substr(b, e - b + 1);
        beast::error_code ec;
        // Parsing and printing again gives one spelling per address, so that variants of an IPv6
        // address share one bucket. Text that is no address falls back to the connection's own.
        const auto addr = asio::ip::make_address(last, ec);
        return ec ? peer_ : addr.to_string();
    }

    void on_request() {
        // The request's deadline ends here. Making the answer may take longer than reading the
        // request was allowed to.
        stream_.expires_never();
        state_ = State::Busy;
        started_ = Clock::now();
        const auto& req = parser_->get();
        keep_alive_ = req.keep_alive();
        method_ = loggable(req.method_string());
        path_ = loggable(path_of(std::string(req.target())));
        // Strings are copied out of the parser, so the worker never reads memory that belongs to
        // the loop thread.
        ApiRequest api{std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::authorization]), req.body(), client_address()};
        // The answer may wait for the store: a worker makes it and hands it back.
        BackendService& owner = impl_.owner;
        answer_from_worker([&owner, api = std::move(api)] { return owner.handle(api); });
    }

    // Makes an answer on a worker, then, back on the loop, writes it or starts
    // the upstream call it needs first (a relay, or the sign-in's next step).
    void answer_from_worker(std::function<ApiResponse()> make) {
        // While the job is with a worker, the loop may have nothing else pending, and run() would
        // return before the answer is posted. The guard counts as work until then.
        auto guard = asio::make_work_guard(impl_.ioc);
        impl_.pool.post([self = shared_from_this(), make = std::move(make), guard = std::move(guard)]() mutable {
            ApiResponse res;
            // Turns a failure into a 500 answer; let through, it would end the process from the
            // worker's thread.
            try {
                res = make();
            } catch (const std::exception&) {
                res = error_answer(500, "internal error");
            }
            auto& ioc = self->impl_.ioc;
            // The reference is moved into the handler, so the session's last one is not dropped on
            // the worker. Everything that touches the socket happens inside this handler.
            asio::post(ioc, [self = std::move(self), res = std::move(res)]() mutable {
                if (res.relay) return self->start_relay(std::move(*res.relay));
                self->write(res, false);
            });
            // Released after the post, never before: in between, the loop would have neither the
            // guard nor the handler to keep it running.
            guard.reset();
        });
    }

    // The upstream's call runs on the loop; only its answer goes to a worker
    // (it may give a unit of spend back to the store).
    void start_relay(PendingRelay relay) {
        // A call that gets here after shut_down() has run was not there for cancel_all() to end. A
        // timeout of one second keeps it from holding up the stop.
        if (impl_.stopping) relay.call->timeout_seconds = 1;
        // The finish function may itself return an answer with another upstream call in it. That
        // goes through answer_from_worker() again, so steps can be chained without special
        // handling.
        impl_.relays.start(*relay.call, [self = shared_from_this(), finish = std::move(relay.finish)](
                                            RelayResult result) mutable {
            self->answer_from_worker(
                [finish = std::move(finish), result = std::move(result)] { return finish(result); });
        });
    }

    // Answers before the request was read whole, then closes.
    void refuse(int status, const std::string& message) {
        stream_.expires_never();
        state_ = State::Busy;
        started_ = Clock::now();
        // With a header that didn't parse to its end, method and path can't be relied on, and the
        // log shows "-" for both.
        if (parser_ && parser_->is_header_done()) {
            method_ = loggable(parser_->get().method_string());
            path_ = loggable(path_of(std::string(parser_->get().target())));
        } else {
            method_ = path_ = "-";
        }
        write(error_answer(status, message), true);
    }

    void write(const ApiResponse& res, bool then_close) {
        if (state_ == State::Closed) return;
        // Decided before the headers are set, so the response itself tells the client that the
        // connection will close.
        if (then_close || impl_.stopping) close_after_ = true;
        // Kept as a member because the asynchronous write reads from it until on_written() is
        // called.
        response_ = {};
        response_.version(11);
        response_.result(static_cast<unsigned>(res.status));
        response_.set(http::field::content_type, "application/json");
        // set() replaces a field of the same name, so a relayed answer's own Content-Type takes
        // the place of the JSON default.
        for (const auto& [name, value] : res.headers) response_.set(name, value);
        response_.body() = res.body;
        response_.keep_alive(keep_alive_ && !close_after_);
        // Sets Content-Length from the body, so the body has to be in place by now.
        response_.prepare_payload();
        status_ = res.status;
        stream_.expires_after(std::chrono::seconds(impl_.opts.request_timeout_seconds));
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_written(ec);
        });
    }

    void on_written(beast::error_code ec) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        char latency[32];
        std::snprintf(latency, sizeof latency, "%.2fms", ms);
        // Logged before the error is looked at, so an answer the client didn't receive in full has
        // its line too. The time runs from the complete request, or from the refusal, to the end
        // of the write; a slow upload is not part of it.
        impl_.log(utc_timestamp() + " " + method_ + " " + path_ + " " + std::to_string(status_) + " " + latency);
        if (ec) return close();
        if (close_after_ || !response_.keep_alive()) return drain_and_close();
        parser_.reset();
        response_ = {};
        // Gives the memory back before the connection goes idle. Bytes left over belong to the
        // next request and must stay.
        if (buffer_.size() == 0) buffer_.shrink_to_fit();
        wait_for_request();
    }

    // Closing with unread bytes would reset the connection and could destroy
    // the answer before the client reads it: read what is left, briefly, first.
    void drain_and_close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        // Marked as Reading so that a stop during the drain closes the connection instead of
        // waiting for it.
        state_ = State::Reading;
        buffer_.consume(buffer_.size());
        // Set once for the whole drain and not renewed by drain_more(), so a client that keeps
        // sending can't stretch it past two seconds.
        stream_.expires_after(std::chrono::seconds(2));
        // What arrives is not committed to the buffer, so each read reuses the same space and the
        // buffer doesn't grow. Reading stops at the peer's end, at an error, or once more than 64
        // KiB have come in.
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > kMaxDrainBytes) return self->close();
                                    self->drain_more();
                                });
    }
    void drain_more() {
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > kMaxDrainBytes) return self->close();
                                    self->drain_more();
                                });
    }

    void close() {
        // Several handlers may get here for the same connection, for example the idle timer and
        // then the wait it cancelled. Only the first does anything.
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        idle_timer_.cancel();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    BackendService::Impl& impl_;
    beast::tcp_stream stream_;
    asio::steady_timer idle_timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::string peer_;
    State state_ = State::Idle;
    bool keep_alive_ = true;
    bool close_after_ = false;
    int status_ = 0;
    size_t drained_ = 0;
    std::string method_, path_;
    Clock::time_point started_;
};

}  // namespace

void BackendService::Impl::do_accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // shut_down() closes the acceptor, which ends the pending accept with this error. The
        // second test covers an accept that had completed just before; its socket is dropped and
        // the loop of accepts ends.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            on_accept(std::move(socket));
            return do_accept();
        }
        // Out of descriptors, say: try again shortly rather than spin.
        retry_timer.expires_after(std::chrono::milliseconds(50));
        retry_timer.async_wait([this](beast::error_code ec) {
            if (!ec) do_accept();
        });
    });
}

void BackendService::Impl::on_accept(tcp::socket socket) {
    beast::error_code ec;
    // Fails when the client has left already. Returning destroys the socket, which closes it, and
    // nothing has been counted yet.
    const auto remote = socket.remote_endpoint(ec);
    if (ec || stopping) return;
    socket.set_option(tcp::no_delay(true), ec);
    const std::string peer = remote.address().to_string();
    {
        std::lock_guard<std::mutex> lock(conn_mutex);
        // Many clients share the proxy's address, so the limit per address doesn't apply to it.
        // The limit on the total still does.
        const bool from_proxy = !opts.trust_proxy.empty() && peer == opts.trust_proxy;
        const bool over =
            opts.limits && (connections >= opts.max_connections ||
                            (!from_proxy && per_address[peer] >= opts.max_connections_per_address));
        // Looking up the count created an entry of zero for a new address. It is removed on
        // refusal, since no session will exist whose destructor would do it.
        if (per_address[peer] == 0 && over) per_address.erase(peer);
        if (over) {
            // One try without blocking: a fresh connection's send buffer is empty.
            static const std::string kBusy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                "Content-Length: 32\r\nConnection: close\r\n\r\n{\"error\":\"too many connections\"}";
            // This runs on the loop thread, where a blocking write to one slow client would hold
            // up every connection. The result is ignored because the socket is closed either way.
            // The stated Content-Length must match the fixed body: 9 bytes up to the colon, 22 for
            // the quoted text and 1 for the brace make 32.
            socket.non_blocking(true, ec);
            socket.write_some(asio::buffer(kBusy), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
            return;
        }
        // Counted before the session exists, because its destructor takes the same amounts off
        // again.
        ++connections;
        ++per_address[peer];
    }
    auto session = std::make_shared<Session>(*this, std::move(socket), peer);
    {
        std::lock_guard<std::mutex> lock(conn_mutex);
        sessions.insert(session.get());
    }
    session->start();
}

void BackendService::Impl::shut_down() {
    stopping = true;
    beast::error_code ec;
    // Closing the acceptor and cancelling the timer removes the two operations that keep accepting
    // alive. Once the sessions and relays have ended as well, the loop runs out of work and run()
    // returns.
    acceptor.close(ec);
    retry_timer.cancel();
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard<std::mutex> lock(conn_mutex);
        // The raw pointers are valid while the lock is held, since a session removes itself under
        // the same lock before its memory goes.
        for (Session* s : sessions) {
            // Being destroyed elsewhere when this is empty.
            if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));
        }
    }
    // Told after the lock is released: a session that ends on the way takes that mutex in its
    // destructor, and the mutex is not recursive. The references in `live` keep the sessions alive
    // until this function is done.
    for (auto& s : live) s->on_stop();
    // A relay could wait two minutes more: end them now, their units given back.
    relays.cancel_all();
}

// Gives either the id and an empty error, or no id and a message for the client. The size is
// tested before parsing, and a body of exactly the limit passes. The exception for deep nesting is
// caught below with the parser's own, so both read as invalid JSON.
UserIdRequest parse_user_id_request(const std::string& body, size_t max_body_bytes) {
    if (body.size() > max_body_bytes) return {std::nullopt, "request body is too large"};
    json doc;
    try {
        // Refuse deep nesting while parsing, before it costs anything.
        doc = json::parse(body, [](int depth, json::parse_event_t, json&) {
            if (depth > kMaxJsonDepth) throw std::invalid_argument("nested too deeply");
            return true;
        });
    } catch (const std::exception&) {
        return {std::nullopt, "request body is not valid JSON"};
    }
    if (!doc.is_object()) return {std::nullopt, "request body must be a JSON object"};
    auto it = doc.find("userId");
    if (it == doc.end()) return {std::nullopt, "userId is missing"};
    if (!it->is_string()) return {std::nullopt, "userId must be a text"};
    std::string id = it->get<std::string>();
    if (id.empty()) return {std::nullopt, "userId must not be empty"};
    // Counted in bytes, not letters: 128 letters of two bytes each in UTF-8 fill the limit, and
    // one more is refused.
    if (id.size() > kMaxUserIdBytes) return {std::nullopt, "userId is longer than 256 bytes"};
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f) return {std::nullopt, "userId must not contain control characters"};
    return {std::move(id), ""};
}

BackendService::BackendService(Store& store, ServiceOptions options)
    : store_(store), options_(std::move(options)) {
    // Impl keeps a reference to the options, so it must be given the member; the parameter has
    // been moved from and ends with this constructor.
    impl_ = std::make_unique<Impl>(*this, options_);
}

BackendService::~BackendService() {
    // The order is fixed: ask the loop to stop, wait for its thread, then destroy what that thread
    // was using. When run() was called directly there is no thread to join, and the caller must
    // see it return first.
    stop();
    if (thread_.joinable()) thread_.join();
    impl_.reset();
}

void BackendService::log_line(const std::string& line) {
    if (options_.log)
        options_.log(line);
    else
        write_stderr_line(line);
}

namespace {

bool is_user_route(const std::string& path) {
    return path == "/assignServer" || path == "/decrementServerUser";
}

// Routes whose caller must be proven, with the method each takes.
const char* caller_route_method(const std::string& path) {
    if (is_user_route(path) || is_relay_route(path)) return "POST";
    if (path == "/usage") return "GET";
    return nullptr;
}

}  // namespace

ApiResponse BackendService::handle(const ApiRequest& request) {
    const std::string path = path_of(request.target);
    const char* method = caller_route_method(path);
    // Without a verifier, or for a path or method that needs no proven caller, the request goes on
    // with no account. A wrong method is answered with 405 and costs the address nothing, since no
    // token was refused.
    if (!options_.verify_token || !method || request.method != method) return respond(request, std::nullopt);

    // Each refused token costs the address: guessing is slow. A good token is
    // never held back by them, so the others behind one address (a NAT, a
    // proxy) are not locked out by someone's guessing.
    auto refused = [&](const std::string& why) {
        if (options_.limits) {
            if (double wait = impl_->failed_auth.take(request.client, impl_->now()); wait > 0)
                return too_many(wait, "too many refused ID tokens from this address; try again later");
        }
        ApiResponse r = error_answer(401, why);
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return r;
    };
    const std::string token = bearer_token(request.authorization);
    if (token.empty())
        return refused(request.authorization.empty() ? "an Authorization: Bearer ID token is required"
                                                     : "the Authorization header is not a Bearer token");
    const TokenCheck check = options_.verify_token(token);
    // The token could not be judged, which is not the client's doing: the answer is 503 and no
    // attempt is counted against the address.
    if (check.unavailable) {
        log_line(utc_timestamp() + " token check: " + one_line(check.error));
        return error_answer(503, "the sign-in keys cannot be checked right now");
    }
    if (!check.uid) return refused(check.error);
    return respond(request, check.uid);
}

ApiResponse BackendService::respond(const ApiRequest& request, const std::optional<std::string>& uid) {
    const std::string path = path_of(request.target);
    if (path == "/signInWithUsername") {
        if (request.method != "POST") {
            ApiResponse r = error_answer(405, "method not allowed");
            r.headers.emplace_back("Allow", "POST");
            return r;
        }
        return sign_in_with_username(request);
    }
    const bool user_route = is_user_route(path);
    const char* caller_method = caller_route_method(path);
    // Unknown paths are settled before methods, so a 405 with its Allow header is given for known
    // paths only.
    if (!caller_method && path != "/healthz") return error_answer(404, "not found");
    const char* allowed = caller_method ? caller_method : "GET";
    if (request.method != allowed) {
        ApiResponse r = error_answer(405, "method not allowed");
        r.headers.emplace_back("Allow", allowed);
        return r;
    }
    if (path == "/usage") return usage(uid);
    if (is_relay_route(path)) {
        // Spend is counted per proven account: unchecked callers have none.
        if (!uid) return error_answer(401, "an Authorization: Bearer ID token is required");
        if (options_.relay.keys.empty()) return error_answer(503, "this backend relays nothing (no --keys)");
        try {
            return path == kChatPath ? relay_chat(request, *uid) : relay_image(request, *uid);
        } catch (const StoreError& e) {
            log_line(utc_timestamp() + " store error: " + one_line(e.what()));
            return error_answer(503, "the assignment store is unavailable");
        }
    }

    if (!user_route) {
        json details = json::object();
        if (options_.health_details) {
            try {
                // Extra information: if it can't be had, that is logged and the health answer goes
                // out without it.
                details = options_.health_details();
            } catch (const std::exception& e) {
                log_line(utc_timestamp() + " health details: " + one_line(e.what()));
            }
        }
        const bool healthy = store_.healthy();
        json body = healthy ? json{{"ok", true}} : json{{"error", "the assignment store cannot keep data"}};
        // Details are merged without replacing a key already present, so they can't change "ok" or
        // "error".
        if (details.is_object())
            for (auto it = details.begin(); it != details.end(); ++it)
                if (!body.contains(it.key())) body[it.key()] = it.value();
        return answer(healthy ? 200 : 503, body);
    }

    auto parsed = parse_user_id_request(request.body, options_.max_body_bytes);
    if (!parsed.user_id) return error_answer(400, parsed.error);
    const std::string& user_id = *parsed.user_id;
    // Applies when a token was checked; it stops one account from taking or giving up another's
    // place. Without a verifier there is no uid, and the body's userId is used as it is.
    if (uid && *uid != user_id) return error_answer(403, "the ID token belongs to another user");
    if (options_.limits) {
        // A leave counts against the account but is never refused: refused, it
        // would keep the place held until the lease runs out.
        const double wait = impl_->accounts.take(user_id, impl_->now());
        if (wait > 0 && path == "/assignServer")
            return too_many(wait, "too many requests for this account; try again later");
    }
    // A failing store gives 503, other failures 500. Their texts go to the log, and the client
    // gets a fixed message.
    try {
        if (path == "/assignServer") {
            if (auto a = store_.assign(user_id))
                return answer(200, json{{"server_id", a->server_id}, {"api_key", a->api_key}});
            return error_answer(503, "no image server has room for another user");
        }
        const bool released = store_.release(user_id);
        return answer(200, json{{"ok", true}, {"released", released}});
    } catch (const StoreError& e) {
        log_line(utc_timestamp() + " store error: " + one_line(e.what()));
        return error_answer(503, "the assignment store is unavailable");
    } catch (const std::exception& e) {
        log_line(utc_timestamp() + " internal error: " + one_line(e.what()));
        return error_answer(500, "internal error");
    }
}

namespace {

std::optional<json> parse_object(const std::string& body, std::string& error) {
    try {
        json doc = json::parse(body, [](int depth, json::parse_event_t, json&) {
            if (depth > kMaxJsonDepth) throw std::invalid_argument("nested too deeply");
            return true;
        });
        if (doc.is_object()) return doc;
        error = "request body must be a JSON object";
    } catch (const std::exception&) {
        error = "request body is not valid JSON";
    }
    return std::nullopt;
}

// The JSON type counts, not just the value: 1.0 is parsed as a float and refused where 1 is
// accepted.
bool is_int(const json& v, long long want) { return v.is_number_integer() && v.get<long long>() == want; }

// Is `body` what the app sends for one style: the row's model, steps and
// guidance, the image size, one sample, and text prompts?
bool is_table_row(const nlohmann::ordered_json& body) {
    // Each field is tested for presence before it is read, because operator[] on a const object
    // requires the key to exist.
    auto text = [&](const char* name) { return body.contains(name) && body[name].is_string(); };
    if (!text("model_id") || !text("prompt") || !text("negative_prompt")) return false;
    if (!body.contains("width") || !is_int(body["width"], rendering::kWidth)) return false;
    if (!body.contains("height") || !is_int(body["height"], rendering::kHeight)) return false;
    if (!body.contains("samples") || !is_int(body["samples"], rendering::kSamples)) return false;
    if (!body.contains("num_inference_steps") || !body.contains("guidance_scale") ||
        !body["guidance_scale"].is_number())
        return false;
    const std::string model = body["model_id"].get<std::string>();
    // Read as a double, so 7 and 7.0 are the same guidance. The small tolerance absorbs rounding.
    // Model, steps and guidance must match within one row; values mixed from two rows are refused.
    const double guidance = body["guidance_scale"].get<double>();
    for (const rendering::Row& row : rendering::kRows)
        if (model == row.model_id && is_int(body["num_inference_steps"], row.steps) &&
            std::fabs(guidance - row.guidance) < 1e-9)
            return true;
    return false;
}

// Whatever the upstream says goes back without a key in it.
std::string without_keys(std::string text, const std::map<std::string, std::string>& keys) {
    for (const auto& [name, value] : keys) {
        // An empty value is found at every position, so the loop below would not end.
        if (value.empty()) continue;
        for (size_t at; (at = text.find(value)) != std::string::npos;) text.replace(at, value.size(), "[removed]");
    }
    return text;
}

const char* kChatKey = "Chat_Gpt_Key";

}  // namespace

ApiResponse BackendService::relay_chat(const ApiRequest& request, const std::string& uid) {
    std::string error;
    auto body = parse_object(request.body, error);
    if (!body) return error_answer(400, error);
    auto model = body->find("model");
    if (model == body->end() || !model->is_string() || *model != options_.relay.chat_model)
        return error_answer(400, "only the model " + options_.relay.chat_model + " is relayed");
    auto messages = body->find("messages");
    if (messages == body->end() || !messages->is_array() || messages->empty())
        return error_answer(400, "messages must be a list");
    // The key is looked up before the spend is taken, so a backend without one costs the account
    // nothing.
    auto key = options_.relay.keys.find(kChatKey);
    if (key == options_.relay.keys.end()) return error_answer(503, "this backend holds no chat key");
    // The period is fixed once and carried into the finish function. If the call starts at 10:59
    // and fails at 11:01, the unit goes back to the hour it was taken from.
    const SpendPeriod at = spend_now();
    if (auto refused = take_spend(uid, Spend::Chat, at)) return *refused;
    auto call = std::make_shared<RelayCall>();
    call->url = options_.relay.chat_url + "/chat/completions";
    call->headers = {"Authorization: Bearer " + key->second, "Content-Type: application/json"};
    call->body = request.body;  // unchanged
    call->timeout_seconds = options_.relay.chat_timeout_seconds;
    call->max_answer_bytes = options_.relay.max_chat_answer_bytes;
    ApiResponse r;
    r.relay = PendingRelay{call, [this, uid, at](const RelayResult& result) {
                               return relayed(result, uid, Spend::Chat, at);
                           }};
    return r;
}

ApiResponse BackendService::relay_image(const ApiRequest& request, const std::string& uid) {
    nlohmann::ordered_json body;
    std::string error;
    // Checked first with the depth limit, since the second parse below has none. It also makes
    // sure that the body is an object.
    if (!parse_object(request.body, error)) return error_answer(400, error);
    body = nlohmann::ordered_json::parse(request.body);  // in its own order, for the upstream
    if (!is_table_row(body))
        return error_answer(400, "only a style's own model, size, steps and guidance with samples 1 are relayed");
    // The key of the place held now, whatever the body names: a re-assigned
    // lease keeps rendering.
    const auto place = store_.find(uid);
    if (!place) return error_answer(409, "no place");
    auto key = options_.relay.keys.find(place->api_key);
    if (key == options_.relay.keys.end()) {
        log_line(utc_timestamp() + " relay: no value for the key name " + place->api_key + " of server " +
                 place->server_id);
        return error_answer(503, "this backend holds no key for your place");
    }
    const SpendPeriod at = spend_now();
    if (auto refused = take_spend(uid, Spend::Image, at)) return *refused;
    // Set after the checks and over any "key" the client sent, so the upstream gets the one that
    // belongs to the held place.
    body["key"] = key->second;
    auto call = std::make_shared<RelayCall>();
    call->url = options_.relay.images_url + kImagePath;
    call->headers = {"Content-Type: application/json"};
    // No indentation, and non-ASCII text is left as it is. By default dump() throws on invalid
    // UTF-8; with this handler it puts in the replacement character, so a unit already taken is
    // not lost to an exception.
    call->body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    call->timeout_seconds = options_.relay.images_timeout_seconds;
    call->max_answer_bytes = options_.relay.max_image_answer_bytes;
    ApiResponse r;
    r.relay = PendingRelay{call, [this, uid, at](const RelayResult& result) {
                               return relayed(result, uid, Spend::Image, at);
                           }};
    return r;
}

// Takes one unit and returns nothing, or returns the 429 answer when a cap is reached. It comes
// last before the upstream call is built, so earlier refusals are free.
std::optional<ApiResponse> BackendService::take_spend(const std::string& uid, Spend kind, SpendPeriod at) {
    const SpendCaps& caps = options_.caps;
    if (store_.count_spend(uid, kind, at, caps)) return std::nullopt;
    const SpendCounts n = store_.spend(uid, at);
    const long long now = to_unix_seconds(options_.wall_clock ? options_.wall_clock()
                                                              : std::chrono::system_clock::now());
    // When both image caps are reached, the day is named: waiting for the next hour would only end
    // in another refusal.
    const bool per_day = kind == Spend::Image && n.day_images >= caps.images_per_day;
    const char* limit = kind == Spend::Chat ? "chats-per-hour" : per_day ? "images-per-day" : "images-per-hour";
    // Seconds to the next full hour or to midnight UTC, as Unix time has no offset. At 50 minutes
    // past the hour, now % 3600 is 3000 and the wait is 600.
    const long long wait = per_day ? 86400 - now % 86400 : 3600 - now % 3600;
    ApiResponse r = answer(429, json{{"error", kind == Spend::Chat ? "the account's chat limit is reached"
                                                                   : "the account's image limit is reached"},
                                     {"limit", limit}});
    r.headers.emplace_back("Retry-After", std::to_string(wait));
    return r;
}

ApiResponse BackendService::relayed(const RelayResult& result, const std::string& uid, Spend kind,
                                    SpendPeriod at) {
    const char* what = kind == Spend::Chat ? "chat" : "image";
    // The service charges for what it answered; a failure of its own or no
    // answer in time costs the account nothing.
    const bool failed = result.status == 0 ? !result.too_large : result.status >= 500;
    if (failed) {
        try {
            // A store that fails here is logged and nothing more, so the client still gets its
            // answer.
            store_.give_back_spend(uid, kind, at);
        } catch (const StoreError& e) {
            log_line(utc_timestamp() + " store error: " + one_line(e.what()));
        }
    }
    if (result.status == 0) {
        log_line(utc_timestamp() + " relay: the " + what + " service gave no answer: " +
                 one_line(without_keys(result.error, options_.relay.keys)));
        if (result.timed_out) return error_answer(504, std::string("the ") + what + " service did not answer in time");
        if (result.too_large) return error_answer(502, std::string("the ") + what + " service's answer is too large");
        return error_answer(502, std::string("the ") + what + " service cannot be reached");
    }
    ApiResponse r;
    r.status = result.status;
    r.body = without_keys(result.body, options_.relay.keys);
    r.headers.emplace_back("Content-Type", result.content_type.empty() ? "application/json" : result.content_type);
    return r;
}

// Returns the refusal, or nothing when the attempt may go on. The clock is read once, so both
// buckets are judged at the same moment.
std::optional<ApiResponse> BackendService::sign_in_limited(const std::string& client, const std::string& name) {
    if (!options_.limits) return std::nullopt;
    const auto now = impl_->now();
    // Both are counted: guessing one name from many addresses is as slow as many names from one.
    const double by_address = impl_->sign_in_by_address.take(client, now);
    const double by_name = impl_->sign_in_by_name.take(name, now);
    // The longer wait is given, because both buckets need a token: 0 for the address and 12 for
    // the name makes 12.
    const double wait = std::max(by_address, by_name);
    if (wait > 0) return too_many(wait, "too many sign-in attempts; try again later");
    return std::nullopt;
}

SpendPeriod BackendService::spend_now() const {
    // Spend periods follow the wall clock. The rate limits use the steady clock by default, so
    // setting the system time doesn't disturb them.
    return spend_period(options_.wall_clock ? options_.wall_clock() : std::chrono::system_clock::now());
}

ApiResponse BackendService::usage(const std::optional<std::string>& uid) {
    // Spend is counted per proven account: unchecked callers have none.
    if (!uid) return error_answer(401, "an Authorization: Bearer ID token is required");
    try {
        const SpendCounts n = store_.spend(*uid, spend_now());
        const SpendCaps& c = options_.caps;
        return answer(200, json{{"hour", {{"images", n.hour_images}, {"chats", n.hour_chats}}},
                                {"day", {{"images", n.day_images}, {"chats", n.day_chats}}},
                                {"caps",
                                 {{"images-per-hour", c.images_per_hour},
                                  {"images-per-day", c.images_per_day},
                                  {"chats-per-hour", c.chats_per_hour}}}});
    } catch (const StoreError& e) {
        log_line(utc_timestamp() + " store error: " + one_line(e.what()));
        return error_answer(503, "the assignment store is unavailable");
    }
}

// Resolves the host, takes the first address found and listens there. Each step runs only if the
// one before it succeeded, and a failure closes the acceptor again, so that run() will refuse to
// serve.
bool BackendService::bind(const std::string& host, int port) {
    beast::error_code ec;
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return false;
    const tcp::endpoint endpoint = *results.begin();
    auto& a = impl_->acceptor;
    a.open(endpoint.protocol(), ec);
    // Has to come before bind() to have an effect; it allows a restart while old connections still
    // linger on the port.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        a.close(ec);
        return false;
    }
    const auto local = a.local_endpoint(ec);
    if (ec) return false;
    // Read back from the socket rather than copied from the argument: with port 0 the system picks
    // one.
    port_ = local.port();
    loopback_ = local.address().is_loopback();
    return true;
}

bool BackendService::run() {
    {
        std::lock_guard<std::mutex> lock(impl_->state_mutex);
        // A stop that came first wins, and counts as a normal end. One that arrives after this
        // block is queued on the loop and runs once the loop starts, so it isn't lost.
        if (impl_->stop_requested) return true;
        if (!impl_->acceptor.is_open()) return false;
        impl_->serving = true;
    }
    impl_->do_accept();
    bool ok = true;
    try {
        // Blocks until the loop has no work left, which the pending accept prevents until
        // shut_down() has run.
        impl_->ioc.run();
    } catch (const std::exception& e) {
        log_line(utc_timestamp() + " internal error: " + one_line(e.what()));
        ok = false;
    }
    std::lock_guard<std::mutex> lock(impl_->state_mutex);
    impl_->serving = false;
    return ok;
}

void BackendService::start() {
    // The result of run() is dropped here, so a failed bind() has to be noticed before this call.
    thread_ = std::thread([this] { run(); });
}

void BackendService::stop() {
    if (!impl_) return;
    std::lock_guard<std::mutex> lock(impl_->state_mutex);
    if (impl_->stop_requested) return;
    // Further calls, including the destructor's, return early, so the shutdown is queued once.
    impl_->stop_requested = true;
    // Posted rather than called, because the acceptor, the sessions and the relays belong to the
    // loop thread. This function therefore returns before the shutdown is done.
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->shut_down(); });
}

}  // namespace orlune_server
