// The main frame: construction, the main panel with its ten controls, the panel switch with the
// menus and accelerators, the one-time update check and the Exit command.
#include "app/mywin.h"

#include <algorithm>
#include <exception>

#include <wx/app.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "app/startup.h"
#include "core/kerv_paths.h"
#include "core/wxg.h"
#include "dialogs/metadata_editor.h"
#include "gui/accessibility.h"
#include "update/updator.h"

// ---- Mywin ----

namespace {
constexpr const char* kStoppingBeforeClosing = "Stopping the rip before closing.";
}

Mywin::Mywin(wxWindow* parent, const wxString& title) {
    // The album fields as shown until the first lookup resets them.
    g.disctitle = "Unknown";
    g.discyear = "unknown";
    g.discgenre = "unknown";
    g.discartist = "unknown";

    Create(parent, wxID_ANY, title, wxDefaultPosition, wxSize(350, 250), wxDEFAULT_FRAME_STYLE);
    SetName("Kerv CD Vizoro.");
    set_accessible_name(this, "Kerv CD Vizoro.");
    // Message boxes are read by their titles ("No disc", "Eject failed"), not as "Information".
    name_message_boxes_by_title();

    rip_session = std::make_shared<kerv_core::RipSession>();
    // "Edit metadata" in the pre-rip review opens the metadata editor.
    metadata_editor::install_for_review();

    // Menus and accelerators send menu-command events; one handler dispatches them by id to the
    // commands that showpanel() registered for the main panel.
    Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
        auto it = commands_.find(event.GetId());
        if (it == commands_.end()) {
            event.Skip();
            return;
        }
        auto command = it->second;  // a command may rebuild the table
        command(event);
    });

    preview_timer_id_ = NewControlId();
    Bind(wxEVT_TIMER, [this](wxTimerEvent& event) { stop_playback(event); }, preview_timer_id_);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) { _on_close(event); });

    setup_main();
}

Mywin::~Mywin() {
    // A preview must not play on without its window.
    if (timer) timer->Stop();
    if (ohandle) stop_playback();
    if (_media_refresh_timer) _media_refresh_timer->Stop();
    release_command_ids();
    UnreserveControlId(preview_timer_id_);
}

