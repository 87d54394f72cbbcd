// The metadata lookup's window side: the modeless progress dialog, the cancel event the lookup
// thread reads, and what a lookup thread keeps of the main frame so that waiting for the GUI
// thread stays safe while the frame goes away.
//
// The main frame's stage ticker, cancel operations and `_ui_call_sync` are declared in mywin.h
// (bodies in lookup_progress.cpp and mywin_ui_call.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

class Mywin;

// The cancel flag of one lookup: set at most once, by the user, never cleared. Safe to set and
// test from any thread.
class LookupCancelEvent {
public:
    void set() noexcept { set_.store(true); }
    bool is_set() const noexcept { return set_.load(); }

private:
    std::atomic<bool> set_{false};
};

// What the waits of `_ui_call_sync` keep of the frame: `gone` turns true when the frame is
// destroyed, and `frame` may be used on the GUI thread only, and only while `gone` is false.
// Shared between the frame and every call in flight, so a worker that waits holds it alive.
struct LookupUiLink {
    explicit LookupUiLink(Mywin* owner) : frame(owner) {}
    std::atomic<bool> gone{false};
    Mywin* const frame;
};

// A member of the frame, declared after the cancel event: when the frame is destroyed it marks
// the link gone and sets the cancel event of the lookup in progress, so that a worker waiting
// for the GUI thread leaves with a cancel and stops at its next cancel point.
class LookupFrameGuard {
public:
    LookupFrameGuard(std::shared_ptr<LookupUiLink> link, const std::shared_ptr<LookupCancelEvent>& cancel)
        : link_(std::move(link)), cancel_(cancel) {}
    LookupFrameGuard(const LookupFrameGuard&) = delete;
    LookupFrameGuard& operator=(const LookupFrameGuard&) = delete;
    ~LookupFrameGuard() {
        if (cancel_) cancel_->set();
        link_->gone.store(true);
    }

private:
    std::shared_ptr<LookupUiLink> link_;
    const std::shared_ptr<LookupCancelEvent>& cancel_;
};

// The text a cancelled wait raises (InterruptedError), also the worker's own cancel text.
inline constexpr const char* kLookupCancelledText = "Metadata lookup cancelled";

// The modeless dialog "Looking up CD metadata", shown while a lookup runs: an introduction,
// the read-only status line, a percentage gauge and Cancel. Cancel, Escape and the close box
// all cancel the lookup and leave the dialog open; only finish() closes it, when the lookup's
// result has arrived. GUI thread only.
class MetadataLookupProgressDialog : public wxDialog {
public:
    // Builds the dialog with the keyboard focus on Cancel, at least 520 x 180, centred on
    // `parent`; does not show it. `cancel_callback` runs (without arguments) on every cancel.
    MetadataLookupProgressDialog(wxWindow* parent, std::function<void()> cancel_callback);

    // Shows `text` (any value, through wxg::_text) in the status field; then, when `percent`
    // is a finite number, moves the gauge to its integer part (toward zero) clamped to 0..100.
    // Null, a text or any other value leaves the gauge as it was. Does nothing on a dialog
    // being destroyed.
    void set_status(const nlohmann::json& text, const nlohmann::json& percent = nullptr);

    // The cancel of Cancel, Escape and the close box: disables Cancel (the keyboard focus,
    // when it was there, moves to the status field), shows "Cancelling metadata lookup..." and
    // calls the cancel callback, ignoring its failure. The dialog stays open.
    void _cancel(wxEvent& event);

    // The lookup's end: the gauge goes to 100 and the dialog is destroyed. Never fails.
    void finish();

    wxTextCtrl* status = nullptr;
    wxGauge* gauge = nullptr;
    wxButton* cancel = nullptr;

private:
    std::function<void()> _cancel_callback;
};
