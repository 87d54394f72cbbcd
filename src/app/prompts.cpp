#include "app/prompts.h"

#include <algorithm>

#include <gtk/gtk.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/gdicmn.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "gui/accessibility.h"
#include "output/output_format.h"

namespace {

std::vector<wxString> to_wx(const std::vector<std::string>& texts) {
    std::vector<wxString> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(wxString::FromUTF8(t));
    return out;
}

// The row of the list's keyboard cursor, -1 when it has none. Read from GTK: wx's
// GetCurrentItem() cannot tell "no cursor" from row 0 on this platform.
int cursor_row(wxDataViewListCtrl* list) {
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(list->GtkGetTreeView()), &path, nullptr);
    if (!path) return -1;
    const int depth = gtk_tree_path_get_depth(path);
    const int row = depth > 0 ? gtk_tree_path_get_indices(path)[0] : -1;
    gtk_tree_path_free(path);
    return row;
}

// Puts the keyboard cursor on `row` and selects it. wx's SetCurrentItem() does nothing on this
// platform while there is no cursor yet (see cursor_row), so this goes to GTK directly.
void set_cursor_row(wxDataViewListCtrl* list, int row) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(list->GtkGetTreeView()), path, nullptr, FALSE);
    gtk_tree_path_free(path);
    list->SelectRow(static_cast<unsigned>(row));
}

// Standard buttons read their label; say so to the accessibility layer as well.
void name_standard_button(wxWindow* dialog, wxWindowID id) {
    if (auto* button = dynamic_cast<wxButton*>(dialog->FindWindow(id)))
        set_accessible_name(button, button->GetLabelText());
}

}  // namespace

// ---- List choosers ----

ListChooser::ListChooser(const wxString& question, const std::vector<wxString>& rows, bool with_ok,
                         int first_row)
    : wxDialog(nullptr, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE) {
    // Rows of their own height: a long row wraps (see below).
    bmenu = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                   wxDV_ROW_LINES | wxDV_VARIABLE_LINE_HEIGHT);
    wxDataViewColumn* column = bmenu->AppendTextColumn(question, wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE);
    set_accessible_name(bmenu, question);
    for (const auto& row : rows) {
        wxVector<wxVariant> values;
        values.push_back(wxVariant(row));
        bmenu->AppendItem(values);
    }
    if (first_row < 0 || static_cast<size_t>(first_row) >= rows.size()) first_row = 0;
    if (!rows.empty()) set_cursor_row(bmenu, first_row);
    // A list's own best size on GTK is a few pixels: size it so that the question and up to
    // twelve rows are seen without scrolling. It is never wider than the screen: a longer row
    // (an edition described at length) wraps at the list's width, on as many lines as it needs.
    const wxFont header_font = bmenu->GetFont().Bold();
    int width = 0;
    bmenu->GetTextExtent(question, &width, nullptr, nullptr, nullptr, &header_font);
    for (const auto& row : rows) width = std::max(width, bmenu->GetTextExtent(row).GetWidth());
    constexpr int kRowPadding = 48;  // the cell's and the list's own margins, and a scroll bar
    const int widest = std::max(280, wxGetClientDisplayRect().GetWidth() - 80);
    const int list_width = std::min(std::max(width + kRowPadding, 280), widest);
    const int text_width = list_width - kRowPadding;
    const bool wraps = width > text_width;
    if (wraps) {
        column->SetWidth(list_width - 8);
        if (auto* renderer = static_cast<GtkCellRenderer*>(column->GetRenderer()->GetGtkHandle()))
            g_object_set(G_OBJECT(renderer), "wrap-mode", PANGO_WRAP_WORD_CHAR, "wrap-width", text_width, nullptr);
    }
    const int line = bmenu->GetCharHeight();
    int height = line + 12 + 8;  // the header
    const size_t shown = std::min<size_t>(rows.size(), 12);
    for (size_t i = 0; i < shown; ++i) {
        const int row_width = bmenu->GetTextExtent(rows[i]).GetWidth();
        // A wrapped row may take a line more than its width says (words are not cut).
        const int lines = row_width <= text_width ? 1 : (row_width + text_width - 1) / text_width + 1;
        height += lines * line + 12;
    }
    for (size_t i = shown; i < 3; ++i) height += line + 12;  // at least three rows' room
    bmenu->SetMinSize(wxSize(list_width, height));
    bmenu->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &ListChooser::endit, this);
    Bind(wxEVT_CHAR_HOOK, &ListChooser::on_char_hook, this);
    // The close box cancels, as Escape does (wx would otherwise press OK for a dialog without a
    // Cancel button).
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        if (IsModal()) EndModal(wxID_CANCEL);
        else event.Skip();
    });

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(bmenu, 1, wxEXPAND | wxALL, 5);
    if (with_ok) {
        sizer->Add(CreateStdDialogButtonSizer(wxOK), 0, wxEXPAND | wxALL, 5);
        name_standard_button(this, wxID_OK);
    }
    SetSizerAndFit(sizer);
    bmenu->SetFocus();
}

