// The lookup progress dialog, the stage ticker and Mywin::_ui_call_sync, in real windows.
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include "app/lookup_progress.h"
#include "core/errors.h"
#include "test_mywin_util.h"
#include "gui/accessibility.h"
#include "gui/speech.h"

using mywin_test::drive_with;
using mywin_test::Drives;
using mywin_test::Frame;

namespace {

struct FakeSpeaker : Speaker {
    std::vector<std::string> said;
    void speak(const std::string& text, bool) override { said.push_back(text); }
};

// A plain parent frame and a dialog on it; the cancel callback counts its calls.
class ProgressDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        parent = new wxFrame(nullptr, wxID_ANY, "Lookup parent", wxPoint(40, 40), wxSize(500, 400));
        parent->Show();
        dialog = new MetadataLookupProgressDialog(parent, [this] {
            ++cancels;
            if (throw_in_callback) throw std::runtime_error("callback failed");
        });
        dialog->Show();
        dialog->Raise();
    }
    void TearDown() override {
        if (dialog) dialog->Destroy();
        parent->Destroy();
        gui_test::flush_events();
    }

    wxFrame* parent = nullptr;
    wxWeakRef<MetadataLookupProgressDialog> dialog;
    int cancels = 0;
    bool throw_in_callback = false;
};

TEST_F(ProgressDialogTest, TextsNamesAndFocus) {
    EXPECT_EQ(dialog->GetTitle().utf8_string(), "Looking up CD metadata");
    EXPECT_TRUE(dialog->HasFlag(wxCAPTION));
    EXPECT_TRUE(dialog->HasFlag(wxCLOSE_BOX));
    EXPECT_FALSE(dialog->HasFlag(wxRESIZE_BORDER));
    EXPECT_FALSE(dialog->IsModal());

    // Top to bottom: the introduction, the status line, the gauge and Cancel.
    std::vector<wxWindow*> children(dialog->GetChildren().begin(), dialog->GetChildren().end());
    ASSERT_EQ(children.size(), 4u);
    auto* intro = dynamic_cast<wxStaticText*>(children[0]);
    ASSERT_NE(intro, nullptr);
    EXPECT_EQ(intro->GetLabel().utf8_string(),
              "Kerv is looking up this disc online. The application remains responsive.");
    EXPECT_EQ(children[1], dialog->status);
    EXPECT_EQ(children[2], dialog->gauge);
    EXPECT_EQ(children[3], dialog->cancel);

    EXPECT_EQ(dialog->status->GetValue().utf8_string(), "Starting metadata lookup...");
    EXPECT_FALSE(dialog->status->IsEditable());
    EXPECT_FALSE(dialog->status->IsMultiLine());
    EXPECT_EQ(dialog->gauge->GetRange(), 100);
    EXPECT_EQ(dialog->gauge->GetValue(), 0);
    EXPECT_EQ(dialog->cancel->GetLabel().utf8_string(), "Cancel");
    EXPECT_EQ(dialog->cancel->GetId(), wxID_CANCEL);
    EXPECT_TRUE(dialog->cancel->IsEnabled());

    const std::pair<wxWindow*, const char*> names[] = {
        {intro, "Metadata lookup instructions"},
        {dialog->status, "Metadata lookup status"},
        {dialog->gauge, "Metadata lookup progress"},
        {dialog->cancel, "Cancel metadata lookup"},
    };
    for (const auto& [control, name] : names) EXPECT_EQ(accessible_name(control).utf8_string(), name);

    EXPECT_GE(dialog->GetMinSize().GetWidth(), 520);
    EXPECT_GE(dialog->GetMinSize().GetHeight(), 180);
    EXPECT_GE(dialog->GetSize().GetWidth(), 520);
    EXPECT_GE(dialog->GetSize().GetHeight(), 180);

    ASSERT_TRUE(gui_test::activate(dialog));
    EXPECT_TRUE(gui_test::wait_until([&] { return wxWindow::FindFocus() == dialog->cancel; }));
}

