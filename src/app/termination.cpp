#include "app/termination.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include "rip/batch_session.h"

namespace {

constexpr int kTickMs = 50;
constexpr int kGiveUpAfterTicks = 5000 / kTickMs;

wxWeakRef<wxWindow>& main_window() {
    static wxWeakRef<wxWindow> frame;
    return frame;
}

// Cancels every modal dialog that is open; true when there was one. A dialog of our own
// (wxDialog::ShowModal) is ended with Cancel; a native GTK dialog (a message box, the folder
// chooser) gets the answer its close box would give.
bool cancel_modal_dialogs() {
    bool found = false;
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal()) {
            dialog->EndModal(wxID_CANCEL);
            found = true;
        }
    }
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (!gtk_widget_get_visible(GTK_WIDGET(window)) || !gtk_window_get_modal(window)) continue;
        found = true;
        if (GTK_IS_DIALOG(window)) gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_DELETE_EVENT);
    }
    g_list_free(toplevels);
    return found;
}

// Runs on the GUI thread after a signal: once no modal dialog is left, closes the main window.
class Closer : public wxTimer {
public:
    void start(bool at_once = true) {
        if (IsRunning()) return;  // a second signal while the first is being handled
        ticks_ = 0;
        Start(kTickMs);
        if (at_once) Notify();
    }
    void Notify() override {
        if (cancel_modal_dialogs()) {
            if (++ticks_ >= kGiveUpAfterTicks) {
                std::fprintf(stderr, "Kerv CD Vizoro: the open dialogs did not close after the signal; ending now.\n");
                std::fflush(stdout);
                std::fflush(stderr);
                batch_session::recorder().wait_idle();  // a session file is never left half-done
                std::_Exit(1);
            }
            return;  // their modal loops unwind; look again on the next tick
        }
        Stop();
        if (wxWindow* frame = main_window().get()) {
            frame->Close(true);  // as the close box does
            // The frame is destroyed in the next idle time; with no other event coming (an idle
            // session on a silent display) that idle time would never come without a wake-up.
            wxWakeUpIdle();
        }
    }

private:
    int ticks_ = 0;
};

Closer& closer() {
    static Closer* instance = new Closer();  // lives as long as the process
    return *instance;
}

gboolean on_signal(gpointer) {
    closer().start();
    return G_SOURCE_CONTINUE;
}

}  // namespace

void install_termination_signals(wxWindow* frame) {
    main_window() = frame;
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
}

void close_as_terminate_signal() { closer().start(false); }