void Mywin::build_main_panel() {
    panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS);
    panel->SetBackgroundColour(*wxWHITE);

    // The ten controls are created in their Tab order; the sizers below only place them. In one
    // row they made a window 1,360 px wide with 200-px buttons and lists too narrow to read, so
    // they go in four rows that fit a 1024 x 768 screen:
    //   Eject. | Refresh.
    //   CD Drive Information. (drive list)  |  CD Tracks. (track list)
    //   cover-art status
    //   Lookup tracks. | Review and rip | Exit!
    const int border = 5;
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* drive_buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* lists = new wxBoxSizer(wxHORIZONTAL);
    auto* drive_column = new wxBoxSizer(wxVERTICAL);
    auto* track_column = new wxBoxSizer(wxVERTICAL);
    auto* commands = new wxBoxSizer(wxHORIZONTAL);

    // 1. "Eject."
    ejectb = new wxButton(panel, wxID_ANY, "Eject.");
    ejectb->Disable();
    set_accessible_name(ejectb, "Eject CD");
    ejectb->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { ejectit(&event); });
    drive_buttons->Add(ejectb, 0, wxALL, border);

    // 2. "Refresh."
    refreshb = new wxButton(panel, wxID_ANY, "Refresh.");
    set_accessible_name(refreshb, "Refresh CD drive and read inserted disc");
    refreshb->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { refreshh(&event); });
    drive_buttons->Add(refreshb, 0, wxALL, border);

    // Lists tall enough for the nine drive rows and their header, and wide enough for the
    // longest idle row ("Insert a disc, wait for the drive to settle, then choose Refresh.").
    const int row_height = panel->GetCharHeight() + 12;
    const int list_height = row_height * 10 + 12;
    const int drive_width = std::max(
        360, panel->GetTextExtent("Insert a disc, wait for the drive to settle, then choose Refresh.").GetWidth() + 40);
    const int track_width = std::max(260, panel->GetTextExtent("Track 99 (a title of some length)").GetWidth() + 40);

    // 3. and 4. The drive-information list under its caption.
    drive_column->Add(new wxStaticText(panel, wxID_ANY, "CD Drive Information."), 0, wxLEFT | wxRIGHT | wxTOP, border);
    drive = new wxDataViewListCtrl(panel, wxID_ANY, wxDefaultPosition, wxSize(drive_width, list_height),
                                   wxDV_SINGLE | wxDV_ROW_LINES);
    drive->SetMinSize(wxSize(drive_width, list_height));
    drive->AppendTextColumn("Drive Information.", wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE);
    set_accessible_name(drive, "Drive Information.");
    drive_column->Add(drive, 1, wxEXPAND | wxALL, border);

    // 5. and 6. The track list under its caption.
    track_column->Add(new wxStaticText(panel, wxID_ANY, "CD Tracks."), 0, wxLEFT | wxRIGHT | wxTOP, border);
    tracks = new wxDataViewListCtrl(panel, wxID_ANY, wxDefaultPosition, wxSize(track_width, list_height),
                                    wxDV_SINGLE | wxDV_ROW_LINES);
    tracks->SetMinSize(wxSize(track_width, list_height));
    tracks->AppendTextColumn("Track List.", wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE);
    set_accessible_name(tracks, "Track list.");
    tracks->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent& event) { playsample(event); });
    tracks->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent& event) { preedit(event); });
    // The keyboard's request (Menu key, Shift+F10) comes as a plain context-menu event on GTK:
    // the same menu as a right click.
    tracks->Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& event) { preedit(event); });
    track_column->Add(tracks, 1, wxEXPAND | wxALL, border);

    lists->Add(drive_column, 3, wxEXPAND);
    lists->Add(track_column, 2, wxEXPAND);

    // 7. The cover-art status, the width of the window.
    artworkstatus = new wxTextCtrl(panel, wxID_ANY, "Artwork: not requested", wxDefaultPosition,
                                   wxDefaultSize, wxTE_READONLY);
    set_accessible_name(artworkstatus, "Cover artwork status");

    // 8. "Lookup tracks." (read by its label).
    lookup = new wxButton(panel, wxID_ANY, "Lookup tracks.");
    lookup->Disable();
    lookup->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { lookup_tracks(event); });
    commands->Add(lookup, 0, wxALL, border);

    // 9. "Review and rip"
    ripbutton = new wxButton(panel, wxID_ANY, "Review and rip");
    set_accessible_name(ripbutton, "Review album metadata and begin ripping");
    ripbutton->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { rip(event); });
    commands->Add(ripbutton, 0, wxALL, border);

    // 10. "Exit!" (read by its label).
    exitb = new wxButton(panel, wxID_ANY, "Exit!");
    exitb->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { endit(event); });
    commands->AddStretchSpacer(1);
    commands->Add(exitb, 0, wxALL, border);

    column->Add(drive_buttons, 0, wxEXPAND);
    column->Add(lists, 1, wxEXPAND);
    column->Add(artworkstatus, 0, wxEXPAND | wxALL, border);
    column->Add(commands, 0, wxEXPAND);
    panel->SetSizer(column);
}

void Mywin::setup_main() {
    build_main_panel();
    showpanel(panel);
    tracks->SetFocus();
    _show_idle_drive_state();
    CallAfter([this] { _start_update_check(); });

    const int media_timer_id = NewControlId();
    _media_refresh_timer = std::make_unique<wxTimer>(this, media_timer_id);
    Bind(wxEVT_TIMER, [this](wxTimerEvent& event) { _on_media_refresh_timer(event); }, media_timer_id);
    _media_refresh_pending = false;

    _install_device_change_hook();
}

void Mywin::release_command_ids() {
    for (int* id : {&_eject_command_id, &_refresh_command_id, &_lookup_command_id, &_rip_command_id}) {
        if (*id != wxID_NONE) UnreserveControlId(*id);
        *id = wxID_NONE;
    }
}