TEST_F(ProgressDialogTest, SetStatusTextAndGauge) {
    struct Case {
        nlohmann::json text;
        nlohmann::json percent;
        int gauge_before;
        std::string shown;
        int gauge_after;
    };
    const std::vector<Case> cases = {
        {"Querying MusicBrainz for this disc...", 30, 0, "Querying MusicBrainz for this disc...", 30},
        {"over", 150, 30, "over", 100},
        {"under", -3, 30, "under", 0},
        {"fraction", 45.9, 0, "fraction", 45},
        {"negative fraction", -0.5, 30, "negative fraction", 0},
        {"none", nullptr, 30, "none", 30},
        {"a text", "fifty", 30, "a text", 30},
        {"a flag", true, 30, "a flag", 30},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 30, "not a number", 30},
        {"infinite", std::numeric_limits<double>::infinity(), 30, "infinite", 30},
        {"huge", 1e300, 30, "huge", 100},
        {3, 7, 30, "3", 7},
        {nullptr, 8, 30, "", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        dialog->gauge->SetValue(c.gauge_before);
        dialog->set_status(c.text, c.percent);
        EXPECT_EQ(dialog->status->GetValue().utf8_string(), c.shown);
        EXPECT_EQ(dialog->gauge->GetValue(), c.gauge_after);
    }
}

// Cancel by keyboard and by the close box: the callback runs, Cancel is disabled, the status
// says so, and the dialog stays open until finish().
enum class Way { Escape, EnterOnCancel, SpaceOnCancel, CloseBox };

class ProgressDialogCancel : public ProgressDialogTest, public ::testing::WithParamInterface<Way> {};

TEST_P(ProgressDialogCancel, CancelsAndStaysOpen) {
    ASSERT_TRUE(gui_test::activate(dialog));
    ASSERT_TRUE(gui_test::wait_until([&] { return wxWindow::FindFocus() == dialog->cancel; }));
    wxUIActionSimulator sim;
    switch (GetParam()) {
        case Way::Escape: sim.Char(WXK_ESCAPE); break;
        case Way::EnterOnCancel: sim.Char(WXK_RETURN); break;
        case Way::SpaceOnCancel: sim.Char(' '); break;
        case Way::CloseBox: dialog->Close(); break;
    }
    ASSERT_TRUE(gui_test::wait_until([&] { return cancels > 0; }));
    gui_test::flush_events();
    EXPECT_EQ(cancels, 1);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_FALSE(dialog->cancel->IsEnabled());
    EXPECT_EQ(dialog->status->GetValue().utf8_string(), "Cancelling metadata lookup...");
    // The keyboard focus is not lost with the disabled button: it is on the status line.
    EXPECT_TRUE(gui_test::wait_until([&] { return wxWindow::FindFocus() == dialog->status; }));

    // A further close request repeats the cancel and still does not close the dialog.
    dialog->Close();
    gui_test::flush_events();
    EXPECT_EQ(cancels, 2);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->IsShown());

    dialog->finish();
    EXPECT_TRUE(gui_test::wait_until([&] { return !dialog; }));
}

INSTANTIATE_TEST_SUITE_P(Ways, ProgressDialogCancel,
                         ::testing::Values(Way::Escape, Way::EnterOnCancel, Way::SpaceOnCancel, Way::CloseBox));

TEST_F(ProgressDialogTest, FailingCancelCallbackIsIgnored) {
    throw_in_callback = true;
    wxCommandEvent press(wxEVT_BUTTON, wxID_CANCEL);
    EXPECT_NO_THROW(dialog->_cancel(press));
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(dialog->status->GetValue().utf8_string(), "Cancelling metadata lookup...");
    EXPECT_TRUE(dialog->IsShown());
}

TEST_F(ProgressDialogTest, FinishFillsTheGaugeAndDestroys) {
    dialog->set_status("Applying metadata to the track list...", 90);
    dialog->finish();
    // Until it is gone, it ignores further updates.
    if (dialog) {
        EXPECT_EQ(dialog->gauge->GetValue(), 100);
        dialog->set_status("late", 5);
        EXPECT_EQ(dialog->status->GetValue().utf8_string(), "Applying metadata to the track list...");
        EXPECT_EQ(dialog->gauge->GetValue(), 100);
    }
    EXPECT_TRUE(gui_test::wait_until([&] { return !dialog; }));
}

// ---- The main frame's stages and ticker ----

