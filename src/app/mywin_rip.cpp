// The Rip command: its checks, the pre-rip review, the rip panel, the worker thread, Abort, the
// 300 ms completion poll (woken as soon as the worker ends) with the notification sound, and the
// hand-off to the results dialog.
//
// Nothing of the rip runs on the GUI thread: the worker (rip_worker::run_rip) runs on the thread
// "KervCDRip" and reaches the window only through posted calls (RipUiLink), which do nothing
// once the rip panel or the frame is gone. The poll reads what the worker reports in `rip_frame`.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <wx/msgdlg.h>

#include "app/mywin.h"
#include "app/rip_announce.h"
#include "app/startup.h"
#include "cd/pybass.h"
#include "core/wxg.h"
#include "dialogs/pre_rip_review.h"
#include "dialogs/rip_results.h"

using kerv_core::RipState;

namespace {

// The poll's interval once the worker has ended, until its thread has returned.
constexpr int END_POLL_MS = 10;

void information(wxWindow* parent, const wxString& title, const wxString& text) {
    wxMessageBox(text, title, wxOK | wxICON_INFORMATION, parent);
}

// The track gauge and, with a speed, the speed line, posted through `link`.
void post_track_progress(RipUiLink& link, std::int64_t done, std::int64_t total, double instant_x,
                         double average_x) {
    const int percent = rip_panel::track_percent(done, total);
    link.post([percent](Mywin& f) {
        if (f.pprogress2) f.pprogress2->SetValue(percent);
    });
    if (auto line = rip_panel::speed_line(instant_x, average_x, percent)) {
        link.post([line = std::move(*line)](Mywin& f) {
            if (f.eta) f.eta->ChangeValue(wxString::FromUTF8(line));
        });
    }
}

}  // namespace

// ---- The command ----

void Mywin::rip(wxCommandEvent&) {
    if (g.outputdir.empty()) {
        information(this, "Output directory required", "Choose an output directory in the menu first.");
        return;
    }
    if (g.tracks.empty()) {
        information(this, "Nothing to rip", "There are no audio tracks ready to rip.");
        return;
    }
    // The lookup writes into the track records the rip would read (D8). Said rather than done
    // silently: the shortcut is refused, and a user who cannot see the disabled button hears why.
    if (_lookup_running()) {
        information(this, "Lookup in progress",
                    "Kerv is still looking up this disc's metadata. Start the rip when the lookup has "
                    "finished or has been cancelled.");
        return;
    }
    // A rip already running (its panel has neither menu nor shortcut, so only a direct call can
    // get here) is left alone.
    if (rip_thread && rip_thread->is_alive()) return;

    {
        PreRipReviewDialog review(this);
        if (review.ShowModal() != wxID_OK) {
            tracks->SetFocus();
            return;
        }
    }

    // No automatic refresh may rebuild the track list under the rip (D8).
    _cancel_media_autorefresh();

    panel->Hide();
    auto* rip_panel = new RipPanel(this, [this] {
        wxCommandEvent event;
        abortit(event);
    });
    sp = rip_panel;
    pprogress = rip_panel->pprogress;
    pprogress2 = rip_panel->pprogress2;
    speedstatus = rip_panel->speedstatus;
    eta = rip_panel->eta;
    rip_panel->pprogress->SetFocus();
    showpanel(rip_panel);
    rip_panel->pprogress->SetFocus();

    contimer = std::make_unique<wxTimer>();
    contimer->Bind(wxEVT_TIMER, [this](wxTimerEvent& event) { check_rip(event); });

    g.stop = 0;
    rip_frame->ripprocess = 0;
    // The poll acts only on this rip's session: until the worker installs its own, the frame holds
    // a new idle one, so the first tick cannot see the previous rip's terminal state.
    rip_session = std::make_shared<kerv_core::RipSession>();
    rip_frame->set_rip_session(rip_session);
    _rip_end_seen.reset();

    contimer->Start(300);
    do_rip();
}

void Mywin::do_rip() {
    rip_thread = std::make_shared<DaemonThread>(
        "KervCDRip", [frame = rip_frame, ui = _rip_ui(), link = _rip_ui_link] {
            rip_worker::run_rip(*frame, ui);
            // The worker has cleaned up: the poll looks again at once (and then every
            // END_POLL_MS until this thread has returned) instead of at its next 300 ms tick, so
            // the outcome is shown as soon as it is there.
            // Only while the frame's session is still this rip's ended one (a rip started since
            // has installed a new session, and its poll keeps its pace).
            link->post([frame](Mywin& f) {
                const auto session = frame->rip_session();
                const RipState state = session ? session->state.load() : RipState::IDLE;
                const bool ended =
                    state == RipState::COMPLETE || state == RipState::ABORTED || state == RipState::FAILED;
                if (ended && f.contimer && f.contimer->IsRunning()) f.contimer->Start(END_POLL_MS);
            });
        });
    rip_thread->start();
}

rip_worker::RipUi Mywin::_rip_ui() {
    const std::shared_ptr<RipUiLink> link = _rip_ui_link;
    rip_worker::RipUi ui;
    // A step that a later message overtakes while it waits for the voice is not said at all.
    ui.announce = [link](const std::string& message) {
        link->post([message](Mywin& f) { _announce_accessible(&f, message, rip_announce::message_kind(message)); });
    };
    ui.track_progress = [link](std::int64_t done, std::int64_t total, double instant_x, double average_x) {
        post_track_progress(*link, done, total, instant_x, average_x);
    };
    ui.set_eta = [link](const std::string& text) {
        link->post([text](Mywin& f) {
            if (f.eta) f.eta->ChangeValue(wxString::FromUTF8(text));
        });
    };
    ui.set_speedstatus = [link](const std::string& text) {
        link->post([text](Mywin& f) {
            if (f.speedstatus) f.speedstatus->ChangeValue(wxString::FromUTF8(text));
        });
    };
    ui.reset_track_gauge = [link] {
        link->post([](Mywin& f) {
            if (f.pprogress2) f.pprogress2->SetValue(0);
        });
    };
    return ui;
}

