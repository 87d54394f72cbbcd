#include "app/rip_panel.h"

#include <cstdio>
#include <iterator>

#include <gtk/gtk.h>
#include <wx/sizer.h>

#include "app/mywin.h"
#include "gui/accessibility.h"

// ---- The controls ----

FocusGauge::FocusGauge(wxWindow* parent, int range)
    : wxGauge(parent, wxID_ANY, range, wxDefaultPosition, wxSize(100, -1), wxGA_HORIZONTAL) {
    // A GTK progress bar takes no focus of its own: without this Tab would pass over it.
    SetCanFocus(true);
    if (auto* widget = static_cast<GtkWidget*>(GetHandle())) gtk_widget_set_can_focus(widget, TRUE);
}

FocusText::FocusText(wxWindow* parent, const wxString& value, const wxSize& size, long style)
    : wxTextCtrl(parent, wxID_ANY, value, wxDefaultPosition, size, style) {}

RipPanel::RipPanel(wxWindow* parent, std::function<void()> on_abort)
    : wxPanel(parent, wxWindow::NewControlId(), wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS) {
    Hide();
    SetWindowStyleFlag(wxWANTS_CHARS | wxTAB_TRAVERSAL);
    SetBackgroundColour(*wxWHITE);

    // Created in their Tab order. The five side by side must fit a 1024-pixel screen with the
    // frame's border: the gauges are 100 pixels wide and the speed field 260, which leaves the
    // status field, the one that says the most, its full 360.
    pprogress = new FocusGauge(this, 100);
    set_accessible_name(pprogress, "CD Progress.");
    pprogress->SetValue(0);

    pprogress2 = new FocusGauge(this, 100);
    set_accessible_name(pprogress2, "Track progress.");
    pprogress2->SetValue(0);

    // Several lines, so that a long speed text wraps instead of running out of sight.
    speedstatus = new wxTextCtrl(this, wxID_ANY, "Drive speed has not been requested yet.", wxDefaultPosition,
                                 wxSize(260, 70), wxTE_MULTILINE | wxTE_READONLY);
    set_accessible_name(speedstatus, "CD drive requested speed");

    eta = new FocusText(this, "Preparing CD rip. Progress updates will appear here.", wxSize(360, 140),
                        wxTE_MULTILINE | wxTE_READONLY);
    set_accessible_name(eta, "Rip status and estimated time");

    abort = new wxButton(this, wxID_ANY, "Abort.");
    set_accessible_name(abort, "Abort.");
    abort->Bind(wxEVT_BUTTON, [on_abort = std::move(on_abort)](wxCommandEvent&) {
        if (on_abort) on_abort();
    });

    // Tab and Shift+Tab walk the five controls in order, round and round. GTK's own focus chain
    // passes over a progress bar whatever it is told, and a screen-reader user must be able to
    // stop on each gauge to hear it.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() != WXK_TAB || event.ControlDown() || event.AltDown()) {
            event.Skip();
            return;
        }
        const wxWindow* order[] = {pprogress, pprogress2, speedstatus, eta, abort};
        const int count = static_cast<int>(std::size(order));
        int at = -1;
        for (wxWindow* w = wxWindow::FindFocus(); w && at < 0; w = w->GetParent())
            for (int i = 0; i < count; ++i)
                if (order[i] == w) at = i;
        if (at < 0) {
            event.Skip();
            return;
        }
        const int step = event.ShiftDown() ? count - 1 : 1;
        const_cast<wxWindow*>(order[(at + step) % count])->SetFocus();
    });

    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    for (wxWindow* control : std::initializer_list<wxWindow*>{pprogress, pprogress2, speedstatus, eta, abort})
        row->Add(control, 0, wxEXPAND | wxALIGN_LEFT | wxALL, 5);
    column->Add(row);
    SetSizer(column);

    pprogress->SetFocus();
}

// ---- The progress callback's arithmetic ----

namespace rip_panel {

int track_percent(std::int64_t done, std::int64_t total) {
    if (total == 0) return 0;
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    if (!(percent > 0.0)) return 0;  // negative, or not a number
    if (percent >= 100.0) return 100;
    return static_cast<int>(percent);
}

std::optional<std::string> speed_line(double instant_x, double average_x, int percent) {
    if (instant_x == 0.0 && average_x == 0.0) return std::nullopt;
    char text[160];
    std::snprintf(text, sizeof text, "Reading at %.1fx CD speed; average %.1fx. Track %d%% complete.", instant_x,
                  average_x, percent);
    return std::string(text);
}

}  // namespace rip_panel

// ---- The link to the frame ----

void RipUiLink::post(std::function<void(Mywin&)> call) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!frame_) return;
    Mywin* frame = frame_;
    frame->CallAfter([frame, call = std::move(call)] {
        if (frame->IsBeingDeleted()) return;
        call(*frame);
    });
}

void RipUiLink::cut() {
    std::lock_guard<std::mutex> guard(lock_);
    frame_ = nullptr;
}
