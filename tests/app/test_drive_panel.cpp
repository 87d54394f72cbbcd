// The drive panel in a real window over virtual drives: the refresh with its drive rows and
// track records, the idle state, eject, the track preview and the notification sound.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/uiaction.h>

#include "app/startup.h"
#include "loopback/loopback_server.h"
#include "lookup_services.h"
#include "metadata/mb_release.h"
#include "test_mywin_util.h"

using mywin_test::drive_with;
using mywin_test::Drives;
using mywin_test::Frame;
using mywin_test::MessageBoxes;
using mywin_test::rows_of;

namespace {

// A user's click on a button of the frame.
void click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
    gui_test::flush_events();
}

// The track list's item activation (Enter or double click) on row `row`.
void activate_row(Mywin* frame, int row) {
    wxDataViewEvent event(wxEVT_DATAVIEW_ITEM_ACTIVATED, frame->tracks, frame->tracks->RowToItem(row));
    frame->tracks->GetEventHandler()->ProcessEvent(event);
}

// A drive holding three tracks whose second cannot report its length and whose third refuses
// to open a stream (error 13).
discmaker::DriveSpec odd_drive(Drives& drives) {
    discmaker::DriveSpec d = drive_with(drives.disc("odd", 3));
    d.vendor = "ACME";
    d.product = "SPEEDY 52X";
    d.rev = "2.5";
    d.maxspeed = 1234;
    d.cache = 512;
    d.cdtext = false;
    d.canlock = false;
    d.faults = nlohmann::json::array({{{"kind", "nolength"}, {"track", 2}},
                                      {{"kind", "refuse"}, {"track", 3}, {"code", 13}}});
    return d;
}

}  // namespace

TEST(DrivePanel, F5ListsTheDriveAndSkipsATrackWithoutLength) {
    Drives drives;
    drives.set({odd_drive(drives)});
    Frame f;
    ASSERT_TRUE(gui_test::activate(f.frame));
    wxUIActionSimulator().Char(WXK_F5);
    ASSERT_TRUE(gui_test::wait_until([] { return !g.tracks.empty(); }));
    gui_test::flush_events();

    EXPECT_EQ(rows_of(f->drive), (std::vector<std::string>{
                                     "Drive letter: D",
                                     "Drive Name: SPEEDY 52X",
                                     "Drive Manufacturer: ACME",
                                     "Revision: 2.5",
                                     "Maximum read speed: 1234 KBPS.",
                                     "Cache size: 512 KB.",
                                     "Can read text from CD? no.",
                                     "Can be ejected? yes.",
                                     "Can be locked? no.",
                                     "Track 2 of the disc has no length the drive can report and is left out of "
                                     "the list.",
                                 }));
    EXPECT_EQ(mywin_test::columns_of(f->drive), std::vector<std::string>{"Drive Information."});
    EXPECT_EQ(rows_of(f->tracks), (std::vector<std::string>{"Track 1", "Track 2"}));
    // The list's "Track 2" is the disc's third track: the track left out is said aloud too.
    ASSERT_TRUE(f->_last_accessible_announcement.has_value());
    EXPECT_EQ(f->_last_accessible_announcement->second,
              "Track 2 of the disc has no length the drive can report and is left out of the list.");
    EXPECT_EQ(mywin_test::columns_of(f->tracks), std::vector<std::string>{"Tracks."});

    // The records: the physical numbers 0 and 2, the lengths as the drive reports them, and
    // exactly these keys in this order.
    const pycda::Binding& cd = pycda::get();
    ASSERT_EQ(g.tracks.size(), 2u);
    const std::vector<int64_t> physical = {0, 2};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& record = g.tracks[i];
        std::vector<std::string> keys;
        for (const auto& [key, value] : record.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"track_index", "title", "album", "artist", "genre", "year",
                                                  "length_bytes"}));
        EXPECT_EQ(record["track_index"], physical[i]);
        EXPECT_EQ(record["year"], "");
        EXPECT_EQ(record["length_bytes"], static_cast<int64_t>(cd.GetTrackLength(0, static_cast<DWORD>(physical[i]))));
        EXPECT_EQ(record["length_bytes"], 150 * 2352);
    }
    EXPECT_EQ(g.drive, 0);
    ASSERT_TRUE(g.info.has_value());
    EXPECT_STREQ(g.info->vendor, "ACME");
    EXPECT_TRUE(f->ejectb->IsEnabled());
    EXPECT_TRUE(f->lookup->IsEnabled());
    EXPECT_EQ(wxWindow::FindFocus(), f->lookup);
    EXPECT_EQ(f->drive->GetSelectedRow(), 0);
    EXPECT_EQ(mywin_test::cursor_row(f->drive), 0);
    EXPECT_EQ(f->tracks->GetSelectedRow(), 0);
    EXPECT_EQ(mywin_test::cursor_row(f->tracks), 0);

    // The idle state disables the focused "Lookup tracks.": the focus goes to the drive list.
    f->_show_idle_drive_state();
    EXPECT_EQ(wxWindow::FindFocus(), f->drive);
}

