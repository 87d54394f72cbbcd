// The completion poll and the batch archive session, in a real main frame on a virtual drive: a
// completed disc is recorded before the results dialog opens and ejected after it closes; a
// failed disc is listed apart and ejected after the "Rip failed" message; an aborted rip, and
// any rip with batch mode off, leave the session file alone and the disc in the drive.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hostile_files.h"
#include "rip/batch_session.h"
#include "test_mywin_util.h"
#include "test_options_dialogs.h"
#include "gui/accessibility.h"

namespace {

using namespace options_test;
using mywin_test::drive_with;
using mywin_test::Drives;
using kerv_core::RipState;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BatchPoll : public testing::Test {
protected:
    void SetUp() override {
        reset_settings();
        drives.set({drive_with(drives.disc("three", 3))});
    }
    void TearDown() override {
        try {
            pycda::get().Door(0, pycda::DOOR_UNLOCK);
        } catch (...) {
        }
        reset_settings();
        g.disctitle = "Unknown Album";
        g.discartist = "Unknown Artist";
    }

    // The worker's report of a rip that ended in `state`, then one tick of the poll.
    void finish(mywin_test::Frame& frame, RipState state) {
        auto session = std::make_shared<kerv_core::RipSession>();
        session->state = state;
        frame->rip_frame->set_rip_results({{{"track", 1}, {"archive_status", "ARCHIVE VERIFIED"}},
                                           {{"track", 2}, {"archive_status", "WARNING: AccurateRip mismatch"}}});
        frame->rip_frame->set_archive_manifest_path((music.path() / "Zaz" / "Été" / "Kerv Archive Manifest.json").string());
        frame->rip_frame->set_rip_error(std::string("Track 2 could not be read."));
        frame->rip_frame->set_rip_summary("1/2 tracks are AccurateRip archive-verified.");
        frame->rip_frame->set_rip_session(session);
        wxTimer timer;
        wxTimerEvent tick(timer);
        frame->check_rip(tick);
    }

    fs::path session_file() const { return music.path() / "Kerv Batch Session.json"; }

    Drives drives;
    TempDir music;
};

TEST_F(BatchPoll, EachEndOfARipInBatchModeAndOutOfIt) {
    const std::string ejected_archived =
        "Disc archived and ejected. Insert the next CD, then press F5 to refresh. Kerv will not start another rip "
        "until you review its metadata.";
    const std::string stuck_archived =
        "Disc archived, but Kerv could not eject the drive. Remove or eject it manually, insert the next CD, then "
        "press F5.";
    const std::string rip_failed = "Kerv could not complete the rip.\n\nTrack 2 could not be read.";
    struct Case {
        const char* name;
        RipState state;
        bool batch, locked;
        std::vector<std::string> titles;  // the dialogs in order
        std::string last_message;         // the last box's text
        const char* list;                 // the session list that holds the disc, or null for no file
        bool ejected;
    } cases[] = {
        {"completed", RipState::COMPLETE, true, false, {"Kerv CD Rip results", "Ready for the next CD"},
         ejected_archived, "discs", true},
        {"completed, door locked", RipState::COMPLETE, true, true, {"Kerv CD Rip results", "Ready for the next CD"},
         stuck_archived, "discs", false},
        // A failed rip is neither recorded nor ejected, in batch mode too.
        {"failed", RipState::FAILED, true, false, {"Rip failed"}, rip_failed, nullptr, false},
        // An aborted rip names the tracks it completed and keeps.
        {"aborted", RipState::ABORTED, true, false, {"Information."},
         "CD ripping aborted by user.\n\nCompleted and kept: track 1, ARCHIVE VERIFIED; track 2, WARNING: AccurateRip "
         "mismatch.",
         nullptr, false},
        {"completed, batch mode off", RipState::COMPLETE, false, false, {"Kerv CD Rip results"}, "", nullptr, false},
        {"failed, batch mode off", RipState::FAILED, false, false, {"Rip failed"}, rip_failed, nullptr, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(session_file());
        // A disc of its own each time: the drive takes in a disc when its cue sheet changes.
        drives.set({drive_with(drives.disc("disc" + std::to_string(++n), 3))});
        mywin_test::Frame frame;
        g.outputdir = music.path().string();
        g.batch_archive = c.batch;
        g.disctitle = "Été";
        g.discartist = "Zaz";
        const pycda::Binding& cd = pycda::get();
        ASSERT_TRUE(gui_test::wait_until([&] { return cd.IsReady(0); }));
        if (c.locked) {
            ASSERT_TRUE(cd.Door(0, pycda::DOOR_LOCK));
        }

        // Whether the disc was still in the drive when the first dialog opened, and what the
        // session file holds when the next-disc prompt opens (the record is written on the
        // batch recorder's thread while the results are shown).
        bool ready_at_first_dialog = false;
        const Answer first = [&](wxDialog*) {
            ready_at_first_dialog = cd.IsReady(0);
            return wxID_OK;
        };
        std::string at_prompt;
        const Answer second = [&](wxDialog*) {
            at_prompt = read(session_file());
            return wxID_OK;
        };
        DialogScript script({first, second});
        finish(frame, c.state);

        std::vector<std::string> titles;
        for (const auto& s : script.seen) titles.push_back(s.title);
        EXPECT_EQ(titles, c.titles);
        // The outcome is announced as well as shown.
        const std::string announced = c.state == RipState::COMPLETE
                                          ? "Rip completed. 1/2 tracks are AccurateRip archive-verified."
                                      : c.state == RipState::FAILED
                                          ? "Kerv could not complete the rip. Track 2 could not be read."
                                          : "CD ripping aborted by user. Completed and kept: track 1, ARCHIVE "
                                            "VERIFIED; track 2, WARNING: AccurateRip mismatch.";
        ASSERT_TRUE(frame->_last_accessible_announcement.has_value());
        EXPECT_EQ(frame->_last_accessible_announcement->second, announced);
        if (!c.last_message.empty()) {
            EXPECT_EQ(script.seen.back().message, c.last_message);
        }
        EXPECT_TRUE(ready_at_first_dialog) << "the disc went before the first dialog";
        EXPECT_EQ(!cd.IsReady(0), c.ejected);
        if (!c.list) {
            EXPECT_FALSE(fs::exists(session_file()));
            continue;
        }
        // Recorded, whole, before the next-disc prompt opened.
        ASSERT_FALSE(at_prompt.empty());
        const ordered_json session = ordered_json::parse(at_prompt);
        ASSERT_EQ(session[c.list].size(), 1u);
        const ordered_json& entry = session[c.list][0];
        EXPECT_EQ(entry["album"], "Été");
        EXPECT_EQ(entry["artist"], "Zaz");
        if (c.state == RipState::COMPLETE) {
            EXPECT_EQ(entry["tracks"], 2);
            EXPECT_EQ(entry["accuraterip_verified"], 1);
            EXPECT_EQ(entry["warnings"], 1);
            EXPECT_EQ(entry["manifest"], (music.path() / "Zaz" / "Été" / "Kerv Archive Manifest.json").string());
            EXPECT_FALSE(session.contains("failed_discs"));
        }
        if (c.locked) cd.Door(0, pycda::DOOR_UNLOCK);
    }
}

// The worker reaches COMPLETE before its clean-up has unlocked the door. The poll waits for the
// worker to end before it shows the outcome, so the batch eject finds the door unlocked.
TEST_F(BatchPoll, TheOutcomeWaitsForTheWorkersCleanUp) {
    mywin_test::Frame frame;
    g.outputdir = music.path().string();
    g.batch_archive = true;
    const pycda::Binding& cd = pycda::get();
    ASSERT_TRUE(gui_test::wait_until([&] { return cd.IsReady(0); }));
    ASSERT_TRUE(cd.Door(0, pycda::DOOR_LOCK));
    auto release = std::make_shared<std::atomic<bool>>(false);
    frame->rip_thread = std::make_shared<DaemonThread>("KervCDRip", [release] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pycda::get().Door(0, pycda::DOOR_UNLOCK);  // the worker's clean-up
    });
    frame->rip_thread->start();

    DialogScript script({ok(), ok()});
    finish(frame, RipState::COMPLETE);
    EXPECT_TRUE(script.seen.empty()) << "the outcome was shown while the worker still held the door";

    release->store(true);
    ASSERT_TRUE(gui_test::wait_until([&] { return !frame->rip_thread->is_alive(); }));
    wxTimer timer;
    wxTimerEvent tick(timer);
    frame->check_rip(tick);
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[0].title, "Kerv CD Rip results");
    EXPECT_EQ(script.seen[1].title, "Ready for the next CD");
    EXPECT_FALSE(cd.IsReady(0)) << "the disc was not ejected";
}

