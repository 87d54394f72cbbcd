// The windows of the library audit: the progress window shown while the scan runs on its worker
// thread (with Cancel), and the archive audit dialog, the read-only report shown afterwards.
//
// GUI thread only; the scan itself (library_audit::AuditJob) runs on a worker thread and posts
// its end back with CallAfter.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/timer.h>

#include "core/kerv_archive.h"
#include "rip/library_audit.h"

class wxButton;
class wxGauge;
class wxStaticText;

// The report of a library revalidation: the summary sentence, one list row per re-verified
// track file (album, track, file, result), and Close. Shows what it is given and nothing else.
class ArchiveAuditDialog : public wxDialog {
public:
    // Builds the controls, sized to fit the screen and centred on `parent`, with the keyboard
    // focus on the list and no row selected. Does not show the dialog.
    ArchiveAuditDialog(wxWindow* parent, const std::vector<std::vector<std::string>>& rows,
                       const std::string& summary);

    wxStaticText* summary_line = nullptr;
    wxDataViewListCtrl* list = nullptr;
    wxButton* close = nullptr;
};

// "Revalidating archived library": what the running scan has reached, a moving gauge, and
// Cancel. Its modal run ends with wxID_OK when the job has finished (posted by the worker with
// CallAfter) and with wxID_CANCEL when the user cancels (Cancel, Escape or the close box).
class ArchiveAuditProgressDialog : public wxDialog {
public:
    ArchiveAuditProgressDialog(wxWindow* parent, std::shared_ptr<library_audit::AuditJob> job);
    // Stops the worker's calls into this window before it goes.
    ~ArchiveAuditProgressDialog() override;

    wxStaticText* status = nullptr;
    wxGauge* gauge = nullptr;
    wxButton* cancel = nullptr;

private:
    void refresh_status();
    void on_finished();

    std::shared_ptr<library_audit::AuditJob> job_;
    wxTimer timer_;
};

namespace archive_audit {

// How long a scan may take before its progress window is shown.
inline constexpr std::chrono::milliseconds kQuietScan{400};

// Scans `root` on a worker thread; a scan still running after kQuietScan shows the progress
// window modally over `parent` until it ends. Gives the report; nothing when the user cancelled (the worker is then left to end by itself:
// a read stuck on a network folder never holds the window). Throws what made the scan itself
// fail.
std::optional<kerv_archive::LibraryScanReport> scan_with_progress(wxWindow* parent, const std::string& root);

}  // namespace archive_audit