class StageTicker : public ::testing::Test {
protected:
    void SetUp() override {
        set_announcement_clock([this] { return now; });
        saved_speaker = std::move(_accessible_speaker);
        auto fake = std::make_unique<FakeSpeaker>();
        speaker = fake.get();
        _accessible_speaker = std::move(fake);
        frame.emplace();
        f = frame->frame.get();
        f->_lookup_cancel = std::make_shared<LookupCancelEvent>();
        open_dialog();
    }
    void TearDown() override {
        if (f && f->_lookup_dialog) f->_lookup_dialog->Destroy();
        frame.reset();
        _accessible_speaker = std::move(saved_speaker);
        set_announcement_clock({});
    }

    void open_dialog() {
        f->_lookup_dialog = new MetadataLookupProgressDialog(f, [this] { f->_cancel_metadata_lookup(); });
        f->_lookup_dialog->Show();
        ASSERT_TRUE(gui_test::activate(f->_lookup_dialog.get()));
    }
    std::string status() const { return f->_lookup_dialog->status->GetValue().utf8_string(); }
    // One tick at `elapsed` seconds after the stage began at `stage_start`; true when it spoke.
    bool tick_at(double stage_start, double elapsed) {
        now = stage_start + elapsed;
        const size_t before = speaker->said.size();
        f->_lookup_stage_tick();
        return speaker->said.size() > before;
    }

    double now = 1000.0;
    Drives drives{{drive_with(std::nullopt)}};
    std::optional<Frame> frame;
    Mywin* f = nullptr;
    FakeSpeaker* speaker = nullptr;
    std::unique_ptr<Speaker> saved_speaker;
};

TEST_F(StageTicker, NoTickBeforeTheFirstStage) {
    now = 1010.0;
    f->_lookup_stage_tick();
    EXPECT_EQ(status(), "Starting metadata lookup...");
    EXPECT_TRUE(speaker->said.empty());
    EXPECT_FALSE(f->_lookup_stage_started.has_value());
}

TEST_F(StageTicker, StageBeginShowsTheStageAndTheTickCountsIt) {
    f->_lookup_stage_begin("musicbrainz", "Querying MusicBrainz for this disc...", 30);
    EXPECT_EQ(status(), "Querying MusicBrainz for this disc...");
    EXPECT_EQ(f->_lookup_dialog->gauge->GetValue(), 30);
    EXPECT_EQ(f->_lookup_stage_started, 1000.0);
    EXPECT_EQ(f->_lookup_stage_last_announce, 0.0);

    EXPECT_FALSE(tick_at(1000.0, 12.3));
    EXPECT_EQ(status(), "Querying MusicBrainz for this disc... \u2014 12 seconds elapsed.");
    EXPECT_EQ(f->_lookup_dialog->gauge->GetValue(), 30);  // the tick leaves the gauge alone

    // A clock that went back counts as no time at all.
    EXPECT_FALSE(tick_at(1000.0, -4.0));
    EXPECT_EQ(status(), "Querying MusicBrainz for this disc... \u2014 0 seconds elapsed.");
}

TEST_F(StageTicker, SpokenMarksEachInAFreshStage) {
    struct Case {
        double elapsed;
        bool spoken;
        const char* count;
    };
    const Case cases[] = {
        {4.5, true, "4"},      {5.75, false, "6"},   {3.0, false, "3"},    {9.31, true, "9"},
        {20.69, true, "21"},   {30.0, true, "30"},   {60.7, false, "61"},  {119.4, true, "119"},
        {120.4, true, "120"},  {150.2, false, "150"}, {180.3, true, "180"}, {181.3, false, "181"},
        {240.9, true, "241"},  {241.0, false, "241"}, {600.0, true, "600"}, {0.0, false, "0"},
    };
    double start = 2000.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed);
        start += 1000.0;
        now = start;
        f->_lookup_stage_begin("gnudb_query", "MusicBrainz did not match. Querying GnuDB/CDDB...", 45);
        const std::string line =
            std::string("MusicBrainz did not match. Querying GnuDB/CDDB... \u2014 ") + c.count + " seconds elapsed.";
        EXPECT_EQ(tick_at(start, c.elapsed), c.spoken);
        EXPECT_EQ(status(), line);
        if (c.spoken) {
            EXPECT_EQ(speaker->said.back(), line);
        }
    }
}

