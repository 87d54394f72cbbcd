// The archive audit dialog and the library scan's progress window in real windows: what they
// show, their size on the screen, the keyboard (focus, Tab, Enter, Escape), and the progress
// window's end when the scan ends or is cancelled.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include "dialog_test_util.h"
#include "dialogs/archive_audit.h"
#include "dialogs/dialog_util.h"
#include "gui/accessibility.h"
#include "rip/library_audit.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using dialog_test::press;
using Rows = std::vector<std::vector<std::string>>;

// The albums stand out of alphabetical order, so a list that sorted itself would fail the
// comparison. The angle brackets, ampersand, quotes and accented letters show whether a cell takes
// its text as markup or loses characters on the way to the control and back.
const Rows kRows = {
    {"Zebra Album", "10", "10 Last.flac", "VERIFIED"},
    {"Apple Album", "02", "02 Second.flac", "CHANGED / CORRUPT"},
    {"Broken", "00", "Kerv Archive Manifest.json", "MANIFEST ERROR: the manifest is not valid JSON: <odd> & \"text\""},
    {"Été", "123", "123 Été.ogg", "NO HASH"},
};
const char* kSummary = "3 album manifest(s) checked. 1 track file(s) verified; 3 changed or invalid; 0 missing.";

// Reads the cells back as UTF-8, the encoding of kRows, so both sides compare byte for byte. A
// list without rows gives an empty result.
Rows rows_of(wxDataViewListCtrl* list) {
    Rows rows;
    for (int r = 0; r < list->GetItemCount(); ++r) {
        std::vector<std::string> row;
        for (unsigned c = 0; c < list->GetColumnCount(); ++c) row.push_back(list->GetTextValue(r, c).utf8_string());
        rows.push_back(row);
    }
    return rows;
}

class ArchiveAudit : public testing::Test {
protected:
    // A member, so it outlives the dialogs, which are locals of the test bodies: each dialog is
    // gone before its parent frame is destroyed.
    dialog_test::Parent parent;
};

TEST_F(ArchiveAudit, ShowsTheSummaryAndTheRowsAsGivenInTheirOrder) {
    ArchiveAuditDialog dialog(parent.frame, kRows, kSummary);
    EXPECT_EQ(dialog.GetTitle(), "Kerv archive revalidation");
    EXPECT_TRUE(dialog.HasFlag(wxRESIZE_BORDER));
    EXPECT_EQ(dialog.summary_line->GetLabel().utf8_string(), kSummary);
    EXPECT_EQ(accessible_name(dialog.summary_line), "Archive audit summary");
    EXPECT_EQ(accessible_name(dialog.list), "Archive audit results");
    // ASSERT, because the loop below asks for columns 0 to 3 and must not run when one is absent.
    ASSERT_EQ(dialog.list->GetColumnCount(), 4u);
    const char* headers[] = {"Album", "Track", "File", "Result"};
    for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(dialog.list->GetColumn(c)->GetTitle(), headers[c]);
    EXPECT_EQ(rows_of(dialog.list), kRows);  // unsorted, unchanged
    EXPECT_EQ(dialog.close->GetId(), wxID_OK);
    EXPECT_EQ(dialog.close->GetLabelText(), "Close");
    EXPECT_EQ(dialog.GetDefaultItem(), dialog.close);
}

