// The Retry-After header of an answer: what a busy service says about when to ask again.
#include <string>

#include <gtest/gtest.h>

#include "loopback/loopback_server.h"
#include "net/http_session.h"

using kerv_test::Fault;
using kerv_test::LoopbackServer;

TEST(HttpRetryAfter, GivesTheFinalAnswersHeaderAndNothingWhenThereIsNone) {
    LoopbackServer server;
    server.fault("/busy", Fault::Unavailable);
    server.handle("/date", [](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
        response.set_header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT");
        response.set_content("busy", "text/plain");
    });
    // A redirect that itself carries the header: only the answer at the end of the chain counts.
    server.handle("/hop", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/plain");
        response.set_header("Retry-After", "7");
    });
    server.serve("/plain", "ok");
    HttpSession session;
    HttpRequest request;

    struct Case {
        const char* path;
        long status;
        const char* retry_after;
    } cases[] = {
        {"/busy", 503, "120"},
        {"/date", 503, "Wed, 21 Oct 2015 07:28:00 GMT"},
        {"/hop", 200, ""},
        {"/plain", 200, ""},
    };
    for (const Case& c : cases) {
        request.url = server.url(c.path);
        const HttpResponse response = session.get(request);
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.retry_after, c.retry_after) << c.path;
    }
}
