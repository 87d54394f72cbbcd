#include "dialogs/archive_audit.h"

#include <algorithm>
#include <utility>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "dialogs/dialog_util.h"
#include "gui/accessibility.h"
#include "gui/daemon_thread.h"

namespace {

struct Column {
    const char* header;
    int width;
};
const Column kColumns[] = {{"Album", 300}, {"Track", 70}, {"File", 300}, {"Result", 180}};

}  // namespace

// ---- The report ----

ArchiveAuditDialog::ArchiveAuditDialog(wxWindow* parent, const std::vector<std::vector<std::string>>& rows,
                                       const std::string& summary)
    : wxDialog(parent, wxID_ANY, "Kerv archive revalidation", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    summary_line = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(summary));
    set_accessible_name(summary_line, "Archive audit summary");
    // The counts are a static text that Tab never reaches: as the dialog's description they
    // are read when it opens, before the list.
    set_accessible_description(this, wxString::FromUTF8(summary));
    sizer->Add(summary_line, 0, wxEXPAND | wxALL, 8);

    list = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_SINGLE | wxDV_ROW_LINES);
    set_accessible_name(list, "Archive audit results");
    for (const auto& column : kColumns)
        list->AppendTextColumn(column.header, wxDATAVIEW_CELL_INERT, column.width, wxALIGN_LEFT,
                               wxDATAVIEW_COL_RESIZABLE);
    // Rows as they come: no sorting, texts unchanged. A short row leaves its last cells empty.
    for (const auto& row : rows) {
        wxVector<wxVariant> cells;
        for (std::size_t c = 0; c < std::size(kColumns); ++c)
            cells.push_back(wxVariant(c < row.size() ? wxString::FromUTF8(row[c]) : wxString()));
        list->AppendItem(cells);
    }
    sizer->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    close = new wxButton(this, wxID_OK, "Close");
    set_accessible_name(close, "Close");
    close->SetDefault();
    SetAffirmativeId(wxID_OK);
    sizer->Add(close, 0, wxALIGN_RIGHT | wxALL, 8);

    SetSizer(sizer);
    // 1050 x 650 where the screen has the room; on a 1024 x 768 screen the window is made to fit
    // and the columns are narrowed so that the result column is not left beyond the edge.
    const bool narrowed = dialogs::size_and_centre(this, wxSize(600, 360), wxSize(1050, 650));
    summary_line->Wrap(GetClientSize().GetWidth() - 16);
    Layout();
    if (narrowed) {
        std::vector<int> widths;
        for (const auto& column : kColumns) widths.push_back(column.width);
        dialogs::fit_columns(list, widths);
    }

    // Enter closes from the list too (a native list would take it as "activate this row");
    // Escape presses Close, the only button.
    dialogs::enter_presses_default(this, wxID_OK);
    list->SetFocus();
}

// ---- The progress window ----

ArchiveAuditProgressDialog::ArchiveAuditProgressDialog(wxWindow* parent,
                                                       std::shared_ptr<library_audit::AuditJob> job)
    : wxDialog(parent, wxID_ANY, "Revalidating archived library", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE),
      job_(std::move(job)),
      timer_(this) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* folder = new wxStaticText(this, wxID_ANY,
                                    "Checking every archived track file under:\n" +
                                        wxString::FromUTF8(job_->root().string()));
    set_accessible_name(folder, "Library being revalidated");
    sizer->Add(folder, 0, wxEXPAND | wxALL, 8);

    status = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(library_audit::progress_text(job_->progress())));
    set_accessible_name(status, "Revalidation progress");
    sizer->Add(status, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    // How many files there are is not known before the walk ends: the gauge only shows that
    // the scan is alive.
    gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(420, -1));
    set_accessible_name(gauge, "Revalidation activity");
    sizer->Add(gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    cancel = new wxButton(this, wxID_CANCEL, "Cancel");
    set_accessible_name(cancel, "Cancel the library revalidation");
    sizer->Add(cancel, 0, wxALIGN_RIGHT | wxALL, 8);
    SetEscapeId(wxID_CANCEL);

    SetSizerAndFit(sizer);
    const wxSize fitted = GetSize();
    dialogs::size_and_centre(this, fitted, wxSize(std::max(fitted.GetWidth(), 520), fitted.GetHeight()));
    folder->Wrap(GetClientSize().GetWidth() - 16);
    Layout();
    cancel->SetFocus();

    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { refresh_status(); });
    timer_.Start(200);

    // The worker's end comes as a call posted to this window. The listener runs under the job's
    // lock, and the destructor clears it under the same lock, so the worker never posts to a
    // window that is gone; a call still queued is dropped with the window.
    job_->set_listener([this] { CallAfter([this] { on_finished(); }); });
    if (job_->finished()) CallAfter([this] { on_finished(); });
}

ArchiveAuditProgressDialog::~ArchiveAuditProgressDialog() {
    timer_.Stop();
    job_->set_listener({});
}

void ArchiveAuditProgressDialog::refresh_status() {
    // The posted end is what normally closes the window; this covers one that came before the
    // modal run had begun.
    if (job_->finished()) {
        on_finished();
        return;
    }
    const wxString now = wxString::FromUTF8(library_audit::progress_text(job_->progress()));
    if (status->GetLabel() != now) status->SetLabel(now);
    gauge->Pulse();
}

void ArchiveAuditProgressDialog::on_finished() {
    if (!IsModal()) return;  // not yet (the timer looks again) or already ended
    timer_.Stop();
    EndModal(wxID_OK);
}

namespace archive_audit {

std::optional<kerv_archive::LibraryScanReport> scan_with_progress(wxWindow* parent, const std::string& root) {
    auto job = std::make_shared<library_audit::AuditJob>(std::filesystem::path(root));
    // The thread holds the job, never the window.
    DaemonThread worker("KervLibraryAudit", [job] { job->run(); });
    worker.start();
    // A scan that ends at once (a small library) shows its results without a progress window
    // flashing up and away before them: a screen reader that began to read that window could
    // miss the results window that took its place.
    if (job->wait_finished(kQuietScan)) return job->take_report();
    int ended = wxID_CANCEL;
    {
        ArchiveAuditProgressDialog progress(parent, job);
        ended = progress.ShowModal();
    }
    // Whatever else ended the modal run (Cancel, Escape, the close box) is a cancel, even when
    // the worker happened to end at the same moment: the worker stops at its next folder or
    // file and its outcome is dropped.
    if (ended != wxID_OK || !job->finished()) {
        job->cancel();
        return std::nullopt;
    }
    return job->take_report();
}

}  // namespace archive_audit
