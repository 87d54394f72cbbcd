// Shows one of the dialogs around a rip or of the library audit, for the accessibility harness
// (atspi_check.py) to inspect over AT-SPI.
//
//   dialogs_demo review|results|editor|audit|audit-progress|batch [--screenshot FILE] [--exit-after SECONDS]
//
// review          the pre-rip review of a four-track album
// editor          the metadata editor of that album
// results         the rip results of that album, with the rip log, the archive manifest and the
//                 disc archaeology report in a temporary album folder, so that every button is
//                 there
// audit           the archive audit dialog of a small library: every kind of result
// audit-progress  the progress window of a library scan that is held up (it never ends)
// batch           the report of a batch archive session of three discs, one of which failed
// The dialog is opened again whenever it closes, so it stays on screen until the program is
// ended. --screenshot saves a PNG of the screen once the dialog is drawn. The program ends by
// itself after --exit-after seconds (default 120) in case nobody ends it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "core/wxg.h"
#include "dialogs/archive_audit.h"
#include "dialogs/batch_report.h"
#include "dialogs/dialog_util.h"
#include "dialogs/metadata_editor.h"
#include "dialogs/pre_rip_review.h"
#include "dialogs/rip_results.h"
#include "gui/accessibility.h"
#include "demo_shot.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

void set_album() {
    g.disctitle = "Northern Lights";
    g.discartist = "The Aurora Quartet";
    g.discyear = "1998";
    g.discgenre = "Jazz";
    g.outputformat = "flac";
    g.outputdir = "/home/user/Music";
    const char* titles[] = {"Polar Night", "", "Solstice", "Dawn Chorus over the Frozen Fjord"};
    for (int i = 0; i < 4; ++i) g.tracks.push_back({{"track_index", i}, {"title", titles[i]}});
}

std::vector<json> results() {
    std::vector<json> out;
    for (int i = 1; i <= 4; ++i)
        out.push_back({{"track", i},
                       {"title", i == 2 ? "Track 02" : "Polar Night"},
                       {"archive_status", i == 3 ? "SECURE (local)" : "ARCHIVE VERIFIED"},
                       {"accuraterip", i == 3 ? "Not in the AccurateRip database" : "Accurately ripped (confidence 12) [v2]"},
                       {"local", i == 3 ? "SECURE: rescued blocks agree" : "ACCURATERIP: externally verified on first pass"},
                       {"c2", i == 3 ? "3 frame(s)" : "clean"},
                       {"output_integrity", "verified"},
                       {"rescue", {{"unstable_ranges", i == 3 ? "blocks 12-13" : "none"}, {"targeted_reads", i == 3 ? 6 : 0}}},
                       {"pre_emphasis", false}});
    return out;
}

std::string batch_report() {
    return "Batch archive session\r\nDiscs archived: 2\r\nTracks: 23\r\nAccurateRip verified: 21\r\n"
           "Warnings: 1\r\n\r\n1. The Aurora Quartet — Northern Lights; 11 tracks; 11 AccurateRip verified; "
           "0 warnings\r\n2. Zaz — Été; 12 tracks; 10 AccurateRip verified; 1 warnings\r\n\r\n"
           "Discs that failed: 1\r\n1. Unknown Artist — Unknown Album; Track 2 could not be read.";
}

std::vector<std::vector<std::string>> audit_rows() {
    return {
        {"Northern Lights", "01", "01 Polar Night.flac", "VERIFIED"},
        {"Northern Lights", "02", "02 Track 02.flac", "VERIFIED"},
        {"Northern Lights", "03", "03 Solstice.flac", "CHANGED / CORRUPT"},
        {"Northern Lights", "04", "04 Dawn Chorus over the Frozen Fjord.flac", "MISSING"},
        {"Songs from the Longest Winter of the Century (Remastered Deluxe Edition)", "12",
         "12 A Very Long Title That Goes On and On Past the Column's Edge.flac", "NO HASH"},
        {"Old Rips", "00", "Kerv Archive Manifest.json",
         "MANIFEST ERROR: the manifest is not valid JSON: syntax error at line 3"},
    };
}

// Saves the whole screen: the dialog and whether it lies on it.
void save_screenshot(const std::string& path) { demo_shot::save_rect(wxDisplay(0u).GetGeometry(), path); }

