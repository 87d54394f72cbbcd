// Accessible names reach the GTK widgets that the screen reader announces.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "gui_test_util.h"
#include "gui/accessibility.h"

namespace {

using gui_test::atk_name;

// Checks that a name given through set_accessible_name() can be read back from the GTK widgets
// under a wxWidgets control, since those are what assistive technology sees. Each test builds its
// controls on the fixture's panel, names them, and compares atk_name() of the underlying widgets
// with the name given. The table from control_cases() feeds the broad test, while the others cover
// column headers, nested controls and renaming. Controls are owned by their wx parents, so
// destroying the frame frees them all.
class AccessibleNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new wxFrame(nullptr, wxID_ANY, "Accessible names", wxPoint(0, 0), wxSize(640, 800));
        panel = new wxPanel(frame);
    }
    void TearDown() override {
        // Destroy() on a top-level window only schedules the deletion. Running the event loop here
        // lets it happen before the next test builds its own frame.
        frame->Destroy();
        gui_test::flush_events();
    }
    wxFrame* frame = nullptr;
    wxPanel* panel = nullptr;
};

// One kind of control to try: `kind` goes into the name and so into failure messages, and `make`
// creates the control as a child of the window passed in.
struct ControlCase {
    const char* kind;
    std::function<wxWindow*(wxWindow*)> make;
};

std::vector<ControlCase> control_cases() {
    return {
        {"button", [](wxWindow* p) { return new wxButton(p, wxID_ANY, "Go"); }},
        {"single-line text", [](wxWindow* p) { return new wxTextCtrl(p, wxID_ANY, "text"); }},
        {"multi-line text",
         [](wxWindow* p) {
             // A multi-line control is a text view inside a scrolled window, so the widget taking
             // the focus is not the outermost one.
             return new wxTextCtrl(p, wxID_ANY, "a\nb", wxDefaultPosition, wxDefaultSize,
                                   wxTE_MULTILINE | wxTE_READONLY);
         }},
        {"data view list",
         [](wxWindow* p) {
             auto* list = new wxDataViewListCtrl(p, wxID_ANY, wxDefaultPosition, wxSize(200, 100));
             list->AppendTextColumn("Tracks.");
             wxVector<wxVariant> row;
             row.push_back(wxVariant("Track 1"));
             list->AppendItem(row);
             return list;
         }},
        {"choice",
         [](wxWindow* p) {
             wxArrayString items;
             items.Add("wav");
             items.Add("flac");
             auto* c = new wxChoice(p, wxID_ANY, wxDefaultPosition, wxDefaultSize, items);
             c->SetSelection(0);
             return c;
         }},
        {"combo box",
         [](wxWindow* p) {
             wxArrayString items;
             items.Add("one");
             return new wxComboBox(p, wxID_ANY, "one", wxDefaultPosition, wxDefaultSize, items);
         }},
        {"check box", [](wxWindow* p) { return new wxCheckBox(p, wxID_ANY, "Secure"); }},
        {"list box",
         [](wxWindow* p) {
             wxArrayString items;
             items.Add("D:");
             items.Add("E:");
             return new wxListBox(p, wxID_ANY, wxDefaultPosition, wxSize(200, 80), items);
         }},
    };
}

// Every widget of the control that can take the focus, and the control itself, carry the name,
// both right away and once the window is on screen.
TEST_F(AccessibleNameTest, NameReachesEveryFocusableWidgetOfNativeControls) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    std::vector<std::pair<wxWindow*, std::string>> made;
    for (const auto& c : control_cases()) {
        wxWindow* w = c.make(panel);
        sizer->Add(w, 0, wxALL, 2);
        // The trailing bytes are a dash and an a-umlaut in UTF-8, so the first name reads "Name of
        // the button — ä". A conversion that depended on the locale could garble them, hence
        // FromUTF8 below and utf8_string() in the comparison.
        const std::string name = std::string("Name of the ") + c.kind + " \xE2\x80\x94 \xC3\xA4";
        set_accessible_name(w, wxString::FromUTF8(name));
        made.emplace_back(w, name);
    }
    panel->SetSizer(sizer);
    frame->Show();
    ASSERT_TRUE(gui_test::wait_until([&] { return frame->IsShownOnScreen(); }));

    for (const auto& [w, name] : made) {
        SCOPED_TRACE(name);
        EXPECT_EQ(accessible_name(w).utf8_string(), name);
        std::vector<GtkWidget*> focusable;
        // GetHandle() gives the outermost widget; the walk down from it finds the inner ones that
        // really take the focus.
        gui_test::collect_focusable(static_cast<GtkWidget*>(w->GetHandle()), focusable);
        // With nothing collected the loop below would pass without checking anything.
        ASSERT_FALSE(focusable.empty());
        for (GtkWidget* f : focusable) EXPECT_EQ(atk_name(f), name) << G_OBJECT_TYPE_NAME(f);
    }
}

TEST_F(AccessibleNameTest, ListColumnHeaderKeepsItsTitle) {
    auto* list = new wxDataViewListCtrl(panel, wxID_ANY, wxDefaultPosition, wxSize(200, 100));
    list->AppendTextColumn("Drive Information.");
    set_accessible_name(list, "Drive information list");
    frame->Show();
    GtkTreeView* tree = GTK_TREE_VIEW(list->GtkGetTreeView());
    EXPECT_EQ(atk_name(GTK_WIDGET(tree)), "Drive information list");
    // The header is a button of its own within the tree view, which collect_focusable() does not
    // enter, so it is fetched through the column.
    GtkWidget* header = gtk_tree_view_column_get_button(gtk_tree_view_get_column(tree, 0));
    ASSERT_NE(header, nullptr);
    EXPECT_NE(atk_name(header), "Drive information list");
}

// A labelled panel gets its own name; the controls inside it keep theirs.
TEST_F(AccessibleNameTest, PanelNameDoesNotSpillOntoItsChildren) {
    auto* caption = new wxStaticText(panel, wxID_ANY, "Cover art");
    auto* inner = new wxButton(panel, wxID_ANY, "Eject.");
    set_accessible_name(inner, "Eject.");
    // Named after its child on purpose: a name that spread downwards would overwrite "Eject."
    // here.
    set_accessible_name(panel, "Cover art");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(caption);
    sizer->Add(inner);
    panel->SetSizer(sizer);
    frame->Show();
    EXPECT_EQ(accessible_name(panel), "Cover art");
    EXPECT_EQ(accessible_name(inner), "Eject.");
    EXPECT_EQ(atk_name(panel->GetConnectWidget()), "Cover art");
}

TEST_F(AccessibleNameTest, RenamingReplacesTheName) {
    auto* text = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                wxTE_MULTILINE);
    set_accessible_name(text, "First");
    set_accessible_name(text, "Second");
    // For a multi-line control GetConnectWidget() is the inner text view, so this reads the name
    // where the focus lands.
    EXPECT_EQ(atk_name(text->GetConnectWidget()), "Second");
    set_accessible_name(nullptr, "ignored");  // no window: nothing happens
}

}  // namespace
