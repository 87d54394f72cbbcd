#include "gui/accessibility.h"

#include <gtk/gtk.h>
#include <wx/menu.h>
#include <wx/window.h>

namespace {

void name_widget(GtkWidget* widget, const char* name) {
    if (AtkObject* acc = gtk_widget_get_accessible(widget)) atk_object_set_name(acc, name);
}

struct NameWalk {
    const char* name;
};

void name_focusable_descendants(GtkWidget* widget, gpointer data);

// Names `widget` when it takes the keyboard focus, then looks inside it. A tree view is not
// entered: its children are the column header buttons, whose titles must stay theirs.
void name_focusable_descendants(GtkWidget* widget, gpointer data) {
    const auto* walk = static_cast<const NameWalk*>(data);
    if (gtk_widget_get_can_focus(widget)) name_widget(widget, walk->name);
    if (GTK_IS_TREE_VIEW(widget) || !GTK_IS_CONTAINER(widget)) return;
    // forall, not foreach: the button of a combo box is an internal child.
    gtk_container_forall(GTK_CONTAINER(widget), name_focusable_descendants, data);
}

}  // namespace

void set_accessible_name(wxWindow* window, const wxString& name) {
    if (!window) return;
    GtkWidget* outer = static_cast<GtkWidget*>(window->GetHandle());
    if (!outer) return;
    const wxScopedCharBuffer utf8 = name.utf8_str();
    NameWalk walk{utf8.data()};
    name_widget(outer, walk.name);
    // The client area of a frame or dialog is a container of its own inside the window: named
    // too, the screen reader would say the name twice whenever the focus comes back ("… frame."
    // and then "… panel."). A top-level window keeps its name on the window alone.
    if (window->IsTopLevel()) return;
    if (GtkWidget* inner = window->GetConnectWidget(); inner && inner != outer)
        name_widget(inner, walk.name);
    // A window of its own drawing (panel, dialog, generic control) holds other wx windows in
    // its client area: their names are their own. Only native controls are looked into.
    if (window->IsOfStandardClass() && GTK_IS_CONTAINER(outer) && !GTK_IS_TREE_VIEW(outer))
        gtk_container_forall(GTK_CONTAINER(outer), name_focusable_descendants, &walk);
}

wxString accessible_name(wxWindow* window) {
    if (!window) return {};
    GtkWidget* widget = static_cast<GtkWidget*>(window->GetHandle());
    if (!widget) return {};
    AtkObject* acc = gtk_widget_get_accessible(widget);
    const char* name = acc ? atk_object_get_name(acc) : nullptr;
    return name ? wxString::FromUTF8(name) : wxString();
}

