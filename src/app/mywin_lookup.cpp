// The Lookup command: the album reset, the progress dialog and its ticker, the lookup thread
// (whose work is lookup_worker::run, without a window) and the completion that reports the
// outcome in a message box. See docs/lookup.md.
//
// The lookup thread reaches the frame only through posted calls that first check the frame's
// LookupUiLink (a frame on its way out takes no more calls), through _ui_call_sync for the
// choosers, and through the cancel event it holds itself.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <wx/app.h>
#include <wx/msgdlg.h>

#include "app/mywin.h"
#include "app/prompts.h"
#include "app/startup.h"
#include "core/errors.h"
#include "core/wxg.h"
#include "metadata/album_state.h"
#include "metadata/cddb.h"
#include "metadata/cover_art.h"
#include "metadata/lookup_worker.h"
#include "metadata/musicbrainz.h"

namespace {

using nlohmann::json;

wxString utf8(const std::string& text) { return wxString::FromUTF8(text); }

// Runs `call` with the frame on the GUI thread, unless the frame is gone by then. Safe from any
// thread: posted to the application, which outlives the frame.
void post_to_frame(const std::shared_ptr<LookupUiLink>& link, std::function<void(Mywin&)> call) {
    wxAppConsole* app = wxApp::GetInstance();
    if (!app || link->gone.load()) return;
    app->CallAfter([link, call = std::move(call)] {
        if (link->gone.load()) return;
        Mywin* frame = link->frame;
        if (frame->IsBeingDeleted()) return;
        call(*frame);
    });
}

// The entry of a result map as text; absent and null give empty text.
std::string entry_text(const json& result, const char* key) {
    if (!result.is_object()) return {};
    const auto found = result.find(key);
    return found == result.end() ? std::string() : wxg::_text(*found);
}

bool entry_true(const json& result, const char* key, bool absent) {
    if (!result.is_object()) return absent;
    const auto found = result.find(key);
    if (found == result.end() || found->is_null()) return absent;
    return found->is_boolean() ? found->get<bool>() : !wxg::_text(*found).empty();
}

// The artwork status once a lookup has ended: what the album now holds. A cover that came with
// a cache entry says so; an album without a release has none. A download of this album's cover
// (running, or ended with its own text still on its way) is left to say its own.
void settle_artwork_status(Mywin& frame) {
    if (!frame.artworkstatus) return;
    const auto art = g.cover_art();
    const std::string shown = frame.artworkstatus->GetValue().utf8_string();
    if (art && !art->bytes.empty()) {
        if (shown != "Artwork: downloading in background..." && !shown.starts_with("Artwork: downloaded in "))
            frame.artworkstatus->ChangeValue("Artwork: loaded from local cache");
    } else if (g.musicbrainz_releaseid.empty()) {
        frame.artworkstatus->ChangeValue("Artwork: not available");
    }
}

}  // namespace

void Mywin::_reset_metadata_defaults() { album_state::reset_metadata_defaults(); }

void Mywin::lookup_tracks(wxCommandEvent&) {
    if (_lookup_running()) return;
    if (g.tracks.empty()) {
        wxMessageBox("Insert an audio CD and refresh the drive before looking up metadata.", "No disc",
                     wxOK | wxICON_INFORMATION, this);
        return;
    }
    _reset_metadata_defaults();
    // The album has no cover now: the field forgets the previous album's.
    if (artworkstatus) artworkstatus->ChangeValue("Artwork: not requested");
    _lookup_cancel = std::make_shared<LookupCancelEvent>();

    lookup->Disable();
    try {
        ripbutton->Disable();
    } catch (...) {
    }

    auto* dialog = new MetadataLookupProgressDialog(this, [this] { _cancel_metadata_lookup(); });
    _lookup_dialog = dialog;
    dialog->Show();
    dialog->Raise();

    // Its own owner: the ticks go to the timer, and a replaced timer takes its binding with it.
    _lookup_status_timer = std::make_unique<wxTimer>();
    _lookup_status_timer->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { _lookup_stage_tick(); });
    _lookup_status_timer->Start(1000);

    // From now on the lookup thread writes the track records: the preview keeps to a copy.
    _copy_preview_tracks();
    _lookup_thread = std::make_shared<DaemonThread>("KervMetadataLookup", [this] { _lookup_tracks_worker(); });
    _lookup_thread->start();
}

