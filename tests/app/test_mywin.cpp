// The main frame in a real window: title, controls, focus, menus, accelerators and the panel
// switch.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include "test_mywin_util.h"
#include "gui/accessibility.h"

using mywin_test::columns_of;
using mywin_test::drive_with;
using mywin_test::Drives;
using mywin_test::Frame;
using mywin_test::rows_of;

namespace {

// Types one key through the windowing system, not by calling a handler, so accelerators and focus
// take part. The simulator sends it to whatever window is active, which is why the tests activate
// the frame first. The flush lets the resulting events be handled before the caller checks
// anything.
void press(int key, int modifiers = wxMOD_NONE) {
    wxUIActionSimulator sim;
    sim.Char(key, modifiers);
    gui_test::flush_events();
}

// GetItemLabel keeps mnemonics and shortcut text, so an "&" or a "\tCtrl+R" added to an item would
// show up in the comparisons.
std::vector<std::string> menu_labels(wxMenu* menu) {
    std::vector<std::string> labels;
    for (wxMenuItem* item : menu->GetMenuItems()) labels.push_back(item->GetItemLabel().utf8_string());
    return labels;
}

}  // namespace

TEST(MywinWindow, TitleNameAndTheTenControlsInOrder) {
    // One drive without a disc. Declared before the frame, it is there when the frame starts and
    // is destroyed after the frame has gone.
    Drives drives({drive_with(std::nullopt)});
    Frame f;
    EXPECT_EQ(f->GetTitle().utf8_string(), "Kerv CD Vizoro 1.0 \u2014 Dravell");
    EXPECT_EQ(accessible_name(f.frame).utf8_string(), "Kerv CD Vizoro.");
    EXPECT_TRUE(f->IsShown());
    EXPECT_EQ(f->panel->GetBackgroundColour(), *wxWHITE);
    EXPECT_TRUE(f->panel->HasFlag(wxWANTS_CHARS));

    // The ten controls in their order, with their texts and accessible names.
    struct Expected {
        wxWindow* control;
        // An empty text or name skips that check in the loop below; it does not demand an empty
        // label.
        std::string text;
        std::string name;  // "" for the controls read by their text
    };
    // Copied into a vector so that the children can be indexed; wxWidgets keeps them in the order
    // in which they were added.
    std::vector<wxWindow*> children(f->panel->GetChildren().begin(), f->panel->GetChildren().end());
    // This must stop the test on a mismatch, because the table and the loop below index up to
    // children[9].
    ASSERT_EQ(children.size(), 10u);
    const std::vector<Expected> expected = {
        {f->ejectb, "Eject.", "Eject CD"},
        {f->refreshb, "Refresh.", "Refresh CD drive and read inserted disc"},
        {children[2], "CD Drive Information.", ""},
        {f->drive, "", "Drive Information."},
        {children[4], "CD Tracks.", ""},
        {f->tracks, "", "Track list."},
        {f->artworkstatus, "", "Cover artwork status"},
        {f->lookup, "Lookup tracks.", ""},
        {f->ripbutton, "Review and rip", "Review album metadata and begin ripping"},
        {f->exitb, "Exit!", ""},
    };
    // Rows 2 and 4 take their control from the child list itself, so the identity check says
    // nothing about them. Their text is compared here and their type by the casts after the loop.
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(children[i], expected[i].control);
        if (!expected[i].text.empty()) {
            EXPECT_EQ(children[i]->GetLabel().utf8_string(), expected[i].text);
        }
        if (!expected[i].name.empty()) {
            EXPECT_EQ(accessible_name(children[i]).utf8_string(), expected[i].name);
        }
    }
    EXPECT_NE(dynamic_cast<wxStaticText*>(children[2]), nullptr);
    EXPECT_NE(dynamic_cast<wxStaticText*>(children[4]), nullptr);
    EXPECT_EQ(f->artworkstatus->GetValue().utf8_string(), "Artwork: not requested");
    EXPECT_FALSE(f->artworkstatus->IsEditable());
    EXPECT_EQ(columns_of(f->drive), std::vector<std::string>{"Drive Information."});
    // The track list's column is "Tracks." once the idle state has been shown.
    EXPECT_EQ(columns_of(f->tracks), std::vector<std::string>{"Tracks."});
    // The album fields as shown before the first lookup.
    EXPECT_EQ(g.disctitle, "Unknown");
    EXPECT_EQ(g.discartist, "unknown");
    EXPECT_EQ(g.discyear, "unknown");
    EXPECT_EQ(g.discgenre, "unknown");
    // Stops here when there is no session, since the next line dereferences it.
    ASSERT_TRUE(f->rip_session);
    EXPECT_EQ(f->rip_session->state.load(), kerv_core::RipState::IDLE);
}

