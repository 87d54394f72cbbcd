// Helpers of the dialog tests: a parent frame on screen, the message boxes a dialog shows
// (answered at once and recorded), the focus and cursor of a list, keys and clicks in a modal
// run.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/uiaction.h>

#include "app/gui_test_util.h"

namespace dialog_test {

// A shown main frame to be the dialogs' parent, destroyed at the end of the test.
class Parent {
public:
    Parent() {
        frame = new wxFrame(nullptr, wxID_ANY, "Kerv test frame", wxPoint(40, 40), wxSize(500, 400));
        frame->Show();
        gui_test::wait_until([this] { return frame->IsShownOnScreen(); });
    }
    ~Parent() {
        frame->Destroy();
        gui_test::flush_events();
    }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
    wxFrame* frame = nullptr;
};

// Answers every message box with OK at once (without showing it) and records what it said.
class MessageBoxes : public wxModalDialogHook {
public:
    struct Shown {
        std::string title;
        std::string message;
        long style = 0;
    };
    MessageBoxes() { Register(); }
    std::vector<Shown> shown;

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            shown.push_back({box->GetTitle().utf8_string(), box->GetMessage().utf8_string(),
                             box->GetMessageDialogStyle()});
            return wxID_OK;
        }
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

// Runs `dialog` modally; once it is on screen and active, `script` runs inside its modal loop.
// Returns the modal result; a dialog that never became active or never closed fails the test.
inline int run_modal(wxDialog* dialog, std::function<void(wxDialog*)> script) {
    gui_test::ModalScript hook(std::move(script));
    const int result = dialog->ShowModal();
    EXPECT_TRUE(hook.ran());
    EXPECT_EQ(hook.failure(), "");
    return result;
}

// Presses a key (with modifiers) and lets it be handled.
inline void press(int key, int modifiers = wxMOD_NONE) {
    wxUIActionSimulator sim;
    sim.Char(key, modifiers);
    gui_test::flush_events();
}

// Clicks the middle of `window` with the mouse.
inline void click(wxWindow* window) {
    wxUIActionSimulator sim;
    const wxRect r = window->GetScreenRect();
    sim.MouseMove(r.GetLeft() + r.GetWidth() / 2, r.GetTop() + r.GetHeight() / 2);
    gui_test::flush_events();
    sim.MouseClick();
    gui_test::flush_events();
}

// The window that holds the keyboard focus, lifted out of the inner widgets of a list.
inline wxWindow* focus_owner() {
    wxWindow* w = wxWindow::FindFocus();
    for (wxWindow* p = w; p; p = p->GetParent())
        if (dynamic_cast<wxDataViewCtrl*>(p)) return p;
    return w;
}

// The Tab stops from the current focus on: the focused window after each of `count` Tabs.
inline std::vector<wxWindow*> tab_stops(int count) {
    std::vector<wxWindow*> stops;
    for (int i = 0; i < count; ++i) {
        press(WXK_TAB);
        gui_test::flush_events();
        stops.push_back(focus_owner());
    }
    return stops;
}

// The button of `dialog` whose label (without mnemonics) is `label`; null when there is none.
inline wxButton* button_labelled(wxWindow* dialog, const std::string& label) {
    for (wxWindow* child : dialog->GetChildren())
        if (auto* b = dynamic_cast<wxButton*>(child); b && b->GetLabelText().utf8_string() == label) return b;
    return nullptr;
}

// The labels of the dialog's buttons, left to right as they stand.
inline std::vector<std::string> button_row(wxWindow* dialog) {
    std::vector<std::pair<int, std::string>> found;
    for (wxWindow* child : dialog->GetChildren())
        if (auto* b = dynamic_cast<wxButton*>(child)) found.push_back({b->GetPosition().x, b->GetLabelText().utf8_string()});
    std::sort(found.begin(), found.end());
    std::vector<std::string> labels;
    for (auto& f : found) labels.push_back(f.second);
    return labels;
}

}  // namespace dialog_test
