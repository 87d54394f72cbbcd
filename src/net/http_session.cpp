#include "net/http_session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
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

// The address a redirect answer of the current hop leads to (resolved against the request's
// address); null when the answer is not a redirect to follow. Known once the hop has ended.
const char* redirect_target(CURL* h) {
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 300 || status > 399) return nullptr;
    const char* target = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) != CURLE_OK) return nullptr;
    return target && *target ? target : nullptr;
}

// Whether the current hop's answer, whose head has come, is a redirect (3xx with a Location):
// known before its body arrives, unlike its resolved target.
bool is_redirect(CURL* h) {
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 300 || status > 399) return false;
    curl_header* header = nullptr;
    return curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header && header->value &&
           *header->value;
}

struct Transfer {
    CURL* easy = nullptr;
    bool hop_checked = false;  // whether the current hop's answer was seen to be a redirect or not
    bool redirecting = false;  // the current hop's answer is a redirect: its body is dropped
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
    if (!t->hop_checked) {
        t->hop_checked = true;
        t->redirecting = is_redirect(t->easy);
    }
    if (t->redirecting) return n;  // the body of a redirect answer is nobody's business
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

// Whether the header line "Name: value" is named `name` (in any letter case).
bool has_name(std::string_view header, std::string_view name) {
    if (header.size() <= name.size() || header[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

}  // namespace

std::string http_origin(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return {};
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    const auto bracket = authority.rfind(']');
    const auto last_colon = authority.rfind(':');
    if (last_colon != std::string_view::npos && (bracket == std::string_view::npos || last_colon > bracket)) {
        host = authority.substr(0, last_colon);
        port = authority.substr(last_colon + 1);
    }
    if (host.empty()) return {};
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string p = port.empty() ? std::string(scheme == "https" ? "443" : "80") : std::string(port);
    return scheme + "://" + h + ":" + p;
}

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
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed here, one hop at a time, so that the request's rule is checked
        // before the next address is asked anything.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        if (const char* ca = std::getenv("KERV_CA_BUNDLE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
        if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
        for (const auto& header : request.headers) easy.headers = curl_slist_append(easy.headers, header.c_str());
        if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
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

        const auto fail = [&request](const std::string& why) {
            return HttpError("HTTP request for " + request.url + " failed: " + why);
        };
        // The time-out bounds the whole request, every hop of it (none at all when not above 0,
        // as with curl's own).
        const bool bounded = request.timeout_seconds > 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeout_seconds);
        const std::string origin = http_origin(request.url);
        std::string url = request.url;
        bool post = request.post_body.has_value();
        bool other_server = false;
        for (long hops = 0;; ++hops) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (bounded && left.count() <= 0) throw fail(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, bounded ? static_cast<long>(left.count()) : 0L);
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            if (post) {
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.post_body->data());
            } else {
                curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            }
            transfer.hop_checked = false;
            transfer.redirecting = false;

            const CURLcode rc = request.cancelled ? perform_cancellable(h, transfer) : curl_easy_perform(h);
            if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
            if (transfer.was_cancelled) throw HttpCancelled("HTTP request for " + request.url + " was cancelled");
            if (rc != CURLE_OK) throw fail(transfer.stopped ? transfer.stop_reason : curl_easy_strerror(rc));

            const char* target = redirect_target(h);
            if (!target) {
                // Its body was dropped as a redirect's: it cannot stand as the answer.
                if (transfer.redirecting) throw fail("the redirect names no address that can be followed");
                break;
            }
            if (request.max_redirects >= 0 && hops >= request.max_redirects)
                throw fail(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
            const std::string next = target;
            const std::string next_origin = http_origin(next);
            if (next_origin.empty()) throw fail(std::string(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)) + ": " + next);
            if (request.redirects == HttpRedirects::SameServer && next_origin != origin)
                throw HttpRedirectRefused("HTTP request for " + request.url + " failed: it was redirected to another server (" +
                                          next + ")");
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            if (status == 301 || status == 302 || status == 303) post = false;
            // As curl does on a redirect of its own: credentials and cookies the caller gave stay
            // with the server they were meant for.
            if (!other_server && next_origin != origin) {
                other_server = true;
                curl_slist* kept = nullptr;
                for (const auto& header : request.headers) {
                    if (has_name(header, "Authorization") || has_name(header, "Cookie")) continue;
                    kept = curl_slist_append(kept, header.c_str());
                }
                curl_easy_setopt(h, CURLOPT_HTTPHEADER, kept);
                if (easy.headers) curl_slist_free_all(easy.headers);
                easy.headers = kept;
            }
            url = next;
        }

        HttpResponse response;
        response.content_length = content_length_of(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        const char* type = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.content_type = type;
        const char* effective = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            response.effective_url = effective;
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
