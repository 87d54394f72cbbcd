// The update check's windows in a real display: the offer dialog's names and buttons, the poll
// against a loopback publisher server, the download window, and the report's question.
// httplib first: the X11 headers behind wx define names it uses.
#include "update_test_util.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include "dialogs/dialog_test_util.h"
#include "gui/accessibility.h"
#include "gui/main_frame.h"
#include "update/error_report_gui.h"
#include "net/endpoints.h"
#include "update/updator.h"

namespace {

using namespace update_test;
namespace fs = std::filesystem;

const std::string kVersionPath = "/files/update files/Kerv CD Vizoro Version.txt";

// Answers every dialog without showing it: the offer with `offer_answer` (2 "Update now.", 0
// "Skip."), message boxes with OK, or the report's question with `question_answer`; records
// what was asked.
class Answers : public wxModalDialogHook {
public:
    Answers() { Register(); }
    int offer_answer = 0;
    int question_answer = wxID_NO;
    std::vector<std::string> offers;                             // offer titles
    std::vector<std::pair<std::string, std::string>> messages;  // title, text

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* offer = dynamic_cast<updator::update_dlg*>(dialog)) {
            offers.push_back(offer->GetTitle().utf8_string());
            offer->value = offer_answer;
            return 1;
        }
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            messages.push_back({box->GetTitle().utf8_string(), box->GetMessage().utf8_string()});
            return (box->GetMessageDialogStyle() & wxYES_NO) ? question_answer : wxID_OK;
        }
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

updator::Updator* find_updator() {
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* u = dynamic_cast<updator::Updator*>(w); u && !u->IsBeingDeleted()) return u;
    return nullptr;
}

// The check is over once no Updator is left.
bool wait_for_updator_gone(int limit_ms = 15000) {
    return gui_test::wait_until([] { return find_updator() == nullptr; }, limit_ms);
}

struct Hooks {
    std::vector<std::string> pages, installers;
    std::vector<int> exits;
    std::atomic<bool> ripping{false};
    Hooks() {
        updator::set_page_opener([this](const std::string& url) { pages.push_back(url); return true; });
        updator::set_installer_opener([this](const std::string& path) { installers.push_back(path); return true; });
        updator::set_process_exit([this](int status) { exits.push_back(status); });
        updator::set_rip_running_check([this] { return ripping.load(); });
    }
    ~Hooks() {
        updator::reset_hooks();
        updator::set_publisher_key_for_tests(std::nullopt);
        updator::publish_check_result({});
    }
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(UpdateOfferDialog, NamesFocusAndButtons) {
    Hooks hooks;
    const std::string notes = "Faster reads.\nPaths a/b/c kept.";
    for (const char* button : {"Update now.", "Skip.", "Escape"}) {
        auto* dialog = new updator::update_dlg("1.0", "1.1", notes);
        const std::string title =
            "A New version is available. You are running version 1.0 but version 1.1 is now available for download.";
        dialog_test::run_modal(dialog, [&](wxDialog*) {
            EXPECT_EQ(dialog->GetTitle().utf8_string(), title);
            EXPECT_EQ(accessible_name(dialog).utf8_string(), title);
            EXPECT_EQ(accessible_name(dialog->t1).utf8_string(), "Changes.");
            EXPECT_EQ(dialog_test::focus_owner(), dialog->t1);
            EXPECT_EQ(dialog->t1->GetValue().utf8_string(), notes);
            EXPECT_EQ(dialog->t1->GetInsertionPoint(), 0);
            EXPECT_EQ(dialog_test::button_row(dialog).size(), 3u);
            for (const char* label : {"Update now.", "Skip.", "Subscribe to the updates and new releases newsletter."}) {
                wxButton* b = dialog_test::button_labelled(dialog, label);
                ASSERT_NE(b, nullptr) << label;
                EXPECT_EQ(accessible_name(b).utf8_string(), label);
            }
            // The newsletter opens in the browser; the dialog stays, the focus back on the notes.
            dialog_test::click(dialog->subscribe_button);
            EXPECT_TRUE(dialog->IsModal());
            EXPECT_EQ(dialog_test::focus_owner(), dialog->t1);
            if (std::string(button) == "Escape")
                dialog_test::press(WXK_ESCAPE);
            else
                dialog_test::click(dialog_test::button_labelled(dialog, button));
        });
        EXPECT_EQ(dialog->GetValue(), std::string(button) == "Update now." ? 2 : 0) << button;
        dialog->Destroy();
    }
    ASSERT_EQ(hooks.pages.size(), 3u);
    EXPECT_EQ(hooks.pages[0], updator::newsletter_url(kerv::endpoints().update));
}

// The whole check against the loopback server: which answers offer the update (any version
// but the running one, an older one too).
TEST(UpdateCheckWindow, OffersAnyOtherVersion) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        bool offered;
    } cases[] = {
        {"equal version", "1.0/Same.", 200, false},
        {"newer version", "1.1/New.", 200, true},
        {"older version", "0.9/Old.", 200, true},
        {"error page", "1.1/Not found", 404, false},
        {"malformed version", "1.1beta/notes", 200, false},
    };
    for (const auto& c : cases) {
        Hooks hooks;
        Answers answers;
        kerv_test::LoopbackServer server;
        server.serve(kVersionPath, c.body, "text/plain", c.status);
        ScopedEnv env("KERV_UPDATE_URL", server.url("/").c_str());
        updator::publish_check_result({});
        updator::run("Kerv CD Vizoro", "1.0", 0);
        EXPECT_NE(find_updator(), nullptr) << c.name;
        EXPECT_FALSE(find_updator()->IsShown()) << c.name;
        ASSERT_TRUE(wait_for_updator_gone()) << c.name;
        EXPECT_EQ(answers.offers.size(), c.offered ? 1u : 0u) << c.name;
        EXPECT_TRUE(answers.messages.empty()) << c.name;  // a failed check stays silent
        EXPECT_EQ(server.count(kVersionPath), 1u) << c.name;
    }
}

