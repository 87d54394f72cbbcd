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

// Answers every dialog without showing it: the offer with `offer_answer` (2 "Update now.", 0
// "Skip."), message boxes with OK, or the report's question with `question_answer`; records
// what was asked.
class Answers : public wxModalDialogHook {
public:
    // The base class's destructor unregisters the hook, so dialogs are answered this way exactly
    // as long as the object lives.
    Answers() { Register(); }
    int offer_answer = 0;
    int question_answer = wxID_NO;
    std::vector<std::string> offers;                             // offer titles
    std::vector<std::pair<std::string, std::string>> messages;  // title, text

protected:
    // wxWidgets calls this before showing a modal dialog. A result other than wxID_NONE becomes
    // the dialog's result and the window never appears; wxID_NONE lets an unknown dialog show as
    // usual. The offer's answer travels in `value`, so the 1 returned for it serves merely to keep
    // the dialog off the screen.
    int Enter(wxDialog* dialog) override {
        if (auto* offer = dynamic_cast<updator::update_dlg*>(dialog)) {
            offers.push_back(offer->GetTitle().utf8_string());
            offer->value = offer_answer;
            return 1;
        }
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            messages.push_back({box->GetTitle().utf8_string(), box->GetMessage().utf8_string()});
            // A box with Yes and No buttons is the report's question; a plain notice has neither
            // style bit and gets OK.
            return (box->GetMessageDialogStyle() & wxYES_NO) ? question_answer : wxID_OK;
        }
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

updator::Updator* find_updator() {
    // Destroy() on a top-level window puts off the actual deletion, so a closed Updator can stay
    // in this list for a while. Skipping windows already being deleted makes the check count as
    // over from the moment its window is destroyed.
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* u = dynamic_cast<updator::Updator*>(w); u && !u->IsBeingDeleted()) return u;
    return nullptr;
}

// The check is over once no Updator is left.
bool wait_for_updator_gone(int limit_ms = 15000) {
    return gui_test::wait_until([] { return find_updator() == nullptr; }, limit_ms);
}

// Stands in for the browser, the installer, the end of the process and the rip check, and records
// the calls. The lambdas hold `this`, so the object must outlive whatever may still call them.
// `ripping` is read afresh at each call, which lets a test start or end a rip while an update is
// under way.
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
    // The hooks are reset before the vectors they write to are destroyed. The test key and the
    // published result are global to the updator, so they are cleared as well; otherwise the next
    // test would start with this one's key or outcome.
    ~Hooks() {
        updator::reset_hooks();
        updator::set_publisher_key_for_tests(std::nullopt);
        updator::publish_check_result({});
    }
};

// A file that cannot be opened gives an empty string, so comparing with a non-empty body fails for
// a missing file too.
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
        // Escape has to count as "Skip.": both give 0, and the update button alone gives 2.
        EXPECT_EQ(dialog->GetValue(), std::string(button) == "Update now." ? 2 : 0) << button;
        dialog->Destroy();
    }
    // The subscribe button is clicked once in each of the three passes, whichever way the dialog
    // is then closed, hence three pages.
    ASSERT_EQ(hooks.pages.size(), 3u);
    EXPECT_EQ(hooks.pages[0], updator::newsletter_url(kerv::endpoints().update));
}

// The notes come from the server: control characters in them are not shown.
TEST(UpdateOfferDialog, NotesShowNoControlCharacters) {
    Hooks hooks;
    // The control bytes alone go, not the whole escape sequence: ESC, BEL and CR vanish while the
    // printable "[2J" and "]0;title" after them stay. The line feed is kept because the notes may
    // have several lines.
    auto* dialog = new updator::update_dlg("1.0", "1.1", "\x1b[2JBell\x07\r\nline\x1b]0;title\x07");
    EXPECT_EQ(dialog->t1->GetValue().utf8_string(), "[2JBell\nline]0;title");
    dialog->Destroy();
}