TEST_F(StageTicker, SpokenTicksOfOneStageAreFourSecondsApart) {
    now = 5000.0;
    f->_lookup_stage_begin("musicbrainz", "Querying MusicBrainz for this disc...", 30);
    // Every tick a second apart near the marks, as the timer fires.
    const std::pair<double, bool> ticks[] = {
        {4.5, true},   {5.5, false},  {9.6, true},   {10.6, false}, {19.5, true},  {20.5, false},
        {120.4, true}, {120.9, false}, {180.3, true}, {181.3, false}, {239.2, false}, {240.2, true},
    };
    for (const auto& [elapsed, spoken] : ticks) {
        SCOPED_TRACE(elapsed);
        EXPECT_EQ(tick_at(5000.0, elapsed), spoken);
    }
    ASSERT_TRUE(f->_lookup_stage_last_announce.has_value());
    EXPECT_NEAR(*f->_lookup_stage_last_announce, 240.2, 1e-9);
}

TEST_F(StageTicker, ANewStageSpeaksAtItsOwnFiveSecondMark) {
    now = 7000.0;
    f->_lookup_stage_begin("musicbrainz", "Querying MusicBrainz for this disc...", 30);
    EXPECT_TRUE(tick_at(7000.0, 5.0));
    // The next stage begins a second later; its 5 s mark is 6 s after the last spoken tick.
    now = 7006.0;
    f->_lookup_stage_begin("release_choice", "MusicBrainz found several editions. Choose the matching release.", 45);
    EXPECT_TRUE(tick_at(7006.0, 4.6));
    EXPECT_EQ(speaker->said.back(),
              "MusicBrainz found several editions. Choose the matching release. \u2014 5 seconds elapsed.");
}

TEST_F(StageTicker, SpokenTickIsForcedOverARecentRepeat) {
    now = 8000.0;
    f->_lookup_stage_begin("musicbrainz", "Querying MusicBrainz for this disc...", 30);
    const std::string line = "Querying MusicBrainz for this disc... \u2014 5 seconds elapsed.";
    now = 8004.8;
    _announce_accessible(f, line);
    ASSERT_EQ(speaker->said.size(), 1u);
    // Half a second later the same line would be dropped as a repeat, unless forced.
    EXPECT_TRUE(tick_at(8000.0, 5.3));
    ASSERT_EQ(speaker->said.size(), 2u);
    EXPECT_EQ(speaker->said.back(), line);
}

TEST_F(StageTicker, NoTickAfterFinish) {
    now = 9000.0;
    f->_lookup_stage_begin("musicbrainz", "Querying MusicBrainz for this disc...", 30);
    const auto last_announcement = f->_last_accessible_announcement;
    f->_lookup_dialog->finish();
    // Destroyed at the next idle time; until then a tick neither shows nor announces anything.
    EXPECT_FALSE(tick_at(9000.0, 5.0));
    if (f->_lookup_dialog) {
        EXPECT_EQ(status(), "Querying MusicBrainz for this disc...");
    }
    EXPECT_EQ(f->_last_accessible_announcement, last_announcement);
    gui_test::flush_events();
    EXPECT_FALSE(f->_lookup_dialog);
    EXPECT_FALSE(tick_at(9000.0, 10.0));
    EXPECT_TRUE(speaker->said.empty());
    EXPECT_EQ(f->_last_accessible_announcement, last_announcement);
    // The stage stays on the frame after the lookup.
    EXPECT_EQ(f->_lookup_stage_display, "Querying MusicBrainz for this disc...");
}