TEST_F(ArchiveAudit, OpensAt1050By650OrAsMuchOfItAsTheScreenHasCentredOnItsParent) {
    ArchiveAuditDialog dialog(parent.frame, kRows, kSummary);
    dialog.Show();
    gui_test::flush_events();
    const wxSize area = wxDisplay(0u).GetClientArea().GetSize();
    EXPECT_EQ(dialog.GetSize(), dialogs::clamp_to(wxSize(1050, 650), area));
    const wxRect outer = parent.frame->GetScreenRect(), inner = dialog.GetScreenRect();
    // Worked example: a 500 by 400 frame at (40, 40) has its centre at (290, 240). A 1050 by 650
    // dialog centred there would start at (-235, -85), off the screen.
    const wxPoint pc(outer.x + outer.width / 2, outer.y + outer.height / 2);
    const wxPoint dc(inner.x + inner.width / 2, inner.y + inner.height / 2);
    // Centred on the parent, unless that would push it off the screen.
    if (inner.x > 0 && inner.y > 0) {
        // Halving an odd width or height drops half a pixel, so the two centres may differ
        // slightly even when the placement is right.
        EXPECT_NEAR(dc.x, pc.x, 2);
        EXPECT_NEAR(dc.y, pc.y, 2);
    }
    const int widths[] = {300, 70, 300, 180};
    if (dialog.GetSize().GetWidth() == 1050) {
        // The last column also takes what room is left (GTK's own way).
        for (unsigned c = 0; c < 3; ++c) EXPECT_EQ(dialog.list->GetColumn(c)->GetWidth(), widths[c]);
        // The four widths add up to 850 of the dialog's 1050, so the last column is normally wider
        // than its 180 and only a lower bound holds.
        EXPECT_GE(dialog.list->GetColumn(3)->GetWidth(), widths[3]);
    }
    // Resized, the list takes the change of height.
    const int list_height = dialog.list->GetSize().GetHeight();
    // The width stays as it is, so only the height changes. The layout and the flush must come
    // before the list is measured, or its old height could be read.
    dialog.SetSize(dialog.GetSize().GetWidth(), dialog.GetSize().GetHeight() - 100);
    dialog.Layout();
    gui_test::flush_events();
    EXPECT_EQ(dialog.list->GetSize().GetHeight(), list_height - 100);
}

TEST_F(ArchiveAudit, TheFocusIsOnTheListWithNoRowChosenAndTabReachesClose) {
    for (const Rows& rows : {kRows, Rows{}}) {
        SCOPED_TRACE(rows.size());
        ArchiveAuditDialog dialog(parent.frame, rows, kSummary);
        wxWindow* start = nullptr;
        std::vector<wxWindow*> stops;
        // Both start at 0, which is neither expected value, so a script that never ran cannot pass
        // the checks after the run.
        int cursor = 0, selected = 0;
        // The state is recorded inside the modal loop and compared after it. Focus, cursor and
        // selection are read before the Tabs, which move the focus.
        dialog_test::run_modal(&dialog, [&](wxDialog* d) {
            start = dialog_test::focus_owner();
            cursor = dialogs::cursor_row(dialog.list);
            selected = dialog.list->GetSelectedRow();
            stops = dialog_test::tab_stops(2);
            d->EndModal(wxID_OK);
        });
        EXPECT_EQ(start, dialog.list);
        EXPECT_EQ(cursor, -1);
        EXPECT_EQ(selected, wxNOT_FOUND);
        // Two Tabs make the full round: from the list to Close and back to the list, also when the
        // list is empty.
        EXPECT_EQ(stops, (std::vector<wxWindow*>{dialog.close, dialog.list}));
        EXPECT_EQ(dialog.list->GetItemCount(), static_cast<int>(rows.size()));
    }
}

TEST_F(ArchiveAudit, EnterEscapeCloseAndTheCloseBoxEndTheDialog) {
    struct Case {
        const char* how;
        std::function<void(wxDialog*)> act;
    };
    const std::vector<Case> cases = {
        {"Enter in the list", [](wxDialog*) { press(WXK_RETURN); }},
        {"Escape", [](wxDialog*) { press(WXK_ESCAPE); }},
        {"a click on Close", [](wxDialog* d) { dialog_test::click(d->FindWindow(wxID_OK)); }},
        {"the close box", [](wxDialog* d) { d->Close(); }},
    };
    for (const Rows& rows : {kRows, Rows{}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.how) + (rows.empty() ? ", no rows" : ""));
            ArchiveAuditDialog dialog(parent.frame, rows, kSummary);
            bool ended = false;
            dialog_test::run_modal(&dialog, [&](wxDialog* d) {
                c.act(d);
                // The action may already have ended the loop while its events were flushed; if
                // not, up to two seconds are allowed for it.
                ended = !d->IsModal() || gui_test::wait_until([d] { return !d->IsModal(); }, 2000);
            });
            EXPECT_TRUE(ended);
        }
    }
}