// The whole check against the loopback server: which answers offer the update (a newer signed
// version; an older one only in place of the withdrawn running one), and which are refused aloud.
TEST(UpdateCheckWindow, OffersWhatThePublisherSigned) {
    const std::string newer_title =
        "A New version is available. You are running version 1.0 but version 1.1 is now available for download.";
    const std::string older_title =
        "An older version is available. You are running version 1.0, which the publisher has withdrawn; version 0.9 "
        "is older and is now available for download.";
    const std::string old_installer = installer_bytes(5000);
    // One publisher set-up and what the user should be told about it. At most one of `offer` and
    // `warning` is filled; with both empty the check has to end without a word.
    struct Case {
        const char* name;
        std::function<void(kerv_test::LoopbackServer&, const SigningKey&)> setup;
        std::string offer;    // the offer's title, empty for none
        std::string warning;  // the refusal, empty for none
    } cases[] = {
        {"equal version", [](auto& s, auto& k) { serve_release(s, k, "1.0", "x", "Same."); }, "", ""},
        {"newer version", [](auto& s, auto& k) { serve_release(s, k, "1.1", "x"); }, newer_title, ""},
        {"older version", [&](auto& s, auto& k) { serve_release(s, k, "0.9", old_installer); }, "", ""},
        {"older version replacing the withdrawn 1.0",
         [&](auto& s, auto& k) { serve_release(s, k, "0.9", old_installer, "Back.", {"1.0"}); }, older_title, ""},
        {"the genuine 0.9 under the label 99.0",
         [&](auto& s, auto& k) {
             // The statement and its signature are genuine but speak of 0.9. The two calls after
             // this one replace the version file and the installer name, and leave the statement
             // alone, so the label 99.0 contradicts what was signed. They must come after
             // serve_release, which would otherwise overwrite them.
             serve_release(s, k, "0.9", old_installer);
             s.serve(kVersionFilePath, "99.0/Great.");
             serve_installer(s, "99.0", old_installer);
         },
         "", "The update server offers version 99.0, but the publisher signed version 0.9, so the update is not offered."},
        {"unsigned offer",
         [](auto& s, auto& k) {
             serve_release(s, k, "1.1", "x");
             s.serve(kStatementPath + ".sig", "", "text/plain", 404);
         },
         "", "The update server offers version 1.1, but the offer is not signed by the publisher, so it is not offered."},
        {"error page", [](auto& s, auto&) { s.serve(kVersionFilePath, "1.1/Not found", "text/plain", 404); }, "", ""},
        {"malformed version", [](auto& s, auto&) { s.serve(kVersionFilePath, "1.1beta/notes"); }, "", ""},
    };
    for (const auto& c : cases) {
        // Each case gets its own server, key and hooks. They are destroyed in reverse order: the
        // address variable goes first, then the server, and the hooks last, which clears the key
        // and the result before the next case begins.
        Hooks hooks;
        Answers answers;
        SigningKey key;
        updator::set_publisher_key_for_tests(key.public_pem());
        kerv_test::LoopbackServer server;
        c.setup(server, key);
        ScopedEnv env("KERV_UPDATE_URL", server.url("/").c_str());
        // Starts from an empty result, so an earlier outcome cannot be taken for this check's.
        updator::publish_check_result({});
        testing::internal::CaptureStdout();
        updator::run("Kerv CD Vizoro", "1.0", 0);
        // run() returns while the check is still going on: its window already exists but stays
        // hidden, since nothing has been downloaded yet.
        EXPECT_NE(find_updator(), nullptr) << c.name;
        EXPECT_FALSE(find_updator()->IsShown()) << c.name;
        // The outcome is kept and asserted after the capture has ended. A failing ASSERT_TRUE
        // leaves the test at once, and googletest allows one stdout capture at a time, so a
        // capture left open would upset later tests.
        const bool gone = wait_for_updator_gone();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(gone) << c.name;
        EXPECT_EQ(answers.offers, c.offer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.offer})
            << c.name;
        if (c.warning.empty())
            EXPECT_TRUE(answers.messages.empty()) << c.name;  // a failed check stays silent
        else
            EXPECT_EQ(answers.messages, (std::vector<std::pair<std::string, std::string>>{{"Warning.", c.warning}}))
                << c.name;
        // One request for the version file shows that the check does not repeat itself. The offer
        // is answered with the default 0, "Skip.", so the installer must not be requested even
        // where an update was offered.
        EXPECT_EQ(server.count(kVersionFilePath), 1u) << c.name;
        EXPECT_EQ(server.count("/download.php"), 0u) << c.name;
        EXPECT_TRUE(hooks.installers.empty()) << c.name;
    }
}

