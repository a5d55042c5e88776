/*
 * Runs blocking HTTP requests on pooled libcurl handles. The get and send_json helpers fill an
 * HttpRequest and pass it to perform, which borrows a handle, clears its old options, sets the new
 * ones and runs the transfer. During the transfer two callbacks write body and headers into the
 * response through a Sink, which also records why a callback stopped the transfer. Afterwards
 * perform turns a failure into an Error, or completes the response with its status and final
 * address. The handle goes back to the pool on every way out, keeping its connections for the next
 * request.
 */
#include "Services/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace {

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // bytes above 127 have where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Idle easy handles, most recently used last. A request takes one for itself
// and gives it back, so that a connection opened on one thread is reused by
// the next request on any thread, short-lived ones included. A handle is only
// ever used by one thread at a time, which libcurl allows.
class HandlePool {
public:
    static HandlePool& instance() {
        // Never destroyed: detached threads may still give handles back at exit.
        static HandlePool* pool = new HandlePool;
        return *pool;
    }

    CURL* take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                // The handle given back last is the likeliest to have a connection that is still
                // open.
                CURL* c = idle_.back();
                idle_.pop_back();
                return c;
            }
        }
        // Reached only with no idle handle, and outside the lock, so creating a handle does not
        // hold up other threads.
        HttpClient::global_init();
        return curl_easy_init();
    }

    void give(CURL* c) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (idle_.size() < kMaxIdle) {
                idle_.push_back(c);
                return;
            }
        }
        // With eight handles already idle, a ninth is destroyed here and its connections close;
        // this too happens after the lock is released.
        curl_easy_cleanup(c);
    }

    void clear() {
        std::vector<CURL*> idle;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The swap empties the pool under the lock, and the slower closing follows without it.
            // Handles in use are not in the list, so they return later with their connections.
            idle.swap(idle_);
        }
        for (CURL* c : idle) curl_easy_cleanup(c);
    }

private:
    // More than the threads that ever call at once; each keeps a few connections.
    static constexpr size_t kMaxIdle = 8;
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

// A handle taken from the pool for one request.
class PooledHandle {
public:
    PooledHandle() : curl_(HandlePool::instance().take()) {}
    ~PooledHandle() {
        // The handle is null when libcurl could not create one; a null must not enter the pool,
        // where take() would hand it out again.
        if (curl_) HandlePool::instance().give(curl_);
    }
    // A copy would give the same handle back twice, and two threads could then use it at once.
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    CURL* get() const { return curl_; }

private:
    CURL* curl_;
};

thread_local long t_last_connects = 0;

// Header lines of one exchange (redirects included) taken at most.
constexpr size_t kMaxHeaderBytes = 256 * 1024;

// What the callbacks share with perform during one transfer. The pointers lead into perform's
// local response, so a Sink must not outlive that call. The flags are needed because libcurl
// reports a stopped callback only as a general write error.
struct Sink {
    std::string* body;
    size_t cap;
    std::vector<std::pair<std::string, std::string>>* headers;
    CURL* curl = nullptr;
    bool sized = false;
    size_t header_bytes = 0;
    bool overflow = false;
    bool headers_overflow = false;
    bool out_of_memory = false;
};

// libcurl's callbacks are called from C: no exception may leave them. A
// return value other than the length given aborts the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) noexcept {
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    // Testing len first keeps cap - len from wrapping below zero. With a cap of 100 and 60 bytes
    // stored, a block of 50 is refused because 60 > 50, while one of 40 just fits.
    if (len > s->cap || s->body->size() > s->cap - len) {
        s->overflow = true;
        return 0;
    }
    try {
        // Sized once from the announced length (within the cap): a megabyte
        // image then lands in one buffer instead of being copied at each doubling.
        if (!s->sized) {
            s->sized = true;
            curl_off_t announced = -1;
            if (s->curl && curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
                announced > 0 && static_cast<unsigned long long>(announced) <= s->cap)
                s->body->reserve(static_cast<size_t>(announced));
        }
        s->body->append(data, len);
    } catch (...) {
        s->out_of_memory = true;
        return 0;
    }
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) noexcept {
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    // The count is not reset at a new status line, so a chain of redirects shares one allowance.
    s->header_bytes += len;
    if (s->header_bytes > kMaxHeaderBytes) {
        s->headers_overflow = true;
        return 0;
    }
    try {
        std::string line(data, len);
        if (line.rfind("HTTP/", 0) == 0) {
            s->headers->clear();  // a new response (after a redirect or 100-continue)
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            // Split at the first colon only, so values may contain colons themselves.
            // "Content-Type: text/html" is stored as "content-type" and "text/html"; the
            // lower-case name is what HttpResponse::header compares with.
            s->headers->emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        }
    } catch (...) {
        s->out_of_memory = true;
        return 0;
    }
    return len;
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
    const std::string key = lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    // An absent header and one with an empty value look the same to the caller.
    return {};
}

