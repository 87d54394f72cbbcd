#include "app/accessibility.h"

#include <gtk/gtk.h>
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
