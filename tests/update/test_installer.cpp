// The installer download against the loopback server: only a complete, correctly signed file
// from the publisher's own server is kept, under its name; everything else leaves nothing.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "net/http_session.h"
#include "update/installer.h"
#include "update/update_check.h"
#include "update_test_util.h"

namespace {

using namespace update_test;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A path that cannot be opened gives an empty
// string, not an exception, so a missing installer shows up as a mismatch with the expected body.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The order of a directory listing is unspecified, so the tests compare this result with an empty
// list or a single name. A folder that does not exist makes the iterator throw.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

struct Download {
    updator::DownloadState state;
    fs::path installer;
};

// The download of `version` as the program makes it: with the publisher's signed statement
// `statement` (its text and signature) from the check, checked against `key`.
std::unique_ptr<Download> run_download(const std::string& base, const fs::path& folder, const std::string& key,
                                       updator::SignedStatement statement, const std::string& version = "1.1") {
    updator::DownloadJob job;
    job.base = base;
    job.title = kTitle;
    job.version = version;
    job.folder = folder;
    job.statement = std::move(statement);
    job.public_key_pem = key;
    auto d = std::make_unique<Download>();
    // The expected path is put together here by hand, not with installer_file_name, so a change to
    // the program's naming makes the tests fail.
    d->installer = folder / (kTitle + " v" + version + " setup.exe");
    HttpSession session;
    updator::download_installer(session, job, d->state);
    return d;
}

updator::SignedStatement signed_statement(const SigningKey& key, const std::string& version, std::string_view body,
                                          std::vector<std::string> withdrawn = {}) {
    std::string text = statement_for(version, body, std::move(withdrawn));
    // The signature covers the exact bytes of the text, so it has to be made before the text is
    // moved into the result; the other order would sign a moved-from string.
    std::string signature = key.sign(text);
    return {std::move(text), std::move(signature)};
}

TEST(InstallerDownload, SignedInstallerIsPlacedUnderItsName) {
    SigningKey key;
    kerv_test::LoopbackServer server;
    const std::string body = installer_bytes(2'621'440);
    serve_installer(server, "1.1", body);
    TempDir home;
    // An earlier file of the same name is replaced.
    { std::ofstream(home.path() / "Kerv CD Vizoro v1.1 setup.exe") << "old"; }

    // GoogleTest permits one stdout capture at a time, so a capture has to be ended by
    // GetCapturedStdout before the next begins, even where the text is dropped.
    testing::internal::CaptureStdout();
    const auto d = run_download(server.url("/"), home.path(), key.public_pem(), signed_statement(key, "1.1", body));
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(d->state.progress.load(), updator::kDownloadComplete) << d->state.error();
    EXPECT_EQ(d->state.total.load(), 2'621'440);
    EXPECT_EQ(slurp(d->installer), body);
    // Comparing the whole listing also shows that no partial or temporary file stays beside the
    // installer.
    EXPECT_EQ(folder_names(home.path()), std::vector<std::string>{"Kerv CD Vizoro v1.1 setup.exe"});
    EXPECT_NE(printed.find("2621440\n"), std::string::npos);  // the running byte count
}

TEST(InstallerDownload, RefusalsLeaveNothing) {
    SigningKey key, other_key;
    const std::string body = installer_bytes(300'000);
    std::string tampered = body;
    // One flipped bit in the middle leaves the length at 300,000, so a size check cannot tell this
    // file from the good one; the digest in the statement has to.
    tampered[150'000] ^= 0x01;
    // A genuine, signed older release: its installer and its statement.
    const std::string old_body = installer_bytes(250'000);
    const auto good = signed_statement(key, "1.1", body);

    // Three outcomes meet in this table. Where the statement itself fails (wrong key, wrong
    // version, altered text, bad or absent signature, no key), the job ends as kNotVerified before
    // the installer is requested, so fetched is false. Where the statement holds but the bytes do
    // not match it, the end is the same with fetched true. A broken transfer ends as
    // kTransferFailed, again after a request.
    struct Case {
        const char* name;
        std::function<void(kerv_test::LoopbackServer&)> setup;
        updator::SignedStatement statement;
        std::int64_t end;
        std::string key;
        bool fetched;  // whether the installer was asked for at all
    } cases[] = {
        {"tampered installer", [&](auto& s) { serve_installer(s, "1.1", tampered); }, good, updator::kNotVerified,
         key.public_pem(), true},
        {"the older signed installer under the newer name", [&](auto& s) { serve_installer(s, "1.1", old_body); },
         good, updator::kNotVerified, key.public_pem(), true},
        {"the older signed statement for the newer version",
         [&](auto& s) { serve_installer(s, "1.1", old_body); }, signed_statement(key, "0.9", old_body),
         updator::kNotVerified, key.public_pem(), false},
        {"statement changed after signing", [&](auto& s) { serve_installer(s, "1.1", tampered); },
         {statement_for("1.1", tampered), good.signature}, updator::kNotVerified, key.public_pem(), false},
        {"missing signature", [&](auto& s) { serve_installer(s, "1.1", body); }, {good.text, ""},
         updator::kNotVerified, key.public_pem(), false},
        {"signed by another key", [&](auto& s) { serve_installer(s, "1.1", body); },
         signed_statement(other_key, "1.1", body), updator::kNotVerified, key.public_pem(), false},
        {"garbage signature", [&](auto& s) { serve_installer(s, "1.1", body); }, {good.text, "not a signature"},
         updator::kNotVerified, key.public_pem(), false},
        {"no key built in", [&](auto& s) { serve_installer(s, "1.1", body); }, good, updator::kNotVerified, "",
         false},
        {"cut-off download", [&](auto& s) { s.fault("/download.php", kerv_test::Fault::CutOffBody); }, good,
         updator::kTransferFailed, key.public_pem(), true},
        {"error page", [&](auto& s) { s.serve("/download.php", "<html>Not here</html>", "text/html", 404); }, good,
         updator::kTransferFailed, key.public_pem(), true},
        {"server unavailable", [&](auto& s) { s.fault("/download.php", kerv_test::Fault::Unavailable); }, good,
         updator::kTransferFailed, key.public_pem(), true},
        {"redirect loop", [&](auto& s) { s.fault("/download.php", kerv_test::Fault::RedirectLoop); }, good,
         updator::kTransferFailed, key.public_pem(), true},
    };
    for (const auto& c : cases) {
        // A new server and folder per case start the request count at zero and the listing empty,
        // so the checks below speak for this case alone.
        kerv_test::LoopbackServer server;
        c.setup(server);
        TempDir home;
        testing::internal::CaptureStdout();
        const auto d = run_download(server.url("/"), home.path(), c.key, c.statement);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(d->state.progress.load(), c.end) << c.name << ": " << d->state.error();
        EXPECT_FALSE(d->state.error().empty()) << c.name;
        EXPECT_TRUE(folder_names(home.path()).empty()) << c.name;
        EXPECT_EQ(server.count("/download.php") > 0, c.fetched) << c.name;
    }
}

TEST(InstallerDownload, RedirectToAnotherServerIsRefused) {
    SigningKey key;
    const std::string body = installer_bytes(50'000);
    // This server holds the genuine installer, so signature and digest would both pass; the
    // redirect alone has to end the download. It is declared before the publisher because the
    // publisher's handler refers to it, and locals are destroyed in reverse order.
    kerv_test::LoopbackServer elsewhere;
    serve_installer(elsewhere, "1.1", body);
    kerv_test::LoopbackServer publisher;
    publisher.handle("/download.php", [&](const httplib::Request& req, httplib::Response& res) {
        // get_param_value returns the decoded name with its spaces, so it is encoded again before
        // it goes into the new address.
        res.set_redirect(elsewhere.url("/download.php?file=") + updator::percent_encode(req.get_param_value("file")));
    });
    TempDir home;
    testing::internal::CaptureStdout();
    const auto d = run_download(publisher.url("/"), home.path(), key.public_pem(), signed_statement(key, "1.1", body));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d->state.progress.load(), updator::kTransferFailed);
    EXPECT_EQ(d->state.error(), "the download was redirected to another server");
    EXPECT_TRUE(elsewhere.requests().empty());  // the other server was never asked
    EXPECT_TRUE(folder_names(home.path()).empty());
}

TEST(InstallerDownload, RedirectWithinTheServerIsFollowed) {
    SigningKey key;
    const std::string body = installer_bytes(50'000);
    kerv_test::LoopbackServer server;
    server.handle("/download.php", [&](const httplib::Request& req, httplib::Response& res) {
        // The target has no host, so it stays on the same server. The name is encoded on the way
        // out, yet the handler below is registered under the decoded path with plain spaces.
        res.set_redirect("/files/" + updator::percent_encode(req.get_param_value("file")));
    });
    server.handle("/files/Kerv CD Vizoro v1.1 setup.exe",
                  [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); });
    TempDir home;
    testing::internal::CaptureStdout();
    const auto d = run_download(server.url("/"), home.path(), key.public_pem(), signed_statement(key, "1.1", body));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d->state.progress.load(), updator::kDownloadComplete) << d->state.error();
    EXPECT_EQ(slurp(d->installer), body);
}

TEST(InstallerDownload, NothingIsRequestedForABadVersionOrAMissingFolder) {
    SigningKey key;
    kerv_test::LoopbackServer server;
    TempDir home;
    // The expected end is kTransferFailed, not kNotVerified: the version text is turned down in
    // its own right, whatever the statement says. "../../x" would otherwise put path separators
    // into the file name, and "1.1/../.." shows that a good beginning is not enough.
    for (const char* version : {"../../x", "1.1/../..", "1.1 beta", ""}) {
        const auto d = run_download(server.url("/"), home.path(), key.public_pem(),
                                    signed_statement(key, "1.1", "x"), version);
        EXPECT_EQ(d->state.progress.load(), updator::kTransferFailed) << version;
    }
    const auto d = run_download(server.url("/"), home.path() / "downloads", key.public_pem(),
                                signed_statement(key, "1.1", "x"));
    EXPECT_EQ(d->state.progress.load(), updator::kTransferFailed);
    EXPECT_FALSE(fs::exists(home.path() / "downloads"));  // the folder is not created
    EXPECT_EQ(server.requests().size(), 0u);
    // The naming function throws for a bad version, whereas the download above reported the same
    // kind of input through its state.
    EXPECT_THROW(updator::installer_file_name(kTitle, "1.0/x"), std::invalid_argument);
    EXPECT_EQ(updator::installer_file_name(kTitle, "1.1"), "Kerv CD Vizoro v1.1 setup.exe");
}

std::string gzip(const std::string& data) {
    z_stream z{};
    // Window bits of 15 give the largest window, and adding 16 tells zlib to write a gzip header
    // and trailer in place of its own, which is what Content-Encoding: gzip announces.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The buffer is sized from deflateBound, so a single deflate call with Z_FINISH can write the
    // whole stream. A smaller buffer would need a loop.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The installer is asked for unencoded; a server that sends it gzip-compressed anyway, with the
// compressed length announced, still delivers the signed file, and a compressed body cut short
// is still refused.
TEST(InstallerDownload, CompressedAnswerIsMeasuredAsSent) {
    SigningKey key;
    const std::string body = installer_bytes(3'000'000);
    const std::string compressed = gzip(body);
    ASSERT_NE(compressed.size(), body.size());
    for (const bool cut_off : {false, true}) {
        kerv_test::LoopbackServer server;
        server.handle("/download.php", [&](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            if (!cut_off) {
                res.set_content(compressed, "application/octet-stream");
                return;
            }
            // Announces the whole compressed length, sends half of it, and closes.
            const std::size_t half = compressed.size() / 2;
            res.set_content_provider(compressed.size(), "application/octet-stream",
                                     [&compressed, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // The provider is called again from the offset reached so
                                         // far. With 1,000 compressed bytes, the first call at
                                         // offset 0 writes 500, the next at offset 500 returns
                                         // false, and the server drops the connection with half of
                                         // the announced length unsent.
                                         if (offset >= half) return false;
                                         sink.write(compressed.data() + offset, half - offset);
                                         return true;
                                     });
        });
        TempDir home;
        testing::internal::CaptureStdout();
        const auto d =
            run_download(server.url("/"), home.path(), key.public_pem(), signed_statement(key, "1.1", body));
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "identity");
        EXPECT_EQ(d->state.total.load(), 0) << "the compressed length is no total for the decoded bytes";
        if (cut_off) {
            EXPECT_EQ(d->state.progress.load(), updator::kTransferFailed) << d->state.error();
            EXPECT_TRUE(folder_names(home.path()).empty());
        } else {
            EXPECT_EQ(d->state.progress.load(), updator::kDownloadComplete) << d->state.error();
            // Compared with == inside EXPECT_TRUE so that a mismatch does not print two strings of
            // three million bytes.
            EXPECT_TRUE(slurp(d->installer) == body);
        }
    }
}

TEST(InstallerDigest, CoversTheWholeFile) {
    TempDir dir;
    const std::string body = installer_bytes(3'000'000);  // more than one read
    const auto path = dir.path() / "f";
    { std::ofstream(path, std::ios::binary) << body; }
    // The stream above lives in its own block, so it is flushed and closed before the descriptor
    // is opened; otherwise the digest could miss buffered bytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string why;
    EXPECT_EQ(updator::file_sha256(fd, &why), sha256_hex(body)) << why;
    // The first call has read through the descriptor, so an equal digest shows that the function
    // does not depend on the offset it finds.
    EXPECT_EQ(updator::file_sha256(fd, &why), sha256_hex(body)) << "read again from the start";
    ::close(fd);
    // A closed descriptor serves as the read failure: the result is the empty string, which no
    // real digest can equal, and why carries the cause.
    EXPECT_EQ(updator::file_sha256(fd, &why), "");
    EXPECT_FALSE(why.empty());
}

}  // namespace
