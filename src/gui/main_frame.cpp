#include "gui/main_frame.h"

// wx/window.h first: wx/weakref.h alone does not compile.
#include <wx/window.h>
#include <wx/weakref.h>

namespace {

wxWeakRef<wxWindow>& main_frame_ref() {
    static wxWeakRef<wxWindow> frame;
    return frame;
}

}  // namespace

void set_main_frame_window(wxWindow* frame) { main_frame_ref() = frame; }

wxWindow* main_frame_window() { return main_frame_ref().get(); }