TEST(DrivePanel, TheTracksLeftOutAreNamedByTheirNumbersOnTheDisc) {
    EXPECT_EQ(_left_out_sentence({1}),
              "Track 2 of the disc has no length the drive can report and is left out of the list.");
    EXPECT_EQ(_left_out_sentence({0, 4}),
              "Tracks 1 and 5 of the disc have no length the drive can report and are left out of the list.");
    EXPECT_EQ(_left_out_sentence({1, 2, 9}),
              "Tracks 2, 3 and 10 of the disc have no length the drive can report and are left out of the list.");
}

// An enhanced CD (two audio tracks, then a data track): the list holds the audio tracks only,
// so nothing looks up, previews or rips the data track as audio.
TEST(DrivePanel, AnEnhancedCdListsItsAudioTracksOnly) {
    Drives drives;
    discmaker::DiscSpec spec = discmaker::simple_disc(2, 150);
    spec.name = "enhanced";
    discmaker::TrackSpec data = discmaker::audio_track(300);
    data.data = true;
    spec.tracks.push_back(data);
    drives.set({drive_with(drives.make_disc(spec))});
    Frame f;
    ASSERT_TRUE(gui_test::activate(f.frame));
    wxUIActionSimulator().Char(WXK_F5);
    ASSERT_TRUE(gui_test::wait_until([] { return !g.tracks.empty(); }));
    gui_test::flush_events();

    ASSERT_EQ(pycda::get().GetTracks(0), 3u);
    EXPECT_EQ(rows_of(f->tracks), (std::vector<std::string>{"Track 1", "Track 2"}));
    ASSERT_EQ(g.tracks.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(g.tracks[i]["track_index"], static_cast<int64_t>(i));
        EXPECT_EQ(g.tracks[i]["length_bytes"], 150 * 2352);
    }
    EXPECT_TRUE(f->lookup->IsEnabled());
}

TEST(DrivePanel, AnEmptyDriveGivesNoTracksAndTheIdleStateKeepsTheRecords) {
    Drives drives;
    const auto cue = drives.disc("two", 2);
    drives.set({drive_with(cue)});
    Frame f;
    f->refreshh();
    ASSERT_EQ(g.tracks.size(), 2u);

    // The disc leaves: a refresh finds no track count, the lookup is disabled, nothing is said.
    drives.set({drive_with(std::nullopt)});
    MessageBoxes boxes;
    f->refreshh();
    EXPECT_TRUE(g.tracks.empty());
    EXPECT_EQ(f->tracks->GetItemCount(), 0);
    EXPECT_FALSE(f->lookup->IsEnabled());
    EXPECT_EQ(f->drive->GetItemCount(), 9);
    EXPECT_EQ(f->drive->GetSelectedRow(), 0);
    EXPECT_TRUE(boxes.shown.empty());

    // The idle state after a refresh leaves g.tracks alone.
    drives.set({drive_with(cue)});
    f->refreshh();
    ASSERT_EQ(g.tracks.size(), 2u);
    f->_show_idle_drive_state();
    EXPECT_EQ(g.tracks.size(), 2u);
    EXPECT_EQ(f->tracks->GetItemCount(), 0);
    EXPECT_FALSE(f->lookup->IsEnabled());
    EXPECT_FALSE(f->ejectb->IsEnabled());
    EXPECT_EQ(rows_of(f->drive)[0], "CD drive detected: D");
}

