// A build that carries a publisher key, end to end. This program is compiled with a key made by
// the openssl program during the build (the same generated source a release build gets from
// KERV_UPDATE_PUBLIC_KEY_FILE); nothing sets a key at run time. Each test runs the update of a
// program at 1.0 in a child process (this program again) against a loopback publisher server:
// the offer is accepted, the installer downloaded and checked against the publisher's signed
// release statement, a harmless stand-in installer (a shell script that leaves a mark) started,
// and the child really ends with status 15.
// httplib first: the X11 headers behind wx define names it uses.
#include "update_test_util.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include "app/gui_test_util.h"
#include "core/kerv_process.h"
#include "update/installer.h"
#include "update/updator.h"

namespace {

using namespace update_test;
namespace fs = std::filesystem;

constexpr const char* kChildFlag = "KERV_SIGNED_UPDATE_CHILD";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Accepts the offer and acknowledges every message box, printing each as "box: title: text".
class AcceptEverything : public wxModalDialogHook {
public:
    AcceptEverything() { Register(); }

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* offer = dynamic_cast<updator::update_dlg*>(dialog)) {
            offer->value = 2;
            return 1;
        }
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            std::printf("box: %s: %s\n", box->GetTitle().utf8_string().c_str(), box->GetMessage().utf8_string().c_str());
            std::fflush(stdout);
            return wxID_OK;
        }
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

bool updator_left() {
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* u = dynamic_cast<updator::Updator*>(w); u && !u->IsBeingDeleted()) return true;
    return false;
}

// The program's side, run only as the child of the tests below. The installer opener and the
// process end are the program's own, except that the "system's default application" for the
// installer is /bin/sh, so that the stand-in runs whatever the machine's file associations are.
TEST(SignedUpdateChild, RunsTheUpdate) {
    if (!std::getenv(kChildFlag)) GTEST_SKIP() << "runs only as the child of the SignedUpdate tests";
    AcceptEverything answers;
    updator::set_installer_opener([](const std::string& path) {
        return kerv_process::run({"/bin/sh", path}).exit_code == 0;
    });
    updator::run(kTitle, "1.0", 0);
    // A verified installer ends the process in here; a refused one ends the check.
    gui_test::wait_until([] { return !updator_left(); }, 60000);
    std::printf("the update ended without ending the program\n");
}

struct ChildRun {
    int exit_code = -1;
    std::string output;
};

// Runs the child with the home folder `home` against `server`.
ChildRun run_child(kerv_test::LoopbackServer& server, const fs::path& home) {
    ScopedEnv child(kChildFlag, "1");
    ScopedEnv url("KERV_UPDATE_URL", server.url("/").c_str());
    ScopedEnv home_env("HOME", home.c_str());
    kerv_process::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    options.throw_on_timeout = false;
    const auto result = kerv_process::run(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SignedUpdateChild.RunsTheUpdate"}, options);
    return {result.exit_code, result.stdout_text + result.stderr_text};
}

// Serves version 1.1 as `installer`, with a statement signed by the build's test key that names
// the SHA-256 of `signed_body`, and runs the child with the home folder `home`.
ChildRun run_update(kerv_test::LoopbackServer& server, const fs::path& home, const std::string& installer,
                    const std::string& signed_body) {
    const SigningKey key(slurp(KERV_TEST_PUBLISHER_PRIVATE_KEY));
    serve_release(server, key, "1.1", signed_body);
    serve_installer(server, "1.1", installer);
    return run_child(server, home);
}

// The stand-in installer: writes "installed" into the file named beside it.
std::string stand_in(const fs::path& mark) { return "#!/bin/sh\nprintf installed > '" + mark.string() + "'\n"; }

TEST(SignedUpdate, TheBuiltInKeyIsTheBuildsKey) {
    updator::set_publisher_key_for_tests(std::nullopt);
    EXPECT_EQ(updator::publisher_key(), slurp(KERV_TEST_PUBLISHER_PUBLIC_KEY));
}

TEST(SignedUpdate, SignedInstallerIsStartedAndTheProgramEndsWith15) {
    kerv_test::LoopbackServer server;
    TempDir home;
    fs::create_directory(home.path() / "downloads");
    const std::string installer = stand_in(home.path() / "mark");
    const ChildRun child = run_update(server, home.path(), installer, installer);
    EXPECT_EQ(child.exit_code, 15) << child.output;
    EXPECT_NE(child.output.find("box: Success!: The download is now complete. We will now launch the installer for "
                                "you and exit the program."),
              std::string::npos)
        << child.output;
    EXPECT_EQ(slurp(home.path() / "mark"), "installed");
    const fs::path placed = home.path() / "downloads" / "Kerv CD Vizoro v1.1 setup.exe";
    EXPECT_EQ(slurp(placed), installer);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(home.path() / "downloads")) files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<fs::path>{placed});
    EXPECT_EQ(server.count("/download.php"), 1u);
}

TEST(SignedUpdate, TamperedInstallerIsRefusedAndDeleted) {
    kerv_test::LoopbackServer server;
    TempDir home;
    fs::create_directory(home.path() / "downloads");
    const std::string installer = stand_in(home.path() / "mark");
    std::string tampered = installer;
    tampered.replace(tampered.find("installed"), 9, "tampered!");
    const ChildRun child = run_update(server, home.path(), tampered, installer);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_NE(child.output.find("box: Warning.: The downloaded update could not be verified"), std::string::npos)
        << child.output;
    EXPECT_EQ(child.output.find("Success!"), std::string::npos) << child.output;
    EXPECT_FALSE(fs::exists(home.path() / "mark"));
    EXPECT_TRUE(fs::is_empty(home.path() / "downloads"));
}

// Whoever answers for the update server replays the genuine, signed release 0.9 (its installer
// and its statement) under the label 99.0: refused with a sentence, nothing fetched, started or
// kept, and the program goes on.
TEST(SignedUpdate, OlderSignedReleaseUnderANewerLabelIsRefused) {
    kerv_test::LoopbackServer server;
    TempDir home;
    fs::create_directory(home.path() / "downloads");
    const std::string old_installer = stand_in(home.path() / "mark");
    const SigningKey key(slurp(KERV_TEST_PUBLISHER_PRIVATE_KEY));
    serve_release(server, key, "0.9", old_installer);
    server.serve(kVersionFilePath, "99.0/Everything is better.");
    serve_installer(server, "99.0", old_installer);
    const ChildRun child = run_child(server, home.path());
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_NE(child.output.find("box: Warning.: The update server offers version 99.0, but the publisher signed "
                                "version 0.9, so the update is not offered."),
              std::string::npos)
        << child.output;
    EXPECT_EQ(child.output.find("Success!"), std::string::npos) << child.output;
    EXPECT_EQ(server.count("/download.php"), 0u);
    EXPECT_FALSE(fs::exists(home.path() / "mark"));
    EXPECT_TRUE(fs::is_empty(home.path() / "downloads"));
}

}  // namespace
