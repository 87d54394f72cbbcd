// The version file, the version order and the check against a loopback publisher server.
#include <gtest/gtest.h>

#include "loopback/loopback_server.h"
#include "net/http_session.h"
#include "test_util.h"
#include "update/update_check.h"
#include "update_test_util.h"

namespace {

using updator::CheckState;

TEST(UpdateVersion, DottedDigitsOnly) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1.0", true},      {"2", true},          {"1.10.3", true},   {"0001.0", true},
        {"", false},        {"1.", false},        {".1", false},      {"1..0", false},
        {"1.0\n", false},   {" 1.0", false},      {"v1.1", false},    {"1.0-beta", false},
        {"1.1 ", false},    {"-1", false},        {"1/0", false},     {"1.2.3.4.5.6.7.8", true},
        {"1.2.3.4.5.6.7.8.9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(updator::is_dotted_version(c.text), c.ok) << '"' << c.text << '"';
    EXPECT_FALSE(updator::is_dotted_version(std::string(65, '1')));
}

TEST(UpdateVersion, ComparesPartByPartAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.0", "1.0", 0},   {"1.0", "1.0.0", 0},  {"1.1", "1.0", 1},    {"0.9", "1.0", -1},
        {"1.10", "1.9", 1},  {"01.2", "1.2", 0},   {"2", "1.99.99", 1},
        {"1.0.1", "1.0", 1}, {"99999999999999999999999.0", "99999999999999999999998.9", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updator::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(updator::compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
    EXPECT_TRUE(updator::is_newer("1.1", "1.0"));
    EXPECT_FALSE(updator::is_newer("1.0", "1.0"));
    EXPECT_FALSE(updator::is_newer("0.9", "1.0"));
    EXPECT_FALSE(updator::is_newer("1.1", "1.0 beta"));
}

// Any other version is offered, older ones included; the text decides, not the number.
TEST(UpdateVersion, OffersEveryVersionOtherThanTheRunningOne) {
    struct Case {
        const char* offered;
        bool offered_to_1_0;
    } cases[] = {
        {"1.1", true}, {"0.9", true}, {"1.0", false}, {"1.0.0", true}, {"01.0", true}, {"1.1 beta", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(updator::is_offered(c.offered, "1.0"), c.offered_to_1_0) << c.offered;
}

TEST(UpdateVersion, VersionFileSplitsAtTheFirstSlash) {
    const auto info = updator::parse_version_file("1.1/Fixes:\r\n- a/b paths\n- more/");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.1");
    EXPECT_EQ(info->notes, "Fixes:\r\n- a/b paths\n- more/");

    EXPECT_FALSE(updator::parse_version_file("1.1 no slash"));
    EXPECT_FALSE(updator::parse_version_file("1.1\n/notes"));             // the version is not dotted digits
    EXPECT_FALSE(updator::parse_version_file("<html>404</html>/x"));
    EXPECT_FALSE(updator::parse_version_file(std::string("1.1/caf\xC3", 8)));  // not UTF-8
    EXPECT_EQ(updator::parse_version_file("2.0/")->notes, "");
}

TEST(UpdateAddresses, PathsOnThePublisherServer) {
    EXPECT_EQ(updator::version_file_url("https://h.example/", "Kerv CD Vizoro"),
              "https://h.example/files/update%20files/Kerv%20CD%20Vizoro%20Version.txt");
    EXPECT_EQ(updator::installer_url("https://h.example", "Kerv CD Vizoro", "1.1"),
              "https://h.example/download.php?file=Kerv%20CD%20Vizoro%20v1.1%20setup.exe");
    EXPECT_EQ(updator::signature_url("https://h.example", "Kerv CD Vizoro", "1.1"),
              "https://h.example/download.php?file=Kerv%20CD%20Vizoro%20v1.1%20setup.exe.sig");
    EXPECT_EQ(updator::newsletter_url("https://h.example/"), "https://h.example/subscribe.php");
    EXPECT_EQ(updator::error_report_url("https://h.example/"), "https://h.example/log_vx2.php");
}

// The check against the loopback server: what each answer offers.
TEST(UpdateCheck, AnswersOfTheServer) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        bool answered;
        bool offered;  // to a program running 1.0
    } cases[] = {
        {"equal version", "1.0/Nothing new.", 200, true, false},
        {"newer version", "1.1/New things.\nMore/better.", 200, true, true},
        {"older version", "0.9/Old things.", 200, true, true},
        {"error page", "1.1/This is the 404 page", 404, false, false},
        {"server error", "1.1/oops", 500, false, false},
        {"malformed version", "one point one/notes", 200, false, false},
        {"html page", "<!DOCTYPE html><html><body>Welcome</body></html>", 200, false, false},
        {"line break in version", "1.1\n/notes", 200, false, false},
    };
    for (const auto& c : cases) {
        kerv_test::LoopbackServer server;
        server.serve("/files/update files/Kerv CD Vizoro Version.txt", c.body, "text/plain", c.status);
        HttpSession session;
        const auto info = updator::fetch_update(session, server.url("/"), "Kerv CD Vizoro");
        EXPECT_EQ(info.has_value(), c.answered) << c.name;
        EXPECT_EQ(info && updator::is_offered(info->version, "1.0"), c.offered) << c.name;
        EXPECT_EQ(server.count("/files/update files/Kerv CD Vizoro Version.txt"), 1u) << c.name;
    }
}

TEST(UpdateCheck, FaultsFailTheCheck) {
    for (const auto fault : {kerv_test::Fault::CutOffBody, kerv_test::Fault::RedirectLoop,
                             kerv_test::Fault::MalformedBody, kerv_test::Fault::BadEncoding,
                             kerv_test::Fault::Unavailable}) {
        kerv_test::LoopbackServer server;
        server.fault("/files/update files/Kerv CD Vizoro Version.txt", fault);
        HttpSession session;
        EXPECT_FALSE(updator::fetch_update(session, server.url("/"), "Kerv CD Vizoro")) << kerv_test::fault_name(fault);
    }
    HttpSession session;
    EXPECT_FALSE(updator::fetch_update(session, "http://127.0.0.1:1/", "Kerv CD Vizoro"));  // nobody listens
}

// The version file comes from the publisher's own server or not at all: a redirect to another
// server is not followed and offers nothing, while a redirect within the server is followed.
TEST(UpdateCheck, AnswerRedirectedToAnotherServerOffersNothing) {
    const std::string path = "/files/update files/Kerv CD Vizoro Version.txt";
    kerv_test::LoopbackServer elsewhere;
    elsewhere.serve("/version.txt", "9.9/Not from the publisher.");
    kerv_test::LoopbackServer server;
    server.handle(path, [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(elsewhere.url("/version.txt"));
    });
    HttpSession session;
    EXPECT_FALSE(updator::fetch_update(session, server.url("/"), "Kerv CD Vizoro"));
    EXPECT_EQ(elsewhere.count("/version.txt"), 0u);  // the other server was never asked

    server.handle(path, [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/moved.txt"); });
    server.serve("/moved.txt", "1.1/Moved within the server.");
    const auto info = updator::fetch_update(session, server.url("/"), "Kerv CD Vizoro");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.1");
}

TEST(UpdateCheck, ThreadPublishesItsResultOnce) {
    kerv_test::LoopbackServer server;
    server.serve("/files/update files/Kerv CD Vizoro Version.txt", "1.2/notes");
    ScopedEnv env("KERV_UPDATE_URL", server.url("/").c_str());
    updator::publish_check_result({});
    EXPECT_EQ(updator::check_result().state, CheckState::Pending);
    updator::check_thread("Kerv CD Vizoro", "1.0");
    auto result = updator::check_result();
    EXPECT_EQ(result.state, CheckState::Answered);
    EXPECT_EQ(result.info.version, "1.2");
    EXPECT_EQ(result.info.notes, "notes");

    server.serve("/files/update files/Kerv CD Vizoro Version.txt", "nonsense", "text/plain", 404);
    updator::check_thread("Kerv CD Vizoro", "1.0");
    EXPECT_EQ(updator::check_result().state, CheckState::Failed);
    updator::publish_check_result({});
}

}  // namespace