TEST(UpdateCheckWindow, NoOfferWhileARipRuns) {
    Hooks hooks;
    Answers answers;
    hooks.ripping = true;
    SigningKey key;
    updator::set_publisher_key_for_tests(key.public_pem());
    kerv_test::LoopbackServer server;
    serve_release(server, key, "1.1", "x");
    ScopedEnv env("KERV_UPDATE_URL", server.url("/").c_str());
    updator::publish_check_result({});
    updator::run("Kerv CD Vizoro", "1.0", 0);
    // Waits until the check has its answer. Without this, the missing offer below could merely
    // mean that the server had not replied yet.
    ASSERT_TRUE(gui_test::wait_until([] { return updator::check_result().state != updator::CheckState::Pending; }));
    // The condition is never true, so this lets a full second pass in which an offer could wrongly
    // appear; the result is of no interest.
    gui_test::wait_until([] { return false; }, 1000);
    EXPECT_TRUE(answers.offers.empty());
    // The offer was held back, not dropped: once the rip is over it appears exactly once, is
    // skipped, and the window goes.
    hooks.ripping = false;
    ASSERT_TRUE(wait_for_updator_gone());
    EXPECT_EQ(answers.offers.size(), 1u);
}

TEST(UpdateCheckWindow, PortableModeOpensTheSoftwarePage) {
    Hooks hooks;
    Answers answers;
    answers.offer_answer = 2;
    SigningKey key;
    updator::set_publisher_key_for_tests(key.public_pem());
    kerv_test::LoopbackServer server;
    serve_release(server, key, "1.1", "x");
    ScopedEnv env("KERV_UPDATE_URL", server.url("/").c_str());
    updator::publish_check_result({});
    // The last argument, 1 here and 0 in the other tests, selects portable mode. Accepting the
    // offer then opens a web page instead of fetching an installer, and the program keeps running.
    updator::run("Kerv CD Vizoro", "1.0", 1);
    ASSERT_TRUE(wait_for_updator_gone());
    EXPECT_EQ(hooks.pages, std::vector<std::string>{updator::software_page_url(server.url("/"))});
    EXPECT_EQ(server.count("/download.php"), 0u);
    EXPECT_TRUE(hooks.exits.empty());
}

// The setting for the download tests: an accepted offer, a server and a home folder of its own.
// Member order matters, because destruction runs backwards: the environment overrides go before
// the folder and server they point to, and `hooks` goes last, after whatever might still call it.
struct DownloadRun {
    Hooks hooks;
    Answers answers;
    kerv_test::LoopbackServer server;
    TempDir home;
    SigningKey key;
    std::optional<ScopedEnv> url_env, home_env;

    DownloadRun() {
        answers.offer_answer = 2;
        // The installer is saved in "downloads" under HOME, so HOME is pointed at a temporary
        // folder and the real one stays untouched. The folder has to exist beforehand; a test
        // below removes it to see the failure.
        fs::create_directory(home.path() / "downloads");
        url_env.emplace("KERV_UPDATE_URL", server.url("/").c_str());
        home_env.emplace("HOME", home.path().c_str());
        updator::set_publisher_key_for_tests(key.public_pem());
        updator::publish_check_result({});
    }
    // Must match the name in the signed statement and the one the server answers to, "<title>
    // v<version> setup.exe".
    fs::path installer() const { return home.path() / "downloads" / "Kerv CD Vizoro v1.1 setup.exe"; }
    // The release 1.1 of `body` as the publisher serves it; returns its signed statement.
    updator::SignedStatement release(const std::string& body) {
        serve_release(server, key, "1.1", body);
        // serve_release has already signed this text for the server. ECDSA signatures normally
        // differ from one signing to the next, so the one returned need not equal the served one,
        // but both fit the same text and key.
        const std::string text = statement_for("1.1", body);
        return {text, key.sign(text)};
    }
};

TEST(UpdateDownloadWindow, VerifiedInstallerIsStartedAndTheProgramEnds) {
    DownloadRun run;
    const std::string body = installer_bytes(3'000'000);
    run.release(body);
    run.hooks.ripping = false;
    testing::internal::CaptureStdout();
    updator::run("Kerv CD Vizoro", "1.0", 0);
    ASSERT_TRUE(wait_for_updator_gone(30000));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(run.answers.messages.size(), 1u);
    EXPECT_EQ(run.answers.messages[0].first, "Success!");
    EXPECT_EQ(run.answers.messages[0].second,
              "The download is now complete. We will now launch the installer for you and exit the program.");
    // The hooks record the installer path and the exit status 15, so nothing is launched and the
    // test process lives on to check the saved file.
    EXPECT_EQ(run.hooks.installers, std::vector<std::string>{run.installer().string()});
    EXPECT_EQ(run.hooks.exits, std::vector<int>{15});
    EXPECT_EQ(slurp(run.installer()), body);
}

