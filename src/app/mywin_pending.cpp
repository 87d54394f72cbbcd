// Placeholder bodies of the `Mywin` commands written elsewhere (Options, media auto-refresh,
// quick edits, and the commands of the dialogs, the lookup, the rip and the update check).
// Each body moves out of this file into its own as it is written; until then a command does
// nothing, so the window can be built and tested.
#include "app/mywin.h"

// ---- Options and settings persistence ----
void Mywin::setoutput(wxCommandEvent&) {}
void Mywin::nameformat(wxCommandEvent&) {}
void Mywin::setformat(wxCommandEvent&) {}
void Mywin::set_secure_rip(wxCommandEvent&) {}
void Mywin::set_accuraterip(wxCommandEvent&) {}
void Mywin::set_drive_offset(wxCommandEvent&) {}
nlohmann::json Mywin::_settings_snapshot() { return nlohmann::json::object(); }
void Mywin::savesettings() {}
void Mywin::show_about(wxCommandEvent&) {}

// ---- media auto-refresh ----
void Mywin::_install_device_change_hook() {}
void Mywin::_handle_device_change(std::int64_t, std::uintptr_t) {}
void Mywin::_schedule_media_autorefresh() {}
void Mywin::_on_media_refresh_timer(wxTimerEvent&) {}

// ---- quick metadata edits ----
void Mywin::settitle(wxCommandEvent&) {}
void Mywin::setartist(wxCommandEvent&) {}
void Mywin::setgenre(wxCommandEvent&) {}
void Mywin::setyear(wxCommandEvent&) {}
void Mywin::preedit(wxEvent&) {}
void Mywin::tracktitle(wxCommandEvent&) {}
void Mywin::albumtitle(wxCommandEvent&) {}
void Mywin::artisttitle(wxCommandEvent&) {}
void Mywin::genretitle(wxCommandEvent&) {}
void Mywin::yeartitle(wxCommandEvent&) {}

// ---- dialogs ----
void Mywin::edit_metadata(wxCommandEvent&) {}

// ---- metadata lookup ----
void Mywin::lookup_tracks(wxCommandEvent&) {}

// ---- rip orchestration and batch archiving ----
void Mywin::rip(wxCommandEvent&) {}
void Mywin::set_batch_archive(wxCommandEvent&) {}
void Mywin::audit_library(wxCommandEvent&) {}
void Mywin::show_batch_summary(wxCommandEvent&) {}
