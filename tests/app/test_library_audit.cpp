// The library audit command end to end in the real main frame: the folder chooser, the scan on
// its worker thread under the progress window, and the archive audit dialog; a library holding
// a named pipe and links to /dev/zero; a scan held up (a slow network folder) while the window
// goes on handling events, then cancelled or let finish.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/stattext.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include "core/kerv_archive.h"
#include "dialogs/archive_audit.h"
#include "library_fixture.h"
#include "gui/accessibility.h"
#include "rip/library_audit.h"
#include "test_mywin_util.h"
#include "test_options_dialogs.h"

namespace {

using namespace options_test;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using library_fixture::entry;
using library_fixture::write;
using library_fixture::write_manifest;
using Rows = std::vector<std::vector<std::string>>;

// What the audit dialog showed.
struct AuditView {
    std::string title, summary, summary_name, list_name;
    std::vector<std::string> columns;
    Rows rows;
    bool list_focused = false;
};

Answer read_audit(AuditView& view) {
    return [&view](wxDialog* d) {
        auto* dialog = dynamic_cast<ArchiveAuditDialog*>(d);
        if (!dialog) return wxID_CANCEL;
        view.title = d->GetTitle().utf8_string();
        view.summary = dialog->summary_line->GetLabel().utf8_string();
        view.summary_name = accessible_name(dialog->summary_line).utf8_string();
        view.list_name = accessible_name(dialog->list).utf8_string();
        for (unsigned c = 0; c < dialog->list->GetColumnCount(); ++c)
            view.columns.push_back(dialog->list->GetColumn(c)->GetTitle().utf8_string());
        for (int r = 0; r < dialog->list->GetItemCount(); ++r) {
            std::vector<std::string> row;
            for (unsigned c = 0; c < dialog->list->GetColumnCount(); ++c)
                row.push_back(dialog->list->GetTextValue(r, c).utf8_string());
            view.rows.push_back(row);
        }
        return wxID_OK;
    };
}

// A timer that raises a flag when it fires.
class FlagTimer : public wxTimer {
public:
    explicit FlagTimer(bool& fired) : fired_(fired) {}
    void Notify() override { fired_ = true; }

private:
    bool& fired_;
};

class LibraryAuditCommand : public testing::Test {
protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override {
        library_audit::set_scan_hook({});
        reset_settings();
    }
    mywin_test::Frame frame;
};

TEST_F(LibraryAuditCommand, ReportsIntactChangedAndMissingFilesAndRefusesPipesAndDevZero) {
    TempDir library;
    const fs::path album = library.path() / "Artist" / "Album";
    for (const char* name : {"01.flac", "02.flac", "03.flac", "04.flac", "05.flac"}) write(album / name, name);
    write_manifest(album, "Blue Album",
                   {entry(album, 1, "01.flac"), entry(album, 2, "02.flac"), entry(album, 3, "03.flac"),
                    entry(album, 4, "04.flac"), entry(album, 5, "05.flac")});
    write(album / "02.flac", "changed since the rip");
    fs::remove(album / "03.flac");
    fs::remove(album / "04.flac");
    ASSERT_EQ(mkfifo((album / "04.flac").c_str(), 0600), 0);
    fs::remove(album / "05.flac");
    fs::create_symlink("/dev/zero", album / "05.flac");
    fs::create_directories(library.path() / "Pipe");
    ASSERT_EQ(mkfifo((library.path() / "Pipe" / kerv_archive::MANIFEST_NAME).c_str(), 0600), 0);
    fs::create_directories(library.path() / "Zero");
    fs::create_symlink("/dev/zero", library.path() / "Zero" / kerv_archive::MANIFEST_NAME);

    // None of them holds the scan: it ends before a progress window is due, so the results
    // come straight after the chooser.
    AuditView view;
    DialogScript script({folder(library.path().string()), read_audit(view)});
    run_menu(frame.frame.get(), "Options.", "Revalidate archived library...");
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.unexpected, 0);
    EXPECT_EQ(view.title, "Kerv archive revalidation");
    EXPECT_EQ(view.summary_name, "Archive audit summary");
    EXPECT_EQ(view.list_name, "Archive audit results");
    EXPECT_EQ(view.columns, (std::vector<std::string>{"Album", "Track", "File", "Result"}));
    EXPECT_EQ(view.summary, "3 album manifest(s) checked. 1 track file(s) verified; 3 changed or invalid; 3 missing.");
    Rows rows = view.rows;
    std::sort(rows.begin(), rows.end());  // sibling folders come in the file system's order
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Blue Album", "01", "01.flac", "VERIFIED"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"Blue Album", "02", "02.flac", "CHANGED / CORRUPT"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"Blue Album", "03", "03.flac", "MISSING"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"Blue Album", "04", "04.flac", "MISSING"}));
    EXPECT_EQ(rows[4], (std::vector<std::string>{"Blue Album", "05", "05.flac", "MISSING"}));
    EXPECT_EQ(rows[5][0], "Pipe");
    EXPECT_EQ(rows[6][0], "Zero");
    for (int i : {5, 6}) {
        EXPECT_EQ(rows[i][1], "00");
        EXPECT_EQ(rows[i][2], "Kerv Archive Manifest.json");
        EXPECT_EQ(rows[i][3].rfind("MANIFEST ERROR: Not a regular file: '", 0), 0u) << rows[i][3];
    }
}

