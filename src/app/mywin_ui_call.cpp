// Mywin::_ui_call_sync: a lookup worker runs a chooser on the GUI thread and waits for its
// answer, leaving early when the lookup is cancelled or the frame goes away.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <wx/app.h>
#include <wx/thread.h>

#include "app/mywin.h"
#include "core/errors.h"

namespace {

using namespace std::chrono_literals;

// How long the worker waits before it looks at the cancel flag again.
constexpr auto kWaitSlice = 100ms;

// Shared by the waiting worker and the posted call; whichever ends last frees it. The posted
// call writes `error` and then `done` under the lock; the worker reads `error` only after it
// has seen `done`.
struct Pending {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::exception_ptr error;
};

bool cancelled(const std::shared_ptr<LookupCancelEvent>& cancel) { return cancel && cancel->is_set(); }

// True when the frame behind `link` is gone or on its way out (GUI thread only).
bool frame_closing(const LookupUiLink& link) {
    if (link.gone.load()) return true;
    Mywin* frame = link.frame;
    return frame->IsBeingDeleted() || (wxTheApp && wxTheApp->IsScheduledForDestruction(frame));
}

}  // namespace

void Mywin::_ui_call_sync_erased(std::function<void()> call) {
    // Read once, here: the lookup command makes them before the worker starts and does not
    // replace them while it runs. From here on the wait touches only what it holds itself.
    std::shared_ptr<LookupCancelEvent> cancel = _lookup_cancel;
    std::shared_ptr<LookupUiLink> link = _lookup_ui_link;

    if (wxIsMainThread()) {
        // The GUI thread would wait for a call that only it could run: run it now instead.
        if (cancelled(cancel) || frame_closing(*link)) throw kerv::InterruptedError(kLookupCancelledText);
        call();
        return;
    }

    auto pending = std::make_shared<Pending>();
    wxAppConsole* app = wxApp::GetInstance();
    if (!app || link->gone.load()) throw kerv::InterruptedError(kLookupCancelledText);

    // Posted to the application, not to the frame: the application outlives the frame, so the
    // post is safe while the frame is being destroyed on the GUI thread, and the call runs even
    // then (to find the frame closing and say so).
    app->CallAfter([pending, cancel, link, call = std::move(call)] {
        std::exception_ptr error;
        try {
            if (frame_closing(*link)) {
                // Nothing to show a chooser on: the lookup ends as cancelled.
                if (cancel) cancel->set();
                throw kerv::InterruptedError(kLookupCancelledText);
            }
            if (!cancelled(cancel)) call();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> hold(pending->lock);
            pending->error = error;
            pending->done = true;
        }
        pending->changed.notify_all();
    });

    std::unique_lock<std::mutex> hold(pending->lock);
    while (!pending->changed.wait_for(hold, kWaitSlice, [&] { return pending->done; })) {
        // Only after a slice that ended with the call still pending: once it is done, its
        // answer counts even if a cancel came meanwhile.
        if (cancelled(cancel) || link->gone.load()) throw kerv::InterruptedError(kLookupCancelledText);
    }
    if (pending->error) std::rethrow_exception(pending->error);
}
