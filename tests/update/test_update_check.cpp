// The version file, the version order and the check against a loopback publisher server.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "loopback/loopback_server.h"
#include "net/http_session.h"
#include "test_util.h"
#include "update/release_statement.h"
#include "update/update_check.h"
#include "update_test_util.h"

namespace {

using updator::CheckState;

std::string slurp_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The limits show in pairs: eight parts pass and nine do not, and a dot needs a digit on both
// sides. The zero-padded "0001.0" passes, because padding is a matter for the comparison, not for
// the form.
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

// Text order would put "1.10" before "1.9"; as numbers, 10 is greater than 9. A shorter version
// counts as padded with zeros, so "1.0" equals "1.0.0", and leading zeros carry no weight. The
// long runs of nines do not fit in 64 bits, so plain conversion to an integer would not be enough
// to compare the parts.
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
    // 1.1 is greater than 1.0, but a running version that is not dotted digits has no place in the
    // order, so the answer is no.
    EXPECT_FALSE(updator::is_newer("1.1", "1.0 beta"));
}

// A newer signed version is offered; an older one only where the statement says it replaces the
// running version; the same version in another spelling never.
TEST(UpdateVersion, OffersNewerVersionsAndOlderOnesOnlyInPlaceOfAWithdrawnOne) {
    // A withdrawn entry has to be spelled like the running version: "1.0.0" does not bring 0.9 to
    // a program at "1.0", although the two compare as equal. The offered version goes by number
    // instead, so "01.0" is the running version again and is not offered even with "1.0"
    // withdrawn.
    struct Case {
        const char* offered;
        std::vector<std::string> withdrawn;
        bool offered_to_1_0;
    } cases[] = {
        {"1.1", {}, true},           {"0.9", {}, false},        {"0.9", {"1.0"}, true},
        {"0.9", {"1.0.0"}, false},   {"0.9", {"1.1"}, false},   {"1.0", {}, false},
        {"1.0.0", {}, false},        {"01.0", {"1.0"}, false},  {"1.0.1", {}, true},
    };
    for (const auto& c : cases) {
        const updator::ReleaseStatement statement{"Kerv CD Vizoro", c.offered, "", "", c.withdrawn};
        EXPECT_EQ(updator::is_offered(statement, "1.0"), c.offered_to_1_0) << c.offered;
    }
}

TEST(UpdateVersion, VersionFileSplitsAtTheFirstSlash) {
    // The text before the first slash is the version and the rest is notes, byte for byte: the
    // later slashes in "a/b" and "more/" and the CRLF stay as sent.
    const auto info = updator::parse_version_file("1.1/Fixes:\r\n- a/b paths\n- more/");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.1");
    EXPECT_EQ(info->notes, "Fixes:\r\n- a/b paths\n- more/");

    EXPECT_FALSE(updator::parse_version_file("1.1 no slash"));
    EXPECT_FALSE(updator::parse_version_file("1.1\n/notes"));             // the version is not dotted digits
    EXPECT_FALSE(updator::parse_version_file("<html>404</html>/x"));
    // The last of these eight bytes opens a two-byte UTF-8 character that is not completed, so the
    // whole file is refused, not just the broken end of the notes.
    EXPECT_FALSE(updator::parse_version_file(std::string("1.1/caf\xC3", 8)));  // not UTF-8
    EXPECT_EQ(updator::parse_version_file("2.0/")->notes, "");
}

TEST(UpdateVersion, NotesAreShownWithoutControlCharacters) {
    struct Case {
        // Both are std::string so that a null byte can be part of the text. The length 10 in the
        // third row takes in the null after "nul", the \x7f and the literal's closing null, and
        // the three are dropped.
        std::string notes, shown;
    } cases[] = {
        {"Fixes:\r\n- a\tb\n- c\rd", "Fixes:\n- a\tb\n- c\nd"},
        {"\x1b[31mred\x1b[0m\x07 done", "[31mred[0m done"},
        {std::string("nul\0here\x7f", 10), "nulhere"},
        {"c1 \xC2\x85\xC2\x9B end", "c1  end"},
        {"caf\xC3\xA9 \xC2\xA0\xE2\x80\xAE kept", "caf\xC3\xA9 \xC2\xA0\xE2\x80\xAE kept"},  // é, NBSP, RLO
    };
    // Line ends become \n whether sent as \r\n or as a lone \r, and tabs stay. Dropping the escape
    // byte leaves "[31m" behind as plain text, since characters are removed and sequences are not
    // parsed. The C1 controls go as whole two-byte characters; removing single bytes from 0x80 to
    // 0x9F would damage other UTF-8, such as the 0x80 inside \xE2\x80\xAE.
    for (const auto& c : cases) EXPECT_EQ(updator::displayable_notes(c.notes), c.shown) << c.notes;
}

