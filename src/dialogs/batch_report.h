// The report of the batch archive session: a read-only text of the session's totals and discs
// with a Close button, resizable, 700 x 500 centred on the main window (never larger than the
// screen that shows it). The text field has the focus when the dialog opens, so a screen reader
// starts reading the report at once.
//
// GUI thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

class wxTextCtrl;

class BatchReportDialog : public wxDialog {
public:
    BatchReportDialog(wxWindow* parent, const wxString& report);

    wxTextCtrl* text = nullptr;
};
