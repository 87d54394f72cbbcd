// The terminate signal (SIGTERM, `kill`) and Ctrl+C (SIGINT) end the program as closing its
// main window does.
//
// Nothing runs in the signal handler itself: GLib's Unix signal source notes the signal and
// wakes the main loop, which then does the work on the GUI thread. Open modal dialogs are
// cancelled first (a window may only go once the dialogs it owns have unwound); then the main
// window is closed, which ends the main loop and the process with status 0 (during a rip the
// window first stops the rip, as its close box does). Should the dialogs not unwind within 5
// seconds, the process ends with status 1 instead.
#pragma once

class wxWindow;

// Takes over SIGINT and SIGTERM for the main window `frame`. Call once, on the GUI thread, when
// the frame exists; the signals are acted on once the main loop runs.
void install_termination_signals(wxWindow* frame);