// ---- The progress window ----

struct HookReset {
    // The hook outlives the test that set it and refers to that test's local `release`, so it must
    // be removed on every way out.
    ~HookReset() { library_audit::set_scan_hook({}); }
};

// The progress window's controls, and the end of its modal run: wxID_OK once the job has
// finished (posted from the worker), wxID_CANCEL on Escape or Cancel while the job still runs.
TEST_F(ArchiveAudit, TheProgressWindowEndsWhenTheScanEndsOrOnCancel) {
    HookReset reset;
    TempDir library;
    std::atomic<bool> release{false};
    // Holds the scan at each progress report until `release` is set. The wait is bounded at 2000
    // times 5 ms, about ten seconds a report, so a failed test cannot block the worker for good.
    library_audit::set_scan_hook([&](const kerv_archive::ScanProgress&) {
        for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    struct Case {
        const char* how;
        std::function<void(wxDialog*)> act;
        int result;
    };
    const std::vector<Case> cases = {
        {"the scan ends", [&](wxDialog*) { release = true; }, wxID_OK},
        {"Escape", [](wxDialog*) { press(WXK_ESCAPE); }, wxID_CANCEL},
        {"Enter on Cancel", [](wxDialog*) { press(WXK_RETURN); }, wxID_CANCEL},
        {"the close box", [](wxDialog* d) { d->Close(); }, wxID_CANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // The previous turn left this true. Without the reset the next scan would run straight
        // through and could finish before Escape or Cancel is tried.
        release = false;
        auto job = std::make_shared<library_audit::AuditJob>(library.path());
        ArchiveAuditProgressDialog progress(parent.frame, job);
        EXPECT_EQ(progress.GetTitle(), "Revalidating archived library");
        EXPECT_EQ(accessible_name(progress.status), "Revalidation progress");
        EXPECT_EQ(accessible_name(progress.gauge), "Revalidation activity");
        EXPECT_EQ(accessible_name(progress.cancel), "Cancel the library revalidation");
        // Started only after the window is built, so the scan cannot end before there is a window
        // to tell. The lambda's own shared pointer keeps the job alive for the thread.
        std::thread worker([job] { job->run(); });
        wxWindow* focus = nullptr;
        const int result = dialog_test::run_modal(&progress, [&](wxDialog* d) {
            focus = dialog_test::focus_owner();
            c.act(d);
            // Setting `release` only lets the worker go on; the end of the scan reaches the window
            // later as a posted event, so the script waits for it here.
            gui_test::wait_until([d] { return !d->IsModal(); }, 5000);
        });
        // EXPECT, not ASSERT: returning from here would destroy a thread not yet joined, which
        // terminates the program.
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(focus, progress.cancel);
        // After a cancel the worker may still be held in the hook, so it is let go before the
        // join.
        release = true;
        worker.join();
    }
}

// The worker's end posted after its window has gone is dropped: the window cleared its listener
// when it went.
TEST_F(ArchiveAudit, AScanThatEndsAfterItsWindowHasGoneTouchesNothing) {
    HookReset reset;
    TempDir library;
    std::atomic<bool> release{false};
    library_audit::set_scan_hook([&](const kerv_archive::ScanProgress&) {
        for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto job = std::make_shared<library_audit::AuditJob>(library.path());
    std::thread worker([job] { job->run(); });
    {
        // The window lives only in this block, while the hook holds the scan, so it is destroyed
        // before the job can finish.
        ArchiveAuditProgressDialog progress(parent.frame, job);
        gui_test::flush_events();
    }
    release = true;
    worker.join();
    // Runs whatever the worker posted at its end; a call aimed at the destroyed window would be
    // carried out here.
    gui_test::flush_events();
    EXPECT_TRUE(job->finished());
}

}  // namespace
