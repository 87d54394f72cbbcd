/*
 * Fits dialogs and list columns to the screen they open on, works the keyboard cursor of a native
 * GTK list, and routes Enter and document opening. size_and_centre() passes its sizes through
 * clamp_to(), and its result tells a caller whether the columns need fit_columns(), which measures
 * the texts and leaves the arithmetic to fitted_widths(). The replaceable document opener is the
 * one state kept between calls.
 */
#include "dialogs/dialog_util.h"

#include <algorithm>
#include <utility>

#include <gtk/gtk.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/settings.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

namespace dialogs {

namespace {
DocumentOpener& opener_slot() {
    static DocumentOpener opener;
    return opener;
}
}  // namespace

// A side of `area` that is zero or less counts as unknown and leaves that side of `wanted` alone:
// 700 x 500 in 1024 x 400 gives 700 x 400, in 0 x 0 it stays as it is.
wxSize clamp_to(wxSize wanted, const wxSize& area) {
    if (area.GetWidth() > 0) wanted.SetWidth(std::min(wanted.GetWidth(), area.GetWidth()));
    if (area.GetHeight() > 0) wanted.SetHeight(std::min(wanted.GetHeight(), area.GetHeight()));
    return wanted;
}

bool size_and_centre(wxTopLevelWindow* dialog, const wxSize& minimum, const wxSize& initial) {
    wxWindow* parent = dialog->GetParent();
    int index = parent ? wxDisplay::GetFromWindow(parent) : wxNOT_FOUND;
    if (index == wxNOT_FOUND) index = 0;
    wxSize area;
    // With no display at all `area` stays 0 x 0, and clamp_to() then passes both sizes through
    // unchanged.
    if (static_cast<unsigned>(index) < wxDisplay::GetCount()) area = wxDisplay(static_cast<unsigned>(index)).GetClientArea().GetSize();
    dialog->SetMinSize(clamp_to(minimum, area));
    dialog->SetSize(clamp_to(initial, area));
    // Centring keeps the window inside the screen's work area.
    dialog->CentreOnParent();
    return dialog->GetSize().GetWidth() < initial.GetWidth();
}

std::vector<int> fitted_widths(const std::vector<int>& wanted, const std::vector<int>& least, int available) {
    long total = 0, floor = 0;
    std::vector<int> low(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        low[i] = std::min(wanted[i], i < least.size() ? least[i] : 0);
        total += wanted[i];
        floor += low[i];
    }
    if (total <= available) return wanted;
    if (floor >= available) return low;
    // Here floor < available < total, so `wish` is above zero and the division is defined. Wanted
    // 60, 300, 240 with least 50, 60, 60 in 400 pixels: room 230, wish 430, giving 55, 188 and
    // 156. Rounding down keeps the sum, 399, within the space.
    const long room = available - floor, wish = total - floor;
    std::vector<int> out(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i)
        out[i] = low[i] + static_cast<int>(static_cast<long>(wanted[i] - low[i]) * room / wish);
    return out;
}

void fit_columns(wxDataViewListCtrl* list, const std::vector<int>& wanted) {
    // The list's frame and a vertical scroll bar, should the rows need one, take their share.
    const int available = list->GetSize().GetWidth() - 4 - wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list);
    // A column needs no more than its widest text (header or cell) wants, and keeps at least
    // its header, which GTK draws in bold.
    const wxFont header_font = list->GetFont().Bold();
    std::vector<int> least, needed;
    for (unsigned c = 0; c < list->GetColumnCount() && c < wanted.size(); ++c) {
        int header = 0;
        list->GetTextExtent(list->GetColumn(c)->GetTitle(), &header, nullptr, nullptr, nullptr, &header_font);
        header += 24;
        int widest = header;
        for (unsigned r = 0; r < static_cast<unsigned>(list->GetItemCount()); ++r)
            widest = std::max(widest, list->GetTextExtent(list->GetTextValue(r, c)).GetWidth() + 16);
        least.push_back(header);
        // Wanted 300 with a widest text of 180 and a header of 60 needs 180; a wanted width below
        // the header is raised to it.
        needed.push_back(std::max(header, std::min(wanted[c], widest)));
    }
    const std::vector<int> widths = fitted_widths(needed, least, available);
    for (unsigned c = 0; c < list->GetColumnCount() && c < widths.size(); ++c) list->GetColumn(c)->SetWidth(widths[c]);
}

void set_cursor_row(wxDataViewListCtrl* list, int row) {
    // The -1 ends the index list. `row` must exist in the list; the path stays ours and is freed
    // below.
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(list->GtkGetTreeView()), path, nullptr, FALSE);
    gtk_tree_path_free(path);
    list->SelectRow(static_cast<unsigned>(row));
}

int cursor_row(wxDataViewListCtrl* list) {
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(list->GtkGetTreeView()), &path, nullptr);
    if (!path) return -1;
    // The rows form a flat list, so the first index of the path is the row; an empty path has no
    // index to read.
    const int row = gtk_tree_path_get_depth(path) > 0 ? gtk_tree_path_get_indices(path)[0] : -1;
    gtk_tree_path_free(path);
    return row;
}

void enter_presses_default(wxDialog* dialog, int default_id) {
    // The char hook runs before the focused control sees the key. Enter is consumed only when an
    // enabled default button was pressed; all else is skipped on, or the dialog would lose its
    // typing.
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
