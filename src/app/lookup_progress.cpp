// The lookup progress dialog and the main frame's stage bookkeeping: the stage shown in the
// dialog, the once-a-second elapsed-time line and its spoken marks, and the cancel flag.
#include "app/lookup_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <wx/app.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "app/mywin.h"
#include "core/wxg.h"
#include "gui/accessibility.h"
#include "gui/announce.h"

// ---- The dialog ----

MetadataLookupProgressDialog::MetadataLookupProgressDialog(wxWindow* parent, std::function<void()> cancel_callback)
    : wxDialog(parent, wxID_ANY, "Looking up CD metadata", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE),
      _cancel_callback(std::move(cancel_callback)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    const wxString intro_text = "Kerv is looking up this disc online. The application remains responsive.";
    auto* intro = new InstructionText(this, wxID_ANY, intro_text);
    set_accessible_name(intro, "Metadata lookup instructions");
    // Static text that Tab never reaches: read as the dialog's description when it opens.
    set_accessible_description(this, intro_text);
    relate_description(this, intro);
    sizer->Add(intro, 0, wxEXPAND | wxALL, 8);

    status = new wxTextCtrl(this, wxID_ANY, "Starting metadata lookup...", wxDefaultPosition, wxDefaultSize,
                            wxTE_READONLY);
    set_accessible_name(status, "Metadata lookup status");
    sizer->Add(status, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    gauge->SetValue(0);
    set_accessible_name(gauge, "Metadata lookup progress");
    sizer->Add(gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    // The standard cancel id makes Escape press it.
    cancel = new wxButton(this, wxID_CANCEL, "Cancel");
    set_accessible_name(cancel, "Cancel metadata lookup");
    sizer->Add(cancel, 0, wxALIGN_RIGHT | wxALL, 8);

    // Bound on the button itself, so the dialog's own handling of wxID_CANCEL (which would hide
    // a modeless dialog) never hears the press.
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { _cancel(event); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        _cancel(event);
        // A close that cannot be refused (the system ending the session) must still close it.
        if (!event.CanVeto()) Destroy();
    });

    SetSizerAndFit(sizer);
    SetMinSize(wxSize(520, 180));
    wxSize size = GetSize();
    size.IncTo(wxSize(520, 180));
    SetSize(size);
    CentreOnParent();
    cancel->SetFocus();
}

void MetadataLookupProgressDialog::set_status(const nlohmann::json& text, const nlohmann::json& percent) {
    if (IsBeingDeleted() || (wxTheApp && wxTheApp->IsScheduledForDestruction(this))) return;
    status->ChangeValue(wxString::FromUTF8(wxg::_text(text)));
    try {
        // Not a number (none, a text, true or false) or not finite: the gauge stays as it was.
        if (!percent.is_number()) return;
        const double value = percent.get<double>();
        if (!std::isfinite(value)) return;
        gauge->SetValue(static_cast<int>(std::clamp(std::trunc(value), 0.0, 100.0)));
    } catch (...) {
    }
}

void MetadataLookupProgressDialog::_cancel(wxEvent&) {
    const bool focus_was_on_cancel = wxWindow::FindFocus() == cancel;
    cancel->Disable();
    // A disabled button keeps no focus: give it to the status line, which now says what
    // happens, instead of leaving the screen-reader user nowhere.
    if (focus_was_on_cancel) status->SetFocus();
    set_status("Cancelling metadata lookup...");
    try {
        if (_cancel_callback) _cancel_callback();
    } catch (...) {
    }
}

void MetadataLookupProgressDialog::finish() {
    try {
        gauge->SetValue(100);
    } catch (...) {
    }
    try {
        Destroy();
    } catch (...) {
    }
}

// ---- The main frame's stages and ticker ----

namespace {

// The stage-elapsed times (seconds) at which the ticker speaks, and how near a tick must be.
constexpr double kSpokenMarks[] = {5, 10, 20, 30, 60, 120};
constexpr double kMarkWindow = 0.7;
// Two spoken ticks of one stage are at least this far apart.
constexpr double kSpokenSpacing = 4.0;

// The dialog of the running lookup, or null when there is none or it is on its way out
// (finish() schedules its destruction; until then it must neither show nor speak a tick).
MetadataLookupProgressDialog* live_dialog(MetadataLookupProgressDialog* dialog) {
    if (!dialog || dialog->IsBeingDeleted() || (wxTheApp && wxTheApp->IsScheduledForDestruction(dialog)))
        return nullptr;
    return dialog;
}

bool is_spoken_moment(double elapsed) {
    for (double mark : kSpokenMarks)
        if (std::fabs(elapsed - mark) < kMarkWindow) return true;
    // Past two minutes, once a minute.
    return elapsed > 120.0 && static_cast<long long>(std::trunc(elapsed)) % 60 == 0;
}

}  // namespace

void Mywin::_lookup_stage_begin(const std::string&, const nlohmann::json& display, const nlohmann::json& percent) {
    _lookup_stage_display = wxg::_text(display);
    _lookup_stage_started = announcement_clock_now();
    _lookup_stage_last_announce = 0.0;
    _lookup_progress(display, percent);
}

void Mywin::_lookup_progress(const nlohmann::json& message, const nlohmann::json& percent) {
    MetadataLookupProgressDialog* dialog = live_dialog(_lookup_dialog.get());
    if (!dialog) return;
    try {
        dialog->set_status(message, percent);
    } catch (...) {
    }
}

void Mywin::_lookup_stage_tick() {
    if (!live_dialog(_lookup_dialog.get()) || !_lookup_stage_started || *_lookup_stage_started == 0.0) return;
    // Once the user has cancelled, the dialog says so ("Cancelling metadata lookup...") and the
    // time a stage has taken is no longer news, neither shown nor spoken.
    if (_lookup_cancel_requested()) return;
    const double elapsed = std::max(0.0, announcement_clock_now() - *_lookup_stage_started);

    char count[64];
    std::snprintf(count, sizeof count, "%.0f", elapsed);
    // The dash is an em dash with a blank on each side.
    const std::string message = _lookup_stage_display + " \u2014 " + count + " seconds elapsed.";
    _lookup_progress(message);

    if (!is_spoken_moment(elapsed)) return;
    if (elapsed - _lookup_stage_last_announce.value_or(0.0) < kSpokenSpacing) return;
    _lookup_stage_last_announce = elapsed;
    // Forced (the line may repeat the last announcement within the repeat window), and a step:
    // a later message overtakes it while it waits for the voice.
    _announce_accessible(this, message, SpeechKind::step);
}

void Mywin::_cancel_metadata_lookup() {
    if (_lookup_cancel) _lookup_cancel->set();
}

bool Mywin::_lookup_cancel_requested() const { return _lookup_cancel && _lookup_cancel->is_set(); }