void ListChooser::endit(wxDataViewEvent&) {
    if (IsModal()) EndModal(1);
}

// Escape closes every chooser, also the one without buttons, with Cancel. The general list
// and the drive chooser answer the focused row however they close; the format chooser keeps
// the format in force (choose_format).
void ListChooser::on_char_hook(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE && event.GetModifiers() == wxMOD_NONE) {
        if (IsModal()) EndModal(wxID_CANCEL);
        else Close();
        return;
    }
    event.Skip();
}

int ListChooser::focused_row() const {
    if (bmenu->GetItemCount() == 0) return -1;
    const int row = cursor_row(bmenu);
    return row >= 0 ? row : 0;
}

wxString ListChooser::focused_text() const {
    const int row = focused_row();
    return row < 0 ? wxString() : bmenu->GetTextValue(static_cast<unsigned>(row), 0);
}

dmenu::dmenu(const wxString& title, const std::vector<wxString>& items)
    : ListChooser(title, items, false) {}

namespace {
std::vector<wxString> format_rows() {
    std::vector<wxString> rows;
    for (const auto f : OUTPUT_FORMAT_CHOICES) rows.push_back(wxString::FromUTF8(f.data(), f.size()));
    return rows;
}

// The row of the format in force, -1 when it is none of the five.
int format_row(const std::string& current) {
    const std::string normalised = output_format::normalize_output_format(current);
    for (size_t i = 0; i < OUTPUT_FORMAT_CHOICES.size(); ++i)
        if (OUTPUT_FORMAT_CHOICES[i] == normalised) return static_cast<int>(i);
    return -1;
}
}  // namespace

c_format::c_format(const std::string& current)
    : ListChooser("Please choose an output format.", format_rows(), true,
                  current.empty() ? 0 : format_row(current)) {}

c_drive::c_drive(const std::vector<wxString>& labels)
    : ListChooser("Please select which drive you wish to use.", labels, true) {}

// ---- Text prompt ----

namespace {
// The text up to and including the first full stop that ends a sentence ("Filename/folder
// template." of the name format's question); all of it when it is one sentence.
wxString first_sentence(const wxString& text) {
    const size_t end = text.find(". ");
    return end == wxString::npos ? text : text.substr(0, end + 1);
}
}  // namespace

mkm::mkm(wxWindow* parent, const wxString& title, const wxString& caption, long style)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, style, title) {
    set_accessible_name(this, title);
    auto* label = new wxStaticText(this, wxID_ANY, title);
    // The whole question is said once when the prompt opens, as the dialog's name. The field is
    // read by its caption (GTK relates the two), so the caption and the field are read as the
    // question's first sentence only: the name format's 230-character question was said twice.
    const wxString field_name = first_sentence(title);
    set_accessible_name(label, field_name);
    // A long question (the name format's) is wrapped: unwrapped, it made the prompt wider than a
    // 1024 x 768 screen.
    label->Wrap(560);
    auto* field = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(400, 300));
    set_accessible_name(field, field_name);
    field->WriteText(caption);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(label, 0, wxALL, 5);
    sizer->Add(field, 1, wxEXPAND | wxALL, 5);
    sizer->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 5);
    name_standard_button(this, wxID_OK);
    name_standard_button(this, wxID_CANCEL);
    SetSizerAndFit(sizer);

    input = field;
    input->SetFocus();
    body = input;
}

// ---- Runners ----

int menu(const std::string& title, const std::vector<std::string>& items) {
    dmenu dialog(wxString::FromUTF8(title), to_wx(items));
    dialog.ShowModal();
    return dialog.GetValue();
}

std::optional<std::string> ask_unless_cancelled(const std::string& msg, const std::string& default_value) {
    mkm dialog(main_frame_window(), wxString::FromUTF8(msg), wxString::FromUTF8(default_value));
    if (dialog.ShowModal() == wxID_CANCEL) return std::nullopt;
    return dialog.GetValue().utf8_string();
}

std::string ask(const std::string& msg, const std::string& default_value) {
    return ask_unless_cancelled(msg, default_value).value_or(default_value);
}

std::string choose_drive(const std::vector<std::string>& labels) {
    c_drive dialog(to_wx(labels));
    dialog.ShowModal();
    return dialog.GetValue().utf8_string();
}

std::string choose_format(const std::string& current) {
    c_format dialog(current);
    // Escape and the close box end the loop with Cancel: the format in force stays.
    if (dialog.ShowModal() == wxID_CANCEL) return current;
    return dialog.GetValue().utf8_string();
}
