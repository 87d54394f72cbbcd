// Helpers for tests that drive real windows under Xvfb.
//
// scripts/test runs them under a small window manager (openbox, scripts/with-wm), so that a
// dialog gets the focus as on a desktop. Without one the keyboard focus follows the pointer.
// Either way simulated keys reach a window only once it is active: activate() makes it so.
#pragma once

#include <functional>
#include <string>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

namespace gui_test {

// Processes events until `done` holds, for at most `limit_ms` milliseconds of waiting.
inline bool wait_until(const std::function<bool()>& done, int limit_ms = 5000) {
    for (int waited = 0;; waited += 10) {
        wxTheApp->Yield(true);
        if (done()) return true;
        if (waited >= limit_ms) return false;
        wxMilliSleep(10);
    }
}

// Lets every event already queued be handled.
inline void flush_events() {
    for (int i = 0; i < 5; ++i) {
        wxTheApp->Yield(true);
        wxMilliSleep(5);
    }
}

// Puts the pointer on the middle of `window` and waits until the window is active. Under a
// window manager the pointer alone does not move the focus (click to focus): the window then
// asks the window manager for the focus as a user action would, with the X server's current
// time, which openbox grants also when another window holds the focus.
inline bool activate(wxTopLevelWindow* window) {
    if (!wait_until([&] { return window->IsShownOnScreen(); })) return false;
    wxUIActionSimulator sim;
    const wxRect r = window->GetScreenRect();
    // Leave and re-enter so that the server sends a fresh crossing event.
    sim.MouseMove(r.GetLeft() > 2 ? r.GetLeft() - 2 : r.GetRight() + 2, r.GetTop());
    flush_events();
    sim.MouseMove(r.GetLeft() + r.GetWidth() / 2, r.GetTop() + r.GetHeight() / 2);
    if (wait_until([&] { return window->IsActive(); }, 500)) return true;
    GtkWidget* widget = static_cast<GtkWidget*>(window->GetHandle());
    if (GdkWindow* gdk = widget ? gtk_widget_get_window(widget) : nullptr)
        gtk_window_present_with_time(GTK_WINDOW(widget), gdk_x11_get_server_time(gdk));
    return wait_until([&] { return window->IsActive(); });
}

// Runs a script inside the modal loop of the next dialog shown modally, once the dialog is on
// screen and active. When the dialog never becomes active, or is still open 20 seconds after
// the script, it is ended with wxID_ABORT and failure() says why, so a broken test fails
// instead of hanging.
class ModalScript : public wxModalDialogHook {
public:
    explicit ModalScript(std::function<void(wxDialog*)> script) : script_(std::move(script)) {
        Register();
    }
    ~ModalScript() override { watchdog_.Stop(); }

    const std::string& failure() const { return failure_; }
    bool ran() const { return ran_; }

protected:
    int Enter(wxDialog* dialog) override {
        if (!started_) {
            started_ = true;
            dialog->CallAfter([this, dialog] { run(dialog); });
        }
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {
        exited_ = true;
        watchdog_.Stop();
    }

private:
    void run(wxDialog* dialog) {
        if (!activate(dialog)) {
            failure_ = "the dialog never became active";
            dialog->EndModal(wxID_ABORT);
            return;
        }
        ran_ = true;
        script_(dialog);
        if (exited_) return;  // the script closed the dialog itself
        watchdog_.Bind(wxEVT_TIMER, [this, dialog](wxTimerEvent&) {
            failure_ = "the dialog did not close after the script";
            if (dialog->IsModal()) dialog->EndModal(wxID_ABORT);
        });
        watchdog_.StartOnce(20000);
    }

    std::function<void(wxDialog*)> script_;
    wxTimer watchdog_;
    std::string failure_;
    bool started_ = false;
    bool ran_ = false;
    bool exited_ = false;
};

// The ATK name of a GTK widget.
inline std::string atk_name(GtkWidget* widget) {
    AtkObject* acc = gtk_widget_get_accessible(widget);
    const char* name = acc ? atk_object_get_name(acc) : nullptr;
    return name ? name : "";
}

// Every widget inside `widget` (itself included) that can take the keyboard focus. Tree views
// are not entered (their children are the column headers).
inline void collect_focusable(GtkWidget* widget, std::vector<GtkWidget*>& out) {
    if (gtk_widget_get_can_focus(widget)) out.push_back(widget);
    if (GTK_IS_TREE_VIEW(widget) || !GTK_IS_CONTAINER(widget)) return;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            collect_focusable(child, *static_cast<std::vector<GtkWidget*>*>(data));
        },
        &out);
}

}  // namespace gui_test
