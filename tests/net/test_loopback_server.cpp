// The loopback server itself, seen through cpp-httplib's own client: ports, per-path handlers,
// the request log, and the wire form of the faults that the session tests cannot see.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "loopback/loopback_server.h"

using kerv_test::Fault;
using kerv_test::LoopbackServer;

// Both servers are alive at once, so their ports have to differ; with a single server the second
// check would have nothing to compare.
TEST(LoopbackServer, ListensOnItsOwnLoopbackPort) {
    LoopbackServer a;
    LoopbackServer b;
    EXPECT_GT(a.port(), 0);
    EXPECT_NE(a.port(), b.port());
    EXPECT_EQ(a.url("/x"), "http://127.0.0.1:" + std::to_string(a.port()) + "/x");
}

TEST(LoopbackServer, HandlersPerPathCanBeReplacedAndRemoved) {
    LoopbackServer server;
    httplib::Client client("127.0.0.1", server.port());

    // A Result of httplib is false only when no complete answer came, and a 404 is still an
    // answer. Each ASSERT_TRUE stops the test before a failed Result is dereferenced.
    auto answer = client.Get("/a");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "no handler for /a");

    server.serve("/a", "first");
    answer = client.Get("/a");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "first");

    // The handler is found by the path without its query: "/a?k=v" reaches the one for "/a", which
    // reads k and answers "second v".
    server.handle("/a", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("second " + request.get_param_value("k"), "text/plain");
    });
    answer = client.Get("/a?k=v");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "second v");

    // A fault replaces a handler and a handler a fault.
    server.fault("/a", Fault::Unavailable);
    answer = client.Get("/a");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    // 201 differs from both the fault's 503 and the usual 200, so the check shows that the fault
    // is gone and that the status given here is used.
    server.serve("/a", "third", "text/plain", 201);
    answer = client.Get("/a");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201);

    server.remove("/a");
    answer = client.Get("/a");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
}

TEST(LoopbackServer, LogsMethodPathQueryHeadersAndBody) {
    LoopbackServer server;
    server.serve("/post", "ok");
    httplib::Client client("127.0.0.1", server.port());
    // "/get" has no handler, so it is answered with 404, yet it must be logged and counted like
    // the handled "/post".
    ASSERT_TRUE(client.Get("/get?cmd=read&hello=a%20b", {{"X-Test", "1"}}));
    ASSERT_TRUE(client.Post("/post", "error=boom", "application/x-www-form-urlencoded"));

    const auto log = server.requests();
    // The size is asserted first because the lines below index log[0] and log[1], in the order the
    // requests were sent.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/get");
    EXPECT_EQ(log[0].query, "cmd=read&hello=a%20b");  // raw, as sent
    ASSERT_EQ(log[0].params.count("hello"), 1u);
    EXPECT_EQ(log[0].params.find("hello")->second, "a b");  // decoded
    EXPECT_EQ(log[0].header("x-test"), "1");
    // A header that was not sent reads as an empty string.
    EXPECT_EQ(log[0].header("X-Absent"), "");
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].path, "/post");
    EXPECT_EQ(log[1].query, "");
    EXPECT_EQ(log[1].body, "error=boom");
    EXPECT_EQ(server.count("/get"), 1u);
    EXPECT_EQ(server.count("/nowhere"), 0u);

    server.clear_log();
    EXPECT_TRUE(server.requests().empty());
}

TEST(LoopbackServer, FaultsOnTheWire) {
    LoopbackServer server;
    for (Fault f : {Fault::Delay, Fault::CutOffBody, Fault::RedirectLoop, Fault::Unavailable,
                    Fault::BadEncoding})
        server.fault(std::string("/") + kerv_test::fault_name(f), f);
    // Set after the faults are registered and before the first request: "/Delay" must use this 1
    // ms, or the test would wait for the server's long delay.
    server.set_delay(std::chrono::milliseconds(1));
    httplib::Client client("127.0.0.1", server.port());

    auto answer = client.Get("/Delay");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "late");

    answer = client.Get("/Unavailable");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->get_header_value("Retry-After"), "120");

    // The client does not follow redirects unless told to, so the 302 itself is visible, with a
    // Location that leads back to the same path.
    answer = client.Get("/RedirectLoop");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->get_header_value("Location"), "/RedirectLoop");

    // The cut-off body announces more than it sends; the client sees no complete answer.
    std::string received;
    answer = client.Get("/CutOffBody", [&](const char* data, size_t n) {
        received.append(data, n);
        // Returning true keeps the download going, so the failed answer below comes from the short
        // body and not from a receiver that stopped it.
        return true;
    });
    EXPECT_FALSE(answer);
    EXPECT_LT(received.size(), 100000u);

    // Plain bytes labelled as gzip, sent as they are (the server does not compress them again).
    client.set_decompress(false);
    // With decompression left on, a client with zlib support would try to inflate these bytes, and
    // the raw body could not be compared.
    answer = client.Get("/BadEncoding", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(answer->body, "this is not gzip data");
}
