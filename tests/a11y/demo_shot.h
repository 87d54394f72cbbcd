// The screenshot the accessibility demos leave for a person to look at: a PNG of part of the
// screen, and a line on standard output saying where it is.
#pragma once

#include <cstdio>
#include <string>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/gdicmn.h>

namespace demo_shot {

inline void save_rect(const wxRect& r, const std::string& path) {
    wxBitmap bitmap(r.GetWidth(), r.GetHeight());
    {
        wxScreenDC screen;
        wxMemoryDC mem(bitmap);
        mem.Blit(0, 0, r.GetWidth(), r.GetHeight(), &screen, r.GetX(), r.GetY());
    }
    if (bitmap.SaveFile(path, wxBITMAP_TYPE_PNG)) std::printf("screenshot saved: %s\n", path.c_str());
    std::fflush(stdout);
}

}  // namespace demo_shot
