// The drive panel of the main frame: the refresh that lists the chosen drive's facts and the
// disc's tracks, the idle state, the eject command, the 10-second track preview, and the player
// of the notification sound.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <wx/msgdlg.h>

#include "app/mywin.h"
#include "app/prompts.h"
#include "app/startup.h"
#include "cd/cd_debug_report.h"
#include "cd/drives.h"
#include "cd/kerv_disc.h"
#include "cd/pybass.h"
#include "cd/pycda.h"
#include "core/wxg.h"
#include "gui/announce.h"
#include "metadata/album_state.h"
#include "output/output_format.h"
#include "rip/disc_check.h"

namespace {

// A count or length from the CD library that means "no value": the error value read as signed,
// as unsigned 32-bit or as unsigned 64-bit, or anything not above 0.
bool invalid_count(int64_t value) {
    return value == -1 || value == 0xFFFFFFFFLL || static_cast<uint64_t>(value) == 0xFFFFFFFFFFFFFFFFULL ||
           value <= 0;
}

std::string yes_no(bool flag) { return output_format::yesno(nlohmann::json(flag)); }

// The drive information published as g.info points its texts into one of these records, which
// are kept for the rest of the process: a lookup or rip thread may still read the texts of the
// previous drive's record after a refresh.
const pycda::CdInfo& keep_info(const pycda::CdInfo& info) {
    static std::mutex lock;
    static std::deque<pycda::CdInfo> kept;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& k : kept)
        if (k.vendor == info.vendor && k.product == info.product && k.rev == info.rev &&
            k.letter == info.letter && k.rwflags == info.rwflags && k.canopen == info.canopen &&
            k.canlock == info.canlock && k.maxspeed == info.maxspeed && k.cache == info.cache &&
            k.cdtext == info.cdtext)
            return k;
    kept.push_back(info);
    return kept.back();
}

wxString utf8(const std::string& text) { return wxString::FromUTF8(text); }

// The physical track a track record names ("track_index"); `row` when it names none.
std::int64_t physical_track(const wxg::TrackRecord& record, std::int64_t row) {
    if (record.is_object() && record.contains("track_index") && record["track_index"].is_number())
        return record["track_index"].get<std::int64_t>();
    return row;
}

void append_row(wxDataViewListCtrl* list, const wxString& text) {
    wxVector<wxVariant> row;
    row.push_back(wxVariant(text));
    list->AppendItem(row);
}

// The disc as a text: every entry of its table of contents (number, control bits, start), the
// lead-out included, and its disc ID. (The count of media changes is left out: the same disc put
// back is the same disc.)
std::string disc_text(const rip_worker::DiscIdentity& disc) {
    std::string text;
    for (const auto& [number, control, lba] : disc.toc)
        text += std::to_string(number) + ":" + std::to_string(control) + ":" + std::to_string(lba) + ";";
    return text + "#" + disc.disc_id.value_or("");
}

}  // namespace

std::string _left_out_sentence(const std::vector<int64_t>& physical_indexes) {
    std::string numbers;
    for (std::size_t i = 0; i < physical_indexes.size(); ++i) {
        if (i) numbers += i + 1 == physical_indexes.size() ? " and " : ", ";
        numbers += std::to_string(physical_indexes[i] + 1);
    }
    return physical_indexes.size() == 1
               ? "Track " + numbers + " of the disc has no length the drive can report and is left out of the list."
               : "Tracks " + numbers + " of the disc have no length the drive can report and are left out of the list.";
}

// ---- Helpers ----

void Mywin::reset_list(wxDataViewListCtrl* list, const wxString& column) {
    list->DeleteAllItems();
    list->ClearColumns();
    // The column takes the width of its longest row, so that no row is cut.
    list->AppendTextColumn(column, wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE);
}

// Puts the list's keyboard cursor (the row a screen reader reads when the list gets the focus)
// on row 0 and selects it. Set through GTK: wx's SetCurrentItem() does nothing on a list that has
// no cursor yet, which is every list just refilled.
void Mywin::focus_first_row(wxDataViewListCtrl* list) {
    if (list->GetItemCount() == 0) return;
    GtkTreePath* path = gtk_tree_path_new_from_indices(0, -1);
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(list->GtkGetTreeView()), path, nullptr, FALSE);
    gtk_tree_path_free(path);
    list->SelectRow(0);
}

