#include "dialogs/rip_results.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "core/kerv_archive.h"
#include "core/wxg.h"
#include "dialogs/dialog_util.h"
#include "gui/accessibility.h"
#include "output/archaeology.h"
#include "output/json_values.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace rip_results {

const Column COLUMNS[9] = {{"Track", 55},           {"Title", 220},          {"Archive status", 180},
                           {"AccurateRip", 230},    {"Local verification", 280}, {"C2", 80},
                           {"Rescue evidence", 260}, {"Pre-emphasis", 110},   {"Output integrity", 300}};

namespace {

// The whole-number value of a stored member (see output_files::whole_number_of); a truth
// value does not count as a number here.
std::optional<long long> whole_number(const json& value) {
    if (value.is_boolean()) return std::nullopt;
    return output_files::whole_number_of(value);
}

const json& member(const json& record, const char* key) {
    static const json none;
    if (!record.is_object()) return none;
    const auto it = record.find(key);
    return it == record.end() ? none : *it;
}

std::string text_of(const json& record, const char* key) { return wxg::_text(member(record, key)); }

bool is_empty(const json& value) {
    return value.is_null() || ((value.is_object() || value.is_array() || value.is_string()) && value.empty());
}

std::string formatted(const char* format, long long n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, n);
    return buf;
}

}  // namespace

std::vector<std::string> row_cells(const json& result, std::size_t position) {
    std::vector<std::string> cells;
    const auto track = whole_number(member(result, "track"));
    cells.push_back(formatted("%02lld", track ? *track : static_cast<long long>(position) + 1));
    for (const char* key : {"title", "archive_status", "accuraterip", "local", "c2"})
        cells.push_back(text_of(result, key));

    const json& rescue = member(result, "rescue");
    if (!is_empty(rescue)) {
        const json& ranges = member(rescue, "unstable_ranges");
        const auto reads = whole_number(member(rescue, "targeted_reads"));
        const std::string ranges_text = ranges.is_null() ? "none" : wxg::_text(ranges);
        cells.push_back(ranges_text + "; " + formatted("%lld", reads.value_or(0)) + " targeted read(s)");
    } else {
        cells.push_back("none");
    }

    const json& emphasis = member(result, "pre_emphasis");
    cells.push_back(emphasis.is_boolean() && emphasis.get<bool>() ? "yes" : "no");
    cells.push_back(text_of(result, "output_integrity"));
    return cells;
}

std::string table_text(const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r) text += "\r\n";
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            if (c) text += " | ";
            text += rows[r][c];
        }
    }
    return text;
}

std::string row_in_full(const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size() && c < std::size(COLUMNS); ++c) {
        if (cells[c].empty()) continue;
        if (!text.empty()) text += "; ";
        text += std::string(COLUMNS[c].header) + ": " + cells[c];
    }
    return text;
}

std::string beside_log(const std::string& log_path, const std::string& name) {
    if (log_path.empty()) return {};
    return (fs::path(log_path).parent_path() / name).string();
}

}  // namespace rip_results

namespace {

// True when `path` names a regular file (a link to one counts); an error of the test itself is
// thrown.
bool regular_file_at(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw std::system_error(ec, path);
    return fs::is_regular_file(st);
}

bool present(const std::string& path) {
    if (path.empty()) return false;
    try {
        return regular_file_at(path);
    } catch (const std::exception&) {
        return false;
    }
}

void error_box(wxWindow* parent, const wxString& title, const wxString& text) {
    wxMessageBox(text, title, wxOK | wxICON_ERROR, parent);
}

const char* const kNoApplication = "No application could be started to open it.";

}  // namespace

