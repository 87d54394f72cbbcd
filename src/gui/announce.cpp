#include "gui/announce.h"

#include <chrono>
#include <map>

#include <gtk/gtk.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "core/wxg.h"
#include "gui/speech.h"

namespace {

constexpr double kRepeatWindowSeconds = 2.0;

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::function<double()>& announcement_clock() {
    static std::function<double()> clock = steady_seconds;
    return clock;
}

using Record = std::optional<std::pair<double, std::string>>;

// Records of windows that are not an AnnouncementTarget, dropped when the window goes.
std::map<const wxWindow*, Record>& side_records() {
    static std::map<const wxWindow*, Record> records;
    return records;
}

Record& record_of(wxWindow* window) {
    if (auto* target = dynamic_cast<AnnouncementTarget*>(window))
        return target->_last_accessible_announcement;
    auto& records = side_records();
    auto [it, inserted] = records.try_emplace(window);
    if (inserted) {
        window->Bind(wxEVT_DESTROY, [window](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == window) side_records().erase(window);
            event.Skip();
        });
    }
    return it->second;
}

void write_status(wxWindow* window, const std::string& message) {
    auto* target = dynamic_cast<AnnouncementTarget*>(window);
    if (!target) return;
    wxTextCtrl* eta = target->eta.get();
    if (!eta || eta->IsBeingDeleted()) return;
    eta->ChangeValue(wxString::FromUTF8(message));
}

// Every key the user presses in the program, in any of its windows (a native message box too):
// the program's speech yields the voice to the screen reader's answer.
gboolean on_user_key(GSignalInvocationHint*, guint, const GValue*, gpointer) {
    try {
        if (_accessible_speaker) _accessible_speaker->user_acted();
    } catch (...) {
    }
    return TRUE;  // stay installed
}

void watch_user_keys() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));  // the signal exists once the class does
    const guint signal = g_signal_lookup("key-press-event", GTK_TYPE_WIDGET);
    if (signal != 0) g_signal_add_emission_hook(signal, 0, on_user_key, nullptr, nullptr);
}

void speak(const std::string& message, SpeechKind kind, bool interrupt) {
    if (!_accessible_speaker) return;
    try {
        watch_user_keys();
        if (kind == SpeechKind::news) _accessible_speaker->speak(message, interrupt);
        else _accessible_speaker->speak_as(message, kind, interrupt);
    } catch (...) {
        // Speech is a comfort: a failing output never reaches the caller.
    }
}

}  // namespace

void set_announcement_clock(std::function<double()> clock) {
    announcement_clock() = clock ? std::move(clock) : std::function<double()>(steady_seconds);
}

double announcement_clock_now() { return announcement_clock()(); }

namespace {

// A window of the toolkit's own that is not a wx window (a message box is a native dialog) holds
// the focus: it counts as `window` when it was made with `window` as its parent (transient for
// it, directly or through other dialogs), as a wx dialog with that parent does.
bool native_dialog_of_is_active(wxWindow* window) {
    if (!window->IsTopLevel()) return false;
    GtkWidget* own = static_cast<GtkWidget*>(window->GetHandle());
    if (!own) return false;
    bool active = false;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l && !active; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        if (!gtk_window_is_active(w)) continue;
        int depth = 0;  // a chain of dialogs is short; a cycle never ends the walk
        for (GtkWindow* t = gtk_window_get_transient_for(w); t && depth < 16; t = gtk_window_get_transient_for(t), ++depth)
            if (GTK_WIDGET(t) == own) active = true;
    }
    g_list_free(tops);
    return active;
}

}  // namespace

bool _window_is_focused(wxWindow* window) {
    if (!window) return false;
    wxWindow* focus = wxWindow::FindFocus();
    if (!focus) return native_dialog_of_is_active(window);
    // wxGTK's FindFocus answers with the window the focus was last requested for, even while
    // another application (or a native dialog of ours) is in the foreground: SetFocus on an
    // inactive window only records the request. The focus is in a wx window only while its
    // top-level window is the active one.
    auto* top = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(focus));
    if (!top || !top->IsActive()) return native_dialog_of_is_active(window);
    for (wxWindow* w = focus; w; w = w->GetParent()) {
        if (w == window) return true;
    }
    return false;
}

namespace {

void announce(wxWindow* window, const nlohmann::json& message, bool force, bool interrupt, SpeechKind kind,
              bool even_unfocused = false) {
    const std::string text = wxg::_text(message);
    if (text.empty() || !window) return;
    const double now = announcement_clock()();
    Record& record = record_of(window);
    if (!force && record && record->second == text && now - record->first < kRepeatWindowSeconds)
        return;
    record = std::make_pair(now, text);
    write_status(window, text);
    if (!even_unfocused && !_window_is_focused(window)) return;
    speak(text, kind, interrupt);
}

}  // namespace

void _announce_accessible(wxWindow* window, const nlohmann::json& message, bool force, bool interrupt) {
    announce(window, message, force, interrupt, SpeechKind::news);
}

void _announce_requested(wxWindow* window, const std::string& message, bool interrupt) {
    announce(window, nlohmann::json(message), true, interrupt, SpeechKind::news, true);
}

bool _let_speech_go(std::chrono::milliseconds limit) {
    if (!_accessible_speaker) return true;
    try {
        return _accessible_speaker->drain(limit);
    } catch (...) {
        return false;
    }
}

void _announce_accessible(wxWindow* window, const std::string& message, SpeechKind kind, bool interrupt) {
    announce(window, nlohmann::json(message), true, interrupt, kind);
}

void _announce_accessible(wxWindow* window, const std::string& message, bool force, bool interrupt) {
    _announce_accessible(window, nlohmann::json(message), force, interrupt);
}

void _announce_accessible(wxWindow* window, const char* message, bool force, bool interrupt) {
    _announce_accessible(window, message ? nlohmann::json(message) : nlohmann::json(), force, interrupt);
}

void _announce_accessible(wxWindow* window, const wxString& message, bool force, bool interrupt) {
    _announce_accessible(window, nlohmann::json(message.utf8_string()), force, interrupt);
}
