// The lookup-error report and the error-log capture: the forms, HTTPS only, consent first.
#include <cstdio>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "loopback/loopback_server.h"
#include "net/http_session.h"
#include "update/error_report.h"
#include "update_test_util.h"

namespace {

using namespace update_test;

// The report is the error text, a CR LF and then the response body, encoded as one form field.
// Without a body the CR LF still ends the text. Spaces become plus signs, and field names are
// escaped like values: a&b turns into a%26b.
TEST(ErrorReport, FormOfTheReport) {
    EXPECT_EQ(updator::error_report_form("HTTP 503 for /ws/2/discid/x", std::nullopt),
              "error=HTTP+503+for+%2Fws%2F2%2Fdiscid%2Fx%0D%0A");
    EXPECT_EQ(updator::error_report_form("e", std::string("{\"a\": 1}")), "error=e%0D%0A%7B%22a%22%3A+1%7D");
    // Bytes that are not UTF-8 are sent as U+FFFD.
    EXPECT_EQ(updator::error_report_form("e", std::string("ok\xFF", 3)), "error=e%0D%0Aok%EF%BF%BD");
    EXPECT_EQ(updator::form_encode({{"Name", "Kerv CD Vizoro"}, {"Version", "1.0"}, {"a&b", "c=d"}}),
              "Name=Kerv+CD+Vizoro&Version=1.0&a%26b=c%3Dd");
}

TEST(ErrorReport, PlainHttpIsRefusedBeforeConnecting) {
    kerv_test::LoopbackServer server;
    // upload_error_report takes no address; it finds the server through this variable.
    ScopedEnv env("KERV_UPDATE_URL", server.url("/").c_str());
    HttpSession session;
    // post_form lets the refusal out as an exception, whereas upload_error_report below turns it
    // into one printed line, so a failed report cannot stop its caller.
    EXPECT_THROW(updator::post_form(session, server.url("/log_vx2.php"), "error=x"), std::runtime_error);

    testing::internal::CaptureStdout();
    updator::upload_error_report(session, "error=x");
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a prefix: it can match only at the very start.
    EXPECT_EQ(printed.rfind("Could not send lookup error report: ", 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST(ErrorReport, UploadsOverHttps) {
    HttpsServer server;
    if (!server.available()) GTEST_SKIP() << "no TLS loopback server (openssl program missing?)";
    ScopedEnv env("KERV_UPDATE_URL", server.base_url().c_str());
    // The loopback server has a certificate of its own, which the session accepts only through
    // this bundle.
    ScopedEnv ca("KERV_CA_BUNDLE", server.ca_bundle().c_str());
    HttpSession session;
    testing::internal::CaptureStdout();
    updator::upload_error_report(session, updator::error_report_form("lookup failed", std::string("body")));
    // Success prints nothing; only a failure is reported.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto posts = server.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].first, "/log_vx2.php");
    EXPECT_EQ(posts[0].second, "error=lookup+failed%0D%0Abody");
}

// The refusal of consent is tested before the skip, as it needs no TLS server. Everything after it
// really posts.
TEST(ErrorLog, CapturesErrorsAndPostsOnlyWithConsent) {
    HttpsServer server;
    updator::log_record("ERROR", "before", "not captured: no capture yet");
    updator::pylog capture(server.base_url() + "log.php", "Kerv CD Vizoro", "1.0");
    updator::log_record("INFO", "kerv", "too low");
    updator::log_record("ERROR", "kerv.rip", "the drive went away");
    // Each captured record gives two lines, a plain one and a JSON one. The INFO record is below
    // the captured level and the first record came before the capture existed, so neither appears.
    EXPECT_EQ(capture.text(),
              "ERROR:kerv.rip:the drive went away\n"
              R"({"message":"the drive went away","level":"ERROR","logger":"kerv.rip"})"
              "\n");

    HttpSession session;
    int asked = 0;
    // The callback is asked exactly once, and its false makes post return false without sending.
    EXPECT_FALSE(capture.post(session, [&] { ++asked; return false; }));
    EXPECT_EQ(asked, 1);
    if (!server.available()) GTEST_SKIP() << "no TLS loopback server (openssl program missing?)";
    EXPECT_TRUE(server.posts().empty());

    ScopedEnv ca("KERV_CA_BUNDLE", server.ca_bundle().c_str());
    EXPECT_TRUE(capture.post(session, [] { return true; }));
    updator::log_record("CRITICAL", "kerv", "second");
    // Posting does not empty the capture, so the second form repeats the first record and adds the
    // new one.
    EXPECT_TRUE(capture.post(session, [] { return true; }));
    const auto posts = server.posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].second.rfind("Name=Kerv+CD+Vizoro&Version=1.0&Log=ERROR%3Akerv.rip%3Athe+drive+went+away", 0), 0u)
        << posts[0].second;
    EXPECT_NE(posts[0].second.find("&Path="), std::string::npos);
    // The second post sends everything again, plus what came since.
    EXPECT_NE(posts[1].second.find("the+drive+went+away"), std::string::npos);
    EXPECT_NE(posts[1].second.find("second"), std::string::npos);
}

// The program's own error lines (written to the standard error from any thread, by printf or
// by a stream) land in the capture; its ordinary output (the standard output) does not.
TEST(ErrorLog, CollectsTheProgramsOwnErrorLines) {
    // Nothing is posted in this test, so no server needs to listen at this address.
    updator::pylog capture("https://127.0.0.1/log.php", "Kerv CD Vizoro", "1.0");
    std::fprintf(stderr, "Kerv: thread KervRip ended with an error: the drive went away\n");
    std::cerr << "Kerv rip failed: " << "no disc" << std::endl;
    // The join makes sure the thread's line is written before the text is read.
    std::thread([] { std::fprintf(stderr, "Kerv: the metadata editor failed: %s\n", "x/y"); }).join();
    std::printf("Metadata timing: GnuDB details 0.25 s\n");
    // Flushed so that the line has really left the buffer before the check that it was not
    // captured.
    std::fflush(stdout);
    // Without a newline the text is held back. Once the rest arrives, both halves must come out as
    // one record, not two.
    std::fprintf(stderr, "a line not yet ended");
    const std::string text = capture.text();
    for (const char* line :
         {"ERROR:stderr:Kerv: thread KervRip ended with an error: the drive went away\n",
          R"({"message":"Kerv rip failed: no disc","level":"ERROR","logger":"stderr"})" "\n",
          "ERROR:stderr:Kerv: the metadata editor failed: x/y\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
    EXPECT_EQ(text.find("Metadata timing"), std::string::npos) << text;
    EXPECT_EQ(text.find("a line not yet ended"), std::string::npos) << text;
    std::fprintf(stderr, " ends here\n");
    EXPECT_NE(capture.text().find("ERROR:stderr:a line not yet ended ends here\n"), std::string::npos);
}

TEST(ErrorLog, PlainHttpAddressIsRefused) {
    kerv_test::LoopbackServer server;
    // Creating a capture with a plain HTTP address is allowed; the refusal comes from post, even
    // though consent is given, and before any request reaches the server.
    updator::pylog capture(server.url("/log.php"), "Kerv CD Vizoro", "1.0");
    HttpSession session;
    EXPECT_THROW(capture.post(session, [] { return true; }), std::runtime_error);
    EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
