// The HTTP session against the loopback server: answers of any status, redirects, the user agent,
// the size limit, streamed downloads, requests that get no answer, every fault mode of the
// server, and cancelling.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback/loopback_server.h"
#include "net/http_session.h"

using kerv_test::Fault;
using kerv_test::LoopbackServer;

namespace {

void serve_the_usual(LoopbackServer& server) {
    server.handle("/hello", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("hello from " + request.get_header_value("User-Agent"), "text/plain");
    });
    server.handle("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/hello");
    });
    server.serve("/missing", "no such thing", "text/plain", 404);
    server.serve("/big", std::string(300000, 'x'), "application/octet-stream");
}

// One GET of `request`, its whole body answered at once or, when `streamed`, through a sink that
// appends it; `body` gets the body either way.
template <typename Session>
HttpResponse get_either_way(Session& session, const HttpRequest& request, bool streamed, std::string& body) {
    if (!streamed) {
        HttpResponse response = session.get(request);
        body = response.body;
        return response;
    }
    return session.get_streamed(request, [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
    });
}

}  // namespace

TEST(HttpSession, AnswersRedirectsAndTheUserAgent) {
    LoopbackServer server;
    serve_the_usual(server);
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
    EXPECT_EQ(response.effective_url, server.url("/hello"));

    // Any status is an answer; the caller looks at it.
    request.url = server.url("/missing");
    response = session.get(request);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "no such thing");
}

TEST(HttpSession, SendsTheHeadersGivenAndNothingOfItsOwnForTheUserAgent) {
    LoopbackServer server;
    serve_the_usual(server);
    HttpSession session;
    HttpRequest request;
    request.url = server.url("/hello?cmd=cddb+query&proto=5");
    request.headers = {"Accept: application/json", "X-Kerv-Test: 1"};
    EXPECT_EQ(session.get(request).status, 200);

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/hello");
    EXPECT_EQ(log[0].query, "cmd=cddb+query&proto=5");
    EXPECT_EQ(log[0].header("accept"), "application/json");
    EXPECT_EQ(log[0].header("X-Kerv-Test"), "1");
    // No user agent given: curl sends none.
    EXPECT_EQ(log[0].header("User-Agent"), "");
}

TEST(HttpSession, SizeLimitStreamingAndNoAnswer) {
    LoopbackServer server;
    serve_the_usual(server);
    HttpSession session;
    HttpRequest request;
    request.url = server.url("/big");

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
    serve_the_usual(server);
    HttpSession session;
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
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 40);
}

// Each fault of the loopback server reaches the session as an answer with its status, or as
// HttpError, and never as a wait past the request's time-out (1 s here; the server's delay is
// 30 s, so a request that waited for it would not fail).
TEST(HttpSession, EveryServerFaultEndsAsAStatusOrAnError) {
    struct Case {
        Fault fault;
        long status;  // 0: HttpError
    };
    const Case cases[] = {
        {Fault::Delay, 0},         {Fault::CutOffBody, 0},    {Fault::RedirectLoop, 0},
        {Fault::NotFound, 404},    {Fault::Unavailable, 503}, {Fault::MalformedBody, 200},
        {Fault::BadEncoding, 0},
    };
    LoopbackServer server;
    HttpSession session;
    for (const Case& c : cases) {
        SCOPED_TRACE(kerv_test::fault_name(c.fault));
        const std::string path = std::string("/fault/") + kerv_test::fault_name(c.fault);
        server.fault(path, c.fault);
        HttpRequest request;
        request.url = server.url(path);
        request.timeout_seconds = 1;
        request.connect_timeout_seconds = 1;
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(streamed ? "streamed" : "whole body");
            std::string body;
            const auto fetch = [&] { return get_either_way(session, request, streamed, body); };
            if (c.status == 0) {
                EXPECT_THROW(fetch(), HttpError);
            } else {
                const HttpResponse response = fetch();
                EXPECT_EQ(response.status, c.status);
                if (c.fault == Fault::MalformedBody) {
                    EXPECT_EQ(body, LoopbackServer::malformed_body());
                }
            }
        }
    }
    // The redirect loop was followed as far as the limit allows, and no further.
    EXPECT_EQ(server.count("/fault/RedirectLoop"), 2 * (5u + 1u));
}