void Mywin::_lookup_tracks_worker() {
    // What the thread keeps of the frame: read once, here, while the command that started it
    // has not returned to the main loop yet or the frame still lives.
    const std::shared_ptr<LookupUiLink> link = _lookup_ui_link;
    const std::shared_ptr<LookupCancelEvent> cancel = _lookup_cancel;

    lookup_worker::LookupHooks hooks;
    hooks.stage_begin = [link](const lookup_worker::Stage& stage) {
        post_to_frame(link, [stage](Mywin& frame) {
            frame._lookup_stage_begin(stage.key, json(stage.display), json(stage.percent));
        });
    };
    hooks.cancel_requested = [cancel] { return cancel && cancel->is_set(); };
    hooks.choose = [this, link](const std::string& title, const std::vector<std::string>& rows) -> std::optional<int> {
        if (link->gone.load()) throw kerv::InterruptedError(lookup_worker::CANCELLED_TEXT);
        return _ui_call_sync([](const std::string& t, const std::vector<std::string>& r) { return menu(t, r); },
                             title, rows);
    };
    hooks.start_artwork_fetch = [this, link](const std::string& release_id, const std::string& disc_id) {
        if (link->gone.load()) return;
        _start_artwork_fetch(release_id, disc_id);
    };
    hooks.post_result = [link](const lookup_worker::LookupResult& result) {
        post_to_frame(link, [result = result.to_json()](Mywin& frame) { frame._metadata_lookup_finished(result); });
    };

    const std::shared_ptr<musicbrainz::Client> client = mb;
    lookup_worker::LookupServices services = lookup_worker::default_services(
        [client](const std::string& disc_id, const std::function<bool()>& cancelled) -> json {
            if (!client) throw std::runtime_error("The MusicBrainz client is not set up");
            return client->get_releases_by_discid(disc_id, cancelled);
        },
        server);
    lookup_worker::run(services, hooks);
}

void Mywin::_start_artwork_fetch(const std::string& release_id, const std::string& disc_id) {
    const std::shared_ptr<LookupUiLink> link = _lookup_ui_link;
    cover_art::ArtworkHooks hooks;
    hooks.post_status = [link](const std::string& text) {
        post_to_frame(link, [text](Mywin& frame) {
            if (frame.artworkstatus) frame.artworkstatus->ChangeValue(utf8(text));
        });
    };
    hooks.announce = [link](const std::string& text) {
        post_to_frame(link, [text](Mywin& frame) { _announce_accessible(&frame, text, true); });
    };
    cover_art::start_artwork_fetch(release_id, disc_id, _HTTP_SESSION, KERV_CONTACT, std::move(hooks));
}

void Mywin::_metadata_lookup_finished(const json& result) {
    try {
        if (_lookup_status_timer) _lookup_status_timer->Stop();
    } catch (...) {
    }
    if (MetadataLookupProgressDialog* dialog = _lookup_dialog.get()) dialog->finish();
    _lookup_dialog = nullptr;
    _lookup_thread.reset();
    settle_artwork_status(*this);
    try {
        ripbutton->Enable(!g.tracks.empty());
    } catch (...) {
    }

    if (entry_true(result, "cancelled", false)) {
        lookup->Enable();
        lookup->SetFocus();
        wxMessageBox("Metadata lookup cancelled.", "Lookup cancelled", wxOK | wxICON_INFORMATION, this);
        return;
    }
    if (const std::string error = entry_text(result, "error"); !error.empty()) {
        lookup->Enable();
        lookup->SetFocus();
        wxMessageBox(utf8("Kerv could not finish the metadata lookup.\n\n" + error), "Metadata lookup failed",
                     wxOK | wxICON_ERROR, this);
        return;
    }

    const unsigned rows = tracks ? tracks->GetItemCount() : 0;
    for (std::size_t x = 0; x < g.tracks.size() && x < rows; ++x) {
        std::string title;
        if (g.tracks[x].is_object()) {
            const auto found = g.tracks[x].find("title");
            if (found != g.tracks[x].end()) title = wxg::_text(*found);
        }
        if (title.empty()) {
            char placeholder[32];
            std::snprintf(placeholder, sizeof placeholder, "Track %02zu", x + 1);
            title = placeholder;
        }
        tracks->SetTextValue(utf8(title), static_cast<unsigned>(x), 0);
        // SetTextValue only repaints the cell on GTK: the row is reported changed so that the
        // accessibility layer (and so the screen reader) gives the new title too.
        tracks->GetStore()->ItemChanged(tracks->RowToItem(static_cast<int>(x)));
    }

    if (!entry_true(result, "found", true)) {
        lookup->Enable();
        tracks->SetFocus();
        Refresh();
        std::string message = entry_text(result, "message");
        if (message.empty()) message = "No metadata match was found.";
        wxMessageBox(utf8(message), "No metadata match", wxOK | wxICON_INFORMATION, this);
        return;
    }

    lookup->Disable();
    std::string source = entry_text(result, "source");
    if (source.empty()) source = g.metadata_source ? *g.metadata_source : std::string("metadata");
    std::string disc_sentence;
    if (g.disctotal > 1) disc_sentence = " Disc " + std::to_string(g.discnumber) + " of " + std::to_string(g.disctotal) + ".";
    std::string art_sentence;
    const auto art = g.cover_art();
    if (art && !art->bytes.empty()) art_sentence = " Cover art found.";
    else if (!g.musicbrainz_releaseid.empty()) art_sentence = " Cover art is downloading in the background.";
    wxMessageBox(utf8("Metadata loaded from " + source + ": " + g.disctitle + " by " + g.discartist + "." +
                      disc_sentence + art_sentence),
                 "Disc identified", wxOK | wxICON_INFORMATION, this);
    tracks->SetFocus();
    Refresh();
}