void Mywin::showpanel(wxPanel* shown) {
    // 1. The panel.
    shown->Show();
    shown->Fit();
    shown->Layout();
    shown->Update();
    // 2. The frame, fitted to it. The frame's own sizer holds every panel ever shown; hidden
    // panels take no room, destroyed ones leave it by themselves.
    if (!GetSizer()) SetSizer(new wxBoxSizer(wxVERTICAL));
    if (!GetSizer()->GetItem(shown)) GetSizer()->Add(shown, 1, wxEXPAND);
    Show();
    Fit();
    Update();
    Refresh();
    Centre();
    // The keyboard focus stays in the panel the user sees: when it was in a panel now hidden
    // (or nowhere), it goes to the first control of the shown one that takes it.
    wxWindow* focused = FindFocus();
    bool inside = false;
    for (wxWindow* w = focused; w; w = w->GetParent())
        if (w == shown) inside = true;
    if (!inside) shown->SetFocus();

    // 3. and 4. No menu bar, no accelerators. The old menu bar may be the source of the event
    // being handled: it is deleted once that is over.
    if (wxMenuBar* old = GetMenuBar()) {
        SetMenuBar(nullptr);
        CallAfter([old] { delete old; });
    }
    commands_.clear();
    release_command_ids();
    accel_tbl = wxAcceleratorTable();
    SetAcceleratorTable(accel_tbl);

    // 5. Only the main panel has menus and accelerators.
    if (shown != panel) return;

    // 6. Four fresh command ids.
    _eject_command_id = NewControlId();
    _refresh_command_id = NewControlId();
    _lookup_command_id = NewControlId();
    _rip_command_id = NewControlId();
    commands_[_eject_command_id] = [this](wxCommandEvent& event) { ejectit(&event); };
    commands_[_refresh_command_id] = [this](wxCommandEvent& event) { refreshh(&event); };
    commands_[_lookup_command_id] = [this](wxCommandEvent& event) { lookup_tracks(event); };
    commands_[_rip_command_id] = [this](wxCommandEvent& event) { rip(event); };

    // 7. The five accelerators.
    wxAcceleratorEntry entries[5];
    entries[0].Set(wxACCEL_CTRL, 'E', _eject_command_id);
    entries[1].Set(wxACCEL_CTRL, 'R', _refresh_command_id);
    entries[2].Set(wxACCEL_NORMAL, WXK_F5, _refresh_command_id);
    entries[3].Set(wxACCEL_CTRL, 'L', _lookup_command_id);
    entries[4].Set(wxACCEL_CTRL, WXK_RETURN, _rip_command_id);
    accel_tbl = wxAcceleratorTable(5, entries);
    SetAcceleratorTable(accel_tbl);

    // 8. and 9. The menus.
    build_menus();
    // The menu bar takes room from the client area: fit the frame to the panel once more.
    Fit();
    Centre();
}

void Mywin::build_menus() {
    auto* bar = new wxMenuBar();
    auto item = [this](wxMenu* menu, const char* label, std::function<void(wxCommandEvent&)> command) {
        wxMenuItem* added = menu->Append(wxID_ANY, label);
        commands_[added->GetId()] = std::move(command);
        return added;
    };
    auto check = [this](wxMenu* menu, const char* label, bool ticked,
                        std::function<void(wxCommandEvent&)> command) {
        wxMenuItem* added = menu->AppendCheckItem(wxID_ANY, label);
        added->Check(ticked);
        commands_[added->GetId()] = std::move(command);
        return added;
    };

    auto* options = new wxMenu();
    item(options, "Set output directory.", [this](wxCommandEvent& e) { setoutput(e); });
    item(options, "Set name format.", [this](wxCommandEvent& e) { nameformat(e); });
    item(options, "Set output format.", [this](wxCommandEvent& e) { setformat(e); });
    check(options, "Secure ripping (recommended)", g.secure_rip.value_or(true),
          [this](wxCommandEvent& e) { set_secure_rip(e); });
    check(options, "Verify with AccurateRip", g.accuraterip_enabled.value_or(true),
          [this](wxCommandEvent& e) { set_accuraterip(e); });
    check(options, "Batch archive mode: eject after a successful disc", g.batch_archive,
          [this](wxCommandEvent& e) { set_batch_archive(e); });
    item(options, "Set AccurateRip drive offset...", [this](wxCommandEvent& e) { set_drive_offset(e); });
    item(options, "Revalidate archived library...", [this](wxCommandEvent& e) { audit_library(e); });
    item(options, "Batch session summary...", [this](wxCommandEvent& e) { show_batch_summary(e); });
    item(options, "Exit.", [this](wxCommandEvent& e) { endit(e); });

    auto* disc = new wxMenu();
    item(disc, "Title", [this](wxCommandEvent& e) { settitle(e); });
    item(disc, "Artist.", [this](wxCommandEvent& e) { setartist(e); });
    item(disc, "Genre.", [this](wxCommandEvent& e) { setgenre(e); });
    item(disc, "Year.", [this](wxCommandEvent& e) { setyear(e); });
    item(disc, "Edit all metadata...", [this](wxCommandEvent& e) { edit_metadata(e); });
    item(disc, "Refresh disc", [this](wxCommandEvent& e) { refreshh(&e); });

    bar->Append(options, "Options.");
    bar->Append(disc, "Disc.");
    SetMenuBar(bar);
}

