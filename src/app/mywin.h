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

#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <kerv_bass.h>
#include <nlohmann/json.hpp>
#include <wx/accel.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "app/lookup_progress.h"
#include "app/rip_panel.h"
#include "core/kerv_core.h"
#include "gui/announce.h"
#include "gui/daemon_thread.h"
#include "rip/batch_session.h"
#include "rip/rip_worker.h"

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
    // The Exit command: closes the frame as its close box does (_on_close).
    void endit(wxCommandEvent& event);
    // Every close of the frame (the close box, Alt+F4, the Exit command, the terminate signal):
    // without a running rip the frame goes at once. During a rip the rip is stopped as Abort
    // stops it, and the frame goes only once the worker has cleaned up (check_rip): no ".part"
    // file is left and the checkpoint is kept. A further close meanwhile changes nothing.
    void _on_close(wxCloseEvent& event);
    // The frame's activation after a close during a rip that found the frame inactive: says once
    // more that the rip is being stopped, now that it can be spoken.
    // Tells the user something once, in words: announced (spoken) and shown in a warning box
    // titled `title` with an OK button. While the frame is not yet active (at start-up, before the
    // window manager has given it the focus) it waits for the first activation, at most 3
    // seconds; notices given meanwhile follow one after the other, each after the OK of the one
    // before.
    void _tell_user(const std::string& title, const std::string& text);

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
    // A settings file that could not be read is moved aside by the save, and the user told where.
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
    // After the user's own Refresh listed `tracks_found` tracks: a pending automatic refresh
    // that would only list the same disc again (and lose a lookup made since) is cancelled.
    void _media_refresh_after_user_refresh(std::size_t tracks_found);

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
    // The metadata edits (the editor, the quick album and track edits) refuse to start while a
    // lookup runs, with a box that says why: true when it refused.
    bool _refuse_edit_during_lookup();
    // The command's parts (mywin_lookup.cpp). The album reset before every lookup (GUI thread);
    // the lookup thread's body; the cover-art fetch the lookup thread starts (it returns at
    // once; the artwork status field and the announcement are posted to the GUI thread); the
    // GUI-thread end of every lookup, with the worker's LookupResult map.
    void _reset_metadata_defaults();
    void _lookup_tracks_worker();
    void _start_artwork_fetch(const std::string& release_id, const std::string& disc_id);
    void _metadata_lookup_finished(const nlohmann::json& result);

    // The lookup's stages and ticker (lookup_progress.cpp). GUI thread; the lookup thread posts
    // _lookup_stage_begin with CallAfter and does not wait for it.
    // A stage begins: keeps its display text (through _text), restarts the stage clock and the
    // spoken spacing, and shows the text and percent in the dialog. `name` (the stage key) is
    // not shown.
    void _lookup_stage_begin(const std::string& name, const nlohmann::json& display, const nlohmann::json& percent);
    // Shows `message` and `percent` (null: the gauge stays) in the dialog while it exists.
    void _lookup_progress(const nlohmann::json& message, const nlohmann::json& percent = nullptr);
    // The once-a-second tick: "<stage text> — N seconds elapsed." in the status line, spoken
    // (forced) near 5, 10, 20, 30, 60 and 120 s and every minute after, at least 4 s apart.
    // Does nothing without a dialog or before the first stage. Reads announcement_clock_now().
    void _lookup_stage_tick();
    // The dialog's cancel callback: sets `_lookup_cancel` when there is one.
    void _cancel_metadata_lookup();
    // True once the current lookup has been cancelled. Any thread.
    bool _lookup_cancel_requested() const;

    // Runs `func(args...)` on the GUI thread and waits for it (mywin_ui_call.cpp). Lookup worker
    // threads only: it posts the call and waits in 0.1 s slices; after a slice that ended with
    // the call still pending it looks at the cancel flag and, when set (or the frame has been
    // destroyed), throws InterruptedError "Metadata lookup cancelled" without waiting further.
    // The posted call skips `func` when the flag is already set (the result is then empty).
    // An exception of `func` reaches the caller unchanged. Returns std::optional of func's
    // (decayed) result, or nothing for a void func.
    // `func` and the arguments are copied into the posted call, which owns them: a worker that
    // leaves on a cancel while `func` still runs leaves nothing dangling behind it. Called on
    // the GUI thread itself it cannot wait for its own queue: it then runs `func` at once (or
    // throws InterruptedError when the flag is set).
    template <class F, class... Args>
    auto _ui_call_sync(F&& func, Args&&... args);
    // The type-free half of _ui_call_sync: runs `call` as described there.
    void _ui_call_sync_erased(std::function<void()> call);

    // ==== Rip orchestration and batch archiving ====
    // The Rip command, its Abort, its 300 ms poll and the worker's progress callback
    // (mywin_rip.cpp). _set_track_progress may run on any thread and only posts.
    void rip(wxCommandEvent& event);
    void abortit(wxCommandEvent& event);
    // What Abort does to the running rip, without its announcement: sets g.stop and asks the
    // rip's session to cancel.
    void _request_rip_stop();
    // True while a rip's worker runs or its outcome has not been acted on yet.
    bool _rip_in_progress() const;
    void check_rip(wxTimerEvent& event);
    void _set_track_progress(std::int64_t done, std::int64_t total, double instant_x = 0.0, double average_x = 0.0);
    // Starts the rip worker on the detached thread "KervCDRip" (`rip_thread`). The thread holds
    // `rip_frame` and the callbacks of _rip_ui(), never the frame itself.
    void do_rip();
    // The worker's callbacks: each posts its change to this frame through `_rip_ui_link`.
    rip_worker::RipUi _rip_ui();
    void set_batch_archive(wxCommandEvent& event);  // event.IsChecked(): the item's new state
    void audit_library(wxCommandEvent& event);
    void show_batch_summary(wxCommandEvent& event);
    // The batch session file of the current output folder (the home folder when none is set).
    std::string _batch_session_path() const;
    // In batch archive mode, gives the rip that just completed (album fields of `g`, the
    // results and the manifest in `rip_frame`) to the program's batch recorder, which appends it
    // to the batch session file on its own thread; otherwise does nothing. Shows nothing and
    // always returns normally; a problem is one line on the error stream, and what the user must
    // know of it (the disc not recorded, an unusable session file kept aside) is told in the
    // next-disc prompt (mywin_neighbours.cpp).
    void _record_batch_result();
    // After an archived disc in batch archive mode: opens the drive's door and says that the next
    // CD may go in, in words that fit whether the door opened, followed by `_batch_note` (then
    // emptied). The note is taken from the record's outcome first, waiting for the record only
    // when it has not finished by then. A failed or aborted rip neither records nor ejects the disc.
    void _batch_eject_and_prompt();
    std::shared_future<batch_session::Outcome> _batch_outcome;  // of the last record, until told
    std::string _batch_note;
    void _note_batch_outcome(const batch_session::Outcome& outcome);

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
    // What the last refresh heard from the CD layer: why its listing found no drive, or what
    // keeps the chosen drive from serving a disc; empty when there was nothing to tell. The
    // automatic refresh announces it without asking the layer (or listing the drives) again.
    std::string _drive_problem;
    // The last refresh's sentence on audio tracks left out of the list (_left_out_sentence).
    std::string _tracks_left_out;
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
    // Each list row's physical track, copied on this thread when the running or last lookup
    // started. While a lookup runs its thread writes the track records, so the preview reads
    // this copy instead (the rows cannot change meanwhile: a refresh waits for the lookup).
    std::vector<std::int64_t> _lookup_preview_tracks;
    // Takes that copy from `g.tracks` (the GUI thread, before the lookup thread starts).
    void _copy_preview_tracks();

    // The device-change hook.
    std::intptr_t _old_wndproc = 0;           // the previous procedure, when a hook was installed
    std::shared_ptr<void> _wndproc_ref;       // what keeps the installed hook alive

    // The rip. `eta` (the rip panel's status field, a weak reference, D20) comes from
    // AnnouncementTarget. `shandle`: the notification sound's stream (play()).
    std::shared_ptr<DaemonThread> rip_thread;  // absent before the first rip
    // When the poll first saw the current rip in a terminal state while its worker was still
    // cleaning up; empty otherwise.
    std::optional<std::chrono::steady_clock::time_point> _rip_end_seen;
    // Set when the frame was closed during a rip: the poll closes the frame once the rip ended.
    bool _close_after_rip = false;
    HSTREAM shandle = 0;
    // The rip panel and its controls while it exists (weak: null once it is destroyed), the
    // poll's timer, what the worker reports (shared with the rip thread, which keeps it alive),
    // and the link through which the worker posts to this frame (cut when the frame goes).
    wxWeakRef<RipPanel> sp;
    wxWeakRef<wxGauge> pprogress;
    wxWeakRef<wxGauge> pprogress2;
    wxWeakRef<wxTextCtrl> speedstatus;
    std::unique_ptr<wxTimer> contimer;
    std::shared_ptr<rip_worker::RipFrame> rip_frame = std::make_shared<rip_worker::RipFrame>();
    std::shared_ptr<RipUiLink> _rip_ui_link = std::make_shared<RipUiLink>(this);
    RipUiLinkGuard _rip_ui_link_guard{_rip_ui_link};

    // The lookup (its other state is added with the lookup commands).
    std::shared_ptr<DaemonThread> _lookup_thread;  // the running or last lookup thread
    // The cancel event of the current lookup: a new one per lookup, made before its thread
    // starts and not replaced while that thread lives; null before the first lookup.
    std::shared_ptr<LookupCancelEvent> _lookup_cancel;
    // The progress dialog of the running lookup; null after finish() or once destroyed.
    wxWeakRef<MetadataLookupProgressDialog> _lookup_dialog;
    // The 1000 ms timer whose ticks call _lookup_stage_tick().
    std::unique_ptr<wxTimer> _lookup_status_timer;
    // The current stage: its display text, when it began (announcement_clock_now(); absent
    // before the first stage) and the stage-elapsed time last spoken (0.0 when it began).
    std::string _lookup_stage_display;
    std::optional<double> _lookup_stage_started;
    std::optional<double> _lookup_stage_last_announce;
    // What a waiting worker keeps of this frame, and the guard that ends it with the frame
    // (declared after `_lookup_cancel`, which it sets when the frame goes).
    std::shared_ptr<LookupUiLink> _lookup_ui_link = std::make_shared<LookupUiLink>(this);
    LookupFrameGuard _lookup_frame_guard{_lookup_ui_link, _lookup_cancel};

