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

// Closes the main window as the terminate signal does (open modal dialogs cancelled first, then
// the window closed), from the main loop's next timer tick. The start-up probe's "exit" uses it:
// a notice box that start-up opened must not hold the window open.
void close_as_terminate_signal();
