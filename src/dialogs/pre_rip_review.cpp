/*
 * Shows the album settings and the track list for a last look before ripping, and offers to rip,
 * go back or edit. summary_text() and track_rows() build their content from the shared `g`, and
 * fill() puts the rows into the list. "Edit metadata" calls the runner kept in runner_slot(),
 * which has to be installed beforehand with set_metadata_editor_runner(); when it returns wxID_OK
 * the rows are read from `g` again. The code here only reads `g`; changes to it are the editor's
 * work.
 */
#include "dialogs/pre_rip_review.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "core/wxg.h"
#include "dialogs/dialog_util.h"
#include "gui/accessibility.h"

namespace pre_rip_review {

namespace {

// Empty until a runner is set; _edit_metadata() tests for that and falls back to
// editor_not_available().
MetadataEditorRunner& runner_slot() {
    static MetadataEditorRunner runner;
    return runner;
}

// Returning wxID_CANCEL makes the caller treat this like a cancelled edit, so the list is not
// rebuilt.
int editor_not_available(wxWindow* parent) {
    wxMessageBox("The metadata editor is not available in this version of Kerv yet.", "Not available",
                 wxOK | wxICON_INFORMATION, parent);
    return wxID_CANCEL;
}

// A key of a track record as text; a missing key, or a record that is not a record, reads empty.
std::string field(const wxg::TrackRecord& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    return it == record.end() ? std::string() : wxg::_text(*it);
}

std::string or_else(std::string value, const std::string& fallback) {
    return value.empty() ? fallback : value;
}

// Pads to at least two digits and never cuts: 7 gives "07", 100 gives "100".
std::string two_digits(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02zu", n);
    return buf;
}

}  // namespace

std::string summary_text() {
    auto or_not_set = [](const std::string& v) { return v.empty() ? std::string("not set") : v; };
    // The dialog gives its summary field the height of exactly these nine lines, so adding or
    // removing one means changing that height too.
    const std::vector<std::string> lines = {
        "Album: " + g.disctitle,
        "Album artist: " + g.discartist,
        "Year: " + or_not_set(g.discyear),
        "Genre: " + or_not_set(g.discgenre),
        "Disc: " + std::to_string(g.discnumber) + " of " + std::to_string(g.disctotal),
        "Format: " + g.outputformat,
        "Destination: " + g.outputdir,
        "Naming: " + g.outputname,
        "Preservation notes: Physical disc flags will be checked when ripping.",
    };
    std::string text;
    // The break goes before each line but the first, so the text does not end in an empty line.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\r\n";
        text += lines[i];
    }
    return text;
}

