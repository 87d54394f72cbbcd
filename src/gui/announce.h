// Screen-reader announcements: what the program is doing, written into the rip panel's status
// field and spoken through the speech output while the program holds the keyboard focus.
//
// GUI thread only. Worker threads post their announcements with CallAfter.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <wx/string.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include "gui/speech.h"

class wxWindow;

// What a frame keeps for its announcements. The main frame derives from it; a window that does
// not has its record kept aside for it and no status field.
struct AnnouncementTarget {
    virtual ~AnnouncementTarget() = default;

    // `_last_accessible_announcement`: the monotonic time in seconds and the text of the last
    // message announced through this window; absent until the first. Only
    // _announce_accessible() reads or writes it.
    std::optional<std::pair<double, std::string>> _last_accessible_announcement;

    // `eta`: the rip panel's status field, set when the rip panel is built. A weak reference,
    // so a torn-down rip panel leaves it null instead of dangling.
    wxWeakRef<wxTextCtrl> eta;
};

// True only while the keyboard focus is in `window` or in one of its child windows (a dialog
// created with `window` as its parent counts; a dialog without a parent does not), and the
// top-level window holding that focus is the active one: while another application is in the
// foreground the answer is false.
bool _window_is_focused(wxWindow* window);

// Announces `message` (any value, turned into text with wxg::_text) through `window`:
//  - empty text does nothing at all;
//  - unless `force`, a message equal to the window's last announced one less than 2.0 seconds
//    after it is dropped (a dropped repeat does not restart the 2.0 seconds);
//  - the message becomes the window's last announcement, then the content of its status field
//    `eta` when it has a live one;
//  - it is spoken only while _window_is_focused(window) and a speech output exists, as news
//    (speech.h): it waits behind the program's earlier announcements and is spoken whole, one
//    step of a rip never cuts off the one before it. Only with `interrupt`, for a message that
//    makes what is still being said wrong (the rip is being cancelled), does it go ahead of the
//    speech that waits and cut off a step being said.
// Never fails: a missing status field or a failing speech output is ignored.
//
// From the first announcement on, every key the user presses in the program makes its speech
// yield the voice to the screen reader's answer (Speaker::user_acted()).
void _announce_accessible(wxWindow* window, const nlohmann::json& message, bool force = false,
                          bool interrupt = false);
void _announce_accessible(wxWindow* window, const std::string& message, bool force = false,
                          bool interrupt = false);
void _announce_accessible(wxWindow* window, const char* message, bool force = false, bool interrupt = false);
void _announce_accessible(wxWindow* window, const wxString& message, bool force = false,
                          bool interrupt = false);
// The same, forced (never damped), for a message whose kind the caller knows: a step of a task
// that a later message overtakes while it waits for the voice, or the outcome of a task.
void _announce_accessible(wxWindow* window, const std::string& message, SpeechKind kind, bool interrupt = false);

// The same, forced, and spoken even while `window` is not the active window: for what answers the
// user's own request to that window when the window manager holds the keyboard to pass it on
// (Alt+F4 closes through the window manager, so the frame is not active while it handles it).
void _announce_requested(wxWindow* window, const std::string& message, bool interrupt);

// Waits at most `limit` until what was given to the speech output so far is with the speech
// service: the program is about to end, and what waits in its own queue would be lost with it.
// True when nothing waits. GUI thread.
bool _let_speech_go(std::chrono::milliseconds limit);

// The clock the damping reads: seconds of a monotonic clock. Tests install their own; an empty
// function brings back the steady clock.
void set_announcement_clock(std::function<double()> clock);
// The current time on that clock (the lookup's stage ticker counts on it too).
double announcement_clock_now();
