// One HTTP/HTTPS client session over libcurl: connection reuse across requests (a shared
// connection cache, DNS cache and TLS session cache), certificate verification, redirects,
// time-outs and streamed downloads. Safe to use from several threads at once: each request runs
// on its own easy handle; the shared caches are locked.
//
// KERV_CA_BUNDLE, when set and not empty, names the certificate bundle to verify against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A request that did not produce an HTTP answer (name resolution, connection, TLS, time-out, a
// body larger than allowed, a sink that stopped the transfer). The message is curl's sentence.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The request's `cancelled` check said yes. An HttpError too, so code that only knows failures
// still stops; code that tells a cancel from a failure catches this one first.
class HttpCancelled : public HttpError {
public:
    using HttpError::HttpError;
};

// The request's redirect rule refused a redirect. The redirect was not followed: nothing was
// asked of the address it named.
class HttpRedirectRefused : public HttpError {
public:
    using HttpError::HttpError;
};

// Which redirects a request follows (at most max_redirects of them, to http or https addresses).
enum class HttpRedirects {
    Any,         // to any server
    SameServer,  // only to the request's own server (same scheme, host and port; see http_origin)
};

// "scheme://host:port" of an http(s) address, in lower case, the port spelled out (80 or 443
// when the address names none); empty for anything else. Two addresses are on the same server
// when their origins are equal.
std::string http_origin(std::string_view url);

struct HttpResponse;

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;   // "Name: value"
    std::string user_agent;             // empty: none sent
    long timeout_seconds = 30;          // the whole transfer
    long connect_timeout_seconds = 10;
    long max_redirects = 5;
    // A redirect that breaks the rule ends the request with HttpRedirectRefused before the
    // address it names is asked anything.
    HttpRedirects redirects = HttpRedirects::Any;
    std::size_t max_body_bytes = 64u << 20;  // get(): larger bodies fail
    // Asked while the request runs, also while the server sends nothing (every 100 ms at the
    // least); true ends the request with HttpCancelled. Empty: never cancelled.
    std::function<bool()> cancelled;
    // Set: the request is a POST with this body (give its Content-Type in `headers`). A
    // redirect answer to a POST is followed as curl does by default (301-303 turn into a GET
    // without the body, 307 and 308 post again); set max_redirects to 0 to refuse redirects
    // altogether.
    std::optional<std::string> post_body;
    // get_streamed(): asked once, before the first chunk of the body reaches the sink, with the
    // final answer's status, content type, address after redirects and announced length (the
    // body is empty). False stops the transfer (HttpError) before the sink sees a byte.
    std::function<bool(const HttpResponse& head)> on_head;
};

struct HttpResponse {
    std::int64_t content_length = -1;  // the announced body length; -1 when none was announced
    long status = 0;            // the final answer's status code
    std::string body;           // get() only
    std::string content_type;   // empty when the server sent none
    std::string effective_url;  // after redirects
    // The final answer's Content-Encoding header ("gzip", ...), empty when it sent none. The
    // body that reaches the caller is decoded; `content_length`, when announced, counts the
    // encoded bytes, so it is not the length of an encoded body as the caller sees it.
    std::string content_encoding;
    // The final answer's Retry-After header as sent (seconds or an HTTP date), empty when it
    // sent none. A busy service (503) uses it to say when to ask again.
    std::string retry_after;
};

class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Fetches the whole body (any status code is an answer; the caller looks at `status`).
    // Throws HttpError when no answer came.
    HttpResponse get(const HttpRequest& request);

    // Streams the body into `sink` chunk by chunk; a sink returning false stops the transfer
    // (HttpError). The returned response has an empty body.
    HttpResponse get_streamed(const HttpRequest& request,
                              const std::function<bool(std::string_view chunk)>& sink);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
