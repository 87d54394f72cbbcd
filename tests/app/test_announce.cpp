// Screen-reader announcements: damping of repeats, the status field, and speaking only while
// the keyboard focus is in the window and the window is the active one.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "app/prompts.h"
#include "core/kerv_process.h"
#include "gui_test_util.h"
#include "gui/announce.h"
#include "gui/speech.h"

namespace {

struct FakeSpeaker : Speaker {
    std::vector<std::pair<std::string, bool>> said;
    bool fail = false;
    void speak(const std::string& text, bool interrupt) override {
        if (fail) throw std::runtime_error("speech output gone");
        said.emplace_back(text, interrupt);
    }
};

// A frame shaped like the main frame: a focusable field and the status field `eta`.
class AnnouncingFrame : public wxFrame, public AnnouncementTarget {
public:
    explicit AnnouncingFrame(const wxString& title) : wxFrame(nullptr, wxID_ANY, title) {
        panel = new wxPanel(this);
        field = new wxTextCtrl(panel, wxID_ANY, "");
        status = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                wxTE_MULTILINE | wxTE_READONLY);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(field, 0, wxEXPAND);
        sizer->Add(status, 1, wxEXPAND);
        panel->SetSizer(sizer);
        eta = status;
    }
    wxPanel* panel;
    wxTextCtrl* field;
    wxTextCtrl* status;
};

class AnnounceTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_announcement_clock([this] { return now; });
        saved_speaker = std::move(_accessible_speaker);
        auto fake = std::make_unique<FakeSpeaker>();
        speaker = fake.get();
        _accessible_speaker = std::move(fake);
        frame = new AnnouncingFrame("Main frame");
        frame->SetSize(50, 50, 400, 300);
        frame->Show();
        focus(frame, frame->field);
    }
    void TearDown() override {
        for (wxWindow* w : extra) w->Destroy();
        frame->Destroy();
        gui_test::flush_events();
        _accessible_speaker = std::move(saved_speaker);
        set_announcement_clock({});
    }

    // Gives `control` inside `top` the keyboard focus.
    void focus(wxTopLevelWindow* top, wxWindow* control) {
        ASSERT_TRUE(gui_test::activate(top));
        control->SetFocus();
        ASSERT_TRUE(gui_test::wait_until([&] { return wxWindow::FindFocus() == control; }));
    }

    // A second top-level window, standing for another application holding the focus.
    wxFrame* other_frame() {
        auto* other = new wxFrame(nullptr, wxID_ANY, "Another application");
        auto* text = new wxTextCtrl(other, wxID_ANY, "");
        other->SetSize(500, 400, 300, 200);
        other->Show();
        extra.push_back(other);
        focus(other, text);
        return other;
    }

    std::vector<std::string> spoken() const {
        std::vector<std::string> out;
        for (const auto& [text, interrupt] : speaker->said) {
            EXPECT_FALSE(interrupt) << text;  // queued behind the one before
            out.push_back(text);
        }
        return out;
    }

    double now = 1000.0;
    std::unique_ptr<Speaker> saved_speaker;
    FakeSpeaker* speaker = nullptr;
    AnnouncingFrame* frame = nullptr;
    std::vector<wxWindow*> extra;
};

TEST_F(AnnounceTest, EmptyOrMissingMessageDoesNothing) {
    frame->status->ChangeValue("before");
    _announce_accessible(frame, "");
    _announce_accessible(frame, nlohmann::json());
    _announce_accessible(frame, static_cast<const char*>(nullptr));
    _announce_accessible(frame, wxString());
    EXPECT_EQ(frame->status->GetValue(), "before");
    EXPECT_TRUE(speaker->said.empty());
    EXPECT_FALSE(frame->_last_accessible_announcement.has_value());
}

TEST_F(AnnounceTest, RepeatsWithinTwoSecondsAreDroppedUnlessForced) {
    struct Step {
        double at;
        const char* text;
        bool force;
        bool announced;
    } steps[] = {
        {1000.0, "Reading track 1.", false, true},
        {1001.0, "Reading track 1.", false, false},  // 1.0 s later: dropped
        {1002.0, "Reading track 1.", false, true},   // exactly 2.0 s after the first
        {1003.0, "Reading track 1.", false, false},
        {1003.5, "Verifying track 1.", false, true},  // a different text always goes
        {1003.6, "Reading track 1.", false, true},    // differs from the last one announced
        {1010.0, "Preparing secure rip.", false, true},
        {1010.5, "Preparing secure rip.", true, true},    // forced
        {1010.75, "Preparing secure rip.", true, true},   // forced again
        {1012.5, "Preparing secure rip.", false, false},  // 1.75 s after the last forced one
        {1012.75, "Preparing secure rip.", false, true},  // 2.0 s after it
        {1020.0, "Done.", false, true},
        {1021.9, "Done.", false, false},  // a dropped repeat does not restart the window...
        {1022.0, "Done.", false, true},   // ...so 2.0 s after the first it is announced
    };
    std::vector<std::string> expected;
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.at << " " << s.text);
        frame->status->ChangeValue("marker");
        now = s.at;
        _announce_accessible(frame, s.text, s.force);
        if (s.announced) expected.push_back(s.text);
        EXPECT_EQ(frame->status->GetValue(), s.announced ? wxString(s.text) : wxString("marker"));
        EXPECT_EQ(spoken(), expected);
    }
    ASSERT_TRUE(frame->_last_accessible_announcement.has_value());
    EXPECT_EQ(frame->_last_accessible_announcement->first, 1022.0);
    EXPECT_EQ(frame->_last_accessible_announcement->second, "Done.");
}