namespace {

// Runs whenever a widget is realized, which a message dialog is just before it is mapped and
// given the focus, and so before the screen reader asks for its name. The title is set by then.
gboolean name_message_dialog_by_title(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer) {
    if (n_values < 1 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
    auto* instance = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (!instance || !GTK_IS_MESSAGE_DIALOG(instance)) return TRUE;
    const char* title = gtk_window_get_title(GTK_WINDOW(instance));
    if (title && *title) name_widget(GTK_WIDGET(instance), title);
    return TRUE;  // stay installed
}

// GTK exposes every top-level window as a "frame", a dialog included, so a screen reader says
// "Review album before ripping frame" and does not read it as a dialog. A window that tells the
// window manager it is a dialog is a dialog to the screen reader as well (a message box already
// is an "alert").
gboolean expose_dialog_as_dialog(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer) {
    if (n_values < 1 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
    auto* instance = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (!instance || !GTK_IS_WINDOW(instance) || GTK_IS_MESSAGE_DIALOG(instance)) return TRUE;
    if (gtk_window_get_type_hint(GTK_WINDOW(instance)) != GDK_WINDOW_TYPE_HINT_DIALOG) return TRUE;
    if (AtkObject* acc = gtk_widget_get_accessible(GTK_WIDGET(instance))) atk_object_set_role(acc, ATK_ROLE_DIALOG);
    return TRUE;
}

// Shift+Tab in a list with column headers took the focus to a header button (GtkTreeView moves
// the focus backwards from its rows into its headers), so a keyboard user stopped on "Title"
// instead of reaching the control before the list. Backwards from the rows the focus now leaves
// the list; the headers are still there for the mouse, and Left and Right inside them.
gboolean leave_list_backwards(GtkWidget* widget, GtkDirectionType direction, gpointer) {
    if (direction != GTK_DIR_TAB_BACKWARD || !gtk_widget_has_focus(widget)) return FALSE;
    g_signal_stop_emission_by_name(widget, "focus");
    return FALSE;  // not handled here: the container moves the focus to the previous control
}

gboolean keep_headers_out_of_tab_order(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer) {
    if (n_values < 1 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
    auto* instance = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (!instance || !GTK_IS_TREE_VIEW(instance) || g_object_get_data(instance, "kerv-leaves-backwards")) return TRUE;
    g_object_set_data(instance, "kerv-leaves-backwards", GINT_TO_POINTER(1));
    g_signal_connect(instance, "focus", G_CALLBACK(leave_list_backwards), nullptr);
    return TRUE;
}

}  // namespace

void name_message_boxes_by_title() {
    static const bool installed = [] {
        // GtkWidget's class must exist before its signal can be looked up.
        const guint realize = g_signal_lookup("realize", GTK_TYPE_WIDGET);
        if (realize == 0) return false;
        g_signal_add_emission_hook(realize, 0, name_message_dialog_by_title, nullptr, nullptr);
        g_signal_add_emission_hook(realize, 0, expose_dialog_as_dialog, nullptr, nullptr);
        g_signal_add_emission_hook(realize, 0, keep_headers_out_of_tab_order, nullptr, nullptr);
        return true;
    }();
    (void)installed;
}

namespace {

// Runs on the focus-in, after GTK's own state change and before the field selects its text (a
// GtkEntry selects it in grab_focus, after the focus-in): sends the focus event of the ATK
// focus tracker, which a screen reader takes as the focus change.
gboolean report_focus_now(GtkWidget* widget, GdkEvent*, gpointer) {
    if (AtkObject* acc = gtk_widget_get_accessible(widget)) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        atk_focus_tracker_notify(acc);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return FALSE;  // the focus-in goes on as usual
}

}  // namespace

void report_focus_before_selection(wxWindow* field) {
    if (!field) return;
    auto* widget = static_cast<GtkWidget*>(field->GetHandle());
    if (!widget) return;
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(report_focus_now), nullptr);
}

void set_accessible_description(wxWindow* window, const wxString& text) {
    if (!window) return;
    auto* widget = static_cast<GtkWidget*>(window->GetHandle());
    if (!widget) return;
    if (AtkObject* acc = gtk_widget_get_accessible(widget)) atk_object_set_description(acc, text.utf8_str().data());
}

void relate_description(wxWindow* window, wxWindow* text) {
    if (!window || !text) return;
    auto* window_widget = static_cast<GtkWidget*>(window->GetHandle());
    auto* text_widget = static_cast<GtkWidget*>(text->GetHandle());
    if (!window_widget || !text_widget) return;
    AtkObject* window_acc = gtk_widget_get_accessible(window_widget);
    AtkObject* text_acc = gtk_widget_get_accessible(text_widget);
    if (!window_acc || !text_acc) return;
    atk_object_add_relationship(window_acc, ATK_RELATION_DESCRIBED_BY, text_acc);
    atk_object_add_relationship(text_acc, ATK_RELATION_DESCRIPTION_FOR, window_acc);
}

void set_menu_accessible_name(wxMenu* menu, const wxString& name) {
    if (!menu || !menu->m_menu) return;
    name_widget(menu->m_menu, name.utf8_str().data());
}