TEST(UpdateDownloadWindow, TamperedInstallerIsRefusedAndDeleted) {
    DownloadRun run;
    const std::string body = installer_bytes(200'000);
    std::string tampered = body;
    // Changes a single bit: byte 1000 is (1000 * 131 + 7) % 251 = 236 and becomes 204. The length
    // stays the same, so a comparison of sizes could not notice it; the signed digest does.
    tampered[1000] ^= 0x20;
    run.release(body);
    // Has to follow release(), which signs and serves the intact body. This replaces the served
    // installer and leaves the statement as it was.
    serve_installer(run.server, "1.1", tampered);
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
    run.release("x");
    // The folder is still empty here, so a plain remove works. The offer itself is valid and gets
    // accepted; the failure must come before any request for the installer, as the count of 0
    // below shows.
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
    updator::CheckResult offer{updator::CheckState::Offered, {"1.1", "New."}, run.release(body), "", ""};
    // Publishes a finished offer by hand before the window is made, so the test does not depend on
    // run() and its version check. The server is still needed for the download that follows.
    updator::publish_check_result(offer);
    auto* frame = new updator::Updator(nullptr, "Kerv CD Vizoro", "1.0", ::getpid(), 0);
    testing::internal::CaptureStdout();
    // The offer comes before the rip; the rip starts during the download.
    ASSERT_TRUE(gui_test::wait_until([&] { return !run.answers.offers.empty(); }));
    // Set once the offer has been answered, because a rip running earlier would hold back the
    // offer itself.
    run.hooks.ripping = true;
    ASSERT_TRUE(gui_test::wait_until([&] { return fs::exists(run.installer()); }, 30000));
    // The installer is complete by now, so this second would be enough for a wrong message or exit
    // to show up. Both have to wait for the rip.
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
    const auto statement = run.release("x");
    // The delayed answer keeps the transfer open long enough to look at the window and close it
    // halfway.
    run.server.fault("/download.php", kerv_test::Fault::Delay);
    auto* frame = new updator::Updator(nullptr, "Kerv CD Vizoro", "1.1", ::getpid(), 0);
    updator::publish_check_result({updator::CheckState::Pending, {}});
    // The test supplies the signed statement itself and calls runstuff(), so the download starts
    // without a check or an offer.
    frame->statement = statement;
    frame->runstuff();
    ASSERT_NE(frame->progress, nullptr);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(frame->GetName().utf8_string(), "Updating Kerv CD Vizoro to 1.1");
    EXPECT_EQ(frame->GetTitle().utf8_string(), "Kerv CD Vizoro");
    EXPECT_EQ(accessible_name(frame->progress).utf8_string(), "File Progress");
    EXPECT_EQ(frame->progress->GetRange(), 100);
    // A handle of the test's own on the download state: it is read again after the window that
    // owned it is gone. A negative progress marks the end of the transfer.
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
    auto* main = new wxFrame(nullptr, wxID_ANY, "Kerv CD Vizoro");
    set_main_frame_window(main);
    const auto statement = run.release("x");
    run.server.fault("/download.php", kerv_test::Fault::Delay);
    auto* frame = new updator::Updator(nullptr, "Kerv CD Vizoro", "1.1", ::getpid(), 0);
    frame->statement = statement;
    frame->runstuff();
    auto state = frame->download;
    const fs::path downloads = run.home.path() / "downloads";
    // Waits for both signs of a transfer under way, a file in the folder and a request at the
    // server. Otherwise the empty folder below could simply mean that nothing had started.
    ASSERT_TRUE(gui_test::wait_until([&] { return !fs::is_empty(downloads) && run.server.count("/download.php") > 0; }));
    main->Destroy();
    // Destroy() is carried out later, so the test waits until the main frame is really gone. The
    // folder is then checked without further waiting, while the delayed transfer has yet to end.
    ASSERT_TRUE(gui_test::wait_until([] { return main_frame_window() == nullptr; }));
    EXPECT_TRUE(fs::is_empty(downloads));
    EXPECT_TRUE(state->abandoned());
    frame->Destroy();
    ASSERT_TRUE(wait_for_updator_gone());
    // Lets the abandoned transfer run to its end, then looks at the folder once more: the late
    // answer must not bring the file back.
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
    // Gives a report sent by mistake time to arrive before the server's list is found empty.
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
    // The report may arrive after report_error has returned, so the test waits for it at the
    // server.
    ASSERT_TRUE(gui_test::wait_until([&] { return !server.posts().empty(); }));
    testing::internal::GetCapturedStdout();
    // The form encoding turns the space into "+" and the CR LF that ends the message into
    // "%0D%0A". No response body was given, so no second field follows.
    EXPECT_EQ(server.posts()[0].second, "error=lookup+failed%0D%0A");
}

}  // namespace