class DemoApp : public wxApp {
public:
    bool OnInit() override {
        name_message_boxes_by_title();  // as the main window does: boxes and dialogs as such
        wxInitAllImageHandlers();
        if (argc < 2) return usage();
        scene_ = argv[1].utf8_string();
        long exit_after = 120;
        for (int i = 2; i < argc; ++i) {
            const wxString a = argv[i];
            if (a == "--screenshot" && i + 1 < argc) screenshot_ = argv[++i].utf8_string();
            else if (a == "--exit-after" && i + 1 < argc) argv[++i].ToLong(&exit_after);
            else return usage();
        }
        if (scene_ != "review" && scene_ != "results" && scene_ != "editor" && scene_ != "audit" &&
            scene_ != "audit-progress" && scene_ != "batch")
            return usage();
        // The scan of the progress scene never gets past its first folder.
        if (scene_ == "audit-progress")
            library_audit::set_scan_hook([](const kerv_archive::ScanProgress&) {
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            });

        watchdog_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            cleanup();
            std::_Exit(0);
        });
        watchdog_.StartOnce(static_cast<int>(exit_after * 1000));

        set_album();
        if (scene_ == "results") {
            char tmpl[] = "/tmp/kerv-dialogs-demo-XXXXXX";
            if (!mkdtemp(tmpl)) return false;
            album_ = tmpl;
            for (const char* name : {"Kerv CD Rip.log", "Kerv Archive Manifest.json", "Kerv Disc Archaeology.txt"})
                std::ofstream(album_ / name) << "demo\n";
        }
        // Nothing is opened for real: the harness presses no buttons, but a stray one must not
        // start an application.
        dialogs::set_document_opener([](const std::string&) { return true; });

        frame_ = new wxFrame(nullptr, wxID_ANY, "Kerv dialogs demo", wxPoint(0, 0), wxSize(400, 300));
        frame_->Show();
        if (!screenshot_.empty()) {
            shot_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { save_screenshot(screenshot_); });
            shot_.StartOnce(2000);
        }
        CallAfter([this] { run_dialog(); });
        return true;
    }

    int OnExit() override {
        cleanup();
        return 0;
    }

private:
    bool usage() {
        std::fprintf(stderr, "usage: dialogs_demo review|results|editor|audit|audit-progress|batch [--screenshot FILE] "
                             "[--exit-after SECONDS]\n");
        return false;
    }

    void cleanup() {
        if (!album_.empty()) {
            std::error_code ec;
            fs::remove_all(album_, ec);
        }
    }

    void run_dialog() {
        if (scene_ == "review") {
            PreRipReviewDialog review(frame_);
            review.ShowModal();
        } else if (scene_ == "audit") {
            ArchiveAuditDialog dialog(frame_, audit_rows(),
                                      "3 album manifest(s) checked. 2 track file(s) verified; 3 changed or "
                                      "invalid; 1 missing.");
            dialog.ShowModal();
        } else if (scene_ == "batch") {
            BatchReportDialog dialog(frame_, wxString::FromUTF8(batch_report()));
            dialog.ShowModal();
        } else if (scene_ == "audit-progress") {
            archive_audit::scan_with_progress(frame_, "/home/user/Music");
        } else if (scene_ == "editor") {
            g.metadata_source = "MusicBrainz";
            g.tracks[0]["artist"] = "Guest Singer";
            g.tracks[2]["metadata_source"] = "CD-Text";
            MetadataEditorDialog editor(frame_);
            editor.ShowModal();
        } else {
            RipResultsDialog dialog(frame_, results(),
                                    "Rip complete: 4 track(s) archived; 3 verified by AccurateRip, 1 by local "
                                    "secure comparison. Preservation notes: no pre-emphasis, no hidden track.",
                                    (album_ / "Kerv CD Rip.log").string());
            dialog.ShowModal();
        }
        CallAfter([this] { run_dialog(); });  // keep it on screen
    }

    std::string scene_;
    std::string screenshot_;
    fs::path album_;
    wxFrame* frame_ = nullptr;
    wxTimer watchdog_;
    wxTimer shot_;
};

}  // namespace

wxIMPLEMENT_APP(DemoApp);