// When "Eject." or "Lookup tracks." held the keyboard focus before it was disabled, the focus
// goes to the drive list rather than nowhere.
void Mywin::move_focus_from_disabled(wxWindow* focused_before) {
    if ((focused_before == ejectb || focused_before == lookup) && !focused_before->IsEnabled())
        drive->SetFocus();
}

// ---- The refresh ----

void Mywin::refreshh(wxEvent* event) {
    const bool user_command = event != nullptr;
    wxWindow* const focused_before = FindFocus();

    // A lookup writes into the track records of the disc: no new disc while it runs.
    if (_lookup_running()) {
        if (user_command)
            wxMessageBox("Kerv is still looking up this disc's metadata. Refresh again when the lookup "
                         "has finished or has been cancelled.",
                         "Lookup in progress", wxOK | wxICON_INFORMATION, this);
        return;
    }

    // 1. and 2. The CD library's drives; without any, the diagnostic report. The CD layer's
    // sentence of why (a refused drives file) is asked right after this one listing.
    _drive_problem.clear();
    _tracks_left_out.clear();
    const std::vector<drives::DriveEntry> entries = drives::get_bass_cd_drives();
    if (entries.empty()) {
        _drive_problem = drives::cd_problem(std::nullopt);
        bool written = false;
        const auto report = cd_debug_report::write_cd_debug_report("BASSCD returned no drives", &written);
        if (user_command) {
            wxString message =
                written ? wxString::Format("Kerv cannot see any CD drives.\n\nA CD diagnostic report was written to:\n%s",
                                           utf8(report.string()))
                        : wxString(cd_debug_report::REPORT_NOT_WRITTEN_MESSAGE);
            // The CD layer's own sentence says why (a refused drives file), where it has one.
            if (!_drive_problem.empty()) message += "\n\n" + utf8(_drive_problem);
            wxMessageBox(message, "No CD drive", wxOK | wxICON_INFORMATION, this);
        }
        return;
    }

    // 3. and 4. The chosen drive.
    std::vector<std::string> labels;
    for (const auto& entry : entries) labels.push_back(entry.label);
    const std::string chosen = labels.size() == 1 ? labels.front() : choose_drive(labels);
    const drives::DriveEntry* picked = nullptr;
    for (const auto& entry : entries)
        if (entry.label == chosen) {
            picked = &entry;
            break;
        }
    if (!picked) return;  // the chooser cannot give another label; nothing to show
    const pycda::CdInfo& info = keep_info(picked->info);
    g.info = info.record();
    g.drive = picked->index;

    // 5. The nine drive rows.
    reset_list(drive, "Drive Information.");
    const std::vector<std::string> rows = {
        "Drive letter: " + picked->label,
        "Drive Name: " + wxg::_text_bytes(info.product),
        "Drive Manufacturer: " + wxg::_text_bytes(info.vendor),
        "Revision: " + wxg::_text_bytes(info.rev),
        "Maximum read speed: " + std::to_string(info.maxspeed) + " KBPS.",
        "Cache size: " + std::to_string(info.cache) + " KB.",
        "Can read text from CD? " + yes_no(info.cdtext) + ".",
        "Can be ejected? " + yes_no(info.canopen) + ".",
        "Can be locked? " + yes_no(info.canlock) + ".",
    };
    for (const auto& text : rows) append_row(drive, utf8(text));

    // 6. Eject only where the door can open.
    ejectb->Enable(info.canopen);

    // 7. A new, empty track list.
    album_state::note_records_replaced();
    g.tracks.clear();
    reset_list(tracks, "Tracks.");
    lookup->Disable();

    // 8. to 12. The tracks; a failure here is reported on the error output and ends the stage.
    try {
        const pycda::Binding& cd = pycda::get();
        const int64_t count = static_cast<int64_t>(cd.GetTracks(static_cast<DWORD>(g.drive)));
        if (invalid_count(count)) {
            // No disc: when the CD layer can tell why (no permission to use the drive, a
            // refused disc), its sentence is the last drive row and, after the user's Refresh,
            // spoken (the automatic refresh speaks it in its own announcement).
            _drive_problem = drives::cd_problem(g.drive);
            if (!_drive_problem.empty()) {
                append_row(drive, utf8(_drive_problem));
                if (user_command) _announce_accessible(this, _drive_problem, true);
            }
            move_focus_from_disabled(focused_before);
            focus_first_row(drive);
            Refresh();
            return;
        }
        // The list holds the audio tracks: a data track (an enhanced CD's data session) is no
        // track to look up, preview or rip.
        const std::vector<int64_t> data_tracks = kerv_disc::data_track_indexes(cd, g.drive);
        std::vector<int64_t> left_out;  // audio tracks whose length the drive cannot report
        for (int64_t index = 0; index < count; ++index) {
            if (std::find(data_tracks.begin(), data_tracks.end(), index) != data_tracks.end()) continue;
            int64_t length = -1;  // none, should the call fail
            try {
                length = static_cast<int64_t>(cd.GetTrackLength(static_cast<DWORD>(g.drive), static_cast<DWORD>(index)));
            } catch (const std::exception&) {
            }
            if (invalid_count(length)) {
                left_out.push_back(index);
                continue;
            }
            const size_t n = g.tracks.size();
            append_row(tracks, wxString::Format("Track %zu", n + 1));
            wxg::TrackRecord record;
            record["track_index"] = index;
            record["title"] = "";
            record["album"] = "";
            record["artist"] = "";
            record["genre"] = "";
            record["year"] = "";
            record["length_bytes"] = length;
            g.tracks.push_back(std::move(record));
        }
        // A track left out is said, on the drive list and aloud: the list numbers the tracks it
        // holds, so without a word "Track 2" would silently be the disc's third track and the
        // rip would archive one track fewer than the disc has.
        if (!left_out.empty()) {
            _tracks_left_out = _left_out_sentence(left_out);
            append_row(drive, utf8(_tracks_left_out));
            if (user_command) _announce_accessible(this, _tracks_left_out, true);
        }
        // Another disc than the one the album state was found for starts its album afresh: its
        // files must never carry the other disc's album, identifiers or cover.
        if (const rip_worker::DiscIdentity disc = rip_worker::read_disc_identity(cd, static_cast<DWORD>(g.drive));
            disc.present)
            album_state::refreshed_disc(disc_text(disc));
        if (!g.tracks.empty()) {
            lookup->Enable();
            lookup->SetFocus();
        } else {
            move_focus_from_disabled(focused_before);
        }
        focus_first_row(drive);
        if (!g.tracks.empty()) focus_first_row(tracks);
        if (user_command) _media_refresh_after_user_refresh(g.tracks.size());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Kerv: reading the disc's tracks failed:\n  %s\n", error.what());
        std::fflush(stderr);
        lookup->Disable();
        move_focus_from_disabled(focused_before);
    }
    // 13.
    Refresh();
}

