// The pre-rip review: the last look at what a rip is about to archive, written for screen-reader
// users first. The Rip command shows it modally after its own checks and before anything is read
// from the disc: the album values and output settings in a read-only summary, every track's
// values in a native list, a button to the metadata editor, and "Rip this CD" (OK: a click,
// Enter, or Alt+R) or "Go back" (Cancel: also Escape and the close box).
//
// The review reads the shared record `g` when it is built (and the tracks again after a saved
// edit) and writes nothing itself. GUI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

class PreRipReviewDialog : public wxDialog {
public:
    // Builds the review from the current `g` with the keyboard focus on the track list; does not
    // show it. The caller runs it modally and destroys it.
    explicit PreRipReviewDialog(wxWindow* parent);

    // `tracks`: the track list, one row per record of `g.tracks`.
    wxDataViewListCtrl* tracks = nullptr;

    // "Edit metadata": runs the metadata editor over the review; after a Save the rows are
    // filled again from `g.tracks`. The keyboard focus then goes back to the track list.
    void _edit_metadata(wxCommandEvent& event);
    // Fills the track list again from `g.tracks` with each record's own values (no fallbacks
    // to the album values) and selects the first row. The summary stays as it was built.
    void _reload_metadata();

    // The read-only summary field (for tests and the accessibility checks).
    wxTextCtrl* summary_box() const { return summary_; }

private:
    wxTextCtrl* summary_ = nullptr;
};

namespace pre_rip_review {

// The nine lines of the summary field joined by CR LF, from the current `g`.
std::string summary_text();

// The six cells (Track, Title, Artist, Album, Year, Genre) of every record of `g.tracks`, in
// order. With `fallbacks`, an empty title reads "Track %02d" and an empty artist, album, year
// or genre the album's value, as the review first shows them; without, each record's own values.
std::vector<std::vector<std::string>> track_rows(bool fallbacks);

// Runs the metadata editor modally with `parent` as its parent and returns its modal result
// (wxID_OK after a Save). The editor is destroyed before it returns, on every path.
using MetadataEditorRunner = std::function<int(wxWindow* parent)>;
// Installs the editor that "Edit metadata" runs. Until one is installed the button says that the
// editor is not available in this version and changes nothing.
void set_metadata_editor_runner(MetadataEditorRunner runner);

}  // namespace pre_rip_review
