// Small helpers shared by the dialogs: sizing on the screen in hand, the keyboard cursor of a
// native list, Enter for the default button, and the two hooks the tests replace (opening a
// document with its default application, and the message boxes go through wx as usual).
//
// GUI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/dataview.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

class wxDialog;
class wxTopLevelWindow;

namespace dialogs {

// `wanted` made no larger than `area`, side by side.
wxSize clamp_to(wxSize wanted, const wxSize& area);

// Gives `dialog` its minimum and initial size, each made no larger than the work area of the
// screen that shows its parent (the first screen without one), and centres it on its parent.
// A dialog laid out for a wide screen thus still lies wholly on a 1024 x 768 one. True when the
// initial width had to be made smaller.
bool size_and_centre(wxTopLevelWindow* dialog, const wxSize& minimum, const wxSize& initial);

// The column widths that fit `available` pixels: each column keeps at least `least` (its
// header's width; the wanted width when that is smaller), and the rest of the room is shared
// out in proportion to what each column wanted beyond that. The wanted widths when they fit.
std::vector<int> fitted_widths(const std::vector<int>& wanted, const std::vector<int>& least, int available);

// Narrows the columns of `list` (wanted widths `wanted`) to the list's own width, so that on a
// small screen every column is seen without scrolling sideways: a column wants no more than its
// widest text needs, and the room is shared with fitted_widths(). Call after the rows are in and
// the layout is done.
void fit_columns(wxDataViewListCtrl* list, const std::vector<int>& wanted);

// Puts the keyboard cursor on `row` and selects it. wx's SetCurrentItem() does nothing on GTK
// while the list has no cursor yet, so this goes to the tree view itself.
void set_cursor_row(wxDataViewListCtrl* list, int row);

// The row of the list's keyboard cursor as GTK has it; -1 when it has none (wx's
// GetCurrentItem() cannot tell "no cursor" from row 0 on GTK).
int cursor_row(wxDataViewListCtrl* list);

// Makes Enter press the dialog's default button (`default_id`) wherever the focus is, except on
// a button, which Enter presses itself. A native list would otherwise take Enter as "activate
// this row" and the default button would never hear it.
void enter_presses_default(wxDialog* dialog, int default_id);

// Opens `path` with the desktop's default application for its type (xdg-open, started as a
// program with the path as its one argument: no shell). True when the opener was started.
using DocumentOpener = std::function<bool(const std::string& path)>;
bool open_with_default_application(const std::string& path);
// Replaces the opener (tests); an empty function brings back wxLaunchDefaultApplication.
void set_document_opener(DocumentOpener opener);

}  // namespace dialogs