// With the focus in another application, the status field still gets every message and its
// repeats are still damped, but nothing is spoken.
TEST_F(AnnounceTest, WithFocusElsewhereStatusIsWrittenButNothingSpoken) {
    other_frame();
    ASSERT_FALSE(_window_is_focused(frame));
    _announce_accessible(frame, "Ripping in the background.");
    EXPECT_EQ(frame->status->GetValue(), "Ripping in the background.");
    EXPECT_TRUE(speaker->said.empty());

    focus(frame, frame->field);
    ASSERT_TRUE(_window_is_focused(frame));
    frame->status->ChangeValue("marker");
    now += 1.0;
    _announce_accessible(frame, "Ripping in the background.");
    EXPECT_EQ(frame->status->GetValue(), "marker");  // damped by the unspoken one
    EXPECT_TRUE(speaker->said.empty());
    now += 1.0;
    _announce_accessible(frame, "Ripping in the background.");
    EXPECT_EQ(spoken(), std::vector<std::string>{"Ripping in the background."});
}

// Another application in the foreground: an X client of its own (xmessage) has the focus.
// The refresh moves the focus to one of our controls and announces at the same moment; wxGTK's
// FindFocus then already answers with that control although our window is not active (a
// window manager may well refuse it the focus). Nothing is spoken; the status field still gets
// the text.
TEST_F(AnnounceTest, WithAnotherApplicationActiveNothingIsSpoken) {
    kerv_process::ChildProcess other;
    kerv_process::ChildOptions options;
    options.feed_stdin = false;
    options.capture_stderr = false;
    try {
        other.start({"xmessage", "-buttons", "", "-geometry", "320x120+700+600", "Another application"},
                    options);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "xmessage cannot be run: " << error.what();
    }
    // A window manager gives the new window the focus; without one the focus follows the
    // pointer, and a click gives it under a window manager that did not.
    if (!gui_test::wait_until([&] { return !frame->IsActive(); }, 2000)) {
        wxUIActionSimulator sim;
        sim.MouseMove(860, 660);
        gui_test::flush_events();
        sim.MouseClick();
    }
    ASSERT_TRUE(gui_test::wait_until([&] { return !frame->IsActive(); })) << "xmessage never took the focus";
    ASSERT_EQ(wxWindow::FindFocus(), nullptr);

    frame->field->SetFocus();
    ASSERT_EQ(wxWindow::FindFocus(), frame->field);  // the request, not the focus
    EXPECT_FALSE(_window_is_focused(frame));
    _announce_accessible(frame, "3 audio tracks found.");
    EXPECT_EQ(frame->status->GetValue(), "3 audio tracks found.");
    EXPECT_TRUE(speaker->said.empty());
    other.terminate();
}

// A dialog owned by the frame counts as the frame; a dialog without a parent (the list
// choosers) does not.
TEST_F(AnnounceTest, FocusInOwnedDialogSpeaksFocusInParentlessDialogDoesNot) {
    auto* parentless = new c_format();  // a list chooser, shown without its modal loop
    parentless->Show();
    extra.push_back(parentless);
    focus(parentless, parentless->bmenu);
    ASSERT_EQ(parentless->GetParent(), nullptr);
    _announce_accessible(frame, "Looking up the disc.");
    EXPECT_TRUE(speaker->said.empty());
    EXPECT_EQ(frame->status->GetValue(), "Looking up the disc.");

    auto* owned = new wxDialog(frame, wxID_ANY, "Owned");
    auto* owned_button = new wxButton(owned, wxID_OK, "OK");
    owned->SetSize(150, 150, 200, 100);
    owned->Show();
    extra.push_back(owned);
    focus(owned, owned_button);
    _announce_accessible(frame, "Cover artwork finished downloading in the background.", true);
    EXPECT_EQ(spoken(),
              std::vector<std::string>{"Cover artwork finished downloading in the background."});
}

