// The process-wide HTTP session against a loopback server: answers of any status, redirects, the
// user agent, the size limit, streamed downloads, and requests that get no answer.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/http_session.h"

namespace {

class LoopbackServer {
public:
    LoopbackServer() {
        server_.Get("/hello", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content("hello from " + request.get_header_value("User-Agent"), "text/plain");
        });
        server_.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/hello");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("no such thing", "text/plain");
        });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(300000, 'x'), "application/octet-stream");
        });
        // Binding comes before the thread starts, so the port is known and url() is valid as soon
        // as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits at most 500 times 10 ms, about 5 seconds, and then goes on even if the server is
        // not running.
        for (int i = 0; i < 500 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~LoopbackServer() {
        // The thread sits in listen_after_bind until the server is stopped, so joining first would
        // block for good.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(HttpSession, AnswersRedirectsAndTheUserAgent) {
    LoopbackServer server;
    HttpSession session;

    HttpRequest request;
    request.url = server.url("/hello");
    request.user_agent = "KervCDVizoro/1.0";
    HttpResponse response = session.get(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello from KervCDVizoro/1.0");
    EXPECT_EQ(response.content_type, "text/plain");

    request.url = server.url("/moved");
    response = session.get(request);
    EXPECT_EQ(response.status, 200);
    // The address after the redirect, not the one asked for.
    EXPECT_EQ(response.effective_url, server.url("/hello"));

    // Any status is an answer; the caller looks at it.
    request.url = server.url("/missing");
    response = session.get(request);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "no such thing");
}

TEST(HttpSession, SizeLimitStreamingAndNoAnswer) {
    LoopbackServer server;
    HttpSession session;
    HttpRequest request;
    request.url = server.url("/big");

    // The body has 300000 bytes, far above this limit, so get must throw. The same request is then
    // streamed in full, which shows that the limit does not apply to get_streamed.
    request.max_body_bytes = 1000;
    EXPECT_THROW(session.get(request), HttpError);

    std::string streamed;
    session.get_streamed(request, [&](std::string_view chunk) {
        streamed.append(chunk);
        return true;
    });
    EXPECT_EQ(streamed, std::string(300000, 'x'));

    // A sink that stops the download ends it with an error.
    EXPECT_THROW(session.get_streamed(request, [](std::string_view) { return false; }), HttpError);

    // No server on the port, and a scheme that is not HTTP.
    request.url = "http://127.0.0.1:1/";
    request.connect_timeout_seconds = 5;
    EXPECT_THROW(session.get(request), HttpError);
    request.url = "file:///etc/passwd";
    EXPECT_THROW(session.get(request), HttpError);
}

TEST(HttpSession, OneSessionServesSeveralThreads) {
    LoopbackServer server;
    HttpSession session;
    // Atomic because four threads count into it.
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                HttpRequest request;
                request.url = server.url("/hello");
                if (session.get(request).status == 200) ++answered;
            }
        });
    // The threads use the server, session and counter by reference, so they must end before the
    // total of 4 times 10 is read and before those objects go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 40);
}
