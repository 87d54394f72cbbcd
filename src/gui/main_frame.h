// The program's main frame as the owner of other windows: the text prompt takes it as its
// parent, and the update download ends with it. main() registers the frame when it stores it as
// g.cl; until then, and after the frame is destroyed (a weak reference), there is none.
//
// GUI thread only.
#pragma once

class wxWindow;

void set_main_frame_window(wxWindow* frame);
wxWindow* main_frame_window();