TEST_F(StageTicker, CancelFlag) {
    f->_lookup_cancel.reset();
    EXPECT_FALSE(f->_lookup_cancel_requested());
    f->_cancel_metadata_lookup();  // no lookup yet: nothing to set, no failure
    EXPECT_FALSE(f->_lookup_cancel_requested());

    f->_lookup_cancel = std::make_shared<LookupCancelEvent>();
    EXPECT_FALSE(f->_lookup_cancel_requested());
    // Cancel in the dialog sets the flag; the dialog stays.
    wxCommandEvent press(wxEVT_BUTTON, wxID_CANCEL);
    f->_lookup_dialog->_cancel(press);
    EXPECT_TRUE(f->_lookup_cancel_requested());
    EXPECT_TRUE(f->_lookup_dialog);
    // Once cancelled, a slow stage's ticks neither replace "Cancelling metadata lookup..." nor
    // speak its elapsed time (the 5-second mark was said before the cancel was heard).
    now = 1000.0;
    f->_lookup_stage_begin("musicbrainz", "Querying MusicBrainz for this disc...", 30);
    f->_lookup_dialog->_cancel(press);
    EXPECT_EQ(status(), "Cancelling metadata lookup...");
    speaker->said.clear();
    tick_at(1000.0, 2.0);
    tick_at(1000.0, 5.0);
    EXPECT_EQ(status(), "Cancelling metadata lookup...");
    EXPECT_TRUE(speaker->said.empty());
}

// ---- _ui_call_sync ----

using namespace std::chrono_literals;

class UiCallSync : public ::testing::Test {
protected:
    void SetUp() override {
        frame.emplace();
        f = frame->frame.get();
        f->_lookup_cancel = std::make_shared<LookupCancelEvent>();
    }
    void TearDown() override {
        if (worker.joinable()) worker.join();
        frame.reset();
    }
    // Runs `body` on a worker thread and handles GUI events until it has finished.
    bool run_worker(std::function<void()> body, int limit_ms = 5000) {
        finished = false;
        worker = std::thread([this, body = std::move(body)] {
            body();
            finished = true;
        });
        const bool ok = gui_test::wait_until([&] { return finished.load(); }, limit_ms);
        if (ok) worker.join();
        return ok;
    }

    Drives drives{{drive_with(std::nullopt)}};
    std::optional<Frame> frame;
    Mywin* f = nullptr;
    std::thread worker;
    std::atomic<bool> finished{false};
};

TEST_F(UiCallSync, RunsOnTheGuiThreadAndReturnsTheValue) {
    std::optional<std::string> answer;
    bool on_gui_thread = false;
    ASSERT_TRUE(run_worker([&] {
        std::string text = "second";
        answer = f->_ui_call_sync(
            [&](const std::string& row, int n) {
                on_gui_thread = wxIsMainThread();
                return row + " of " + std::to_string(n);
            },
            text, 3);
    }));
    EXPECT_TRUE(on_gui_thread);
    EXPECT_EQ(answer, "second of 3");

    // A void callable.
    int calls = 0;
    ASSERT_TRUE(run_worker([&] { f->_ui_call_sync([&] { ++calls; }); }));
    EXPECT_EQ(calls, 1);
}

TEST_F(UiCallSync, TheCallablesOwnErrorReachesTheWorker) {
    std::string caught;
    ASSERT_TRUE(run_worker([&] {
        try {
            f->_ui_call_sync([]() -> int { throw std::invalid_argument("no such release"); });
        } catch (const kerv::InterruptedError&) {
            caught = "InterruptedError";
        } catch (const std::invalid_argument& error) {
            caught = std::string("invalid_argument: ") + error.what();
        }
    }));
    EXPECT_EQ(caught, "invalid_argument: no such release");
}

TEST_F(UiCallSync, CancelledBeforeThePostedCallRuns) {
    f->_cancel_metadata_lookup();
    bool called = false;
    std::string outcome;
    finished = false;
    worker = std::thread([&] {
        try {
            auto value = f->_ui_call_sync([&] {
                called = true;
                return 1;
            });
            outcome = value ? "value" : "none";
        } catch (const kerv::InterruptedError& error) {
            outcome = error.what();
        }
        finished = true;
    });
    // The GUI thread is busy: the worker's first slice ends unanswered and it leaves at once.
    for (int i = 0; i < 100 && !finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished);
    EXPECT_EQ(outcome, "Metadata lookup cancelled");
    gui_test::flush_events();  // the posted call runs now and skips the callable
    EXPECT_FALSE(called);
}

