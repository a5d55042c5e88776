/*
 * Runs HTTP calls through libcurl's multi interface on one Asio loop, without blocking a thread.
 * start() fills a Transfer and adds its handle to the multi handle; libcurl then names, through
 * on_socket and on_timer, the sockets and the deadline to wait for. When an Asio wait fires, its
 * handler passes the event to curl_multi_socket_action, then finish_done collects the calls that
 * ended and complete() posts their callbacks. The maps of transfers and watches have no lock, so
 * all of this must stay on the loop's thread.
 */
#include "RelayClient.h"

#include <curl/curl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>

namespace orlune_server {

namespace asio = boost::asio;

namespace {

// One call: libcurl's handle and what it is collecting.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    RelayCall call;
    RelayResult result;
    std::function<void(RelayResult)> done;
    char error[CURL_ERROR_SIZE] = {0};

    // The handle goes first, because it still refers to the header list, which libcurl does not
    // copy.
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

// libcurl calls this for each piece of the body. The size is tested before the append, so the body
// never outgrows the limit: with a limit of 10 and 8 bytes held, 2 more are accepted and 3 end the
// call. Returning less than n makes libcurl fail the transfer, and too_large tells finish_done
// why.
size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->result.body.size() + n > t->call.max_answer_bytes) {
        t->result.too_large = true;
        return 0;  // ends the transfer
    }
    t->result.body.append(data, n);
    return n;
}

// A socket libcurl asked to watch. The descriptor is released, never closed:
// the socket is libcurl's.
struct Watch {
    explicit Watch(asio::io_context& ioc, curl_socket_t s) : fd(ioc, s) {}
    asio::posix::stream_descriptor fd;
    int what = 0;  // CURL_POLL_IN / OUT / INOUT
    // reading and writing mark a wait that is still outstanding; gone marks a watch that libcurl
    // has given up while a handler may still hold it.
    bool reading = false, writing = false, gone = false;
};

}  // namespace

struct RelayClient::Impl {
    Impl(asio::io_context& context, long max_host_connections) : ioc(context), timer(context) {
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, max_host_connections);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, max_host_connections * 2);
    }
    // Easy handles must leave the multi handle before they are freed, and the multi handle goes
    // last. Calls still in the map are dropped here without their callbacks; cancel_all() is the
    // way to have them answered.
    ~Impl() {
        timer.cancel();
        for (auto& [easy, t] : transfers) curl_multi_remove_handle(multi, easy);
        transfers.clear();
        for (auto& [s, w] : watches) release(*w);
        watches.clear();
        curl_multi_cleanup(multi);
    }

    // gone is set first because a wait that has already completed can no longer be cancelled: its
    // handler still runs and must see the flag. Giving up the descriptor keeps Asio from closing
    // libcurl's socket.
    static void release(Watch& w) {
        w.gone = true;
        boost::system::error_code ec;
        w.fd.cancel(ec);
        w.fd.release();
    }

    // libcurl calls this when its interest in a socket changes. The first mention of a socket
    // creates its Watch, later ones replace the wanted directions, and CURL_POLL_REMOVE drops it
    // from the map. Handlers hold their own shared_ptr, so erasing the entry does not free a Watch
    // under them.
    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto* self = static_cast<Impl*>(user);
        if (what == CURL_POLL_REMOVE) {
            auto it = self->watches.find(s);
            if (it != self->watches.end()) {
                release(*it->second);
                self->watches.erase(it);
            }
            return 0;
        }
        auto& w = self->watches[s];
        if (!w) w = std::make_shared<Watch>(self->ioc, s);
        w->what = what;
        self->arm(s, w);
        return 0;
    }

    // An async_wait reports once, so ready() calls this again after each event. The flags keep at
    // most one wait per direction, however often libcurl repeats its request.
    void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
        if ((w->what & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->fd.async_wait(asio::posix::stream_descriptor::wait_read,
                             [this, s, w](const boost::system::error_code& ec) {
                                 w->reading = false;
                                 ready(s, w, ec, CURL_CSELECT_IN);
                             });
        }
        if ((w->what & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->fd.async_wait(asio::posix::stream_descriptor::wait_write,
                             [this, s, w](const boost::system::error_code& ec) {
                                 w->writing = false;
                                 ready(s, w, ec, CURL_CSELECT_OUT);
                             });
        }
    }

    void ready(curl_socket_t s, const std::shared_ptr<Watch>& w, const boost::system::error_code& ec, int event) {
        // The flag is tested rather than the map, since the same socket number may by now belong
        // to a newer Watch.
        if (w->gone || ec == asio::error::operation_aborted) return;
        int running = 0;
        // A failed wait is passed on as CURL_CSELECT_ERR, so libcurl itself fails the calls on
        // that socket. This call can re-enter on_socket and remove w, hence the second test of
        // gone before arming again.
        curl_multi_socket_action(multi, s, ec ? CURL_CSELECT_ERR : event, &running);
        finish_done();
        if (!w->gone) arm(s, w);
    }

    // libcurl keeps one timeout per multi handle, and a negative value deletes it. A timeout of 0
    // also goes through the loop, because libcurl must not be called from inside its own callback.
    // Setting a new expiry cancels the earlier wait, whose handler then returns on its error code.
    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (timeout_ms < 0) {
            self->timer.cancel();
            return 0;
        }
        self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer.async_wait([self](const boost::system::error_code& ec) {
            if (ec) return;
            int running = 0;
            curl_multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
            self->finish_done();
        });
        return 0;
    }

    void finish_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            // The message is invalid once the handle is removed, so the handle and the result code
            // are copied out first.
            CURL* easy = msg->easy_handle;
            const CURLcode code = msg->data.result;
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            std::unique_ptr<Transfer> t = std::move(it->second);
            transfers.erase(it);
            curl_multi_remove_handle(multi, easy);
            // CURLE_OK means a whole answer arrived, whatever its HTTP status: a 404 is reported
            // as status 404 with its body.
            if (code == CURLE_OK) {
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                t->result.status = static_cast<int>(status);
                char* type = nullptr;
                curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
                // The string belongs to the easy handle and is copied before the Transfer frees
                // it.
                if (type) t->result.content_type = type;
            } else {
                // A partial body is discarded, so status 0 comes with no body. The size limit is
                // named first, since libcurl would report it as a mere write failure; next comes
                // the detailed error buffer, then the general text for the code.
                t->result.status = 0;
                t->result.body.clear();
                t->result.timed_out = code == CURLE_OPERATION_TIMEDOUT;
                t->result.error = t->result.too_large ? "the answer is too large"
                                  : t->error[0]       ? t->error
                                                      : curl_easy_strerror(code);
            }
            complete(std::move(t));
        }
    }

    // The caller's code runs after libcurl's, never inside it.
    void complete(std::unique_ptr<Transfer> t) {
        // The shared_ptr makes the handler copyable. The callback and the result are moved out and
        // the Transfer is freed before done runs, so the caller's code holds up neither the handle
        // nor the request body.
        asio::post(ioc, [t = std::shared_ptr<Transfer>(std::move(t))]() mutable {
            auto done = std::move(t->done);
            RelayResult r = std::move(t->result);
            t.reset();
            done(std::move(r));
        });
    }

    asio::io_context& ioc;
    asio::steady_timer timer;
    CURLM* multi = nullptr;
    std::map<CURL*, std::unique_ptr<Transfer>> transfers;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
};

