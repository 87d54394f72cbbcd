// The Rip command in a real main frame: the review that goes back leaves everything as it was,
// the progress callback's gauge value and speed line, and posts that arrive after the rip panel
// is gone.
#include <gtest/gtest.h>

#include "app/rip_panel.h"
#include "dialogs/pre_rip_review.h"
#include "test_mywin_util.h"
#include "test_options_dialogs.h"

namespace {

using namespace options_test;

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

}  // namespace