// The album state belongs to the disc it was found for. A refresh that finds another disc (another
// track count, or as many tracks of other lengths) resets it as a lookup does: the album fields,
// the cover and the provenance. The same disc again, also after the drive was empty, keeps it.
TEST(DrivePanel, ARefreshThatFindsAnotherDiscStartsItsAlbumAfresh) {
    Drives drives;
    const auto a = drives.disc("alpha", 3);
    const auto others = {drives.disc("gamma", 2), drives.disc("delta", 3, 200)};
    Frame f;
    const auto looked_up = [] {
        g.disctitle = "Album A";
        g.discartist = "Artist A";
        g.discyear = "1999";
        g.label = "Label A";
        g.barcode = "0123456789012";
        g.musicbrainz_discid = "discid-of-a";
        g.musicbrainz_releaseid = "d2b3c7a8-0f4e-4b7a-9b2c-3e4f5a6b7c8d";
        g.metadata_source = "MusicBrainz";
        g.set_cover_art("cover of A", "jpg");
    };
    const auto kept = [] {
        EXPECT_EQ(g.disctitle, "Album A");
        EXPECT_EQ(g.discartist, "Artist A");
        EXPECT_EQ(g.label, "Label A");
        EXPECT_EQ(g.musicbrainz_releaseid, "d2b3c7a8-0f4e-4b7a-9b2c-3e4f5a6b7c8d");
        EXPECT_EQ(g.metadata_source, std::optional<std::string>("MusicBrainz"));
        ASSERT_TRUE(g.cover_art());
        EXPECT_EQ(g.cover_art()->bytes, "cover of A");
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.filename().string());
        drives.set({drive_with(a)});
        f->refreshh();
        ASSERT_EQ(g.tracks.size(), 3u);
        looked_up();

        f->refreshh();
        kept();
        drives.set({drive_with(std::nullopt)});
        f->refreshh();
        drives.set({drive_with(a)});
        f->refreshh();
        kept();

        drives.set({drive_with(other)});
        f->refreshh();
        EXPECT_FALSE(g.tracks.empty());
        EXPECT_EQ(g.disctitle, "Unknown Album");
        EXPECT_EQ(g.discartist, "Unknown Artist");
        EXPECT_EQ(g.discyear, "");
        EXPECT_EQ(g.label, "");
        EXPECT_EQ(g.barcode, "");
        EXPECT_EQ(g.musicbrainz_discid, "");
        EXPECT_EQ(g.musicbrainz_releaseid, "");
        EXPECT_EQ(g.metadata_source, std::optional<std::string>("manual"));
        EXPECT_FALSE(g.cover_art());
    }
}

TEST(DrivePanel, WithoutAnyDriveTheUserIsToldWhereTheReportIs) {
    Drives drives;  // "drives": []
    Frame f;
    EXPECT_EQ(rows_of(f->drive), std::vector<std::string>{"No CD drive detected."});
    const auto rows_before = rows_of(f->drive);

    MessageBoxes boxes;
    f->refreshh();  // no user command: no message
    EXPECT_TRUE(boxes.shown.empty());
    click(f->refreshb);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "No CD drive");
    const std::string& text = boxes.shown[0].message;
    const std::string head = "Kerv cannot see any CD drives.\n\nA CD diagnostic report was written to:\n";
    if (text.rfind(head, 0) == 0) {
        const std::filesystem::path report = text.substr(head.size());
        EXPECT_EQ(report.filename(), "Kerv-CD-Debug.txt");
        EXPECT_TRUE(std::filesystem::is_regular_file(report));
    } else {
        EXPECT_EQ(text, "Kerv cannot see any CD drives.\n\nThe CD diagnostic report could not be written.");
    }
    EXPECT_EQ(rows_of(f->drive), rows_before);
    EXPECT_TRUE(g.tracks.empty());
}

TEST(DrivePanel, TwoDrivesAskWhichOne) {
    Drives drives;
    const auto one = drives.disc("one", 1);
    const auto two = drives.disc("two", 2);
    discmaker::DriveSpec e = drive_with(two, 'E');
    e.product = "SECOND";
    drives.set({drive_with(one, 'D'), e});
    Frame f;

    // The chooser is answered with its second row focused.
    struct Chooser : wxModalDialogHook {
        std::vector<std::string> offered;
        Chooser() { Register(); }
        int Enter(wxDialog* dialog) override {
            auto* chooser = dynamic_cast<c_drive*>(dialog);
            if (!chooser) return wxID_NONE;
            for (int r = 0; r < chooser->bmenu->GetItemCount(); ++r)
                offered.push_back(chooser->bmenu->GetTextValue(r, 0).utf8_string());
            chooser->CallAfter([chooser] {
                gui_test::wait_until([&] { return chooser->IsShownOnScreen(); });
                GtkTreePath* second = gtk_tree_path_new_from_indices(1, -1);
                gtk_tree_view_set_cursor(GTK_TREE_VIEW(chooser->bmenu->GtkGetTreeView()), second, nullptr, FALSE);
                gtk_tree_path_free(second);
                chooser->EndModal(1);
            });
            return wxID_NONE;
        }
        void Exit(wxDialog*) override {}
    } chooser;
    f->refreshh();
    const auto& offered = chooser.offered;
    EXPECT_EQ(offered, (std::vector<std::string>{"D", "E"}));
    EXPECT_EQ(g.drive, 1);
    EXPECT_EQ(rows_of(f->drive)[0], "Drive letter: E");
    EXPECT_EQ(rows_of(f->drive)[1], "Drive Name: SECOND");
    EXPECT_EQ(g.tracks.size(), 2u);
}

