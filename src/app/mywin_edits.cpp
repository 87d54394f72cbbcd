// Quick metadata edits: one album field from the "Disc." menu, offered to every track
// afterwards, and one field of the focused track from the track list's context menu (a right
// click, the Menu key or Shift+F10).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <wx/menu.h>
#include <wx/msgdlg.h>

#include "app/mywin.h"
#include "app/prompts.h"
#include "core/wxg.h"
#include "gui/accessibility.h"
#include "metadata/album_state.h"

namespace {

// One album edit: its prompt, the album field, the question that follows and what Yes writes.
struct AlbumEdit {
    const char* prompt;
    std::string wxg::SharedState::*field;
    const char* question_title;
    const char* question;
    const char* track_key;
    bool marks_manual;  // Yes also sets each track's `metadata_source` to "manual edit"
};

void edit_album_field(Mywin& frame, const AlbumEdit& edit) {
    if (frame._refuse_edit_during_lookup()) return;
    // A drive refresh while a prompt is open replaces the records: the answer is then dropped.
    const std::uint64_t generation = album_state::records_generation();
    // Cancel ends the edit. (Going on with the unchanged value would still ask the question,
    // Yes first: a user who pressed Escape and then Enter would write the album value, "unknown"
    // right after start, into every track.)
    const std::optional<std::string> confirmed = ask_unless_cancelled(edit.prompt, g.*edit.field);
    if (!confirmed) return;
    const std::string& answer = *confirmed;
    if (answer.empty() || album_state::records_generation() != generation) return;
    g.*edit.field = answer;
    if (wxMessageBox(wxString::FromUTF8(edit.question), wxString::FromUTF8(edit.question_title),
                     wxYES_NO | wxICON_QUESTION, &frame) != wxYES)
        return;
    if (album_state::records_generation() != generation) return;
    for (wxg::TrackRecord& track : g.tracks) {
        track[edit.track_key] = answer;
        if (edit.marks_manual) track["metadata_source"] = "manual edit";
    }
}

// One track edit: the field of the focused row's record, named in the prompt by `what`.
void edit_track_field(Mywin& frame, const char* key, const char* what) {
    if (frame._refuse_edit_during_lookup()) return;
    const wxDataViewItem item = frame.tracks->GetCurrentItem();
    const int row = item.IsOk() ? frame.tracks->ItemToRow(item) : -1;
    if (row < 0 || static_cast<size_t>(row) >= g.tracks.size()) return;
    const std::uint64_t generation = album_state::records_generation();
    const wxg::TrackRecord& shown = g.tracks[static_cast<size_t>(row)];
    const std::string current = shown.contains(key) ? wxg::_text(shown[key]) : std::string();
    const std::string answer =
        ask(std::string("Please enter the new track ") + what + " for track " + std::to_string(row + 1), current);
    // A drive refresh while the prompt was open replaced the records: the answer is dropped.
    if (answer.empty() || album_state::records_generation() != generation) return;
    if (static_cast<size_t>(row) >= g.tracks.size()) return;
    wxg::TrackRecord& record = g.tracks[static_cast<size_t>(row)];
    record[key] = answer;
    if (std::string(key) == "title") {
        frame.tracks->SetTextValue(wxString::FromUTF8(answer), static_cast<unsigned>(row), 0);
        // SetTextValue only repaints the cell on GTK; the accessibility layer (and so the screen
        // reader) keeps the old text until the row is reported changed to the tree view.
        frame.tracks->GetStore()->ItemChanged(frame.tracks->RowToItem(row));
        frame.Refresh();
    }
}

}  // namespace

bool Mywin::_refuse_edit_during_lookup() {
    if (!_lookup_running()) return false;
    wxMessageBox("Kerv is still looking up this disc's metadata. Edit the metadata when the lookup has "
                 "finished or has been cancelled.",
                 "Lookup in progress", wxOK | wxICON_INFORMATION, this);
    return true;
}

// ---- The album edits ("Disc." menu) ----

void Mywin::settitle(wxCommandEvent&) {
    edit_album_field(*this, {"Please enter the new disc title.", &wxg::SharedState::disctitle, "Sure?",
                             "Would you like to apply this to all the tracks as album?", "album", false});
}

void Mywin::setartist(wxCommandEvent&) {
    edit_album_field(*this, {"Please enter the new disc artist.", &wxg::SharedState::discartist,
                             "Apply artist?", "Would you like to apply this artist to all tracks?", "artist",
                             true});
}

void Mywin::setyear(wxCommandEvent&) {
    edit_album_field(*this, {"Please enter the new disc year.", &wxg::SharedState::discyear, "Apply year?",
                             "Would you like to apply this year to all tracks?", "year", true});
}

void Mywin::setgenre(wxCommandEvent&) {
    edit_album_field(*this, {"Please enter the new disc genre.", &wxg::SharedState::discgenre,
                             "Apply genre?", "Would you like to apply this genre to all tracks?", "genre",
                             true});
}

// ---- The track list's context menu ----

void Mywin::preedit(wxEvent&) {
    wxMenu menu;
    struct Item {
        const char* label;
        void (Mywin::*command)(wxCommandEvent&);
    };
    const Item items[] = {
        {"Title", &Mywin::tracktitle},   {"Album", &Mywin::albumtitle}, {"Artist", &Mywin::artisttitle},
        {"Genre", &Mywin::genretitle},   {"Year", &Mywin::yeartitle},
    };
    std::vector<int> ids;
    for (const Item& item : items) {
        const int id = NewControlId();
        ids.push_back(id);
        menu.Append(id, item.label);
        Bind(wxEVT_MENU, item.command, this, id);
    }
    // Unnamed, the popup is read as "menu" alone.
    set_menu_accessible_name(&menu, "Track options");
    PopupMenu(&menu);
    for (size_t i = 0; i < ids.size(); ++i) {
        Unbind(wxEVT_MENU, items[i].command, this, ids[i]);
        UnreserveControlId(ids[i]);
    }
}

void Mywin::tracktitle(wxCommandEvent&) { edit_track_field(*this, "title", "title"); }
void Mywin::albumtitle(wxCommandEvent&) { edit_track_field(*this, "album", "album"); }
void Mywin::artisttitle(wxCommandEvent&) { edit_track_field(*this, "artist", "artist"); }
void Mywin::genretitle(wxCommandEvent&) { edit_track_field(*this, "genre", "genre"); }
void Mywin::yeartitle(wxCommandEvent&) { edit_track_field(*this, "year", "year"); }