TEST(MywinWindow, StartsIdleWithTheTrackListFocused) {
    Drives drives({drive_with(std::nullopt, 'D'), drive_with(std::nullopt, 'E')});
    Frame f;
    // Focus is only reported for an active window, so FindFocus below depends on this step.
    ASSERT_TRUE(gui_test::activate(f.frame));
    EXPECT_FALSE(f->ejectb->IsEnabled());
    EXPECT_FALSE(f->lookup->IsEnabled());
    EXPECT_TRUE(f->refreshb->IsEnabled());
    EXPECT_TRUE(f->ripbutton->IsEnabled());
    EXPECT_TRUE(f->exitb->IsEnabled());
    EXPECT_EQ(wxWindow::FindFocus(), f->tracks);
    EXPECT_EQ(f->tracks->GetItemCount(), 0);
    EXPECT_EQ(rows_of(f->drive), (std::vector<std::string>{
                                     "CD drive detected: D, E",
                                     "Insert a disc, wait for the drive to settle, then choose Refresh."}));
    // Selection and keyboard cursor are separate in GTK. Both have to be on row 0, the row naming
    // the detected drives.
    EXPECT_EQ(f->drive->GetSelectedRow(), 0);
    EXPECT_EQ(mywin_test::cursor_row(f->drive), 0);
    // No disc was read.
    EXPECT_TRUE(g.tracks.empty());
    EXPECT_FALSE(g.info.has_value());
    // The update check has been started once the loop ran, and only once.
    EXPECT_TRUE(f->_update_check_started.value_or(false));
    // A second start by hand has to leave the flag set. An absent flag counts as not started
    // through value_or.
    f->_start_update_check();
    EXPECT_TRUE(f->_update_check_started.value_or(false));
}

TEST(MywinWindow, MenusWithTheirItemsAndCheckStates) {
    Drives drives;
    // The settings go into the shared record before the frame exists, because the ticks are taken
    // from it when the menus are built.
    g.secure_rip = false;
    g.accuraterip_enabled.reset();  // absent: ticked
    g.batch_archive = true;
    Frame f;
    wxMenuBar* bar = f->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->GetMenuCount(), 2u);
    EXPECT_EQ(bar->GetMenuLabelText(0).utf8_string(), "Options.");
    EXPECT_EQ(bar->GetMenuLabelText(1).utf8_string(), "Disc.");
    EXPECT_EQ(menu_labels(bar->GetMenu(0)),
              (std::vector<std::string>{"Set output directory.", "Set name format.", "Set output format.",
                                        "Secure ripping (recommended)", "Verify with AccurateRip",
                                        "Batch archive mode: eject after a successful disc",
                                        "Set AccurateRip drive offset...", "Revalidate archived library...",
                                        "Batch session summary...", "Exit."}));
    EXPECT_EQ(menu_labels(bar->GetMenu(1)), (std::vector<std::string>{"Title", "Artist.", "Genre.", "Year.",
                                                                       "Edit all metadata...", "Refresh disc"}));
    const auto& options = bar->GetMenu(0)->GetMenuItems();
    std::vector<bool> checkable, ticked;
    for (wxMenuItem* item : options) {
        checkable.push_back(item->IsCheckable());
        // IsChecked may only be asked of a checkable item, so the order of the two tests matters;
        // plain items count as unticked.
        ticked.push_back(item->IsCheckable() && item->IsChecked());
    }
    // The check items are at positions 3, 4 and 5. With secure ripping false, AccurateRip absent
    // and batch mode true they come out unticked, ticked and ticked.
    EXPECT_EQ(checkable, (std::vector<bool>{false, false, false, true, true, true, false, false, false, false}));
    EXPECT_EQ(ticked, (std::vector<bool>{false, false, false, false, true, true, false, false, false, false}));
    // The shared record outlives the frame, whose helper resets only the tracks, the drive
    // information and the drive index, so the settings are put back by hand for later tests.
    g.secure_rip = true;
    g.accuraterip_enabled = true;
    g.batch_archive = false;
}

