// The Rip command in a real main frame: the review that goes back leaves everything as it was,
// the progress callback's gauge value and speed line, and posts that arrive after the rip panel
// is gone.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/rip_panel.h"
#include "dialogs/pre_rip_review.h"
#include "test_mywin_util.h"
#include "test_options_dialogs.h"

namespace {

using namespace options_test;
using kerv_core::RipState;

TEST(RipProgress, GaugeValueAndSpeedLine) {
    struct Case {
        std::int64_t done, total;
        double instant, average;
        int percent;
        const char* line;  // null: no speed line
    } cases[] = {
        {0, 0, 0.0, 0.0, 0, nullptr},
        {150, 100, 2.0, 1.5, 100, "Reading at 2.0x CD speed; average 1.5x. Track 100% complete."},
        {1, 3, 0.0, 0.7, 33, "Reading at 0.0x CD speed; average 0.7x. Track 33% complete."},
        {-5, 100, 3.0, 0.0, 0, "Reading at 3.0x CD speed; average 0.0x. Track 0% complete."},
        {999, 1000, 0.0, 0.0, 99, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.done << "/" << c.total);
        const int percent = rip_panel::track_percent(c.done, c.total);
        EXPECT_EQ(percent, c.percent);
        const auto line = rip_panel::speed_line(c.instant, c.average, percent);
        if (c.line) EXPECT_EQ(line, c.line);
        else EXPECT_EQ(line, std::nullopt);
    }
}

class RipCommand : public testing::Test {
protected:
    void TearDown() override {
        g.tracks.clear();
        g.outputdir.clear();
        g.stop = 0;
    }
    mywin_test::Frame frame;
    TempDir music;
};

// "Go back" in the review: no panel, no thread, no timer, g.stop untouched, the main panel with
// its menus, and the focus on the track list.
TEST_F(RipCommand, GoingBackFromTheReviewChangesNothing) {
    g.outputdir = music.path().string();
    g.tracks = {wxg::TrackRecord{{"track_index", 0}, {"length_bytes", 2352}}};
    g.stop = 1;
    DialogScript script({cancel()});
    wxCommandEvent event;
    frame->rip(event);
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "Review album before ripping");
    EXPECT_FALSE(frame->sp);
    EXPECT_FALSE(frame->rip_thread);
    EXPECT_FALSE(frame->contimer);
    EXPECT_EQ(g.stop.load(), 1);
    EXPECT_TRUE(frame->panel->IsShown());
    EXPECT_NE(frame->GetMenuBar(), nullptr);
    gui_test::flush_events();
    EXPECT_TRUE(frame->tracks->HasFocus() || wxWindow::FindFocus() == frame->tracks ||
                (wxWindow::FindFocus() && wxWindow::FindFocus()->GetParent() == frame->tracks));
}

// The worker's last progress posts can arrive after the poll destroyed the rip panel: they do
// nothing, and the frame survives them.
TEST_F(RipCommand, ProgressPostedAfterThePanelIsGoneDoesNothing) {
    auto* panel = new RipPanel(frame.frame.get(), [] {});
    frame->sp = panel;
    frame->pprogress2 = panel->pprogress2;
    frame->eta = panel->eta;
    frame->_set_track_progress(1, 2, 1.0, 1.0);
    gui_test::flush_events();
    EXPECT_EQ(panel->pprogress2->GetValue(), 50);
    EXPECT_EQ(panel->eta->GetValue(), "Reading at 1.0x CD speed; average 1.0x. Track 50% complete.");

    frame->_set_track_progress(3, 4, 1.0, 1.0);
    panel->Destroy();
    gui_test::flush_events();
    EXPECT_FALSE(frame->pprogress2);
    EXPECT_FALSE(frame->eta);
    EXPECT_FALSE(frame->sp);
}

// Closing the frame while a rip runs, whichever way: the close box or Alt+F4 (a close the user
// may take back), the terminate signal (a forced close) or the Exit command. The rip is asked to
// stop as Abort asks it and the user is told; the frame stays, also through a second close,
// until the worker has ended, and then goes without a message box.
TEST_F(RipCommand, ClosingDuringARipStopsTheRipAndClosesOnceItHasEnded) {
    struct Case {
        const char* way;
        std::function<void(Mywin&)> close;
    } cases[] = {
        {"close box", [](Mywin& f) { f.Close(); }},
        {"terminate signal", [](Mywin& f) { f.Close(true); }},
        {"Exit command", [](Mywin& f) {
             wxCommandEvent event;
             f.endit(event);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        mywin_test::Frame closing;
        mywin_test::MessageBoxes boxes;
        auto* panel = new RipPanel(closing.frame.get(), [] {});
        closing->sp = panel;
        closing->eta = panel->eta;
        // A worker that ends ABORTED once it is asked to stop and the test lets it go.
        auto session = std::make_shared<kerv_core::RipSession>();
        session->transition(RipState::PREPARING);
        session->transition(RipState::RIPPING);
        closing->rip_frame->set_rip_session(session);
        auto release = std::make_shared<std::atomic<bool>>(false);
        struct Release {  // a failed check leaves no worker waiting
            std::shared_ptr<kerv_core::RipSession> session;
            std::shared_ptr<std::atomic<bool>> flag;
            ~Release() {
                session->request_cancel();
                flag->store(true);
            }
        } release_at_end{session, release};
        closing->rip_thread = std::make_shared<DaemonThread>("KervCDRip", [session, release] {
            while (!(session->cancelled() && release->load())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            session->transition(RipState::ABORTED, "Rip cancelled by user");
        });
        closing->rip_thread->start();
        g.stop = 0;

        c.close(*closing.frame);
        gui_test::flush_events();
        ASSERT_TRUE(closing.frame) << "the frame went while the rip was still running";
        EXPECT_EQ(g.stop.load(), 1);
        EXPECT_TRUE(session->cancelled());
        EXPECT_EQ(panel->eta->GetValue(), "Stopping the rip before closing.");

        c.close(*closing.frame);  // once more while the rip stops
        gui_test::flush_events();
        ASSERT_TRUE(closing.frame) << "a second close ended the frame while the rip was still stopping";

        release->store(true);
        ASSERT_TRUE(gui_test::wait_until([&] { return !closing->rip_thread->is_alive(); }));
        wxTimer timer;
        wxTimerEvent tick(timer);
        closing->check_rip(tick);
        gui_test::flush_events();
        EXPECT_FALSE(closing.frame) << "the frame stayed after the rip had ended";
        EXPECT_TRUE(boxes.shown.empty()) << boxes.shown.front().title;
    }
}

}  // namespace