// The window closed during a rip that then completes goes at once, with nothing shown; the disc
// is still recorded, by the batch recorder, whole, once the recorder is idle (as the program
// waits for it before it ends).
TEST_F(BatchPoll, ADiscArchivedAfterTheWindowClosedIsStillRecorded) {
    mywin_test::Frame frame;
    g.outputdir = music.path().string();
    g.batch_archive = true;
    g.disctitle = "Été";
    g.discartist = "Zaz";
    frame->_close_after_rip = true;
    DialogScript script({ok(), ok()});
    finish(frame, RipState::COMPLETE);
    gui_test::flush_events();
    EXPECT_FALSE(frame.frame) << "the window did not go";
    EXPECT_TRUE(script.seen.empty());
    batch_session::recorder().wait_idle();
    const ordered_json session = ordered_json::parse(read(session_file()));
    ASSERT_EQ(session["discs"].size(), 1u);
    EXPECT_EQ(session["discs"][0]["album"], "Été");
}

// A session file that cannot be used does not hold up the results: it is moved aside, the disc
// starts a fresh session, and the next-disc prompt says where the old file went.
TEST_F(BatchPoll, AnUnusableSessionFileIsMovedAsideAndTheUserIsTold) {
    mywin_test::Frame frame;
    g.outputdir = music.path().string();
    g.batch_archive = true;
    hostile::write_text(session_file(), "{ broken");
    DialogScript script({ok(), ok()});
    finish(frame, RipState::COMPLETE);
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[0].title, "Kerv CD Rip results");
    EXPECT_EQ(script.seen[1].title, "Ready for the next CD");
    EXPECT_EQ(ordered_json::parse(read(session_file()))["discs"].size(), 1u);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(music.path()))
        if (e.path().filename().string().starts_with("Kerv Batch Session.json.malformed-")) {
            ++aside;
            EXPECT_EQ(read(e.path()), "{ broken");
        }
    EXPECT_EQ(aside, 1);
    const std::string said = script.seen[1].message;
    EXPECT_TRUE(said.starts_with("Disc archived and ejected. Insert the next CD, then press F5 to refresh. Kerv will "
                                 "not start another rip until you review its metadata. The batch session file could "
                                 "not be used, so Kerv kept it as \"Kerv Batch Session.json.malformed-"))
        << said;
    EXPECT_TRUE(said.ends_with("\" and began a new session.")) << said;
}

