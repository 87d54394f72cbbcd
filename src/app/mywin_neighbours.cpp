// The main frame's commands of the metadata editor, the batch archive mode and the library
// audit (the Rip command itself is in mywin_rip.cpp, the Lookup command in mywin_lookup.cpp).
//
// Each command checks what it needs before it starts.
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "app/accessibility.h"
#include "app/mywin.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "dialogs/archive_audit.h"
#include "dialogs/metadata_editor.h"

namespace {

using nlohmann::json;

// A batch session file larger than this is not read. A session grows by a few hundred bytes per
// disc; the bound keeps a hostile file from filling memory.
constexpr std::size_t kMaxBatchSessionBytes = 64u * 1024u * 1024u;

wxString utf8(const std::string& text) { return wxString::FromUTF8(text); }

void information(wxWindow* parent, const wxString& title, const wxString& text) {
    wxMessageBox(text, title, wxOK | wxICON_INFORMATION, parent);
}

// The output folder, or the home folder when none is set.
std::filesystem::path output_or_home() {
    const std::string dir = g.outputdir;
    return dir.empty() ? std::filesystem::path(wxGetHomeDir().utf8_string()) : std::filesystem::path(dir);
}

// Null, false, zero, and empty text, lists and objects.
bool is_empty_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return true;
        case json::value_t::boolean: return !value.get<bool>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return value.get<double>() == 0.0;
        default: return value.empty() || (value.is_string() && value.get_ref<const std::string&>().empty());
    }
}

// A stored count as a whole number: absent, null, false, zero and empty values give 0; a
// number is cut to its whole part; text must hold a decimal integer.
long long whole_number(const json& value) {
    if (is_empty_value(value)) return 0;
    switch (value.type()) {
        case json::value_t::boolean: return 1;
        case json::value_t::number_integer: return value.get<long long>();
        case json::value_t::number_unsigned: return static_cast<long long>(value.get<unsigned long long>());
        case json::value_t::number_float: {
            const double d = value.get<double>();
            if (!std::isfinite(d)) throw std::invalid_argument("the count " + value.dump() + " is not a number");
            return static_cast<long long>(std::trunc(d));
        }
        case json::value_t::string: {
            const std::string text(kerv::textutil::strip(value.get_ref<const std::string&>()));
            try {
                size_t used = 0;
                if (text.find_first_not_of("+-0123456789") == std::string::npos) {
                    const long long number = std::stoll(text, &used);
                    if (used == text.size()) return number;
                }
            } catch (const std::exception&) {
            }
            throw std::invalid_argument("the count " + value.dump() + " is not a whole number");
        }
        default:
            throw std::invalid_argument("the count " + value.dump() + " is not a number");
    }
}

// A member of a JSON object as text: empty when absent.
template <typename Json>
std::string member_text(const Json& object, const char* key) {
    return object.contains(key) ? wxg::_text(object.at(key)) : std::string();
}

}  // namespace

// ---- Metadata editor ----

void Mywin::edit_metadata(wxCommandEvent&) {
    if (g.tracks.empty()) {
        information(this, "No disc", "Load a CD before editing metadata.");
        return;
    }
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
    return (output_or_home() / "Kerv Batch Session.json").string();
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
        // A regular file only, opened without blocking and read with a bound, then through the
        // one strict reader: a pipe, a huge file, deep nesting or a number beyond a double each
        // end in the message below instead of a hang, a crash or the JSON library's own text.
        std::string why;
        const std::optional<json> stored =
            kerv::textutil::parse_stored_json(kerv::fsutil::read_file(path, kMaxBatchSessionBytes), &why);
        if (!stored) throw std::runtime_error("the file is " + why);
        const json& session = *stored;
        if (!session.is_object()) throw std::runtime_error("the session is not a JSON object");
        json discs = session.value("discs", json::array());
        if (is_empty_value(discs)) discs = json::array();
        if (!discs.is_array()) throw std::runtime_error("the list of discs is not a list");

        long long tracks = 0, verified = 0, warnings = 0;
        std::vector<std::string> lines;
        long long number = 0;
        for (const json& entry : discs) {
            if (!entry.is_object()) throw std::runtime_error("a disc entry is not a JSON object");
            const long long t = whole_number(entry.value("tracks", json()));
            const long long v = whole_number(entry.value("accuraterip_verified", json()));
            const long long w = whole_number(entry.value("warnings", json()));
            tracks += t;
            verified += v;
            warnings += w;
            lines.push_back(std::to_string(++number) + ". " + member_text(entry, "artist") + " — " +
                            member_text(entry, "album") + "; " + std::to_string(t) + " tracks; " +
                            std::to_string(v) + " AccurateRip verified; " + std::to_string(w) + " warnings");
        }
        report = "Batch archive session";
        report << "\r\n" << wxString::Format("Discs archived: %d", static_cast<int>(discs.size()));
        report << "\r\n" << wxString::Format("Tracks: %lld", tracks);
        report << "\r\n" << wxString::Format("AccurateRip verified: %lld", verified);
        report << "\r\n" << wxString::Format("Warnings: %lld", warnings);
        report << "\r\n";
        for (const auto& line : lines) report << "\r\n" << utf8(line);
    } catch (const std::exception& error) {
        wxMessageBox(wxString::Format("Could not read the batch session: %s", utf8(error.what())),
                     "Batch session error", wxOK | wxICON_ERROR, this);
        return;
    }

    wxDialog dialog(this, wxID_ANY, "Batch archive session", wxDefaultPosition, wxDefaultSize,
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* text = new wxTextCtrl(&dialog, wxID_ANY, report, wxDefaultPosition, wxDefaultSize,
                                wxTE_MULTILINE | wxTE_READONLY);
    set_accessible_name(text, "Batch archive session report");
    sizer->Add(text, 1, wxEXPAND | wxALL, 8);
    sizer->Add(new wxButton(&dialog, wxID_OK, "Close"), 0, wxALIGN_RIGHT | wxALL, 8);
    dialog.SetSizer(sizer);
    dialog.SetSize(700, 500);
    dialog.CentreOnParent();
    text->SetFocus();
    dialog.ShowModal();
}

// ---- Library audit ----

// The scan runs on a worker thread under a modal progress window (archive_audit), so a large
// library or a slow network folder never freezes the window, and no rip can start meanwhile.
void Mywin::audit_library(wxCommandEvent&) {
    std::string chosen;
    {
        wxDirDialog chooser(this, "Choose a Kerv music library to revalidate", utf8(output_or_home().string()));
        if (chooser.ShowModal() != wxID_OK) return;
        chosen = chooser.GetPath().utf8_string();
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