TEST(MywinWindow, AnotherPanelTakesMenusAndAcceleratorsAwayAndTheMainPanelBringsThemBack) {
    // Starts without drives because the disc image is made by this same object; the drive holding
    // it is set afterwards.
    Drives drives;
    const auto cue = drives.disc("three", 3);
    drives.set({drive_with(cue)});
    Frame f;
    // Kept to show later that rebuilding the menus gives the eject command a new id. Code must
    // therefore read the id afresh after a panel switch.
    const int old_eject_id = f->_eject_command_id;

    auto* other = new wxPanel(f.frame);
    // The caller hides the old panel itself before handing the new one to showpanel, and does the
    // reverse on the way back.
    f->panel->Hide();
    f->showpanel(other);
    gui_test::flush_events();
    EXPECT_EQ(f->GetMenuBar(), nullptr);
    EXPECT_FALSE(f->accel_tbl.IsOk());
    // Without an active frame the keys would go elsewhere and the empty track list below would
    // prove nothing.
    ASSERT_TRUE(gui_test::activate(f.frame));
    press(WXK_F5);
    press('r', wxMOD_CONTROL);
    EXPECT_TRUE(g.tracks.empty()) << "no refresh while another panel is shown";

    // The main panel again: menus rebuilt from the current settings, fresh command ids.
    g.batch_archive = true;
    other->Destroy();
    f->panel->Show();
    f->showpanel(f->panel);
    gui_test::flush_events();
    ASSERT_NE(f->GetMenuBar(), nullptr);
    EXPECT_TRUE(f->accel_tbl.IsOk());
    EXPECT_NE(f->_eject_command_id, old_eject_id);
    // Position 5 is the batch archive item. It is ticked because the record was changed before
    // showpanel rebuilt the menus.
    EXPECT_TRUE(f->GetMenuBar()->GetMenu(0)->FindItemByPosition(5)->IsChecked());
    g.batch_archive = false;

    ASSERT_TRUE(gui_test::activate(f.frame));
    press(WXK_F5);
    // Pressing F5 does not guarantee that the disc has been read on return, so the result is
    // waited for. The same key did nothing while the other panel was shown.
    EXPECT_TRUE(gui_test::wait_until([] { return g.tracks.size() == 3; }));
}

TEST(MywinWindow, AcceleratorsRefreshAndEject) {
    Drives drives;
    const auto cue = drives.disc("three", 3);
    drives.set({drive_with(cue)});
    Frame f;
    ASSERT_TRUE(gui_test::activate(f.frame));

    // Ctrl+R refreshes like F5.
    press('r', wxMOD_CONTROL);
    ASSERT_TRUE(gui_test::wait_until([] { return g.tracks.size() == 3; }));
    EXPECT_EQ(f->tracks->GetItemCount(), 3);
    EXPECT_TRUE(f->ejectb->IsEnabled());
    // A successful read moves the focus from the track list to the lookup button, the next step
    // for the user.
    EXPECT_EQ(wxWindow::FindFocus(), f->lookup);

    // Ctrl+E opens the door: the drive then reports no disc.
    const pycda::Binding& cd = pycda::get();
    // Drive 0 must be ready beforehand, or the wait for it to become not ready would pass without
    // any eject.
    ASSERT_TRUE(cd.IsReady(0));
    press('e', wxMOD_CONTROL);
    EXPECT_TRUE(gui_test::wait_until([&] { return !cd.IsReady(0); }));
    // The failure value is -1 as an unsigned 32-bit number, 4294967295; widening to 64 bits
    // compares it without a sign mix-up.
    EXPECT_EQ(static_cast<int64_t>(cd.GetTracks(0)), 0xFFFFFFFFLL);
    // The library reports the error of the latest call, so this has to follow GetTracks directly.
    EXPECT_EQ(pybass::get().BASS_ErrorGetCode(), pycda::NOCD);
}

TEST(MywinWindow, ExitDestroysTheFrameAtOnce) {
    Drives drives;
    // Round 0 leaves by the button and round 1 by the menu, each with its own frame because the
    // previous one is gone.
    for (int via : {0, 1}) {
        SCOPED_TRACE(via);
        Frame f;
        if (via == 0) {
            // The event is handed to the button's own handler and travels up to its parents as a
            // real click would.
            wxCommandEvent click(wxEVT_BUTTON, f->exitb->GetId());
            click.SetEventObject(f->exitb);
            f->exitb->GetEventHandler()->ProcessEvent(click);
        } else {
            wxMenuItem* exit_item = f->GetMenuBar()->GetMenu(0)->FindItemByPosition(9);
            wxCommandEvent menu(wxEVT_MENU, exit_item->GetId());
            f->GetEventHandler()->ProcessEvent(menu);
        }
        // A top-level window is deleted only after pending events are handled, so the weak
        // reference is polled until it turns null.
        EXPECT_TRUE(gui_test::wait_until([&] { return !f.frame; }));
    }
}