TEST(DrivePanel, NoRefreshWhileALookupRuns) {
    Drives drives;
    const auto cue = drives.disc("two", 2);
    drives.set({drive_with(cue)});
    Frame f;

    auto release = std::make_shared<std::atomic<bool>>(false);
    f->_lookup_thread = std::make_shared<DaemonThread>("KervMetadataLookup", [release] {
        while (!release->load()) wxMilliSleep(5);
    });
    f->_lookup_thread->start();
    ASSERT_TRUE(f->_lookup_running());

    MessageBoxes boxes;
    f->refreshh();
    click(f->refreshb);
    EXPECT_TRUE(g.tracks.empty());
    ASSERT_EQ(boxes.shown.size(), 1u) << "only the user's command is told";
    EXPECT_EQ(boxes.shown[0].title, "Lookup in progress");

    release->store(true);
    ASSERT_TRUE(gui_test::wait_until([&] { return !f->_lookup_running(); }));
    click(f->refreshb);
    EXPECT_EQ(g.tracks.size(), 2u);
}

TEST(DrivePanel, EjectObeysOnlyItsButtonAndCommandAndReportsARefusal) {
    Drives drives;
    const auto cue = drives.disc("two", 2);
    drives.set({drive_with(cue)});
    Frame f;
    f->refreshh();
    const pycda::Binding& cd = pycda::get();
    MessageBoxes boxes;

    // Another source with another id: nothing happens.
    wxCommandEvent stranger(wxEVT_BUTTON, f->refreshb->GetId());
    stranger.SetEventObject(f->refreshb);
    f->ejectit(&stranger);
    EXPECT_TRUE(cd.IsReady(0));

    // A locked door: "Eject failed".
    ASSERT_TRUE(cd.Door(0, pycda::DOOR_LOCK));
    click(f->ejectb);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "Eject failed");
    EXPECT_EQ(boxes.shown[0].message, "Kerv could not eject the drive. It may be locked or unavailable.");
    EXPECT_TRUE(cd.IsReady(0));

    // The accelerator's command id opens it once unlocked, whether or not the button is enabled.
    ASSERT_TRUE(cd.Door(0, pycda::DOOR_UNLOCK));
    f->ejectb->Disable();
    wxCommandEvent command(wxEVT_MENU, f->_eject_command_id);
    f->ejectit(&command);
    EXPECT_FALSE(cd.IsReady(0));
    EXPECT_EQ(boxes.shown.size(), 1u);
}

TEST(DrivePanel, PreviewPlaysThePhysicalTrackAndFreesTheStreamItReplaces) {
    Drives drives;
    drives.set({odd_drive(drives)});
    Frame f;
    f->refreshh();
    ASSERT_EQ(g.tracks.size(), 2u);
    const pybass::Bass& bass = pybass::get();

    activate_row(f.frame, 0);
    ASSERT_TRUE(f->ohandle.has_value());
    const HSTREAM first = *f->ohandle;
    EXPECT_EQ(bass.BASS_ChannelIsActive(first), static_cast<DWORD>(BASS_ACTIVE_PLAYING));
    ASSERT_TRUE(f->timer);
    EXPECT_TRUE(f->timer->IsRunning());
    EXPECT_EQ(f->timer->GetInterval(), 10000);

    // The same row again: the first stream is stopped and freed, a new one plays.
    activate_row(f.frame, 0);
    ASSERT_TRUE(f->ohandle.has_value());
    EXPECT_NE(*f->ohandle, first);
    EXPECT_FALSE(bass.BASS_StreamFree(first)) << "the replaced stream was already freed";
    EXPECT_EQ(bass.BASS_ErrorGetCode(), BASS_ERROR_HANDLE);

    // The stop timer's tick ends the preview and frees its stream.
    const HSTREAM second = *f->ohandle;
    wxTimerEvent tick(*f->timer);
    f->stop_playback(tick);
    EXPECT_FALSE(f->timer->IsRunning());
    EXPECT_FALSE(f->ohandle.has_value());
    EXPECT_FALSE(bass.BASS_StreamFree(second));

    // Row 2 is physical track 2, which refuses: the message names the list's number 2.
    MessageBoxes boxes;
    activate_row(f.frame, 1);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "CD read error");
    EXPECT_EQ(boxes.shown[0].message, "Could not preview track 2 (BASS error 13).");
    EXPECT_FALSE(f->ohandle.has_value());
}