void HttpClient::global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long HttpClient::last_connect_count() { return t_last_connects; }

void HttpClient::close_connections() { HandlePool::instance().clear(); }

std::string HttpClient::url_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            r += static_cast<char>(c);
        } else {
            // The high four bits give the first digit and the low four the second: a space, 0x20,
            // becomes %20, and the byte 0xC3 becomes %C3.
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 15];
        }
    }
    return r;
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& req) {
    // libcurl takes a time-out of 0 as no limit, so such a request could block its thread forever.
    if (req.timeout_ms <= 0)
        return Error{ErrorKind::Config, 0, "request to " + req.url + " has no time-out", {}};
    if (req.max_body_bytes == 0)
        return Error{ErrorKind::Config, 0, "request to " + req.url + " has no answer size cap", {}};
    PooledHandle handle;
    CURL* c = handle.get();
    if (!c) return Error{ErrorKind::Transport, 0, "could not create an HTTP handle", {}};
    // Drops every option of the previous request, such as its method, body and callback pointers,
    // but keeps the live connections, which are the point of the pool.
    curl_easy_reset(c);

    HttpResponse resp;
    Sink sink{&resp.body, req.max_body_bytes, &resp.headers, c};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals for time-outs, which is not safe with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(req.connect_timeout_ms, req.timeout_ms));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // A Content-Length above the cap fails before any of the body is read.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Room for a live connection to each service the app talks to.
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 16L);

    const std::string method = req.method.empty() ? "GET" : req.method;
    bool has_content_type = false;
    struct curl_slist* hdrs = nullptr;
    for (const auto& [k, v] : req.headers) {
        if (lower(k) == "content-type") has_content_type = true;
        hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    }
    // A header name without a value removes the header: libcurl then does not send "Expect:
    // 100-continue" and wait for a reply before a larger body.
    hdrs = curl_slist_append(hdrs, "Expect:");
    if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        // A DELETE without a body skips this, as setting the fields would make it carry one. Other
        // methods, such as PUT, send even an empty body.
        if (method != "DELETE" || !req.body.empty()) {
            // libcurl keeps only the pointer, so req.body must stay unchanged until the transfer
            // ends. The explicit size below lets the body contain zero bytes.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(req.body.size()));
            // libcurl would label a body form data; an empty body has no type.
            if (!has_content_type) hdrs = curl_slist_append(hdrs, "Content-Type:");
        }
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

    const CURLcode rc = curl_easy_perform(c);
    // libcurl does not copy the list, so it can be freed only after the transfer. The handle then
    // forgets both it and errbuf, since the handle outlives them in the pool.
    curl_slist_free_all(hdrs);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

    long connects = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    t_last_connects = connects;

    // An HTTP error status such as 404 still gives CURLE_OK here and reaches the caller as a
    // response.
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // The Sink's flags are tested before the general cases; otherwise an answer over the cap
        // would be reported as a transport failure.
        if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED)
            return Error{ErrorKind::TooLarge, 0,
                         "answer from " + req.url + " is larger than " +
                             std::to_string(req.max_body_bytes) + " bytes",
                         {}};
        if (sink.headers_overflow)
            return Error{ErrorKind::TooLarge, 0,
                         "answer from " + req.url + " has more than " + std::to_string(kMaxHeaderBytes) +
                             " bytes of headers",
                         {}};
        if (sink.out_of_memory)
            return Error{ErrorKind::TooLarge, 0, "out of memory while reading the answer from " + req.url, {}};
        if (rc == CURLE_OPERATION_TIMEDOUT)
            return Error{ErrorKind::Timeout, 0, "request timed out: " + detail, {}};
        return Error{ErrorKind::Transport, 0, detail, {}};
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    char* eff = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
    // The text belongs to the handle, so it is copied before the handle goes back to the pool.
    if (eff) resp.effective_url = eff;
    return resp;
}

Result<HttpResponse> HttpClient::get(const std::string& url, long timeout_ms,
                                     std::vector<std::pair<std::string, std::string>> headers,
                                     size_t max_body_bytes) {
    HttpRequest r;
    r.max_body_bytes = max_body_bytes;
    r.url = url;
    r.timeout_ms = timeout_ms;
    r.headers = std::move(headers);
    return perform(r);
}

Result<HttpResponse> HttpClient::send_json(const std::string& method, const std::string& url,
                                           const std::string& json_body, long timeout_ms,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           size_t max_body_bytes) {
    HttpRequest r;
    r.max_body_bytes = max_body_bytes;
    r.method = method;
    r.url = url;
    r.body = json_body;
    r.timeout_ms = timeout_ms;
    r.headers = std::move(headers);
    // perform finds this header and therefore does not add its own line that suppresses the
    // content type.
    r.headers.emplace_back("Content-Type", "application/json");
    return perform(r);
}
