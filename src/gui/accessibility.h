// Accessible names for screen readers.
//
// wxGTK compiles wxAccessible out, and wxWindow::SetName never reaches the accessibility
// layer, so every control that needs a spoken name gets it through set_accessible_name(),
// which writes the ATK name of the GTK widgets behind the control.
#pragma once

#include <wx/stattext.h>
#include <wx/string.h>

class wxMenu;
class wxWindow;

// Gives `window` the accessible name `name`: on its GTK widget, on its client area (but for a
// frame or dialog on the window alone), and, for a native control, on every widget inside it
// that can take the keyboard focus, which is what the screen reader announces: the tree view
// inside a wxDataViewCtrl or wxListBox, the text view of a multi-line wxTextCtrl, the button of
// a wxChoice or wxComboBox. Column headers of lists keep their own titles, and the child
// windows of a panel or dialog keep their names. Safe to call before the window is shown; a
// null window is ignored.
void set_accessible_name(wxWindow* window, const wxString& name);

// The ATK name of `window`'s own GTK widget (empty when it has none). For tests and checks.
wxString accessible_name(wxWindow* window);

// From the first call on, every message box of the process (wxMessageBox, wxMessageDialog) is
// named by its title for the screen reader. GTK names a message dialog by its kind only
// ("Information", "Question", "Warning", "Error"), so "No CD drive" would be read as "alert
// Information". Boxes without a title keep GTK's name. Every other dialog (a window with the
// dialog type hint, as every wxDialog has) gets the role "dialog" instead of GTK's "frame", and
// Shift+Tab from the rows of every list goes to the control before the list, not to the list's
// column headers. Calling it again does nothing.
void name_message_boxes_by_title();

// Makes the text field `field` report its focus to the screen reader before the text it selects
// when Tab brings the focus in. The field's focus reached AT-SPI only as a state change, sent
// twice: before the field selected its text and again after it. Orca skips the first as a
// duplicate of the second, the caret moves of the selection make the field its focus without a
// word, and it read only "<value> selected", never the field's name. A focus event sent ahead
// of the selection is read as the focus change: name, role, then the value. A null window is
// ignored.
void report_focus_before_selection(wxWindow* field);

// Gives `window` the accessible description `text`, which a screen reader reads after the
// name (for a dialog: when it opens). Safe to call before it is shown; a null window is
// ignored.
void set_accessible_description(wxWindow* window, const wxString& text);

// Relates `text` to `window` as the window's description (described-by / description-for). A
// static text that is related to nothing is read by a screen reader as loose text when the
// window opens, by its accessible name and in place of the window's description: the review
// was read as "Rip review instructions" and its sentence never. Related, it is left to the
// description (set_accessible_description). Null windows are ignored.
void relate_description(wxWindow* window, wxWindow* text);

// A static text that is the label of no control: a sentence of instructions above a field.
// wxGTK makes every static text the label (mnemonic widget: label-for / labelled-by) of the
// control that follows it in the Tab order, whenever it lays the Tab order out, and a screen
// reader then reads the text's accessible name in place of the control's own.
class InstructionText : public wxStaticText {
public:
    using wxStaticText::wxStaticText;

protected:
    bool GTKWidgetNeedsMnemonic() const override { return false; }
};

// Gives the popup menu of `menu` the accessible name `name`, which the screen reader says when
// the menu opens (an unnamed one is read as "menu" alone). Safe to call before it is shown.
void set_menu_accessible_name(wxMenu* menu, const wxString& name);
