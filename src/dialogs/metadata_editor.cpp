#include "dialogs/metadata_editor.h"

#include <cstdio>
#include <exception>
#include <memory>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "core/wxg.h"
#include "dialogs/dialog_util.h"
#include "dialogs/pre_rip_review.h"
#include "gui/accessibility.h"
#include "metadata/album_state.h"
#include "output/rip_log.h"

namespace {

constexpr const char* kManualEdit = "manual edit";

// The list's columns and their widths.
const std::pair<const char*, int> kColumns[] = {{"Track", 60}, {"Title", 300}, {"Artist", 250}, {"Source", 160}};

// A key of a track record as text; a missing key, or a record that is not a record, reads empty.
std::string field(const wxg::TrackRecord& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    return it == record.end() ? std::string() : wxg::_text(*it);
}

// Record i of `g.tracks` when it can take keys (a stray non-object entry is left alone), else
// null.
wxg::TrackRecord* writable_record(int i) {
    if (i < 0 || static_cast<std::size_t>(i) >= g.tracks.size()) return nullptr;
    wxg::TrackRecord& record = g.tracks[static_cast<std::size_t>(i)];
    return record.is_object() || record.is_null() ? &record : nullptr;
}

std::string utf8(const wxTextCtrl* text) { return text->GetValue().utf8_string(); }

}  // namespace

namespace metadata_editor {

wxString shown(const std::string& text) { return wxString::FromUTF8(wxg::_text_bytes(text)); }

std::vector<std::string> row_cells(std::size_t i, const nlohmann::ordered_json& record) {
    char number[32];
    std::snprintf(number, sizeof number, "%02zu", i + 1);
    return {number, field(record, "title"), field(record, "artist"), rip_log::_metadata_source_label(&record)};
}

int run(wxWindow* parent) {
    // Destroyed on every path, also when running it throws.
    std::unique_ptr<MetadataEditorDialog, void (*)(MetadataEditorDialog*)> editor(
        new MetadataEditorDialog(parent), [](MetadataEditorDialog* d) { d->Destroy(); });
    return editor->ShowModal();
}

void install_for_review() { pre_rip_review::set_metadata_editor_runner(&run); }

}  // namespace metadata_editor