void Mywin::_set_track_progress(std::int64_t done, std::int64_t total, double instant_x, double average_x) {
    post_track_progress(*_rip_ui_link, done, total, instant_x, average_x);
}

// ---- Abort ----

void Mywin::abortit(wxCommandEvent&) {
    _request_rip_stop();
    // The one announcement that goes ahead of what waits for the voice and cuts off a step being
    // said: the steps of a rip that is being cancelled are no longer news. A verdict being said
    // is left to end.
    _announce_accessible(this, "Cancelling the current rip after the active read operation stops.",
                         SpeechKind::news, true);
}

void Mywin::_request_rip_stop() {
    g.stop = 1;
    if (const auto session = rip_frame->rip_session()) session->request_cancel();
}

bool Mywin::_rip_in_progress() const {
    return (rip_thread && rip_thread->is_alive()) || (contimer && contimer->IsRunning());
}

// ---- The completion poll ----

void Mywin::check_rip(wxTimerEvent&) {
    if (pprogress) pprogress->SetValue(std::clamp(rip_frame->ripprocess.load(), 0, 100));
    Refresh();

    const auto session = rip_frame->rip_session();
    if (session) rip_session = session;
    const RipState state = session ? session->state.load() : RipState::IDLE;
    if (state != RipState::COMPLETE && state != RipState::ABORTED && state != RipState::FAILED) return;
    // The worker reaches its terminal state first and cleans up after it (the ".part" files, the
    // drive's speed, the door lock). The outcome is acted on once that is done, so that nothing
    // shown is half true and the batch eject never meets a door the rip still holds locked; a
    // clean-up that hangs on a drive that no longer answers holds the outcome back 10 s at most.
    if (rip_thread && rip_thread->is_alive()) {
        const auto now = std::chrono::steady_clock::now();
        if (!_rip_end_seen) _rip_end_seen = now;
        if (now - *_rip_end_seen < std::chrono::seconds(10)) return;
    }
    _rip_end_seen.reset();

    // 1. The last decode stream, when the worker left one; whatever happens here is ignored.
    try {
        if (const HSTREAM handle = rip_frame->oldhandle.exchange(0))
            if (const auto bass = pybass::instance()) bass->BASS_StreamFree(handle);
    } catch (...) {
    }
    // 2. Once per rip.
    if (contimer) contimer->Stop();
    // The window was closed during the rip: it goes now that the rip has ended, with nothing
    // shown, played or ejected; a batch session still learns of a disc that was archived.
    if (_close_after_rip) {
        if (state == RipState::COMPLETE) _record_batch_result();
        // What the user was told of the close is not lost with the program's speech queue.
        _let_speech_go(std::chrono::seconds(3));
        Destroy();
        return;
    }
    // 3. The sound of a finished rip. A sound that cannot play is no reason to hold back the
    // results.
    if (state == RipState::COMPLETE && startup::audio_output_available()) {
        try {
            shandle = play(g.sou);
        } catch (const std::exception&) {
        }
    }
    // 4. to 6. The main panel back, with its menus and shortcuts.
    if (sp) sp->Destroy();
    sp = nullptr;
    showpanel(panel);
    tracks->SetFocus();

    // The outcome is spoken as well as shown: it goes ahead of the rip's verdicts that still
    // wait for the voice (a screen reader may skip the title of the window that opens next). An
    // aborted rip says which tracks it completed and keeps: their verdicts may have been cut
    // short by the user's keys.
    if (state == RipState::ABORTED) {
        const std::string kept = rip_announce::kept_tracks(rip_frame->rip_results());
        _announce_accessible(this, kept.empty() ? std::string("CD ripping aborted by user.")
                                                : "CD ripping aborted by user. " + kept,
                             SpeechKind::outcome);
        information(this, "Information.",
                    kept.empty() ? wxString("CD ripping aborted by user.")
                                 : "CD ripping aborted by user.\n\n" + wxString::FromUTF8(kept));
        return;
    }
    if (state == RipState::FAILED) {
        const std::string error = rip_frame->rip_error().value_or("Unknown ripping error");
        _announce_accessible(this, "Kerv could not complete the rip. " + error, SpeechKind::outcome);
        // In batch mode too a failed disc is neither recorded nor ejected: the user sees why it
        // failed and decides what to do with it.
        wxMessageBox("Kerv could not complete the rip.\n\n" + wxString::FromUTF8(error), "Rip failed",
                     wxOK | wxICON_ERROR, this);
        return;
    }

    // COMPLETE: the results, with the disc recorded in the batch session first.
    const std::string summary = rip_frame->rip_summary();
    const std::string log_path = rip_frame->rip_log_path().value_or("");
    const std::vector<nlohmann::ordered_json> results = rip_frame->rip_results();
    _announce_accessible(this, summary.empty() ? std::string("Rip completed.") : "Rip completed. " + summary,
                         SpeechKind::outcome);
    _record_batch_result();
    try {
        RipResultsDialog dialog(this, results, summary, log_path);
        dialog.ShowModal();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Kerv: the rip results could not be shown: %s\n", error.what());
    }

    if (g.batch_archive) _batch_eject_and_prompt();
}