// A disc archived while the session file cannot be written: the prompt says it was not recorded.
TEST_F(BatchPoll, AnArchivedDiscThatCouldNotBeRecordedIsSaid) {
    mywin_test::Frame frame;
    // The output folder's name is taken by a file, so the session file's folder cannot be made.
    const fs::path taken = music.path() / "taken";
    std::ofstream(taken) << "not a folder";
    g.outputdir = taken.string();
    g.batch_archive = true;
    DialogScript script({ok(), ok()});
    finish(frame, RipState::COMPLETE);
    EXPECT_EQ(read(taken), "not a folder");
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[1].title, "Ready for the next CD");
    EXPECT_TRUE(script.seen[1].message.ends_with(" Kerv could not record this disc in the batch session file."))
        << script.seen[1].message;
}

// The report with a failed disc, in its real dialog: the text and the field's accessible name.
TEST_F(BatchPoll, TheReportListsTheFailedDiscs) {
    mywin_test::Frame frame;
    g.outputdir = music.path().string();
    hostile::write_text(session_file(), R"({"started_utc": "2026-12-17T07:15:00Z", "discs": [
        {"album": "Été", "artist": "Zaz", "tracks": 12, "accuraterip_verified": 10, "warnings": 1}],
        "failed_discs": [{"failed_utc": "2026-12-17T08:00:00Z", "album": "Scratched", "artist": "Zaz",
                          "error": "Track 2 could not be read."}]})");
    std::string report, name, focused;
    DialogScript script({shown([&](wxDialog* d) {
        for (wxWindow* child : d->GetChildren())
            if (auto* text = dynamic_cast<wxTextCtrl*>(child)) {
                report = text->GetValue().utf8_string();
                name = accessible_name(text).utf8_string();
                if (wxWindow::FindFocus() == text) focused = "report";
            }
        d->EndModal(wxID_OK);
    })});
    run_menu(frame.frame.get(), "Options.", "Batch session summary...");
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "Batch archive session");
    EXPECT_EQ(name, "Batch archive session report");
    EXPECT_EQ(focused, "report");
    EXPECT_EQ(report,
              "Batch archive session\r\nDiscs archived: 1\r\nTracks: 12\r\nAccurateRip verified: 10\r\nWarnings: 1\r\n"
              "\r\n1. Zaz — Été; 12 tracks; 10 AccurateRip verified; 1 warnings\r\n\r\nDiscs that failed: 1\r\n"
              "1. Zaz — Scratched; Track 2 could not be read.");
}

}  // namespace