// A message box is a native dialog of the toolkit, no wx window: with the frame as its parent it
// counts as the frame (a cover download that ends while "Disc identified" is open is heard); a
// native dialog without a parent does not.
TEST_F(AnnounceTest, FocusInANativeMessageBoxOfTheFrameSpeaks) {
    struct Case {
        bool parented;
        bool spoken;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parented ? "parented" : "without a parent");
        speaker->said.clear();
        GtkWidget* box = gtk_message_dialog_new(
            c.parented ? GTK_WINDOW(frame->GetHandle()) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "Disc identified");
        gtk_window_move(GTK_WINDOW(box), 500, 400);
        gtk_widget_show_all(box);
        auto is_active = [&] { return gtk_window_is_active(GTK_WINDOW(box)) != 0; };
        if (!gui_test::wait_until(is_active, 2000)) {
            if (GdkWindow* gdk = gtk_widget_get_window(box))
                gtk_window_present_with_time(GTK_WINDOW(box), gdk_x11_get_server_time(gdk));
        }
        ASSERT_TRUE(gui_test::wait_until(is_active)) << "the message box never became active";
        ASSERT_FALSE(frame->IsActive());
        now += 10.0;
        _announce_accessible(frame, "Cover artwork finished downloading in the background.", true);
        EXPECT_EQ(frame->status->GetValue(), "Cover artwork finished downloading in the background.");
        if (c.spoken)
            EXPECT_EQ(spoken(), std::vector<std::string>{"Cover artwork finished downloading in the background."});
        else
            EXPECT_TRUE(speaker->said.empty());
        gtk_widget_destroy(box);
        gui_test::flush_events();
        focus(frame, frame->field);
    }
}

// The steps of a rip follow each other within milliseconds: each waits behind the one before
// and is spoken whole. Only a message that makes the earlier ones wrong cuts them off.
TEST_F(AnnounceTest, AnnouncementsQueueAndOnlyAnInterruptingOneCutsOff) {
    _announce_accessible(frame, "Track 1 of 3 matched AccurateRip on the first read.", true);
    _announce_accessible(frame, "Track 1 of 3 completed. ARCHIVE VERIFIED", true);
    _announce_accessible(frame, "Cancelling the current rip after the active read operation stops.", true, true);
    const std::vector<std::pair<std::string, bool>> expected{
        {"Track 1 of 3 matched AccurateRip on the first read.", false},
        {"Track 1 of 3 completed. ARCHIVE VERIFIED", false},
        {"Cancelling the current rip after the active read operation stops.", true},
    };
    EXPECT_EQ(speaker->said, expected);
}

TEST_F(AnnounceTest, MissingOrDestroyedStatusFieldIsIgnored) {
    frame->eta = nullptr;  // before the first rip
    _announce_accessible(frame, "Drive refreshed.");

    // A rip panel that has been torn down: the weak reference is cleared with it.
    auto* rip_panel = new wxPanel(frame);
    auto* old_status = new wxTextCtrl(rip_panel, wxID_ANY, "");
    frame->eta = old_status;
    rip_panel->Destroy();
    gui_test::flush_events();
    EXPECT_EQ(frame->eta.get(), nullptr);
    _announce_accessible(frame, "Disc removed.");

    EXPECT_EQ(spoken(), (std::vector<std::string>{"Drive refreshed.", "Disc removed."}));
    EXPECT_EQ(frame->_last_accessible_announcement->second, "Disc removed.");
}

TEST_F(AnnounceTest, MissingOrFailingSpeechOutputNeverFails) {
    speaker->fail = true;
    EXPECT_NO_THROW(_announce_accessible(frame, "First."));
    EXPECT_EQ(frame->status->GetValue(), "First.");

    _accessible_speaker.reset();
    speaker = nullptr;
    EXPECT_NO_THROW(_announce_accessible(frame, "Second."));
    EXPECT_EQ(frame->status->GetValue(), "Second.");
}

TEST_F(AnnounceTest, ValuesAreTurnedIntoText) {
    _announce_accessible(frame, wxString::FromUTF8("\xC3\x9C" "berpr\xC3\xBC" "fung l\xC3\xA4uft."));
    _announce_accessible(frame, nlohmann::json(42));
    _announce_accessible(frame, std::string("Track 3 verified."));
    EXPECT_EQ(spoken(), (std::vector<std::string>{"\xC3\x9C" "berpr\xC3\xBC" "fung l\xC3\xA4uft.",
                                                  "42", "Track 3 verified."}));
    EXPECT_EQ(frame->status->GetValue(), "Track 3 verified.");
}

// A window that keeps no announcement state of its own still gets the damping.
TEST_F(AnnounceTest, PlainWindowIsDampedWithoutStatusField) {
    auto* plain = new wxFrame(nullptr, wxID_ANY, "Plain");
    auto* text = new wxTextCtrl(plain, wxID_ANY, "");
    plain->SetSize(100, 100, 300, 200);
    plain->Show();
    extra.push_back(plain);
    focus(plain, text);
    _announce_accessible(plain, "Hello.");
    now += 1.0;
    _announce_accessible(plain, "Hello.");
    now += 1.0;
    _announce_accessible(plain, "Hello.");
    EXPECT_EQ(spoken(), (std::vector<std::string>{"Hello.", "Hello."}));
}

}  // namespace