void Mywin::_start_update_check() {
    if (_update_check_started.value_or(false)) return;
    _update_check_started = true;
    // The update is neither offered nor installed while this frame's rip runs.
    updator::set_rip_running_check([frame = wxWeakRef<Mywin>(this)] {
        return frame && frame->rip_thread && frame->rip_thread->is_alive();
    });
    try {
        updator::run("Kerv CD Vizoro", KERV_VERSION, kerv_paths::updater_portable_flag());
    } catch (const std::exception& error) {
        std::printf("Kerv update check could not start: %s\n", error.what());
        std::fflush(stdout);
    }
}

void Mywin::endit(wxCommandEvent&) { Close(true); }

void Mywin::_on_close(wxCloseEvent&) {
    if (!_rip_in_progress()) {
        Destroy();
        return;
    }
    // Cut off, the worker would leave its ".part" file behind and the drive's door locked.
    if (_close_after_rip) return;  // already stopping
    _close_after_rip = true;
    _request_rip_stop();
    // A close from the window manager's shortcut (Alt+F4) comes while the window manager holds
    // the keyboard, so the frame is not active: it is the user's own request to this window all
    // the same, and is answered aloud. The rip may stop before the frame is active again.
    _announce_requested(this, kStoppingBeforeClosing, true);
}

void Mywin::_tell_user(const std::string& title, const std::string& text) {
    _waiting_notices.emplace_back(title, text);
    if (_waiting_notices.size() > 1) return;  // shown after the ones before it
    if (_window_is_focused(this)) {
        CallAfter([this] { _show_waiting_notices(); });
        return;
    }
    // Not active yet: spoken only once the frame holds the focus, so the box waits for that.
    if (!_notice_timer) {
        const int id = NewControlId();
        _notice_timer = std::make_unique<wxTimer>(this, id);
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { _show_waiting_notices(); }, id);
        Bind(wxEVT_ACTIVATE, [this](wxActivateEvent& event) {
            event.Skip();
            if (event.GetActive() && _notices_bound) CallAfter([this] { _show_waiting_notices(); });
        });
    }
    _notices_bound = true;
    _notice_timer->StartOnce(3000);
}

void Mywin::_show_waiting_notices() {
    if (_notice_timer) _notice_timer->Stop();
    // A frame that is closing says nothing more: a box would hold its destruction back.
    const auto closing = [this] {
        return IsBeingDeleted() || (wxTheApp && wxTheApp->IsScheduledForDestruction(this));
    };
    if (_waiting_notices.empty() || _showing_notices || closing()) return;
    _notices_bound = false;
    _showing_notices = true;
    while (!_waiting_notices.empty() && !closing()) {
        const auto [title, text] = _waiting_notices.front();
        _announce_accessible(this, text, true);
        wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(title), wxOK | wxICON_WARNING, this);
        _waiting_notices.erase(_waiting_notices.begin());
    }
    _showing_notices = false;
}

bool Mywin::_lookup_running() const { return _lookup_thread && _lookup_thread->is_alive(); }
