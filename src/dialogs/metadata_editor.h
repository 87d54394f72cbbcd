// The metadata editor: every album field and each track's title and artist, edited from the
// keyboard, with the source of every value in sight. The "Edit all metadata..." command of the
// main window and the "Edit metadata" button of the pre-rip review open it modally.
//
// It writes the shared record `g` itself: a track's title and artist when the selection moves
// away from its row, and at Save the selected track, the album fields, the album's provenance
// and the album-wide values of every track. Cancel (the button, Escape, the close box) writes
// nothing further; what a row switch wrote stays. GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

class MetadataEditorDialog : public wxDialog {
public:
    // Builds the editor from the current `g` with row 0 selected and loaded into the two track
    // fields; does not show it. The caller runs it modally and destroys it.
    explicit MetadataEditorDialog(wxWindow* parent);

    // `album_fields`: the `g` name of each album field and its text field, in the order
    // disctitle, discartist, discyear, discgenre.
    std::vector<std::pair<std::string, wxTextCtrl*>> album_fields;
    // `list`: one row per record of `g.tracks` (Track, Title, Artist, Source).
    wxDataViewListCtrl* list = nullptr;
    wxTextCtrl* track_title = nullptr;
    wxTextCtrl* track_artist = nullptr;

    // The selected row, or none.
    std::optional<int> _selected() const;
    // Fills the two track fields from record i of `g.tracks`; a row outside it changes nothing.
    void _load_track(int i);
    // Writes the two track fields into the selected record, marks it "manual edit" and shows it
    // in its row; nothing without a selection or for a row outside `g.tracks`.
    void _commit_selected();
    // The list's selection handler: writes the fields back into the row being left, then loads
    // the new row.
    void _select_track(wxDataViewEvent& event);
    // "Save changes": commits the selected track and the album fields, and ends the run with OK.
    void _save(wxCommandEvent& event);

    // The row the two track fields were last loaded from by a selection; none before the first.
    std::optional<int> _editing_index;

    // album_state::records_generation() when the editor was built. Once a lookup or a drive
    // refresh has replaced the records, the editor writes nothing: a row switch leaves them
    // alone and Save is refused with REFUSED_TEXT (the editor stays open; Cancel closes it).
    std::uint64_t _records_generation = 0;
    bool _records_replaced() const;

    // The album provenance line (for tests and the accessibility checks).
    wxWindow* provenance_line() const { return provenance_; }

private:
    // The row switch of _select_track, for a newly selected row `row`.
    void select_row(int row);

    wxWindow* provenance_ = nullptr;
};

namespace metadata_editor {

inline constexpr const char* REFUSED_TITLE = "Metadata changed";
inline constexpr const char* REFUSED_TEXT =
    "The disc's metadata changed while the editor was open: a lookup or a drive refresh replaced "
    "it. Your changes were not saved. Cancel the editor and open it again to edit the current "
    "metadata.";

// Text as the editor shows it: invalid UTF-8 sequences become U+FFFD, since a text field cannot
// hold them (wx would show such a text as empty, and a Save would then store the empty text).
wxString shown(const std::string& text);

// The four cells of row i (from 0) for `record`: "%02d" of i + 1, title, artist, source.
std::vector<std::string> row_cells(std::size_t i, const nlohmann::ordered_json& record);

// Creates the editor with `parent` as its parent, runs it modally and destroys it on every
// path; returns the modal result (wxID_OK after a Save).
int run(wxWindow* parent);

// Makes run() the editor that the pre-rip review's "Edit metadata" opens.
void install_for_review();

}  // namespace metadata_editor
