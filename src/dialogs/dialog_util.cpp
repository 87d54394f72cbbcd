#include "dialogs/dialog_util.h"

#include <algorithm>
#include <utility>

#include <gtk/gtk.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

namespace dialogs {

namespace {
DocumentOpener& opener_slot() {
    static DocumentOpener opener;
    return opener;
}
}  // namespace

wxSize clamp_to(wxSize wanted, const wxSize& area) {
    if (area.GetWidth() > 0) wanted.SetWidth(std::min(wanted.GetWidth(), area.GetWidth()));
    if (area.GetHeight() > 0) wanted.SetHeight(std::min(wanted.GetHeight(), area.GetHeight()));
    return wanted;
}

void size_and_centre(wxTopLevelWindow* dialog, const wxSize& minimum, const wxSize& initial) {
    wxWindow* parent = dialog->GetParent();
    int index = parent ? wxDisplay::GetFromWindow(parent) : wxNOT_FOUND;
    if (index == wxNOT_FOUND) index = 0;
    wxSize area;
    if (static_cast<unsigned>(index) < wxDisplay::GetCount()) area = wxDisplay(static_cast<unsigned>(index)).GetClientArea().GetSize();
    dialog->SetMinSize(clamp_to(minimum, area));
    dialog->SetSize(clamp_to(initial, area));
    // Centring keeps the window inside the screen's work area.
    dialog->CentreOnParent();
}

void set_cursor_row(wxDataViewListCtrl* list, int row) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(list->GtkGetTreeView()), path, nullptr, FALSE);
    gtk_tree_path_free(path);
    list->SelectRow(static_cast<unsigned>(row));
}

int cursor_row(wxDataViewListCtrl* list) {
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(list->GtkGetTreeView()), &path, nullptr);
    if (!path) return -1;
    const int row = gtk_tree_path_get_depth(path) > 0 ? gtk_tree_path_get_indices(path)[0] : -1;
    gtk_tree_path_free(path);
    return row;
}

void enter_presses_default(wxDialog* dialog, int default_id) {
    dialog->Bind(wxEVT_CHAR_HOOK, [dialog, default_id](wxKeyEvent& event) {
        const int key = event.GetKeyCode();
        if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && event.GetModifiers() == wxMOD_NONE &&
            !dynamic_cast<wxButton*>(wxWindow::FindFocus())) {
            if (auto* button = dynamic_cast<wxButton*>(dialog->FindWindow(default_id));
                button && button->IsEnabled()) {
                wxCommandEvent click(wxEVT_BUTTON, default_id);
                click.SetEventObject(button);
                button->GetEventHandler()->ProcessEvent(click);
                return;
            }
        }
        event.Skip();
    });
}

bool open_with_default_application(const std::string& path) {
    if (const DocumentOpener& opener = opener_slot()) return opener(path);
    return wxLaunchDefaultApplication(wxString::FromUTF8(path));
}

void set_document_opener(DocumentOpener opener) { opener_slot() = std::move(opener); }

}  // namespace dialogs
