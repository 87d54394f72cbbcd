// Helpers of the main-window tests: the build's audio library and CD add-on started once per
// test process with a silent output device, virtual drives made at test time, a main frame per
// test, and a hook that answers message boxes and records what they said.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/weakref.h>

#include "app/mywin.h"
#include "app/prompts.h"
#include "app/startup.h"
#include "cd/pybass.h"
#include "cd/pycda.h"
#include "cd/sound_lib.h"
#include "core/wxg.h"
#include "discmaker/discmaker.h"
#include "gui_test_util.h"
#include "test_util.h"
#include "virtual_drives.h"

namespace mywin_test {

// The build's libraries as the program starts them: audio library, add-ons, CD binding, and
// the output on SDL's dummy driver.
inline void start_libraries() {
    static const bool started = [] {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        sound_lib::AudioLibrary& audio = sound_lib::setup(KERV_TEST_PROGRAM_DIR);
        if (!pycda::instance()) pycda::set_instance(pycda::setup(audio.directory, *audio.bass));
        audio.bass->BASS_Init(-1, 44100, 0, nullptr, nullptr);  // already open is fine too
        return true;
    }();
    (void)started;
}

using Drives = ::VirtualDrives;

inline discmaker::DriveSpec drive_with(std::optional<std::filesystem::path> disc, char letter = 'D') {
    discmaker::DriveSpec d;
    d.letter = letter;
    d.disc = std::move(disc);
    return d;
}

// Answers every message box at once with OK (without showing it) and records its title and
// text. Other dialogs are shown as usual.
class MessageBoxes : public wxModalDialogHook {
public:
    struct Shown {
        std::string title;
        std::string message;
    };
    MessageBoxes() { Register(); }
    std::vector<Shown> shown;

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            shown.push_back({box->GetTitle().utf8_string(), box->GetMessage().utf8_string()});
            return wxID_OK;
        }
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

// The rows of a one-column list.
inline std::vector<std::string> rows_of(wxDataViewListCtrl* list) {
    std::vector<std::string> rows;
    for (int r = 0; r < list->GetItemCount(); ++r) rows.push_back(list->GetTextValue(r, 0).utf8_string());
    return rows;
}

// The row of the list's keyboard cursor, -1 for none (read from GTK, as a screen reader does).
inline int cursor_row(wxDataViewListCtrl* list) {
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(list->GtkGetTreeView()), &path, nullptr);
    if (!path) return -1;
    const int row = gtk_tree_path_get_depth(path) > 0 ? gtk_tree_path_get_indices(path)[0] : -1;
    gtk_tree_path_free(path);
    return row;
}

inline std::vector<std::string> columns_of(wxDataViewListCtrl* list) {
    std::vector<std::string> titles;
    for (unsigned c = 0; c < list->GetColumnCount(); ++c)
        titles.push_back(list->GetColumn(c)->GetTitle().utf8_string());
    return titles;
}

// A main frame for one test, destroyed at the end with every event it left handled. APPDATA
// points to a fresh folder; the shared record's disc state starts empty.
class Frame {
public:
    Frame() : appdata_("APPDATA", data_.path().c_str()) {
        start_libraries();
        g.tracks.clear();
        g.info.reset();
        g.drive = 0;
        frame = new Mywin(nullptr, wxString::FromUTF8(startup::window_title()));
        g.cl = frame.get();
        set_main_frame_window(frame);
        gui_test::flush_events();
    }
    ~Frame() {
        if (frame) {
            frame->stop_playback();
            frame->Destroy();
        }
        g.cl = nullptr;
        set_main_frame_window(nullptr);
        gui_test::flush_events();
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    Mywin* operator->() const { return frame.get(); }
    wxWeakRef<Mywin> frame;  // null once the frame has been destroyed

private:
    TempDir data_;
    ScopedEnv appdata_;
};

}  // namespace mywin_test