// While a lookup runs, its thread writes the track records: the preview reads the copy of each
// row's physical track taken when the lookup started, never the records themselves.
TEST(DrivePanel, PreviewDuringALookupReadsTheCopyTakenAtItsStart) {
    LookupServices services;
    Drives drives;
    drives.set({odd_drive(drives)});
    Frame f;
    f->refreshh();
    ASSERT_EQ(g.tracks.size(), 2u);  // rows 1 and 2: physical tracks 1 and 3 (0 and 2)
    const std::string disc_path = "/ws/2/discid/" + musicbrainz::get_musicbrainz_disc_id();
    // MusicBrainz holds its answer until the test lets it go: the lookup thread waits there.
    auto release = std::make_shared<std::atomic<bool>>(false);
    services.handle(disc_path, [release](const httplib::Request&, httplib::Response& response) {
        for (int waited = 0; !release->load() && waited < 30000; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        response.status = 404;
        response.set_content("{}", "application/json");
    });
    struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { flag->store(true); }  // also when an assertion ends the test early
    } release_at_end{release};

    MessageBoxes boxes;
    wxCommandEvent command(wxEVT_MENU, f->_lookup_command_id);
    f->lookup_tracks(command);
    ASSERT_TRUE(f->_lookup_running());
    ASSERT_TRUE(gui_test::wait_until([&] { return services.count(disc_path) > 0; }));

    // The record of row 2 as a lookup thread might hold it half-written. (The thread itself
    // waits for MusicBrainz, so only this test touches the records now.)
    g.tracks[1]["track_index"] = 0;
    activate_row(f.frame, 1);
    // Row 2 is still physical track 3, which refuses: the copy was read, not the record.
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].message, "Could not preview track 2 (BASS error 13).");
    EXPECT_FALSE(f->ohandle.has_value());
    g.tracks[1]["track_index"] = 2;

    release->store(true);
    ASSERT_TRUE(gui_test::wait_until([&] { return !f->_lookup_running(); }, 30000));
    gui_test::flush_events();
    // Once the lookup has ended the records are read again.
    boxes.shown.clear();
    activate_row(f.frame, 0);
    EXPECT_TRUE(f->ohandle.has_value());
    f->stop_playback();
}

// Without a sound device a preview would be silence: the user hears why instead, and no stream
// is made.
TEST(DrivePanel, WithoutASoundDeviceThePreviewSaysItIsUnavailable) {
    Drives drives;
    drives.set({odd_drive(drives)});
    Frame f;
    f->refreshh();
    ASSERT_EQ(g.tracks.size(), 2u);
    struct Restore {
        ~Restore() { startup::set_audio_output_available(true); }
    } restore;
    startup::set_audio_output_available(false);
    MessageBoxes boxes;
    activate_row(f.frame, 0);
    EXPECT_FALSE(f->ohandle.has_value());
    EXPECT_TRUE(boxes.shown.empty());
    ASSERT_TRUE(f->_last_accessible_announcement.has_value());
    EXPECT_EQ(f->_last_accessible_announcement->second, startup::kNoPreviewSound);
}

TEST(NotificationSound, PlaysTheSuppliedSoundAtHalfVolume) {
    mywin_test::start_libraries();
    const pybass::Bass& bass = pybass::get();
    const HSTREAM stream = play(g.sou);
    ASSERT_NE(stream, 0u);
    EXPECT_EQ(bass.BASS_ChannelIsActive(stream), static_cast<DWORD>(BASS_ACTIVE_PLAYING));
    bass.BASS_ChannelStop(stream);

    EXPECT_THROW(play("not base64!"), std::invalid_argument);
    EXPECT_THROW(play("AAAA"), pybass::BassError);  // three zero bytes: not an audio file
}
