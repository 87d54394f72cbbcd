#include "net/http_session.h"

#include <array>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <curl/curl.h>

namespace {

// curl_global_init is not thread-safe: done once, before the first session exists.
void global_init_once() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw HttpError(std::string("HTTP client could not start: ") + curl_easy_strerror(rc));
}

struct EasyHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

// The announced body length of the current answer; -1 when none was announced.
std::int64_t content_length_of(CURL* h) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        return static_cast<std::int64_t>(length);
    return -1;
}

// A header of the final answer of a redirect chain (request -1, so a 302's never counts); empty
// when it sent none.
std::string final_header(CURL* h, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header && header->value)
        return header->value;
    return {};
}

// What on_head sees: the head of the answer whose body is about to arrive.
void fill_head(CURL* h, HttpResponse& response) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    const char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.content_type = type;
    const char* url = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.effective_url = url;
    response.content_length = content_length_of(h);
    response.content_encoding = final_header(h, "Content-Encoding");
}

struct Transfer {
    CURL* easy = nullptr;
    const std::function<bool(const HttpResponse&)>* on_head = nullptr;  // null or empty: none
    bool head_seen = false;
    const std::function<bool(std::string_view)>* sink = nullptr;
    const std::function<bool()>* cancelled = nullptr;  // null or empty: never
    std::string* body = nullptr;
    std::size_t limit = 0;
    bool stopped = false;  // the sink or the size limit stopped it
    std::string stop_reason;
    bool was_cancelled = false;
    std::exception_ptr sink_error;  // what the sink threw
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body) {
        if (t->body->size() + n > t->limit) {
            t->stopped = true;
            t->stop_reason = "the answer is larger than " + std::to_string(t->limit) + " bytes";
            return 0;
        }
        t->body->append(data, n);
        return n;
    }
    // An exception must not unwind through curl's frames (that leaves the shared caches in a
    // broken state): it is kept, the transfer stops, and perform() throws it again.
    try {
        if (!t->head_seen) {
            t->head_seen = true;
            if (t->on_head && *t->on_head) {
                HttpResponse head;
                fill_head(t->easy, head);
                if (!(*t->on_head)(head)) {
                    t->stopped = true;
                    t->stop_reason = "the answer was refused";
                    return 0;
                }
            }
        }
        if (!(*t->sink)(std::string_view(data, n))) {
            t->stopped = true;
            t->stop_reason = "the download was stopped";
            return 0;
        }
    } catch (...) {
        t->sink_error = std::current_exception();
        return 0;
    }
    return n;
}

// The cancel check: curl calls this while data flows, and perform_cancellable between its short
// waits, so a cancel ends a stalled request as well as a busy one.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    try {
        if ((*t->cancelled)()) {
            t->was_cancelled = true;
            return 1;
        }
    } catch (...) {
        // A check that fails cannot say "go on": treat it as a cancel rather than let an
        // exception cross curl's C frames.
        t->was_cancelled = true;
        return 1;
    }
    return 0;
}

}  // namespace

// Runs the transfer in steps of at most kCancelPollMs and asks the cancel check between them, so
// that a cancel ends even a request whose server has gone quiet within a fraction of a second
// (curl's own progress callback comes only about once a second on a quiet line).
constexpr int kCancelPollMs = 100;

CURLcode perform_cancellable(CURL* h, Transfer& transfer) {
    struct Multi {
        CURLM* m = curl_multi_init();
        CURL* easy = nullptr;
        ~Multi() {
            if (m && easy) curl_multi_remove_handle(m, easy);
            if (m) curl_multi_cleanup(m);
        }
    } multi;
    if (!multi.m) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.m, h) != CURLM_OK) return CURLE_FAILED_INIT;
    multi.easy = h;
    int running = 1;
    while (running) {
        if (curl_multi_perform(multi.m, &running) != CURLM_OK) return CURLE_FAILED_INIT;
        if (!running) break;
        if (transfer.was_cancelled || on_progress(&transfer, 0, 0, 0, 0) != 0) return CURLE_ABORTED_BY_CALLBACK;
        if (curl_multi_poll(multi.m, nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.m, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == h) return message->data.result;
    }
    return CURLE_FAILED_INIT;
}

struct HttpSession::Impl {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
    }

    HttpResponse perform(const HttpRequest& request, Transfer& transfer) {
        EasyHandle easy;
        if (!easy.h) throw HttpError("HTTP client could not create a request");
        CURL* h = easy.h;
        curl_easy_setopt(h, CURLOPT_SHARE, share);
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, request.timeout_seconds);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        if (const char* ca = std::getenv("KERV_CA_BUNDLE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
        if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
        for (const auto& header : request.headers) easy.headers = curl_slist_append(easy.headers, header.c_str());
        if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
        if (request.post_body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.post_body->data());
        }
        transfer.easy = h;
        transfer.on_head = &request.on_head;
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        if (request.cancelled) {
            transfer.cancelled = &request.cancelled;
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        }

        const CURLcode rc = request.cancelled ? perform_cancellable(h, transfer) : curl_easy_perform(h);
        if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
        if (transfer.was_cancelled) throw HttpCancelled("HTTP request for " + request.url + " was cancelled");
        if (rc != CURLE_OK) {
            if (transfer.stopped) throw HttpError("HTTP request for " + request.url + " failed: " + transfer.stop_reason);
            throw HttpError("HTTP request for " + request.url + " failed: " + curl_easy_strerror(rc));
        }
        HttpResponse response;
        response.content_length = content_length_of(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        const char* type = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.content_type = type;
        const char* url = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.effective_url = url;
        response.retry_after = final_header(h, "Retry-After");
        response.content_encoding = final_header(h, "Content-Encoding");
        return response;
    }
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
    global_init_once();
    impl_->share = curl_share_init();
    if (!impl_->share) throw HttpError("HTTP client could not create its session");
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpSession::~HttpSession() {
    if (impl_ && impl_->share) curl_share_cleanup(impl_->share);
}

HttpResponse HttpSession::get(const HttpRequest& request) {
    std::string body;
    Transfer transfer;
    transfer.body = &body;
    transfer.limit = request.max_body_bytes;
    HttpResponse response = impl_->perform(request, transfer);
    response.body = std::move(body);
    return response;
}

HttpResponse HttpSession::get_streamed(const HttpRequest& request,
                                       const std::function<bool(std::string_view)>& sink) {
    Transfer transfer;
    transfer.sink = &sink;
    return impl_->perform(request, transfer);
}
