// The main frame `Mywin`: the program's only top-level window, with the commands that the
// dialogs, the metadata lookup, the rip and the update check hang on it.
//
// Where the bodies live:
//   - mywin.cpp: construction, setup_main, showpanel, _start_update_check, endit;
//   - drive_panel.cpp: the drive panel, eject, preview and notification sound;
//   - the Options commands and settings, the media auto-refresh, the quick edits and the
//     commands of the other subsystems live in their own files; until one is written,
//     mywin_pending.cpp holds a placeholder body.
//
// Everything here runs on the GUI thread, except where a member says otherwise. Worker threads
// post their calls with CallAfter.
//
// Event arguments: every command takes the toolkit event that ran it. A command whose behaviour
// depends on whether it came from the user (refreshh, ejectit) takes a pointer, null standing
// for "no event"; the others take the event by reference and mostly do not use it. Bindings are lambdas, so any event class can reach them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <kerv_bass.h>
#include <nlohmann/json.hpp>
#include <wx/accel.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "app/announce.h"
#include "core/kerv_core.h"

// A daemon worker thread: started detached, never joined; `is_alive()` is true exactly while its
// body runs (from start() until the body returns or throws). Safe to query from any thread.
// The rip command keeps one as `rip_thread`, the lookup as `_lookup_thread`.
class DaemonThread {
public:
    DaemonThread(std::string name, std::function<void()> body);
    DaemonThread(const DaemonThread&) = delete;
    DaemonThread& operator=(const DaemonThread&) = delete;

    // Starts the body on a new detached thread named `name` (the first 15 bytes, the system's
    // limit). Call once.
    void start();
    bool is_alive() const noexcept { return alive_->load(); }
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
    std::function<void()> body_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(false);
};

class Mywin : public wxFrame, public AnnouncementTarget {
public:
    // ==== Construction and the main panel (mywin.cpp) ====

    // Constructs and shows the main window: album display defaults on `g`, the frame (350 x 250,
    // DEFAULT_FRAME_STYLE) with the accessible name "Kerv CD Vizoro.", a new `rip_session`, then
    // setup_main(). Returns with the main panel shown and the update check posted.
    Mywin(wxWindow* parent, const wxString& title);
    ~Mywin() override;

    // Builds the main panel with its ten controls, shows it, focuses the track list, shows the
    // idle drive state, posts the update check, creates the media timer and installs the
    // device-change hook. Called once, by the constructor.
    void setup_main();
    // Shows `panel` in the frame; for the main panel (`panel` attribute) it rebuilds the five
    // accelerators and the menus "Options." and "Disc."; any other panel leaves the frame
    // without menu bar and with an empty accelerator table. It hides no panel.
    void showpanel(wxPanel* panel);
    // Starts the update check (updator::run) once; posted by setup_main.
    void _start_update_check();
    // The Exit command: destroys the frame at once.
    void endit(wxCommandEvent& event);

    // ==== Drive panel, eject, preview (drive_panel.cpp) ====

    // The refresh. `event` null: not a user command (a direct call or the media auto-refresh);
    // only a user command may show a message. Refused while a metadata lookup runs (D8): a user
    // command is told so, any other call returns quietly.
    void refreshh(wxEvent* event = nullptr);
    void refreshh(wxEvent& event) { refreshh(&event); }
    // The idle state: the CD drive letters of the system, an empty track list, "Eject." and
    // "Lookup tracks." disabled, row 0 of the drive list focused.
    void _show_idle_drive_state();
    // The eject command: opens the door of drive g.drive. With an event, only the "Eject."
    // button or the `_eject_command_id` command is obeyed.
    void ejectit(wxEvent* event = nullptr);
    void ejectit(wxEvent& event) { ejectit(&event); }
    // The track list's item activation: a 10-second preview of the activated row.
    void playsample(wxDataViewEvent& event);
    // The preview of list row `x` (what playsample does with the event's row).
    void preview_row(int x);
    // The tick of the preview's stop timer.
    void stop_playback(wxTimerEvent& event);
    void stop_playback();

    // ==== Options and settings persistence ====
    void setoutput(wxCommandEvent& event);
    void nameformat(wxCommandEvent& event);
    void setformat(wxCommandEvent& event);
    void set_secure_rip(wxCommandEvent& event);     // event.IsChecked(): the item's new state
    void set_accuraterip(wxCommandEvent& event);    // event.IsChecked(): the item's new state
    void set_drive_offset(wxCommandEvent& event);
    // The `Settings` record built from g (the eight keys).
    nlohmann::json _settings_snapshot();
    // Saves the snapshot with kerv_config::save; shows "Settings error" on failure; never throws.
    void savesettings();
    void show_about(wxCommandEvent& event);