MetadataEditorDialog::MetadataEditorDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Edit album metadata", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      _records_generation(album_state::records_generation()) {
    using metadata_editor::shown;
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    const wxString instruction_text =
        "Edit album fields or select a track to edit its title and artist. Source tells you where Kerv "
        "obtained the value. Alt+S saves changes.";
    auto* instructions = new InstructionText(this, wxID_ANY, instruction_text);
    set_accessible_name(instructions, "Metadata editor instructions");
    // Static text that Tab never reaches, and the only hint of Alt+S: read as the dialog's
    // description when it opens.
    set_accessible_description(this, instruction_text);
    relate_description(this, instructions);
    sizer->Add(instructions, 0, wxEXPAND | wxALL, 8);

    auto* grid = new wxFlexGridSizer(2, 5, 8);
    grid->AddGrowableCol(1);
    const struct {
        const char* key;
        const char* name;
        const std::string& value;
    } album[] = {{"disctitle", "Album title", g.disctitle},
                 {"discartist", "Album artist", g.discartist},
                 {"discyear", "Year", g.discyear},
                 {"discgenre", "Genre", g.discgenre}};
    for (const auto& a : album) {
        auto* label = new wxStaticText(this, wxID_ANY, wxString(a.name) + ":");
        auto* text = new wxTextCtrl(this, wxID_ANY, shown(a.value));
        set_accessible_name(text, a.name);
        report_focus_before_selection(text);
        grid->Add(label, 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(text, 1, wxEXPAND);
        album_fields.emplace_back(a.key, text);
    }
    sizer->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    const std::string source = g.metadata_source && !g.metadata_source->empty() ? *g.metadata_source : "manual";
    auto* provenance = new wxStaticText(this, wxID_ANY, "Album metadata source: " + shown(source),
                                        wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
    set_accessible_name(provenance, "Album metadata provenance");
    provenance_ = provenance;
    sizer->Add(provenance, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    list = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_SINGLE);
    for (const auto& [title, width] : kColumns)
        list->AppendTextColumn(title, wxDATAVIEW_CELL_INERT, width, wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE);
    set_accessible_name(list, "Track metadata and provenance");
    for (std::size_t i = 0; i < g.tracks.size(); ++i) {
        wxVector<wxVariant> cells;
        for (const auto& cell : metadata_editor::row_cells(i, g.tracks[i])) cells.push_back(wxVariant(shown(cell)));
        list->AppendItem(cells);
    }
    sizer->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* title_label = new wxStaticText(this, wxID_ANY, "Selected track title:");
    track_title = new wxTextCtrl(this, wxID_ANY, "");
    set_accessible_name(track_title, "Selected track title");
    auto* artist_label = new wxStaticText(this, wxID_ANY, "Artist:");
    track_artist = new wxTextCtrl(this, wxID_ANY, "");
    set_accessible_name(track_artist, "Selected track artist");
    report_focus_before_selection(track_title);
    report_focus_before_selection(track_artist);
    row->Add(title_label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    row->Add(track_title, 1, wxRIGHT, 10);
    row->Add(artist_label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    row->Add(track_artist, 1);
    sizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    // "Save changes" before "Cancel", on screen as in the Tab order. GTK's own button order
    // would put Cancel first on screen and in the Tab order, and a user who tabs while watching
    // the focus should find the two in the same order.
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* save = new wxButton(this, wxID_OK, "&Save changes");
    auto* cancel = new wxButton(this, wxID_CANCEL, "Cancel");
    buttons->Add(save, 0, wxRIGHT, 8);
    buttons->Add(cancel);
    set_accessible_name(save, save->GetLabelText());
    set_accessible_name(cancel, cancel->GetLabelText());
    save->SetDefault();
    // Save alone ends the run with OK; the dialog's own OK handling is not reached.
    save->Bind(wxEVT_BUTTON, &MetadataEditorDialog::_save, this);
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 8);

    SetSizer(sizer);
    const bool narrowed = dialogs::size_and_centre(this, wxSize(900, 560), wxSize(1050, 650));
    // Wrapped to the width the window got, so that no sentence runs past its right edge.
    instructions->Wrap(GetClientSize().GetWidth() - 16);
    Layout();
    if (narrowed) {
        std::vector<int> widths;
        for (const auto& column : kColumns) widths.push_back(column.second);
        dialogs::fit_columns(list, widths);
    }

    list->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &MetadataEditorDialog::_select_track, this);
    if (list->GetItemCount() > 0) {
        dialogs::set_cursor_row(list, 0);
        // wx reports no selection it made itself; the first one goes through the handler here.
        select_row(0);
    }
    // No control is given the focus: it starts on the first field, "Album title".
}

std::optional<int> MetadataEditorDialog::_selected() const {
    const int row = list->GetSelectedRow();
    if (row == wxNOT_FOUND) return std::nullopt;
    return row;
}

void MetadataEditorDialog::_load_track(int i) {
    if (i < 0 || static_cast<std::size_t>(i) >= g.tracks.size()) return;
    const wxg::TrackRecord& record = g.tracks[static_cast<std::size_t>(i)];
    // ChangeValue: no text-change event.
    track_title->ChangeValue(metadata_editor::shown(field(record, "title")));
    track_artist->ChangeValue(metadata_editor::shown(field(record, "artist")));
}

void MetadataEditorDialog::_commit_selected() {
    const std::optional<int> i = _selected();
    if (!i) return;
    wxg::TrackRecord* record = writable_record(*i);
    if (!record) return;
    const std::string title = utf8(track_title), artist = utf8(track_artist);
    (*record)["title"] = title;
    (*record)["artist"] = artist;
    (*record)["metadata_source"] = kManualEdit;
    if (*i < list->GetItemCount()) {
        const auto row = static_cast<unsigned>(*i);
        list->SetTextValue(track_title->GetValue(), row, 1);
        list->SetTextValue(track_artist->GetValue(), row, 2);
        list->SetTextValue(kManualEdit, row, 3);
        // The accessibility layer hears of changed cells only through their row.
        list->GetStore()->ItemChanged(list->RowToItem(*i));
    }
}

void MetadataEditorDialog::_select_track(wxDataViewEvent& event) {
    event.Skip();
    // A selection that was cleared is no row switch: the fields keep their row until another
    // row is chosen, and choosing the same row again loads its stored values.
    const int row = event.GetItem().IsOk() ? list->ItemToRow(event.GetItem()) : wxNOT_FOUND;
    if (row == wxNOT_FOUND) return;
    select_row(row);
}

bool MetadataEditorDialog::_records_replaced() const {
    return album_state::records_generation() != _records_generation;
}

void MetadataEditorDialog::select_row(int row) {
    const std::optional<int> old = _editing_index;
    if (old && *old != row && !_records_replaced()) {
        if (wxg::TrackRecord* record = writable_record(*old)) {
            (*record)["title"] = utf8(track_title);
            (*record)["artist"] = utf8(track_artist);
            if (*old < list->GetItemCount()) {
                list->SetTextValue(track_title->GetValue(), static_cast<unsigned>(*old), 1);
                list->SetTextValue(track_artist->GetValue(), static_cast<unsigned>(*old), 2);
                list->GetStore()->ItemChanged(list->RowToItem(*old));
            }
        }
    }
    _editing_index = row;
    _load_track(row);
}

void MetadataEditorDialog::_save(wxCommandEvent&) {
    if (_records_replaced()) {
        wxMessageBox(metadata_editor::REFUSED_TEXT, metadata_editor::REFUSED_TITLE, wxOK | wxICON_WARNING, this);
        return;
    }
    _commit_selected();
    for (const auto& [key, text] : album_fields) {
        const std::string value = utf8(text);
        if (key == "disctitle") g.disctitle = value;
        else if (key == "discartist") g.discartist = value;
        else if (key == "discyear") g.discyear = value;
        else if (key == "discgenre") g.discgenre = value;
    }
    g.metadata_source = kManualEdit;
    for (auto& record : g.tracks) {
        if (!record.is_object() && !record.is_null()) continue;
        record["album"] = g.disctitle;
        record["year"] = g.discyear;
        record["genre"] = g.discgenre;
    }
    if (IsModal()) {
        EndModal(wxID_OK);
    } else {
        SetReturnCode(wxID_OK);
        Hide();
    }
}