// A scan held up inside the library, as on a slow network folder: the scan runs on its own
// thread, the window goes on handling events (posted calls, timers) and the progress window
// shows how far it has come. Then it is either cancelled with Escape, which shows nothing, also
// once the held-up scan ends later; or let go, and the report follows.
TEST_F(LibraryAuditCommand, TheWindowStaysResponsiveWhileASlowScanRunsAndCanCancelIt) {
    TempDir library;
    library_fixture::one_track_albums(library.path(), {"A", "B"});
    g.outputdir = library.path().string();

    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "let finish");
        std::atomic<bool> held{false}, release{false}, on_gui_thread{false}, hook_done{false};
        library_audit::set_scan_hook([&](const kerv_archive::ScanProgress& at) {
            if (wxThread::IsMain()) on_gui_thread = true;
            if (at.files == 0 && at.at.filename() == "01.flac") {  // the first track file
                held = true;
                // Held until released; the bound only keeps a broken build from hanging.
                for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            hook_done = held.load();
        });

        bool posted_call_ran = false, timer_fired = false, became_active = false;
        std::string progress_shown;
        AuditView view;
        std::vector<Answer> answers = {folder(library.path().string()), shown([&](wxDialog* d) {
            ASSERT_TRUE(gui_test::wait_until([&] { return held.load(); }));
            // The frame under the progress window still handles what is posted to it.
            frame->CallAfter([&] { posted_call_ran = true; });
            FlagTimer timer(timer_fired);
            timer.StartOnce(50);
            EXPECT_TRUE(gui_test::wait_until([&] { return posted_call_ran && timer_fired; }, 3000));
            auto* progress = static_cast<ArchiveAuditProgressDialog*>(d);
            gui_test::wait_until([&] { return progress->status->GetLabel().Contains("in 1 album manifest(s)"); }, 3000);
            progress_shown = progress->status->GetLabel().utf8_string();
            EXPECT_TRUE(d->IsModal());  // still held
            if (cancel) {
                became_active = gui_test::activate(d);
                wxUIActionSimulator().Char(WXK_ESCAPE);
                gui_test::wait_until([d] { return !d->IsModal(); }, 3000);
            } else {
                release = true;
                gui_test::wait_until([d] { return !d->IsModal(); }, 10000);
            }
            if (d->IsModal()) d->EndModal(wxID_ABORT);
        })};
        if (!cancel) answers.push_back(read_audit(view));
        DialogScript script(answers);
        run_menu(frame.frame.get(), "Options.", "Revalidate archived library...");

        EXPECT_FALSE(on_gui_thread) << "the scan ran on the GUI thread";
        EXPECT_TRUE(posted_call_ran);
        EXPECT_TRUE(timer_fired);
        EXPECT_EQ(progress_shown, "Checked 0 track file(s) in 1 album manifest(s); 2 folder(s) searched.");
        if (cancel) {
            EXPECT_TRUE(became_active);
            ASSERT_EQ(script.seen.size(), 2u);  // the chooser and the progress window only
            EXPECT_FALSE(hook_done);            // the scan is still held: nothing waited for it
            // The held-up scan ends after its window has gone: nothing more is shown.
            release = true;
            EXPECT_TRUE(gui_test::wait_until([&] { return hook_done.load(); }));
            gui_test::flush_events();
            EXPECT_EQ(script.seen.size(), 2u);
        } else {
            ASSERT_EQ(script.seen.size(), 3u);
            EXPECT_EQ(view.summary,
                      "2 album manifest(s) checked. 2 track file(s) verified; 0 changed or invalid; 0 missing.");
            EXPECT_EQ(view.rows.size(), 2u);
        }
        EXPECT_EQ(script.unexpected, 0);
        release = true;
        library_audit::set_scan_hook({});
    }
}

}  // namespace