private:
    // Helpers of the main panel (mywin.cpp).
    void build_main_panel();
    void build_menus();
    void release_command_ids();
    // Helpers of the drive panel (drive_panel.cpp).
    void reset_list(wxDataViewListCtrl* list, const wxString& column);
    void focus_first_row(wxDataViewListCtrl* list);
    void move_focus_from_disabled(wxWindow* focused_before);

    // What _tell_user still has to say, in order, and its wait for the frame's activation.
    void _show_waiting_notices();
    std::vector<std::pair<std::string, std::string>> _waiting_notices;
    std::unique_ptr<wxTimer> _notice_timer;
    bool _notices_bound = false;     // waiting for the frame's activation
    bool _showing_notices = false;   // a notice's box is open

    // The commands of the menus and accelerators in force, by command id.
    std::map<int, std::function<void(wxCommandEvent&)>> commands_;
    int preview_timer_id_ = wxID_NONE;
};

// The drive row (and, after the user's Refresh, the announcement) for audio tracks the drive
// cannot report the length of, by their 0-based numbers on the disc: "Track 2 of the disc has no
// length the drive can report and is left out of the list." (several: "Tracks 2 and 5 of the disc
// have ...").
std::string _left_out_sentence(const std::vector<int64_t>& physical_indexes);