TEST(UpdateAddresses, PathsOnThePublisherServer) {
    // The base may end in a slash or not: the installer address below is built from one without it
    // and still gets exactly one slash before the path. Spaces become %20 in the path and in the
    // query value alike.
    EXPECT_EQ(updator::version_file_url("https://h.example/", "Kerv CD Vizoro"),
              "https://h.example/files/update%20files/Kerv%20CD%20Vizoro%20Version.txt");
    EXPECT_EQ(updator::installer_url("https://h.example", "Kerv CD Vizoro", "1.1"),
              "https://h.example/download.php?file=Kerv%20CD%20Vizoro%20v1.1%20setup.exe");
    EXPECT_EQ(updator::statement_url("https://h.example/", "Kerv CD Vizoro"),
              "https://h.example/files/update%20files/Kerv%20CD%20Vizoro%20Release.txt");
    EXPECT_EQ(updator::statement_signature_url("https://h.example/", "Kerv CD Vizoro"),
              "https://h.example/files/update%20files/Kerv%20CD%20Vizoro%20Release.txt.sig");
    EXPECT_EQ(updator::newsletter_url("https://h.example/"), "https://h.example/subscribe.php");
    EXPECT_EQ(updator::error_report_url("https://h.example/"), "https://h.example/log_vx2.php");
}