TEST(UpdateCheckWindow, NoOfferWhileARipRuns) {
    Hooks hooks;
    Answers answers;
    hooks.ripping = true;
    kerv_test::LoopbackServer server;
    server.serve(kVersionPath, "1.1/New.");
    ScopedEnv env("KERV_UPDATE_URL", server.url("/").c_str());
    updator::publish_check_result({});
    updator::run("Kerv CD Vizoro", "1.0", 0);
    ASSERT_TRUE(gui_test::wait_until([] { return updator::check_result().state != updator::CheckState::Pending; }));
    gui_test::wait_until([] { return false; }, 1000);
    EXPECT_TRUE(answers.offers.empty());
    hooks.ripping = false;
    ASSERT_TRUE(wait_for_updator_gone());
    EXPECT_EQ(answers.offers.size(), 1u);
}

TEST(UpdateCheckWindow, PortableModeOpensTheSoftwarePage) {
    Hooks hooks;
    Answers answers;
    answers.offer_answer = 2;
    kerv_test::LoopbackServer server;
    server.serve(kVersionPath, "1.1/New.");
    ScopedEnv env("KERV_UPDATE_URL", server.url("/").c_str());
    updator::publish_check_result({});
    updator::run("Kerv CD Vizoro", "1.0", 1);
    ASSERT_TRUE(wait_for_updator_gone());
    EXPECT_EQ(hooks.pages, std::vector<std::string>{updator::software_page_url(server.url("/"))});
    EXPECT_EQ(server.count("/download.php"), 0u);
    EXPECT_TRUE(hooks.exits.empty());
}

struct DownloadRun {
    Hooks hooks;
    Answers answers;
    kerv_test::LoopbackServer server;
    TempDir home;
    SigningKey key;
    std::optional<ScopedEnv> url_env, home_env;

    DownloadRun() {
        answers.offer_answer = 2;
        fs::create_directory(home.path() / "downloads");
        server.serve(kVersionPath, "1.1/New.");
        url_env.emplace("KERV_UPDATE_URL", server.url("/").c_str());
        home_env.emplace("HOME", home.path().c_str());
        updator::set_publisher_key_for_tests(key.public_pem());
        updator::publish_check_result({});
    }
    fs::path installer() const { return home.path() / "downloads" / "Kerv CD Vizoro v1.1 setup.exe"; }
};