// ---- The idle state ----

void Mywin::_show_idle_drive_state() {
    wxWindow* const focused_before = FindFocus();
    reset_list(drive, "Drive Information.");
    const std::vector<std::string> letters = drives::get_cds(drives::get_drives());
    if (letters.empty()) {
        append_row(drive, "No CD drive detected.");
        if (const std::string problem = drives::cd_problem(std::nullopt); !problem.empty())
            append_row(drive, utf8(problem));
    } else {
        std::string joined;
        for (const auto& letter : letters) joined += (joined.empty() ? "" : ", ") + letter;
        append_row(drive, utf8("CD drive detected: " + joined));
        append_row(drive, "Insert a disc, wait for the drive to settle, then choose Refresh.");
    }
    reset_list(tracks, "Tracks.");
    lookup->Disable();
    ejectb->Disable();
    move_focus_from_disabled(focused_before);
    focus_first_row(drive);
}

// ---- Eject ----

void Mywin::ejectit(wxEvent* event) {
    if (event) {
        const bool from_button = ejectb && event->GetEventObject() == ejectb;
        const bool from_accelerator = _eject_command_id != wxID_NONE && event->GetId() == _eject_command_id;
        if (!from_button && !from_accelerator) return;
    }
    if (!pycda::get().Door(static_cast<DWORD>(g.drive), pycda::DOOR_OPEN))
        wxMessageBox("Kerv could not eject the drive. It may be locked or unavailable.", "Eject failed",
                     wxOK | wxICON_INFORMATION, this);
}