// Gives one row per entry of `g.tracks`, even for an entry that is not an object, so row numbers
// and record indexes stay in step. With `fallbacks`, empty cells are filled in the returned copy
// only and the records keep their gaps: a third track without a title reads "Track 03", and one
// without an artist takes the album artist.
std::vector<std::vector<std::string>> track_rows(bool fallbacks) {
    std::vector<std::vector<std::string>> rows;
    std::size_t n = 0;
    for (const auto& record : g.tracks) {
        ++n;
        std::vector<std::string> row = {two_digits(n),        field(record, "title"),
                                        field(record, "artist"), field(record, "album"),
                                        field(record, "year"),   field(record, "genre")};
        if (fallbacks) {
            row[1] = or_else(row[1], "Track " + two_digits(n));
            row[2] = or_else(row[2], g.discartist);
            row[3] = or_else(row[3], g.disctitle);
            row[4] = or_else(row[4], g.discyear);
            row[5] = or_else(row[5], g.discgenre);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void set_metadata_editor_runner(MetadataEditorRunner runner) { runner_slot() = std::move(runner); }

}  // namespace pre_rip_review

namespace {

// Replaces the whole content of the list, so it serves both the first filling and a reload. The
// cursor goes back to the first row each time; an empty list has no row to put it on, hence the
// check.
void fill(wxDataViewListCtrl* list, const std::vector<std::vector<std::string>>& rows) {
    list->DeleteAllItems();
    for (const auto& row : rows) {
        wxVector<wxVariant> cells;
        for (const auto& cell : row) cells.push_back(wxVariant(wxString::FromUTF8(cell)));
        list->AppendItem(cells);
    }
    if (!rows.empty()) dialogs::set_cursor_row(list, 0);
}

}  // namespace

PreRipReviewDialog::PreRipReviewDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Review album before ripping", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    const wxString instruction_text =
        "Review the album and track metadata below. Press Alt+R to start ripping, or Escape to go back and edit.";
    auto* instructions = new InstructionText(this, wxID_ANY, instruction_text);
    set_accessible_name(instructions, "Rip review instructions");
    // Static text that Tab never reaches: read as the dialog's description when it opens.
    set_accessible_description(this, instruction_text);
    relate_description(this, instructions);
    sizer->Add(instructions, 0, wxEXPAND | wxALL, 8);

    summary_ = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(pre_rip_review::summary_text()),
                              wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE | wxTE_READONLY);
    // Tall enough for its nine lines without scrolling; it takes no extra height.
    summary_->SetMinSize(wxSize(-1, 9 * summary_->GetCharHeight() + 16));
    set_accessible_name(summary_, "Album rip settings");
    sizer->Add(summary_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    tracks = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_SINGLE);
    // The order must match the cells that track_rows() builds, since fill() appends them by
    // position. The widths are the wanted ones, used again below if the window had to be narrowed.
    const std::pair<const char*, int> columns[] = {{"Track", 60}, {"Title", 300}, {"Artist", 240},
                                                   {"Album", 240}, {"Year", 80},   {"Genre", 140}};
    for (const auto& [title, width] : columns)
        tracks->AppendTextColumn(title, wxDATAVIEW_CELL_INERT, width, wxALIGN_LEFT,
                                 wxDATAVIEW_COL_RESIZABLE);
    set_accessible_name(tracks, "Tracks to be ripped");
    fill(tracks, pre_rip_review::track_rows(true));
    sizer->Add(tracks, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    auto* help = new wxStaticText(this, wxID_ANY,
                                  "Tip: if anything is wrong, choose Go back and edit it from the main track list.");
    set_accessible_name(help, "Review help");
    sizer->Add(help, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    auto* edit = new wxButton(this, wxID_ANY, "Edit metadata");
    set_accessible_name(edit, "Edit album and track metadata");
    edit->Bind(wxEVT_BUTTON, &PreRipReviewDialog::_edit_metadata, this);
    sizer->Add(edit, 0, wxALIGN_LEFT | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    auto* buttons = new wxStdDialogButtonSizer();
    // Made in the order they stand (GTK puts Cancel left of OK), which is the Tab order.
    auto* back = new wxButton(this, wxID_CANCEL, "Go back");
    auto* rip = new wxButton(this, wxID_OK, "&Rip this CD");
    buttons->AddButton(rip);
    buttons->AddButton(back);
    // Realize() puts the added buttons into the sizer in the platform's order, so it must follow
    // both AddButton() calls.
    buttons->Realize();
    set_accessible_name(rip, rip->GetLabelText());
    set_accessible_name(back, back->GetLabelText());
    rip->SetDefault();
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 8);

    SetSizer(sizer);
    const bool narrowed = dialogs::size_and_centre(this, wxSize(850, 520), wxSize(1050, 650));
    // Wrapped to the width the window got, so that no sentence runs past its right edge.
    const int text_width = GetClientSize().GetWidth() - 16;
    instructions->Wrap(text_width);
    help->Wrap(text_width);
    // Gives the list its real width, which fit_columns() measures; before this call the columns
    // would be fitted to a stale size.
    Layout();
    if (narrowed) {
        std::vector<int> widths;
        for (const auto& column : columns) widths.push_back(column.second);
        dialogs::fit_columns(tracks, widths);
    }

    // The list has the focus on opening and would take Enter as activating a row; with this hook
    // Enter presses the rip button instead.
    dialogs::enter_presses_default(this, wxID_OK);
    tracks->SetFocus();
}

// Runs the editor with this dialog as its parent and rebuilds the rows only after wxID_OK.
// Exceptions are caught here because they must not travel through the event loop that called the
// handler. After a normal return, cancelled or not, the focus goes back to the track list.
void PreRipReviewDialog::_edit_metadata(wxCommandEvent&) {
    try {
        const auto& runner = pre_rip_review::runner_slot();
        const int result = runner ? runner(this) : pre_rip_review::editor_not_available(this);
        if (result == wxID_OK) _reload_metadata();
    } catch (const std::exception& e) {
        // The editor has been destroyed by its runner; the review stays open as it was.
        std::fprintf(stderr, "The metadata editor failed: %s\n", e.what());
        return;
    } catch (...) {
        std::fprintf(stderr, "The metadata editor failed.\n");
        return;
    }
    tracks->SetFocus();
}

// Passes false, so the cells show what the records hold and a title left empty reads blank instead
// of "Track 03". The editor's Save writes album, year and genre into the records themselves, so
// those columns follow the album fields without fallbacks.
void PreRipReviewDialog::_reload_metadata() { fill(tracks, pre_rip_review::track_rows(false)); }