// ==== _ui_call_sync ====

namespace ui_call {
// A call packaged for the GUI thread: the callable, its arguments and its result live here,
// owned by the posted call and the waiting worker together.
template <class R, class Fn, class Tuple>
struct Bound {
    struct None {};
    Fn fn;
    Tuple args;
    std::conditional_t<std::is_void_v<R>, None, std::optional<std::remove_cvref_t<R>>> value{};
    void run() {
        if constexpr (std::is_void_v<R>) std::apply(fn, args);
        else value.emplace(std::apply(fn, args));
    }
};
}  // namespace ui_call

template <class F, class... Args>
auto Mywin::_ui_call_sync(F&& func, Args&&... args) {
    using Fn = std::decay_t<F>;
    using Tuple = std::tuple<std::decay_t<Args>...>;
    using R = std::invoke_result_t<Fn&, std::decay_t<Args>&...>;
    auto call = std::make_shared<ui_call::Bound<R, Fn, Tuple>>(
        ui_call::Bound<R, Fn, Tuple>{Fn(std::forward<F>(func)), Tuple(std::forward<Args>(args)...)});
    _ui_call_sync_erased([call] { call->run(); });
    if constexpr (!std::is_void_v<R>) return std::move(call->value);
}

// ==== The notification sound player (drive_panel.cpp) ====

// Plays an audio file given as Base64 text from memory at volume 0.5 and returns the playing
// stream; the caller keeps it (the rip's completion keeps it in `shandle`). The decoded bytes
// live as long as the stream. Throws std::invalid_argument for bad Base64 and
// pybass::BassError when the audio library refuses the stream or the playback.
HSTREAM play(std::string_view data);