TEST(HttpSession, ACancelEndsAStalledRequestWithHttpCancelled) {
    LoopbackServer server;
    server.fault("/stall", Fault::Delay);  // answers after 30 s, or when the server stops
    HttpSession session;
    std::atomic<bool> cancel{false};
    HttpRequest request;
    request.url = server.url("/stall");
    request.timeout_seconds = 120;  // far beyond the delay: only the cancel can end it early
    request.cancelled = [&] { return cancel.load(); };

    std::thread canceller([&] {
        while (server.count("/stall") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel = true;
    });
    EXPECT_THROW(session.get(request), HttpCancelled);
    canceller.join();

    // Streamed downloads are cancelled the same way, and a check that throws counts as a cancel.
    request.cancelled = [] { return true; };
    EXPECT_THROW(session.get_streamed(request, [](std::string_view) { return true; }), HttpCancelled);
    request.cancelled = []() -> bool { throw std::runtime_error("no answer"); };
    EXPECT_THROW(session.get(request), HttpCancelled);

    // A check that never says yes changes nothing.
    server.serve("/ok", "fine");
    request.url = server.url("/ok");
    request.cancelled = [] { return false; };
    EXPECT_EQ(session.get(request).body, "fine");
}

// A sink that throws (a full disk, say) must not unwind through curl: its exception reaches the
// caller unchanged and the session stays usable.
TEST(HttpSession, AnExceptionOfTheSinkReachesTheCaller) {
    LoopbackServer server;
    serve_the_usual(server);
    HttpSession session;
    HttpRequest request;
    request.url = server.url("/big");
    try {
        session.get_streamed(request, [](std::string_view) -> bool { throw std::runtime_error("disk full"); });
        ADD_FAILURE() << "no exception";
    } catch (const HttpError& e) {
        ADD_FAILURE() << "the sink's exception became HttpError: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    request.url = server.url("/hello");
    EXPECT_EQ(session.get(request).status, 200);
}

TEST(HttpSession, OriginNamesSchemeHostAndPort) {
    EXPECT_EQ(http_origin("https://H.Example/a?b"), "https://h.example:443");
    EXPECT_EQ(http_origin("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
    EXPECT_EQ(http_origin("https://user@h.example:443/"), "https://h.example:443");
    EXPECT_NE(http_origin("http://127.0.0.1:1/"), http_origin("http://127.0.0.1:2/"));
    EXPECT_EQ(http_origin("ftp://h/"), "");
}

// The redirect rule is kept before a redirect is followed: a refused redirect asks the server it
// names nothing at all. A followed redirect's own body never reaches the caller, and on_head sees
// only the final answer.
TEST(HttpSession, TheRedirectRuleIsCheckedBeforeTheRedirectIsFollowed) {
    struct Case {
        const char* name;
        HttpRedirects rule;
        long max_redirects;
        bool to_other_server;
        bool followed;
    };
    const Case cases[] = {
        {"any rule, same server", HttpRedirects::Any, 5, false, true},
        {"any rule, other server", HttpRedirects::Any, 5, true, true},
        {"same-server rule, same server", HttpRedirects::SameServer, 5, false, true},
        {"same-server rule, other server", HttpRedirects::SameServer, 5, true, false},
        {"no redirects allowed", HttpRedirects::Any, 0, false, false},
    };
    HttpSession session;
    LoopbackServer origin;
    LoopbackServer other;
    for (const Case& c : cases) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", whole body"));
            origin.clear_log();
            other.clear_log();
            LoopbackServer& target = c.to_other_server ? other : origin;
            target.serve("/there", "arrived");
            origin.handle("/here", [&](const httplib::Request&, httplib::Response& response) {
                response.set_redirect(target.url("/there"));
                response.set_content("the redirect's own body", "text/plain");
            });
            HttpRequest request;
            request.url = origin.url("/here");
            request.redirects = c.rule;
            request.max_redirects = c.max_redirects;
            request.headers = {"Authorization: Bearer secret", "X-Kerv-Test: 1"};
            std::vector<long> heads;
            request.on_head = [&](const HttpResponse& head) {
                heads.push_back(head.status);
                return true;
            };
            std::string body;
            const auto fetch = [&] { return get_either_way(session, request, streamed, body); };
            if (!c.followed) {
                if (c.rule == HttpRedirects::SameServer) {
                    EXPECT_THROW(fetch(), HttpRedirectRefused);
                } else {
                    EXPECT_THROW(fetch(), HttpError);
                }
                EXPECT_EQ(target.count("/there"), 0u);
                EXPECT_TRUE(other.requests().empty());
                EXPECT_EQ(body, "");
                continue;
            }
            const HttpResponse response = fetch();
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.effective_url, target.url("/there"));
            EXPECT_EQ(body, "arrived");
            if (streamed) EXPECT_EQ(heads, std::vector<long>{200});
            const auto log = target.requests();
            ASSERT_EQ(log.size(), c.to_other_server ? 1u : 2u);
            EXPECT_EQ(log.back().header("X-Kerv-Test"), "1");
            // Credentials stay with the server they were given for.
            EXPECT_EQ(log.back().header("Authorization"), c.to_other_server ? "" : "Bearer secret");
        }
    }
}

// A redirect of a POST: 301 to 303 ask the new address with a GET and no body, 307 and 308 post
// the body again.
TEST(HttpSession, ARedirectedPostIsFollowedAsCurlDoes) {
    LoopbackServer server;
    server.handle("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.method + " " + request.body, "text/plain");
    });
    HttpSession session;
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.handle("/post", [status](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/echo", status);
        });
        HttpRequest request;
        request.url = server.url("/post");
        request.headers = {"Content-Type: application/x-www-form-urlencoded"};
        request.post_body = "a=1";
        const HttpResponse response = session.get(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, status >= 307 ? "POST a=1" : "GET ");
    }
}
