// Names the screen reader says once and not lost: a frame or dialog keeps its name on the
// window (its client area would be read as a second, same-named panel), a message box is named
// by its title rather than by its kind, and a popup menu has a name of its own.
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/menu.h>

#include "gui_test_util.h"
#include "gui/accessibility.h"

namespace {

using gui_test::atk_name;

TEST(SpokenNames, TopLevelWindowNameStaysOffItsClientArea) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Kerv CD Vizoro 1.0", wxPoint(0, 0), wxSize(300, 200));
    auto* dialog = new wxDialog(frame, wxID_ANY, "Please enter the new disc title.");
    for (wxWindow* window : {static_cast<wxWindow*>(frame), static_cast<wxWindow*>(dialog)}) {
        const wxString name = window == frame ? "Kerv CD Vizoro." : "Please enter the new disc title.";
        set_accessible_name(window, name);
        EXPECT_EQ(accessible_name(window), name);
        GtkWidget* client = window->GetConnectWidget();
        ASSERT_NE(client, static_cast<GtkWidget*>(window->GetHandle()));
        EXPECT_NE(atk_name(client), name.utf8_string()) << "the client area repeats the window's name";
    }
    dialog->Destroy();
    frame->Destroy();
    gui_test::flush_events();
}

TEST(SpokenNames, MessageBoxesAreNamedByTheirTitles) {
    name_message_boxes_by_title();
    name_message_boxes_by_title();  // a second call adds nothing
    struct Case {
        GtkMessageType type;
        const char* title;
        const char* expected;
    };
    const Case cases[] = {
        {GTK_MESSAGE_INFO, "No CD drive", "No CD drive"},
        {GTK_MESSAGE_ERROR, "CD read error", "CD read error"},
        {GTK_MESSAGE_QUESTION, "Sure?", "Sure?"},
        {GTK_MESSAGE_WARNING, "Settings error", "Settings error"},
        {GTK_MESSAGE_INFO, "", "Information"},  // no title: GTK's own name stays
    };
    for (const Case& c : cases) {
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, c.type, GTK_BUTTONS_OK, "%s",
                                                "Kerv could not eject the drive.");
        gtk_window_set_title(GTK_WINDOW(box), c.title);
        gtk_widget_realize(box);
        EXPECT_EQ(atk_name(box), c.expected) << c.title;
        gtk_widget_destroy(box);
    }
}

TEST(SpokenNames, PopupMenuHasItsName) {
    wxMenu menu;
    menu.Append(wxID_ANY, "Title");
    set_menu_accessible_name(&menu, "Track options");
    EXPECT_EQ(atk_name(menu.m_menu), "Track options");
    set_menu_accessible_name(nullptr, "ignored");  // no menu: nothing happens
}

}  // namespace
