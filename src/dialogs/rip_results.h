// The rip results dialog that closes every completed rip: the summary sentence, one row per
// track with that track's verification evidence in nine columns, the rip log's path, and
// buttons that open the disc archaeology report, the archive manifest and the rip log with
// their default applications, copy the track table to the clipboard, and close the dialog.
//
// The rip poll builds it on the GUI thread from the rip's results, summary and log path, runs
// it modally and destroys it. It changes no state of the rip and writes no file.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/stattext.h>

class RipResultsDialog : public wxDialog {
public:
    // `results`: the rip's `RipResult` records in track order (may be empty); `summary`: the
    // rip's summary sentence ("Rip completed." is shown when it is empty); `log_path`: the rip
    // log written for this rip (empty when none). The manifest and the archaeology report are
    // looked for in the log's folder now, and their buttons made only when they exist. Gives
    // the track list the keyboard focus; does not show the dialog.
    RipResultsDialog(wxWindow* parent, const std::vector<nlohmann::ordered_json>& results,
                     const std::string& summary, const std::string& log_path);

    // The track list.
    wxDataViewListCtrl* list = nullptr;
    // On a screen too narrow for the columns' own widths: the current row in full, each cell
    // after its header, wrapped under the list (the narrowed columns cut their texts short).
    // None on a screen wide enough.
    wxStaticText* row_in_full = nullptr;

    // "Copy summary": the track table as plain text on the clipboard (rip_results::table_text).
    void _copy_summary(wxCommandEvent& event);
    // "Open rip log": opens the log when it is there, or says where it was looked for.
    void _open_log(wxCommandEvent& event);

    const std::string& log_path() const { return log_path_; }
    const std::string& manifest_path() const { return manifest_path_; }
    const std::string& archaeology_path() const { return archaeology_path_; }

private:
    // Opens one of the two album reports, captured when the dialog was built.
    void open_report(const std::string& path, const wxString& what);

    // The line under a narrowed list takes the current row (none: the line is left as it is).
    void show_row_in_full();

    int text_width_ = 0;
    std::string log_path_;
    std::string manifest_path_;
    std::string archaeology_path_;
};

namespace rip_results {

// The nine column headers and their widths in pixels, left to right.
struct Column {
    const char* header;
    int width;
};
extern const Column COLUMNS[9];

// The nine cells of the row of `result` at 0-based `position` in the list: Track ("%02d" of
// `track`, or of position + 1 when the record has none), Title, Archive status, AccurateRip,
// Local verification, C2, Rescue evidence ("<unstable_ranges>; <n> targeted read(s)", or "none"
// when the record has no rescue), Pre-emphasis ("yes" or "no") and Output integrity. Never
// throws: a record that is not a record gives its position and empty cells.
std::vector<std::string> row_cells(const nlohmann::ordered_json& result, std::size_t position);

// The clipboard text of a table: the cells of each row joined by " | ", the rows by CR LF, no
// header and nothing after the last row.
std::string table_text(const std::vector<std::vector<std::string>>& rows);

// The cells of one row after their headers, as the line under a narrowed list shows them:
// "Track: 01; Title: Intro; ..." (a cell left empty is left out).
std::string row_in_full(const std::vector<std::string>& cells);

// The folder of `log_path` joined with `name`; empty when `log_path` is empty.
std::string beside_log(const std::string& log_path, const std::string& name);

}  // namespace rip_results