// The version file against the loopback server: which answers are read.
TEST(UpdateCheck, AnswersOfTheServer) {
    // answered says that the file was read, not that it offers anything: equal and older versions
    // count as answers too. The 404 and 500 rows carry well-formed text, so it is the status that
    // refuses them; the malformed rows come with 200, so there it is the content.
    struct Case {
        const char* name;
        std::string body;
        int status;
        bool answered;
    } cases[] = {
        {"equal version", "1.0/Nothing new.", 200, true},
        {"newer version", "1.1/New things.\nMore/better.", 200, true},
        {"older version", "0.9/Old things.", 200, true},
        {"error page", "1.1/This is the 404 page", 404, false},
        {"server error", "1.1/oops", 500, false},
        {"malformed version", "one point one/notes", 200, false},
        {"html page", "<!DOCTYPE html><html><body>Welcome</body></html>", 200, false},
        {"line break in version", "1.1\n/notes", 200, false},
    };
    for (const auto& c : cases) {
        kerv_test::LoopbackServer server;
        server.serve("/files/update files/Kerv CD Vizoro Version.txt", c.body, "text/plain", c.status);
        HttpSession session;
        const auto info = updator::fetch_update(session, server.url("/"), "Kerv CD Vizoro");
        EXPECT_EQ(info.has_value(), c.answered) << c.name;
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
    // The text offered here is well formed and names a high version, so following the redirect
    // would show up as a result.
    elsewhere.serve("/version.txt", "9.9/Not from the publisher.");
    kerv_test::LoopbackServer server;
    server.handle(path, [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(elsewhere.url("/version.txt"));
    });
    HttpSession session;
    EXPECT_FALSE(updator::fetch_update(session, server.url("/"), "Kerv CD Vizoro"));
    EXPECT_EQ(elsewhere.count("/version.txt"), 0u);  // the other server was never asked

    // Handling the same path again replaces the first answer, and the session is reused, so the
    // refused redirect must leave nothing behind that spoils the next request.
    server.handle(path, [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/moved.txt"); });
    server.serve("/moved.txt", "1.1/Moved within the server.");
    const auto info = updator::fetch_update(session, server.url("/"), "Kerv CD Vizoro");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.1");
}

TEST(UpdateCheck, ThreadPublishesItsResultOnce) {
    using namespace update_test;
    SigningKey key;
    // The check takes its key and server address from process-wide state and leaves its result
    // there, so the three are set up before the call: the key here, the address through
    // KERV_UPDATE_URL, and the result by publishing an empty one, which reads as Pending.
    updator::set_publisher_key_for_tests(key.public_pem());
    kerv_test::LoopbackServer server;
    serve_release(server, key, "1.2", "installer", "notes");
    ScopedEnv env("KERV_UPDATE_URL", server.url("/").c_str());
    updator::publish_check_result({});
    EXPECT_EQ(updator::check_result().state, CheckState::Pending);
    // Called directly and not on a thread of its own, so the result is there when the call returns
    // and no waiting is needed.
    updator::check_thread("Kerv CD Vizoro", "1.0");
    auto result = updator::check_result();
    EXPECT_EQ(result.state, CheckState::Offered);
    EXPECT_EQ(result.info.version, "1.2");
    EXPECT_EQ(result.info.notes, "notes");
    EXPECT_EQ(result.statement.text, statement_for("1.2", "installer"));

    server.serve("/files/update files/Kerv CD Vizoro Version.txt", "nonsense", "text/plain", 404);
    // The second run must overwrite the earlier offer: a server that has stopped answering leaves
    // Failed, not version 1.2 from the run before.
    updator::check_thread("Kerv CD Vizoro", "1.0");
    EXPECT_EQ(updator::check_result().state, CheckState::Failed);
    // Later tests in this process share this state, so it is put back. The checks above are
    // EXPECTs, which go on after a failure, so these lines are reached even then.
    updator::publish_check_result({});
    updator::set_publisher_key_for_tests(std::nullopt);
}

// The statement is read in its one canonical form only.
TEST(ReleaseStatement, CanonicalFormOnly) {
    const std::string digest(64, 'a');
    const std::string good = "format: kerv-update-statement-1\nproduct: Kerv CD Vizoro\nversion: 1.1\n"
                             "file: Kerv CD Vizoro v1.1 setup.exe\nsha256: " + digest + "\n";
    const auto s = updator::parse_statement(good);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->product, "Kerv CD Vizoro");
    EXPECT_EQ(s->version, "1.1");
    EXPECT_EQ(s->file, "Kerv CD Vizoro v1.1 setup.exe");
    EXPECT_EQ(s->sha256, digest);
    EXPECT_TRUE(s->withdrawn.empty());
    // Writing the parsed fields out again must give the same bytes; this is what makes the form
    // canonical, as one set of fields has one text.
    EXPECT_EQ(updator::statement_text(*s), good);

    const auto w = updator::parse_statement(good + "withdrawn: 1.2 1.2.1\n");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->withdrawn, (std::vector<std::string>{"1.2", "1.2.1"}));
    EXPECT_EQ(updator::statement_text(*w), good + "withdrawn: 1.2 1.2.1\n");

    // Works on a copy of the good statement and changes the first match. If from does not occur,
    // find returns npos and std::string::replace throws, so a row that no longer fits the
    // statement fails loudly instead of testing the unchanged text.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Many of these texts stay close to the good one, so that a lenient reader would accept them:
    // two blanks, a CRLF, upper-case hex digits, fields in another order. An empty list of
    // withdrawn versions is written by leaving the line out, so "withdrawn: " with nothing after
    // it is refused as a second spelling.
    const std::string bad[] = {
        "",
        good.substr(0, good.size() - 1),                                   // no final line break
        replace("format: kerv-update-statement-1", "format: kerv-update-statement-2"),
        replace("version: 1.1\n", ""),                                     // missing
        replace("version: 1.1\n", "version: 1.1\nversion: 1.1\n"),        // repeated
        replace("product: Kerv CD Vizoro\nversion: 1.1\n", "version: 1.1\nproduct: Kerv CD Vizoro\n"),  // order
        replace("version: 1.1", "version: 1.1 beta"),
        replace("version: 1.1", "version: 99.0"),                          // the file names 1.1
        replace("file: Kerv CD Vizoro v1.1 setup.exe", "file: other.exe"),
        replace(digest, std::string(64, 'A')),                             // upper case
        replace(digest, std::string(63, 'a')),
        replace("version: 1.1\n", "version: 1.1\r\n"),
        replace("version: 1.1", "version:  1.1"),
        good + "comment: hello\n",
        good + "withdrawn: 1.2  1.3\n",
        good + "withdrawn: 1.2 x\n",
        good + "withdrawn: \n",
        good + "withdrawn: 1.2\nwithdrawn: 1.3\n",
        good + "\n",
        good + std::string(5000, 'x') + "\n",
    };
    for (const auto& text : bad) {
        std::string why;
        EXPECT_FALSE(updator::parse_statement(text, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

// What the server's answers offer to a program at 1.0: only what the publisher signed.
TEST(UpdateCheck, OffersOnlyWhatThePublisherSigned) {
    using namespace update_test;
    SigningKey key, other_key;
    const std::string new_installer = installer_bytes(1000), old_installer = installer_bytes(900);
    // Signs the text as given, whatever it says, so the table can hold correctly signed statements
    // for the wrong version or product.
    auto signed_by = [](const SigningKey& k, const std::string& text) {
        return std::optional<updator::SignedStatement>({text, k.sign(text)});
    };
    const auto v11 = signed_by(key, statement_for("1.1", new_installer));
    const auto v09 = signed_by(key, statement_for("0.9", old_installer));
    // Failed covers both an unreadable answer and nothing to offer, and carries no sentence.
    // Refused means that the server named an offer which the signed statement does not bear out;
    // refusal is the sentence for it, while reason holds the detail. The "up to date" row has no
    // statement and still ends as Failed, so a missing statement counts against the server just
    // when its version would need one.
    struct Case {
        const char* name;
        std::optional<updator::UpdateInfo> info;
        std::optional<updator::SignedStatement> statement;
        std::string public_key;
        CheckState state;
        std::string refusal;
    } cases[] = {
        {"no version file", std::nullopt, v11, key.public_pem(), CheckState::Failed, ""},
        {"up to date", updator::UpdateInfo{"1.0", "x"}, std::nullopt, key.public_pem(), CheckState::Failed, ""},
        {"newer, signed", updator::UpdateInfo{"1.1", "New."}, v11, key.public_pem(), CheckState::Offered, ""},
        {"older, signed but not replacing 1.0", updator::UpdateInfo{"0.9", "Old."}, v09, key.public_pem(),
         CheckState::Failed, ""},
        {"older, replacing the withdrawn 1.0", updator::UpdateInfo{"0.9", "Back."},
         signed_by(key, statement_for("0.9", old_installer, {"1.0"})), key.public_pem(), CheckState::Offered, ""},
        {"the genuine 0.9 under the label 99.0", updator::UpdateInfo{"99.0", "Great."}, v09, key.public_pem(),
         CheckState::Refused,
         "The update server offers version 99.0, but the publisher signed version 0.9, so the update is not offered."},
        {"no statement", updator::UpdateInfo{"1.1", "New."}, std::nullopt, key.public_pem(), CheckState::Refused,
         "The update server offers version 1.1, but the offer is not signed by the publisher, so it is not offered."},
        {"signed by another key", updator::UpdateInfo{"1.1", "New."}, signed_by(other_key, v11->text),
         key.public_pem(), CheckState::Refused,
         "The update server offers version 1.1, but the offer is not signed by the publisher, so it is not offered."},
        {"for another program", updator::UpdateInfo{"1.1", "New."},
         signed_by(key, updator::statement_text({"Other", "1.1", "Other v1.1 setup.exe", sha256_hex("x"), {}})),
         key.public_pem(), CheckState::Refused,
         "The update server offers version 1.1, but the offer is not signed by the publisher, so it is not offered."},
        {"no key built in", updator::UpdateInfo{"1.1", "New."}, v11, "", CheckState::Refused,
         "The update server offers version 1.1, but the offer is not signed by the publisher, so it is not offered."},
    };
    for (const auto& c : cases) {
        // decide_offer gets its input as arguments, so the table needs no server. For 99.0 with
        // the signed 0.9 the signature is good but the versions differ, hence a message that names
        // both; a wrong key, another product and an absent key share the general message.
        const auto r = updator::decide_offer(c.info, c.statement, c.public_key, kTitle, "1.0");
        EXPECT_EQ(r.state, c.state) << c.name << ": " << r.reason;
        EXPECT_EQ(r.refusal, c.refusal) << c.name;
        if (r.state == CheckState::Offered) {
            EXPECT_EQ(r.info.version, c.info->version) << c.name;
            EXPECT_EQ(r.info.notes, c.info->notes) << c.name;
            EXPECT_EQ(r.statement.text, c.statement->text) << c.name;
        }
        if (r.state == CheckState::Refused) EXPECT_FALSE(r.reason.empty()) << c.name;
    }
}

// The check against the loopback server: the statement is asked for only when the version file
// names another version, from the same server, beside the version file.
TEST(UpdateCheck, FetchesTheStatementOnlyForAnotherVersion) {
    using namespace update_test;
    SigningKey key;
    kerv_test::LoopbackServer server;
    serve_release(server, key, "1.0", "installer");
    HttpSession session;
    EXPECT_EQ(updator::check_server(session, server.url("/"), kTitle, "1.0", key.public_pem()).state,
              CheckState::Failed);
    // Equal versions end the check at the version file. Counts add up over the life of the server,
    // so this zero is what lets the 1s below be put down to the second check.
    EXPECT_EQ(server.count(kStatementPath), 0u);

    serve_release(server, key, "1.1", "installer");
    const auto r = updator::check_server(session, server.url("/"), kTitle, "1.0", key.public_pem());
    EXPECT_EQ(r.state, CheckState::Offered) << r.reason;
    EXPECT_EQ(server.count(kStatementPath), 1u);
    EXPECT_EQ(server.count(kStatementPath + ".sig"), 1u);
    EXPECT_EQ(server.count("/download.php"), 0u);

    // A statement that is not there, or too large to be one, offers nothing.
    server.serve(kStatementPath, "gone", "text/plain", 404);
    // The version file still names 1.1, so there is an offer that cannot be backed: the state is
    // Refused, not Failed.
    EXPECT_EQ(updator::check_server(session, server.url("/"), kTitle, "1.0", key.public_pem()).state,
              CheckState::Refused);
    serve_statement(server, std::string(100'000, 'x'), "sig");
    EXPECT_EQ(updator::check_server(session, server.url("/"), kTitle, "1.0", key.public_pem()).state,
              CheckState::Refused);
}

// The publisher's tool makes a statement and a signature that the program accepts, and nothing
// for an installer that is not named as one.
TEST(ReleaseStatement, ThePublishersToolMakesWhatTheProgramAccepts) {
    using namespace update_test;
    SigningKey key;
    TempDir dir;
    const auto key_file = dir.path() / "publisher-key.pem";
    { std::ofstream(key_file) << key.private_pem(); }
    const std::string body = installer_bytes(70'000);
    const auto installer = dir.path() / "Kerv CD Vizoro v1.2 setup.exe";
    { std::ofstream(installer, std::ios::binary) << body; }
    const std::string tool = KERV_SOURCE_DIR "/tools/make-update-statement";

    auto run = [&](std::vector<std::string> args) {
        // args is taken by value, so the common arguments can be put in front of it. Naming bash
        // explicitly means that the script needs no execute permission.
        args.insert(args.begin(), {"bash", tool, "--key", key_file.string()});
        return kerv_process::run(args);
    };
    const auto made = run({"--withdrawn", "1.3 1.3.1", installer.string()});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    const std::string text = slurp_file(dir.path() / "Kerv CD Vizoro Release.txt");
    const std::string signature = slurp_file(dir.path() / "Kerv CD Vizoro Release.txt.sig");
    // Byte equality matters because the statement has one accepted layout: a tool that wrote the
    // same facts in another form would produce a text the program refuses, however well signed.
    EXPECT_EQ(text, statement_for("1.2", body, {"1.3", "1.3.1"}));
    std::string why;
    const auto s = updator::verified_statement(text, signature, key.public_pem(), kTitle, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->sha256, sha256_hex(body));

    const auto badly_named = dir.path() / "setup.exe";
    { std::ofstream(badly_named) << body; }
    // The content is the same as before; the name alone, without product and version, has to make
    // the tool fail.
    EXPECT_NE(run({badly_named.string()}).exit_code, 0);
    EXPECT_NE(run({"--withdrawn", "1.3 beta", installer.string()}).exit_code, 0);
}
}  // namespace
