/*
 * Shows a finished report in a read-only text field that takes all spare height above its Close
 * button.
 */
#include "dialogs/batch_report.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "dialogs/dialog_util.h"
#include "gui/accessibility.h"

BatchReportDialog::BatchReportDialog(wxWindow* parent, const wxString& report)
    : wxDialog(parent, wxID_ANY, "Batch archive session", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    text = new wxTextCtrl(this, wxID_ANY, report, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE | wxTE_READONLY);
    set_accessible_name(text, "Batch archive session report");
    sizer->Add(text, 1, wxEXPAND | wxALL, 8);
    // The stock id wxID_OK lets wxDialog end the modal run itself, so the button needs no handler
    // here.
    sizer->Add(new wxButton(this, wxID_OK, "Close"), 0, wxALIGN_RIGHT | wxALL, 8);
    SetSizer(sizer);
    dialogs::size_and_centre(this, wxSize(300, 200), wxSize(700, 500));
    text->SetFocus();
}