RelayClient::RelayClient(asio::io_context& ioc, long max_host_connections)
    : impl_(std::make_unique<Impl>(ioc, max_host_connections)) {}

RelayClient::~RelayClient() = default;

// The call is moved into the Transfer first, because libcurl keeps pointers to its body, headers
// and error buffer until the transfer ends. Failures here also go through complete(), so the
// caller learns of them in the callback with status 0.
void RelayClient::start(RelayCall call, std::function<void(RelayResult)> done) {
    auto t = std::make_unique<Transfer>();
    t->call = std::move(call);
    t->done = std::move(done);
    t->easy = curl_easy_init();
    if (!t->easy) {
        t->result.error = "out of memory";
        return impl_->complete(std::move(t));
    }
    CURL* e = t->easy;
    for (const auto& h : t->call.headers) t->headers = curl_slist_append(t->headers, h.c_str());
    // No 100-continue round trip before the body.
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_URL, t->call.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (t->call.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        // libcurl does not copy this body. The explicit size lets it contain zero bytes, and makes
        // an empty body a body of length 0.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->call.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->call.body.size()));
        // POSTFIELDS has already chosen POST; this changes just the method word, so a PUT still
        // sends the body.
        if (t->call.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->call.method.c_str());
    }
    // Seconds become milliseconds: 90 gives 90000. A value of 0 would mean no limit to libcurl.
    // Connecting has its own limit of 10 seconds within this one.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t->call.timeout_seconds * 1000L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // Keeps libcurl from using signals for timeouts, which do not mix with threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Over TLS the upstream may offer HTTP/2: wait to share its connection
    // rather than open another. Plain HTTP is HTTP/1.1 here, where waiting
    // would hold the call until an earlier answer frees a connection.
    if (t->call.url.rfind("https://", 0) == 0) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // Moving the unique_ptr leaves the Transfer at its address, so the pointers given to libcurl
    // stay valid; from here on the code uses e, as t is empty.
    impl_->transfers.emplace(e, std::move(t));
    if (curl_multi_add_handle(impl_->multi, e) != CURLM_OK) {
        // A refused call is taken back out of the map, so in_flight() does not count it.
        auto it = impl_->transfers.find(e);
        std::unique_ptr<Transfer> back = std::move(it->second);
        impl_->transfers.erase(it);
        back->result.error = "the call cannot be queued";
        impl_->complete(std::move(back));
    }
}

// The map is emptied first, so in_flight() is 0 at once. Each result is reset to drop what had
// arrived. The callbacks are posted, so the loop must keep running for them to be delivered; calls
// that finished earlier keep their own results.
void RelayClient::cancel_all() {
    auto transfers = std::move(impl_->transfers);
    impl_->transfers.clear();
    for (auto& [easy, t] : transfers) {
        curl_multi_remove_handle(impl_->multi, easy);
        t->result = {};
        t->result.error = "stopping";
        impl_->complete(std::move(t));
    }
}

// Includes calls waiting in libcurl's queue, but not those whose callback is already posted.
size_t RelayClient::in_flight() const { return impl_->transfers.size(); }

}  // namespace orlune_server
