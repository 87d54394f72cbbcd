// The small modal prompts every command uses: a list chooser for any list of texts (menu), the
// output-format and drive choosers, and a text prompt with a pre-filled field (ask).
//
// Keyboard first: each opens with the focus on its list or field, which carries the question
// as its accessible name; a list opens with its first row (the format chooser: the current
// format) focused and selected. In a list, Enter on a row closes it, and so do Escape and the
// close box: the answer is the row that has the focus when it closes, except that Escape and
// the close box leave the output format as it was. GUI thread only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

// The main frame as the owner of the text prompt: set_main_frame_window(), main_frame_window().
#include "gui/main_frame.h"

// The output formats offered by choose_format(), in the order shown.
inline constexpr std::array<std::string_view, 5> OUTPUT_FORMAT_CHOICES = {
    "wav", "flac", "ogg", "mp3 (128)", "mp3 (320)"};

// The list of the three choosers: a one-column list headed by the question, one row per entry,
// row 0 focused and selected; an OK button below it when `with_ok`. Created without a parent
// and without a title.
class ListChooser : public wxDialog {
public:
    // `first_row`: the row that opens focused and selected (0 when out of range).
    ListChooser(const wxString& question, const std::vector<wxString>& rows, bool with_ok, int first_row = 0);

    // `bmenu`: the list.
    wxDataViewListCtrl* bmenu = nullptr;

    // Row activation (Enter or double click): ends the modal loop with code 1.
    void endit(wxDataViewEvent& event);

protected:
    // The row that has the keyboard focus; -1 when the list is empty.
    int focused_row() const;
    // The text of that row; empty when the list is empty.
    wxString focused_text() const;

private:
    void on_char_hook(wxKeyEvent& event);
};

// The general list chooser: the caller's title heads the list, the caller's items are the rows.
class dmenu : public ListChooser {
public:
    dmenu(const wxString& title, const std::vector<wxString>& items);
    // The 0-based position of the focused row (-1 for an empty list).
    int GetValue() const { return focused_row(); }
};

// The output-format chooser. It opens on the row of `current` (the format in force, compared
// in its normalised form), so that the user hears the current choice first; on row 0 when
// `current` is none of the five.
class c_format : public ListChooser {
public:
    explicit c_format(const std::string& current = "");
    // The text of the focused row: one of OUTPUT_FORMAT_CHOICES.
    wxString GetValue() const { return focused_text(); }
};

// The drive chooser over the drive labels.
class c_drive : public ListChooser {
public:
    explicit c_drive(const std::vector<wxString>& labels);
    // The focused label (empty for an empty list).
    wxString GetValue() const { return focused_text(); }
};

// The text prompt: `title` as the window title, above the field and as the field's accessible
// name; `caption` as the field's initial text; OK (the default button: Enter in the field
// confirms) and Cancel. Resizable; the field grows with the dialog.
class mkm : public wxDialog {
public:
    mkm(wxWindow* parent, const wxString& title, const wxString& caption,
        long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);

    // `input`, also known as `body`: the field.
    wxTextCtrl* input = nullptr;
    wxTextCtrl* body = nullptr;

    // The field's text exactly as it stands (not trimmed).
    wxString GetValue() const { return input->GetValue(); }
};

// Runs dmenu modally and returns the 0-based position of the focused row when it closes,
// whichever way it closes (-1 only for an empty list, which no caller passes).
int menu(const std::string& title, const std::vector<std::string>& items);

// Runs the text prompt owned by the main frame. Returns the field's text on OK (or Enter), and
// `default_value` unchanged on Cancel, Escape or the close box.
std::string ask(const std::string& msg = "", const std::string& default_value = "");

// As ask(), but tells a cancelled prompt apart: none on Cancel, Escape or the close box. For
// the commands that must end when the user cancels (the album edits).
std::optional<std::string> ask_unless_cancelled(const std::string& msg = "", const std::string& default_value = "");

// Runs the drive chooser; returns the focused label ("" only for an empty list).
std::string choose_drive(const std::vector<std::string>& labels);

// Runs the output-format chooser opened on `current`. Enter on a row or OK returns the focused
// format (one of OUTPUT_FORMAT_CHOICES); Escape or the close box keep the setting: they return
// `current` unchanged.
std::string choose_format(const std::string& current = "");