RipResultsDialog::RipResultsDialog(wxWindow* parent, const std::vector<json>& results,
                                   const std::string& summary, const std::string& log_path)
    : wxDialog(parent, wxID_ANY, "Kerv CD Rip results", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      log_path_(log_path),
      manifest_path_(rip_results::beside_log(log_path, kerv_archive::MANIFEST_NAME)),
      archaeology_path_(rip_results::beside_log(log_path, disc_archaeology::REPORT_NAME)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    const wxString summary_text = wxString::FromUTF8(summary.empty() ? "Rip completed." : summary);
    // As text, not a label: an "&" in a title or a folder name is shown, not taken for a mnemonic.
    auto* summary_line = new wxStaticText(this, wxID_ANY, "");
    summary_line->SetLabelText(summary_text);
    set_accessible_name(summary_line, "Disc rip summary");
    // The summary is a static text that Tab never reaches: as the dialog's description it is
    // read when the dialog opens, before the list's first row.
    set_accessible_description(this, summary_text);
    sizer->Add(summary_line, 0, wxEXPAND | wxALL, 8);

    list = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_SINGLE);
    for (const auto& column : rip_results::COLUMNS)
        list->AppendTextColumn(column.header, wxDATAVIEW_CELL_INERT, column.width, wxALIGN_LEFT,
                               wxDATAVIEW_COL_RESIZABLE);
    set_accessible_name(list, "Track verification results");
    for (std::size_t i = 0; i < results.size(); ++i) {
        wxVector<wxVariant> cells;
        for (const auto& cell : rip_results::row_cells(results[i], i))
            cells.push_back(wxVariant(wxString::FromUTF8(cell)));
        list->AppendItem(cells);
    }
    // The first row becomes the list's current row once the dialog is the active window. Made
    // current before, GTK reported the row as the focus while the dialog was still being shown,
    // and a screen reader took it for the focus and never read the dialog's title and summary.
    if (!results.empty()) {
        auto pending = std::make_shared<bool>(true);
        Bind(wxEVT_ACTIVATE, [this, pending](wxActivateEvent& event) {
            event.Skip();
            if (!event.GetActive() || !*pending) return;
            *pending = false;
            CallAfter([this] {
                dialogs::set_cursor_row(list, 0);
                show_row_in_full();
            });
        });
    }
    sizer->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    wxStaticText* log_line = nullptr;
    if (!log_path_.empty()) {
        log_line = new wxStaticText(this, wxID_ANY, "");
        log_line->SetLabelText("Detailed rip log: " + wxString::FromUTF8(log_path_));
        set_accessible_name(log_line, "Detailed rip log path");
        sizer->Add(log_line, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    }

    // The buttons stand in their Tab order, left to right; one whose document is not there is
    // not made at all.
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto add = [&](wxButton* button, const wxString& name) {
        set_accessible_name(button, name);
        row->Add(button, 0, button->GetId() == wxID_OK ? 0 : wxRIGHT, 8);
        return button;
    };
    if (present(archaeology_path_)) {
        const std::string path = archaeology_path_;
        add(new wxButton(this, wxID_ANY, "Open disc archaeology"), "Open textual disc archaeology report")
            ->Bind(wxEVT_BUTTON, [this, path](wxCommandEvent&) { open_report(path, "disc archaeology report"); });
    }
    if (present(manifest_path_)) {
        const std::string path = manifest_path_;
        add(new wxButton(this, wxID_ANY, "Open archive manifest"), "Open Kerv archive manifest")
            ->Bind(wxEVT_BUTTON, [this, path](wxCommandEvent&) { open_report(path, "archive manifest"); });
    }
    add(new wxButton(this, wxID_ANY, "Copy summary"), "Copy rip summary to clipboard")
        ->Bind(wxEVT_BUTTON, &RipResultsDialog::_copy_summary, this);
    if (!log_path_.empty())
        add(new wxButton(this, wxID_ANY, "Open rip log"), "Open rip log")
            ->Bind(wxEVT_BUTTON, &RipResultsDialog::_open_log, this);
    auto* close = add(new wxButton(this, wxID_OK, "Close"), "Close");
    close->SetDefault();
    SetAffirmativeId(wxID_OK);
    sizer->Add(row, 0, wxALIGN_RIGHT | wxALL, 8);

    SetSizer(sizer);
    const bool narrowed = dialogs::size_and_centre(this, wxSize(1050, 430), wxSize(1300, 520));
    // Wrapped to the width the window got: a long summary or path stays readable on a small
    // screen instead of running past the right edge.
    const int text_width = GetClientSize().GetWidth() - 16;
    summary_line->Wrap(text_width);
    if (log_line) log_line->Wrap(text_width);
    Layout();
    // On a screen too narrow for the window's own width, all nine columns are narrowed to fit
    // the list rather than left beyond its right edge. Wider screens keep the widths above
    // (the list then scrolls sideways, as a table this wide has to somewhere).
    if (narrowed) {
        std::vector<int> widths;
        for (const auto& column : rip_results::COLUMNS) widths.push_back(column.width);
        dialogs::fit_columns(list, widths);
    }
    if (narrowed && !results.empty()) {
        // Narrowed, the columns cut their texts short ("SECURE: repeat-read c"): the line under
        // the list shows the current row whole, wrapped, for whoever reads the screen. A screen
        // reader has the cells whole already; the line is not in the Tab order.
        row_in_full = new wxStaticText(this, wxID_ANY, "");
        set_accessible_name(row_in_full, "Current track in full");
        sizer->Insert(2, row_in_full, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
        text_width_ = text_width;
        list->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [this](wxDataViewEvent& event) {
            event.Skip();
            show_row_in_full();
        });
    }

    dialogs::enter_presses_default(this, wxID_OK);
    list->SetFocus();
}

void RipResultsDialog::show_row_in_full() {
    if (!row_in_full) return;
    const int row = list->GetSelectedRow();
    std::vector<std::string> cells;
    if (row != wxNOT_FOUND)
        for (unsigned c = 0; c < list->GetColumnCount(); ++c)
            cells.push_back(list->GetTextValue(static_cast<unsigned>(row), c).utf8_string());
    const wxString text = wxString::FromUTF8(rip_results::row_in_full(cells));
    if (row_in_full->GetLabelText() == text) return;
    row_in_full->SetLabelText(text);
    row_in_full->Wrap(text_width_);
    Layout();
}

void RipResultsDialog::_copy_summary(wxCommandEvent&) {
    std::vector<std::vector<std::string>> rows;
    const unsigned columns = list->GetColumnCount();
    for (unsigned r = 0; r < static_cast<unsigned>(list->GetItemCount()); ++r) {
        std::vector<std::string> cells;
        for (unsigned c = 0; c < columns; ++c) cells.push_back(list->GetTextValue(r, c).utf8_string());
        rows.push_back(std::move(cells));
    }
    if (!wxTheClipboard->Open()) return;
    wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(rip_results::table_text(rows))));
    wxTheClipboard->Close();
    wxMessageBox("Track verification results copied to the clipboard.", "Copied", wxOK | wxICON_INFORMATION,
                 this);
}

void RipResultsDialog::_open_log(wxCommandEvent&) {
    std::string reason;
    try {
        if (!regular_file_at(log_path_)) {
            error_box(this, "Rip log not found",
                      "The rip log could not be found at:\n" + wxString::FromUTF8(log_path_));
            return;
        }
        if (dialogs::open_with_default_application(log_path_)) return;
        reason = kNoApplication;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    error_box(this, "Rip log", "Could not open the rip log.\n\n" + wxString::FromUTF8(reason));
}

// A report that has gone since the dialog was built, or that nothing can open, is said aloud:
// a button that silently does nothing tells a screen-reader user nothing.
void RipResultsDialog::open_report(const std::string& path, const wxString& what) {
    if (!present(path)) {
        wxString title = what + " not found";
        title[0] = wxToupper(title[0]);
        error_box(this, title, "The " + what + " could not be found at:\n" + wxString::FromUTF8(path));
        return;
    }
    if (dialogs::open_with_default_application(path)) return;
    wxString title = what;
    title[0] = wxToupper(title[0]);
    error_box(this, title, "Could not open the " + what + ".\n\n" + kNoApplication);
}