    // ==== Media auto-refresh ====
    void _install_device_change_hook();
    // Decodes one device change (event code, address of the broadcast record, 0 for none).
    void _handle_device_change(std::int64_t event_code, std::uintptr_t lparam);
    void _schedule_media_autorefresh();
    void _on_media_refresh_timer(wxTimerEvent& event);
    // A rip is starting: a pending automatic refresh is cancelled and its timer stopped (D8).
    void _cancel_media_autorefresh();

    // ==== Quick metadata edits ====
    void settitle(wxCommandEvent& event);
    void setartist(wxCommandEvent& event);
    void setgenre(wxCommandEvent& event);
    void setyear(wxCommandEvent& event);
    // The track list's context menu (right click or the menu key on the list).
    void preedit(wxEvent& event);
    void tracktitle(wxCommandEvent& event);
    void albumtitle(wxCommandEvent& event);
    void artisttitle(wxCommandEvent& event);
    void genretitle(wxCommandEvent& event);
    void yeartitle(wxCommandEvent& event);

    // ==== Metadata editor (dialogs) ====
    void edit_metadata(wxCommandEvent& event);

    // ==== Metadata lookup ====
    void lookup_tracks(wxCommandEvent& event);
    // D8: true while a metadata lookup of this frame runs (its thread is alive). The refresh
    // and the rip refuse to start meanwhile.
    bool _lookup_running() const;

    // ==== Rip orchestration and batch archiving ====
    void rip(wxCommandEvent& event);
    void set_batch_archive(wxCommandEvent& event);  // event.IsChecked(): the item's new state
    void audit_library(wxCommandEvent& event);
    void show_batch_summary(wxCommandEvent& event);
    // The batch session file of the current output folder (the home folder when none is set).
    std::string _batch_session_path() const;

    // ==== Attributes ====

    // The main panel and its commands.
    std::shared_ptr<kerv_core::RipSession> rip_session;  // replaced at every rip
    wxPanel* panel = nullptr;                 // the main panel
    wxButton* ejectb = nullptr;               // "Eject."
    wxButton* refreshb = nullptr;             // "Refresh."
    wxDataViewListCtrl* drive = nullptr;      // the drive-information list
    wxDataViewListCtrl* tracks = nullptr;     // the track list
    wxTextCtrl* artworkstatus = nullptr;      // the read-only cover-art status field
    wxButton* lookup = nullptr;               // "Lookup tracks."
    wxButton* ripbutton = nullptr;            // "Review and rip"
    wxButton* exitb = nullptr;                // "Exit!" (kept for tests)
    std::unique_ptr<wxTimer> _media_refresh_timer;  // media settle timer (auto-refresh)
    bool _media_refresh_pending = false;
    wxAcceleratorTable accel_tbl;              // the accelerator table in force
    int _eject_command_id = wxID_NONE;         // command id of Ctrl+E
    int _refresh_command_id = wxID_NONE;       // command id of Ctrl+R and F5
    int _lookup_command_id = wxID_NONE;        // command id of Ctrl+L
    int _rip_command_id = wxID_NONE;           // command id of Ctrl+Enter
    std::optional<bool> _update_check_started;  // absent until the first start

    // The preview. `ohandle` is the stream of the current or last preview (freed
    // when stopped or replaced, D20); `timer` the preview's stop timer.
    std::optional<HSTREAM> ohandle;
    std::unique_ptr<wxTimer> timer;

    // The device-change hook.
    std::intptr_t _old_wndproc = 0;           // the previous procedure, when a hook was installed
    std::shared_ptr<void> _wndproc_ref;       // what keeps the installed hook alive

    // The rip. `eta` (the rip panel's status field, a weak reference, D20) comes from
    // AnnouncementTarget. `shandle`: the notification sound's stream (play()).
    std::shared_ptr<DaemonThread> rip_thread;  // absent before the first rip
    HSTREAM shandle = 0;

    // The lookup (its other state is added with the lookup commands).
    std::shared_ptr<DaemonThread> _lookup_thread;  // the running or last lookup thread

private:
    // Helpers of the main panel (mywin.cpp).
    void build_main_panel();
    void build_menus();
    void release_command_ids();
    // Helpers of the drive panel (drive_panel.cpp).
    void reset_list(wxDataViewListCtrl* list, const wxString& column);
    void focus_first_row(wxDataViewListCtrl* list);
    void move_focus_from_disabled(wxWindow* focused_before);

    // The commands of the menus and accelerators in force, by command id.
    std::map<int, std::function<void(wxCommandEvent&)>> commands_;
    int preview_timer_id_ = wxID_NONE;
};

// ==== The notification sound player (drive_panel.cpp) ====

// Plays an audio file given as Base64 text from memory at volume 0.5 and returns the playing
// stream; the caller keeps it (the rip's completion keeps it in `shandle`). The decoded bytes
// live as long as the stream. Throws std::invalid_argument for bad Base64 and
// pybass::BassError when the audio library refuses the stream or the playback.
HSTREAM play(std::string_view data);