TEST(UpdateDownloadWindow, VerifiedInstallerIsStartedAndTheProgramEnds) {
    DownloadRun run;
    const std::string body = installer_bytes(3'000'000);
    serve_installer(run.server, "1.1", body, run.key.sign(body));
    run.hooks.ripping = false;
    testing::internal::CaptureStdout();
    updator::run("Kerv CD Vizoro", "1.0", 0);
    ASSERT_TRUE(wait_for_updator_gone(30000));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(run.answers.messages.size(), 1u);
    EXPECT_EQ(run.answers.messages[0].first, "Success!");
    EXPECT_EQ(run.answers.messages[0].second,
              "The download is now complete. We will now launch the installer for you and exit the program.");
    EXPECT_EQ(run.hooks.installers, std::vector<std::string>{run.installer().string()});
    EXPECT_EQ(run.hooks.exits, std::vector<int>{15});
    EXPECT_EQ(slurp(run.installer()), body);
}

TEST(UpdateDownloadWindow, TamperedInstallerIsRefusedAndDeleted) {
    DownloadRun run;
    const std::string body = installer_bytes(200'000);
    std::string tampered = body;
    tampered[1000] ^= 0x20;
    serve_installer(run.server, "1.1", tampered, run.key.sign(body));
    testing::internal::CaptureStdout();
    updator::run("Kerv CD Vizoro", "1.0", 0);
    ASSERT_TRUE(wait_for_updator_gone(30000));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(run.answers.messages.size(), 1u);
    EXPECT_EQ(run.answers.messages[0].first, "Warning.");
    EXPECT_NE(run.answers.messages[0].second.find("could not be verified"), std::string::npos);
    EXPECT_TRUE(run.hooks.installers.empty());
    EXPECT_TRUE(run.hooks.exits.empty());
    EXPECT_TRUE(fs::is_empty(run.home.path() / "downloads"));
}

TEST(UpdateDownloadWindow, NoDownloadsFolderSaysSo) {
    DownloadRun run;
    fs::remove(run.home.path() / "downloads");
    testing::internal::CaptureStdout();
    updator::run("Kerv CD Vizoro", "1.0", 0);
    ASSERT_TRUE(wait_for_updator_gone());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(run.answers.messages.size(), 1u);
    EXPECT_EQ(run.answers.messages[0], (std::pair<std::string, std::string>{"Warning.", "Unable to download update."}));
    EXPECT_EQ(run.server.count("/download.php"), 0u);
}

TEST(UpdateDownloadWindow, ProgramDoesNotEndWhileARipRuns) {
    DownloadRun run;
    const std::string body = installer_bytes(100'000);
    serve_installer(run.server, "1.1", body, run.key.sign(body));
    updator::publish_check_result({updator::CheckState::Answered, {"1.1", "New."}});
    auto* frame = new updator::Updator(nullptr, "Kerv CD Vizoro", "1.0", ::getpid(), 0);
    testing::internal::CaptureStdout();
    // The offer comes before the rip; the rip starts during the download.
    ASSERT_TRUE(gui_test::wait_until([&] { return !run.answers.offers.empty(); }));
    run.hooks.ripping = true;
    ASSERT_TRUE(gui_test::wait_until([&] { return fs::exists(run.installer()); }, 30000));
    gui_test::wait_until([] { return false; }, 1000);
    EXPECT_TRUE(run.answers.messages.empty());
    EXPECT_TRUE(run.hooks.exits.empty());
    EXPECT_EQ(find_updator(), frame);
    run.hooks.ripping = false;
    ASSERT_TRUE(wait_for_updator_gone());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.hooks.exits, std::vector<int>{15});
}

TEST(UpdateDownloadWindow, WindowNamesAndCloseCancels) {
    DownloadRun run;
    run.server.fault("/download.php", kerv_test::Fault::Delay);
    auto* frame = new updator::Updator(nullptr, "Kerv CD Vizoro", "1.1", ::getpid(), 0);
    updator::publish_check_result({updator::CheckState::Pending, {}});
    frame->runstuff();
    ASSERT_NE(frame->progress, nullptr);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(frame->GetName().utf8_string(), "Updating Kerv CD Vizoro to 1.1");
    EXPECT_EQ(frame->GetTitle().utf8_string(), "Kerv CD Vizoro");
    EXPECT_EQ(accessible_name(frame->progress).utf8_string(), "File Progress");
    EXPECT_EQ(frame->progress->GetRange(), 100);
    auto state = frame->download;
    gui_test::wait_until([] { return false; }, 500);
    frame->Close();
    ASSERT_TRUE(wait_for_updator_gone());
    // The transfer ends soon after and leaves no file behind.
    ASSERT_TRUE(gui_test::wait_until([&] { return state->progress.load() < 0; }));
    EXPECT_TRUE(fs::is_empty(run.home.path() / "downloads"));
    EXPECT_TRUE(run.answers.messages.empty());
}

// The program ends when its main frame goes, without waiting for the download thread: the
// partial file is deleted right then, while the transfer is still under way.
TEST(UpdateDownloadWindow, ClosingTheMainFrameLeavesNoPartialFile) {
    DownloadRun run;
    run.server.fault("/download.php", kerv_test::Fault::Delay);
    auto* main = new wxFrame(nullptr, wxID_ANY, "Kerv CD Vizoro");
    set_main_frame_window(main);
    auto* frame = new updator::Updator(nullptr, "Kerv CD Vizoro", "1.1", ::getpid(), 0);
    frame->runstuff();
    auto state = frame->download;
    const fs::path downloads = run.home.path() / "downloads";
    ASSERT_TRUE(gui_test::wait_until([&] { return !fs::is_empty(downloads) && run.server.count("/download.php") > 0; }));
    main->Destroy();
    ASSERT_TRUE(gui_test::wait_until([] { return main_frame_window() == nullptr; }));
    EXPECT_TRUE(fs::is_empty(downloads));
    EXPECT_TRUE(state->abandoned());
    frame->Destroy();
    ASSERT_TRUE(wait_for_updator_gone());
    ASSERT_TRUE(gui_test::wait_until([&] { return state->progress.load() < 0; }));
    EXPECT_TRUE(fs::is_empty(downloads));
}

// Against an HTTPS server the report would reach, so that "nothing was sent" means something.
TEST(LookupErrorReport, NoSendsNothing) {
    HttpsServer server;
    if (!server.available()) GTEST_SKIP() << "no TLS loopback server (openssl program missing?)";
    Answers answers;
    answers.question_answer = wxID_NO;
    ScopedEnv env("KERV_UPDATE_URL", server.base_url().c_str());
    ScopedEnv ca("KERV_CA_BUNDLE", server.ca_bundle().c_str());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(updator::report_error(nullptr, "lookup failed", std::string("body"), nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lookup failed\n");
    ASSERT_EQ(answers.messages.size(), 1u);
    EXPECT_EQ(answers.messages[0].first, "Send lookup error?");
    EXPECT_EQ(answers.messages[0].second,
              "Something went wrong while looking up the disc. Send the lookup error to the developer? The report "
              "may include the disc lookup response.");
    gui_test::wait_until([] { return false; }, 300);
    EXPECT_TRUE(server.posts().empty());
}

TEST(LookupErrorReport, YesSendsOverHttps) {
    HttpsServer server;
    if (!server.available()) GTEST_SKIP() << "no TLS loopback server (openssl program missing?)";
    Answers answers;
    answers.question_answer = wxID_YES;
    ScopedEnv env("KERV_UPDATE_URL", server.base_url().c_str());
    ScopedEnv ca("KERV_CA_BUNDLE", server.ca_bundle().c_str());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(updator::report_error(nullptr, "lookup failed", std::nullopt, nullptr));
    ASSERT_TRUE(gui_test::wait_until([&] { return !server.posts().empty(); }));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.posts()[0].second, "error=lookup+failed%0D%0A");
}

}  // namespace