TEST_F(UiCallSync, CancelAfterThePostButBeforeTheCallRuns) {
    // The flag is set after the worker posted, while the GUI thread had not yet run the call:
    // the callable is skipped, and the worker either finds the call done (no value) or leaves
    // after a slice with the cancel. It never gets a value.
    std::atomic<bool> calling{false};
    bool called = false;
    std::string outcome;
    finished = false;
    worker = std::thread([&] {
        calling = true;
        try {
            auto value = f->_ui_call_sync([&] {
                called = true;
                return 7;
            });
            outcome = value ? "value" : "none";
        } catch (const kerv::InterruptedError&) {
            outcome = "interrupted";
        }
        finished = true;
    });
    while (!calling) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    f->_cancel_metadata_lookup();
    EXPECT_TRUE(gui_test::wait_until([&] { return finished.load(); }));
    worker.join();
    gui_test::flush_events();
    EXPECT_FALSE(called);
    EXPECT_TRUE(outcome == "none" || outcome == "interrupted") << outcome;
}

TEST_F(UiCallSync, CancelWhileTheCallableRunsLeavesAtTheEndOfTheSlice) {
    std::atomic<bool> worker_left{false};
    std::string outcome;
    std::string seen_after_worker_left;
    const std::string* worker_copy = nullptr;
    bool callable_ended = false;
    worker = std::thread([&] {
        try {
            std::string row = "Polar Night";
            worker_copy = &row;
            f->_ui_call_sync(
                [&](const std::string& r) {
                    f->_cancel_metadata_lookup();
                    // A chooser still open: the GUI thread is busy here for up to 2 s.
                    for (int i = 0; i < 200 && !worker_left; ++i) std::this_thread::sleep_for(10ms);
                    // The argument is the call's own copy, alive after the worker's is gone.
                    if (&r != worker_copy) seen_after_worker_left = r;
                    callable_ended = true;
                    return r.size();
                },
                row);
            outcome = "returned";
        } catch (const kerv::InterruptedError& error) {
            outcome = error.what();
        }
        worker_left = true;
    });
    ASSERT_TRUE(gui_test::wait_until([&] { return callable_ended; }));
    worker.join();
    EXPECT_EQ(outcome, "Metadata lookup cancelled");
    EXPECT_TRUE(worker_left);
    EXPECT_EQ(seen_after_worker_left, "Polar Night");
}

TEST_F(UiCallSync, OnTheGuiThreadItRunsAtOnce) {
    // The GUI thread cannot wait for its own queue; it must neither hang nor skip the call.
    auto value = f->_ui_call_sync([](int n) { return n * 2; }, 21);
    EXPECT_EQ(value, 42);
    EXPECT_THROW(f->_ui_call_sync([]() -> int { throw std::runtime_error("chooser failed"); }), std::runtime_error);

    bool called = false;
    f->_cancel_metadata_lookup();
    EXPECT_THROW(f->_ui_call_sync([&] { called = true; }), kerv::InterruptedError);
    EXPECT_FALSE(called);
}

// The frame goes while a worker waits for it: the worker leaves with a cancel, the callable
// never runs on a dying frame, and the cancel flag is set for the worker's next cancel point.
enum class Close { DestroyScheduled, DeletedAtOnce };

class UiCallSyncFrameCloses : public UiCallSync, public ::testing::WithParamInterface<Close> {};

TEST_P(UiCallSyncFrameCloses, WorkerLeavesCancelled) {
    auto cancel = f->_lookup_cancel;
    std::atomic<bool> calling{false};
    bool called = false;
    std::string outcome;
    finished = false;
    worker = std::thread([&, frame_ptr = f] {
        calling = true;
        try {
            frame_ptr->_ui_call_sync([&] { called = true; });
            outcome = "returned";
        } catch (const kerv::InterruptedError& error) {
            outcome = error.what();
        }
        finished = true;
    });
    while (!calling) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the call is posted and the worker waits
    if (GetParam() == Close::DestroyScheduled) {
        f->Destroy();
    } else {
        delete f;
    }
    f = nullptr;
    EXPECT_TRUE(gui_test::wait_until([&] { return finished.load(); }, 3000));
    worker.join();
    gui_test::flush_events();
    EXPECT_EQ(outcome, "Metadata lookup cancelled");
    EXPECT_FALSE(called);
    EXPECT_TRUE(cancel->is_set());
    EXPECT_FALSE(frame->frame);
}

INSTANTIATE_TEST_SUITE_P(Ways, UiCallSyncFrameCloses, ::testing::Values(Close::DestroyScheduled, Close::DeletedAtOnce));

}  // namespace