// ---- The preview ----

void Mywin::playsample(wxDataViewEvent& event) {
    const int x = tracks->ItemToRow(event.GetItem());
    if (x < 0) return;
    preview_row(x);
}

void Mywin::_copy_preview_tracks() {
    _lookup_preview_tracks.clear();
    _lookup_preview_tracks.reserve(g.tracks.size());
    for (std::size_t row = 0; row < g.tracks.size(); ++row)
        _lookup_preview_tracks.push_back(physical_track(g.tracks[row], static_cast<std::int64_t>(row)));
}

void Mywin::preview_row(int x) {
    const pybass::Bass& bass = pybass::get();
    // 1. A new preview ends the last one (its stream is freed).
    if (ohandle) {
        if (timer) timer->Stop();
        stop_playback();
    }
    // Without a sound device nothing could be heard: the user is told instead of left with
    // silence.
    if (!startup::audio_output_available()) {
        _announce_accessible(this, startup::kNoPreviewSound, true);
        return;
    }
    // 2. The physical track of the row. While a lookup runs, its thread writes the records: the
    // copy taken when it started is read instead, as the editor stays out of them meanwhile.
    int64_t physical = x;
    if (_lookup_running()) {
        if (x >= 0 && static_cast<size_t>(x) < _lookup_preview_tracks.size())
            physical = _lookup_preview_tracks[static_cast<size_t>(x)];
    } else if (x >= 0 && static_cast<size_t>(x) < g.tracks.size()) {
        physical = physical_track(g.tracks[static_cast<size_t>(x)], x);
    }
    // 3. and 4. A playable stream of that track.
    const HSTREAM stream = pycda::get().StreamCreate(static_cast<DWORD>(g.drive), static_cast<DWORD>(physical), 0);
    if (!stream) {
        const int code = bass.BASS_ErrorGetCode();
        wxMessageBox(wxString::Format("Could not preview track %d (BASS error %d).", x + 1, code), "CD read error",
                     wxOK | wxICON_ERROR, this);
        return;
    }
    // 5. Played from its beginning.
    ohandle = stream;
    bass.BASS_ChannelPlay(stream, TRUE);
    // 6. Stopped after 10 seconds.
    timer = std::make_unique<wxTimer>(this, preview_timer_id_);
    timer->Start(10000);
}

void Mywin::stop_playback(wxTimerEvent&) { stop_playback(); }

void Mywin::stop_playback() {
    if (timer) timer->Stop();
    if (!ohandle) return;
    if (auto bass = pybass::instance()) {
        bass->BASS_ChannelStop(*ohandle);
        bass->BASS_StreamFree(*ohandle);
    }
    ohandle.reset();
}

// ---- The notification sound ----

HSTREAM play(std::string_view data) {
    // The decoded file of each stream lives as long as the stream; files of streams that have
    // finished are released at the next call.
    static std::mutex lock;
    static std::map<HSTREAM, std::shared_ptr<const std::string>> buffers;

    const pybass::Bass& bass = pybass::get();
    auto bytes = std::make_shared<const std::string>(wxg::base64_decode(data));

    std::lock_guard<std::mutex> guard(lock);
    for (auto it = buffers.begin(); it != buffers.end();) {
        if (bass.BASS_ChannelIsActive(it->first) == BASS_ACTIVE_STOPPED) {
            bass.BASS_StreamFree(it->first);
            it = buffers.erase(it);
        } else {
            ++it;
        }
    }
    const HSTREAM stream = bass.BASS_StreamCreateFile(TRUE, bytes->data(), 0, bytes->size(), 0);
    if (!stream) throw pybass::BassError(bass.BASS_ErrorGetCode());
    bass.BASS_ChannelSetAttribute(stream, BASS_ATTRIB_VOL, 0.5f);
    if (!bass.BASS_ChannelPlay(stream, FALSE)) {
        const int code = bass.BASS_ErrorGetCode();
        bass.BASS_StreamFree(stream);
        throw pybass::BassError(code);
    }
    buffers[stream] = std::move(bytes);
    return stream;
}
