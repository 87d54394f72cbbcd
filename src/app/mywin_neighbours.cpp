// The main frame's commands of the metadata editor, the batch archive mode and the library
// audit (the Rip command itself is in mywin_rip.cpp, the Lookup command in mywin_lookup.cpp).
//
// Each command checks what it needs before it starts.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <wx/dataview.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "app/mywin.h"
#include "cd/pycda.h"
#include "core/kerv_archive.h"
#include "core/wxg.h"
#include "dialogs/archive_audit.h"
#include "dialogs/batch_report.h"
#include "dialogs/metadata_editor.h"
#include "rip/batch_session.h"

namespace {

wxString utf8(const std::string& text) { return wxString::FromUTF8(text); }

void information(wxWindow* parent, const wxString& title, const wxString& text) {
    wxMessageBox(text, title, wxOK | wxICON_INFORMATION, parent);
}

// The output folder, or the home folder when none is set.
std::filesystem::path output_or_home() {
    const std::string dir = g.outputdir;
    return dir.empty() ? std::filesystem::path(wxGetHomeDir().utf8_string()) : std::filesystem::path(dir);
}

}  // namespace

// ---- Metadata editor ----

void Mywin::edit_metadata(wxCommandEvent&) {
    if (g.tracks.empty()) {
        information(this, "No disc", "Load a CD before editing metadata.");
        return;
    }
    // The lookup writes the records the editor would show and save.
    if (_refuse_edit_during_lookup()) return;
    // run() destroys the editor on every path. A failure leaves the focus where it is.
    try {
        if (metadata_editor::run(this) == wxID_OK) {
            // A refresh may have changed the list meanwhile: only rows that are there are set.
            const int rows = tracks->GetItemCount();
            for (int i = 0; i < rows && static_cast<std::size_t>(i) < g.tracks.size(); ++i) {
                const wxg::TrackRecord& record = g.tracks[static_cast<std::size_t>(i)];
                std::string title =
                    record.is_object() && record.contains("title") ? wxg::_text(record["title"]) : "";
                if (title.empty()) title = wxString::Format("Track %02d", i + 1).utf8_string();
                tracks->SetTextValue(metadata_editor::shown(title), static_cast<unsigned>(i), 0);
                // The accessibility layer hears of a changed cell only through its row.
                tracks->GetStore()->ItemChanged(tracks->RowToItem(i));
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Kerv: the metadata editor failed: %s\n", error.what());
        return;
    }
    tracks->SetFocus();
}

// The Lookup command is in mywin_lookup.cpp.

// ---- Rip and batch archive mode ----

// The Rip command, its panel and its poll are in mywin_rip.cpp.

void Mywin::set_batch_archive(wxCommandEvent& event) {
    g.batch_archive = event.IsChecked();
    try {
        savesettings();  // shows its own message when the save fails
    } catch (...) {
    }
    information(this, "Batch archive mode",
                wxString::Format("Batch archive mode is now %s. After a successful disc, Kerv will eject it "
                                 "and prompt for the next disc. Verification warnings are still shown first.",
                                 g.batch_archive ? "on" : "off"));
}

std::string Mywin::_batch_session_path() const {
    return (output_or_home() / batch_session::kFileName).string();
}

void Mywin::_record_batch_result() {
    if (!g.batch_archive) return;
    _batch_outcome = {};
    try {
        batch_session::CompletedDisc disc;
        disc.album = g.disctitle;
        disc.artist = g.discartist;
        disc.results = rip_frame->rip_results();
        disc.manifest = rip_frame->archive_manifest_path().value_or("");
        _batch_outcome =
            batch_session::recorder().record(_batch_session_path(), std::move(disc), batch_session::system_clock());
    } catch (...) {
        // Nothing of the session may keep the results from being shown.
    }
}

void Mywin::_note_batch_outcome(const batch_session::Outcome& outcome) {
    _batch_note.clear();
    if (!outcome.set_aside.empty())
        _batch_note += " The batch session file could not be used, so Kerv kept it as \"" +
                       outcome.set_aside.filename().string() + "\" and began a new session.";
    if (!outcome.recorded)
        _batch_note += " Kerv could not record this disc in the batch session file.";
}

void Mywin::_batch_eject_and_prompt() {
    // The record was written while the results were shown; the prompt tells its outcome.
    if (_batch_outcome.valid()) {
        try {
            _note_batch_outcome(_batch_outcome.get());
        } catch (...) {
        }
        _batch_outcome = {};
    }
    bool ejected = false;
    // A rip worker still alive after the poll gave up waiting for it is stuck on this drive:
    // a door command from the window would hang the window with it. The user is told to eject.
    const bool worker_on_drive = rip_thread && rip_thread->is_alive();
    try {
        if (!worker_on_drive) ejected = pycda::get().Door(static_cast<DWORD>(g.drive), pycda::DOOR_OPEN);
    } catch (const std::exception&) {
        ejected = false;
    }
    wxString text = ejected ? "Disc archived and ejected. Insert the next CD, then press F5 to refresh. Kerv will "
                              "not start another rip until you review its metadata."
                            : "Disc archived, but Kerv could not eject the drive. Remove or eject it manually, "
                              "insert the next CD, then press F5.";
    text += utf8(_batch_note);
    _batch_note.clear();
    information(this, "Ready for the next CD", text);
}

void Mywin::show_batch_summary(wxCommandEvent&) {
    const std::filesystem::path path = _batch_session_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        information(this, "Batch session",
                    "No batch archive session has been recorded in the current output directory.");
        return;
    }
    wxString report;
    try {
        report = utf8(batch_session::report_text(path));
    } catch (const std::exception& error) {
        wxMessageBox(wxString::Format("Could not read the batch session: %s", utf8(error.what())),
                     "Batch session error", wxOK | wxICON_ERROR, this);
        return;
    }

    BatchReportDialog dialog(this, report);
    dialog.ShowModal();
}

// ---- Library audit ----

// The scan runs on a worker thread under a modal progress window (archive_audit), so a large
// library or a slow network folder never freezes the window, and no rip can start meanwhile.
void Mywin::audit_library(wxCommandEvent&) {
    std::string chosen;
    {
        // Only an existing folder can be chosen: the audit reads a library, it never makes one.
        wxDirDialog chooser(this, "Choose a Kerv music library to revalidate", utf8(output_or_home().string()),
                            wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
        if (chooser.ShowModal() != wxID_OK) return;
        chosen = chooser.GetPath().utf8_string();
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(chosen), ec)) {
        wxMessageBox(wxString::Format("The folder %s does not exist. Choose an existing folder to revalidate.",
                                      utf8(chosen)),
                     "Archive audit", wxOK | wxICON_ERROR, this);
        return;
    }
    std::optional<kerv_archive::LibraryScanReport> report;
    try {
        report = archive_audit::scan_with_progress(this, chosen);
    } catch (const std::exception& error) {
        wxMessageBox(wxString::Format("Kerv could not scan that library:\n%s", utf8(error.what())),
                     "Archive audit failed", wxOK | wxICON_ERROR, this);
        return;
    }
    if (!report) return;  // cancelled: nothing to show
    ArchiveAuditDialog dialog(this, library_audit::audit_rows(*report), library_audit::summary_text(*report));
    dialog.ShowModal();
}
