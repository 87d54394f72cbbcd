// The Lookup command in a real main frame: its completion boxes for every outcome, and a whole
// lookup by keyboard on a virtual disc that a loopback MusicBrainz knows (the second of three
// editions chosen, the titles in the track list, the cover downloaded and announced, the second
// lookup answered from the cache).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/uiaction.h>

#include "core/kerv_metadata_cache.h"
#include "gui/speech.h"
#include "loopback/loopback_server.h"
#include "lookup_services.h"
#include "metadata/album_state.h"
#include "metadata/cover_art.h"
#include "metadata/mb_release.h"
#include "test_mywin_util.h"
#include "test_options_dialogs.h"

using mywin_test::drive_with;
using mywin_test::Drives;
using mywin_test::Frame;
using options_test::DialogScript;
using options_test::ok;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* JAPAN_EDITION = "db04a838-f570-43ef-b26b-2b3079ec55a3";
// The cover is 4 + 3000 = 3004 bytes. The same string is served over HTTP, put straight into
// albums and compared byte for byte with the downloaded cover.
const std::string JPEG = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'j');

// Stands in for the real speaker and keeps the spoken texts in order. The second argument of
// speak() is ignored, so a test cannot tell from here how a text was to be spoken.
struct RecordingSpeaker : Speaker {
    std::vector<std::string> said;
    void speak(const std::string& text, bool) override { said.push_back(text); }
};

// Reads in binary mode, so line endings reach the server unchanged. Nothing checks the stream: a
// file that cannot be opened gives an empty string, and the failure shows up later in the test
// that served it.
std::string fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(KERV_TEST_FIXTURES_DIR) / "musicbrainz" / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> track_rows(Mywin* f) { return mywin_test::rows_of(f->tracks); }

class LookupCommand : public ::testing::Test {
protected:
    void SetUp() override { album_state::reset_metadata_defaults(); }
    // The album is global and a cover arrives in the background, so the wait comes before the
    // reset. Otherwise a late download could still reach the album of the next test.
    void TearDown() override {
        EXPECT_TRUE(cover_art::wait_for_download(30s));
        album_state::reset_metadata_defaults();
        g.tracks.clear();
        g.metadata_source.reset();
    }
};

}  // namespace

TEST_F(LookupCommand, TheCompletionTellsEachOutcome) {
    Frame frame;
    Mywin* f = frame.frame.get();
    struct Case {
        const char* name;
        json result;
        std::function<void()> album;
        std::string title, message;
        // One wxICON_ flag. It is tested with & because the box's style also carries other bits,
        // such as its buttons.
        long icon;
        bool lookup_enabled;
        bool focus_on_tracks;
        // True when the row must change from its placeholder "01" to the title "Written". This is
        // expected after a lookup that found nothing too, but not after a cancel or an error.
        bool titles_refreshed;
    };
    const auto two_discs = [] {
        g.disctitle = "Album";
        g.discartist = "Artist";
        g.discnumber = 1;
        g.disctotal = 2;
    };
    // A release ID together with a cover gives "Cover art found."; the next lambda sets the same
    // album without the cover, and that alone turns the sentence into "downloading in the
    // background". two_discs sets neither, so its message has no cover sentence.
    const auto with_cover = [] {
        g.disctitle = "Album";
        g.discartist = "Artist";
        g.musicbrainz_releaseid = JAPAN_EDITION;
        g.set_cover_art(JPEG, "jpg");
    };
    const auto downloading = [] {
        g.disctitle = "Album";
        g.discartist = "Artist";
        g.musicbrainz_releaseid = JAPAN_EDITION;
    };
    // The results differ in which keys they carry. "cancelled" comes without the other keys, so
    // the completion must not need them. The error case also says found = true, which shows that
    // an error outranks a match.
    const std::vector<Case> cases = {
        {"cancelled", json{{"cancelled", true}}, [] {}, "Lookup cancelled", "Metadata lookup cancelled.",
         wxICON_INFORMATION, true, false, false},
        {"error", json{{"cancelled", false}, {"error", "disk full"}, {"found", true}, {"message", nullptr}, {"source", "x"}},
         [] {}, "Metadata lookup failed", "Kerv could not finish the metadata lookup.\n\ndisk full", wxICON_ERROR, true,
         false, false},
        {"not found with its message",
         json{{"cancelled", false}, {"error", nullptr}, {"found", false}, {"message", "Nothing here."}, {"source", "s"}},
         [] {}, "No metadata match", "Nothing here.", wxICON_INFORMATION, true, true, true},
        {"not found without a message",
         json{{"cancelled", false}, {"error", nullptr}, {"found", false}, {"message", nullptr}, {"source", "s"}},
         [] {}, "No metadata match", "No metadata match was found.", wxICON_INFORMATION, true, true, true},
        {"found, disc 1 of 2",
         json{{"cancelled", false}, {"error", nullptr}, {"found", true}, {"message", nullptr}, {"source", "GnuDB/CDDB"}},
         two_discs, "Disc identified", "Metadata loaded from GnuDB/CDDB: Album by Artist. Disc 1 of 2.",
         wxICON_INFORMATION, false, true, true},
        {"found with its cover",
         json{{"cancelled", false}, {"error", nullptr}, {"found", true}, {"message", nullptr}, {"source", "MusicBrainz"}},
         with_cover, "Disc identified", "Metadata loaded from MusicBrainz: Album by Artist. Cover art found.",
         wxICON_INFORMATION, false, true, true},
        {"found from the cache, cover still coming",
         json{{"cancelled", false}, {"error", nullptr}, {"found", true}, {"message", nullptr},
              {"source", "MusicBrainz (cached)"}, {"cached", true}},
         downloading, "Disc identified",
         "Metadata loaded from MusicBrainz (cached): Album by Artist. Cover art is downloading in the background.",
         wxICON_INFORMATION, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        album_state::reset_metadata_defaults();
        // Two records, one row: only the existing row changes.
        g.tracks = {wxg::TrackRecord{{"track_index", 0}, {"title", "Written"}},
                    wxg::TrackRecord{{"track_index", 1}, {"title", ""}}};
        f->tracks->DeleteAllItems();
        wxVector<wxVariant> row;
        row.push_back(wxVariant("01"));
        f->tracks->AppendItem(row);
        // Both buttons start disabled, so an enabled one afterwards is the work of the completion.
        // Rip must come back in all the cases; Lookup stays off once a disc was identified.
        f->lookup->Disable();
        f->ripbutton->Disable();
        c.album();
        // The script must exist before the call, because the completion opens its box inside
        // _metadata_lookup_finished and would otherwise wait for a user.
        DialogScript script({ok()});
        f->_metadata_lookup_finished(c.result);
        ASSERT_EQ(script.seen.size(), 1u);
        EXPECT_EQ(script.seen[0].title, c.title);
        EXPECT_EQ(script.seen[0].message, c.message);
        EXPECT_TRUE(script.seen[0].style & c.icon);
        EXPECT_EQ(f->lookup->IsEnabled(), c.lookup_enabled);
        EXPECT_TRUE(f->ripbutton->IsEnabled());
        // The list may hold the focus itself or through its inner window, so both count. Nothing
        // in the loop moves the focus away again, so the cases expecting false have to stay ahead
        // of those expecting true.
        EXPECT_EQ(wxWindow::FindFocus() == f->tracks->GetMainWindow() || wxWindow::FindFocus() == f->tracks,
                  c.focus_on_tracks);
        EXPECT_EQ(track_rows(f), std::vector<std::string>{c.titles_refreshed ? "Written" : "01"});
        EXPECT_FALSE(f->_lookup_running());
    }
}

TEST_F(LookupCommand, TheArtworkStatusTellsTheCurrentAlbumsCoverOnceTheLookupEnds) {
    Frame frame;
    Mywin* f = frame.frame.get();
    const json found = {{"cancelled", false}, {"error", nullptr}, {"found", true}, {"message", nullptr}, {"source", "s"}};
    const json not_found = {{"cancelled", false}, {"error", nullptr}, {"found", false}, {"message", nullptr}, {"source", "s"}};
    struct Case {
        const char* name;
        json result;
        const char* shown;     // the field before the completion
        const char* release;   // the album's release ID
        bool cover;            // a cover in the album
        const char* expected;
    };
    // The result depends on the album and on the text already shown. An album without a release or
    // cover ends at "not available", even over "downloaded in 0.2 seconds". With a release, a
    // cover turns "not requested" into "loaded from local cache", while texts about a running,
    // failed or finished download are kept.
    const std::vector<Case> cases = {
        {"a later lookup without a release", found, "Artwork: loaded from local cache", "", false,
         "Artwork: not available"},
        {"nothing found", not_found, "Artwork: downloaded in 0.2 seconds (3 KB)", "", false, "Artwork: not available"},
        {"the cover came with the cache entry", found, "Artwork: not requested", JAPAN_EDITION, true,
         "Artwork: loaded from local cache"},
        {"a download still runs", found, "Artwork: downloading in background...", JAPAN_EDITION, false,
         "Artwork: downloading in background..."},
        {"a download that failed", found, "Artwork: download failed", JAPAN_EDITION, false, "Artwork: download failed"},
        {"a finished download", found, "Artwork: downloaded in 0.2 seconds (3 KB)", JAPAN_EDITION, true,
         "Artwork: downloaded in 0.2 seconds (3 KB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        album_state::reset_metadata_defaults();
        g.tracks = {wxg::TrackRecord{{"track_index", 0}, {"title", "One"}}};
        g.musicbrainz_releaseid = c.release;
        if (c.cover) g.set_cover_art(JPEG, "jpg");
        f->artworkstatus->ChangeValue(c.shown);
        DialogScript script({ok()});
        f->_metadata_lookup_finished(c.result);
        EXPECT_EQ(f->artworkstatus->GetValue().utf8_string(), c.expected);
    }
}

// The whole road by keyboard: Ctrl+L, the second edition in the chooser, the titles, the cover
// and its announcement; then Lookup again, answered from the cache.
TEST_F(LookupCommand, ByKeyboardTheSecondEditionIsAppliedAndTheCoverAnnounced) {
    // Declared outside the inner block so that the server outlives the frame, which may still send
    // requests until it is destroyed.
    LookupServices services;

    auto saved_speaker = std::move(_accessible_speaker);
    auto speaker_owned = std::make_unique<RecordingSpeaker>();
    // The plain pointer is taken before the ownership moves to the global. It stays valid until
    // the saved speaker is put back at the end.
    RecordingSpeaker* speaker = speaker_owned.get();
    _accessible_speaker = std::move(speaker_owned);

    Drives drives;
    drives.set({drive_with(drives.disc("three", 3))});
    {
        Frame frame;
        Mywin* f = frame.frame.get();
        f->refreshh();
        ASSERT_EQ(g.tracks.size(), 3u);
        // The route is built from the ID the program works out for the virtual disc, so the test
        // needs no fixed ID. It is asked for after the refresh has read the three tracks.
        const std::string disc_id = musicbrainz::get_musicbrainz_disc_id();
        services.serve("/ws/2/discid/" + disc_id, fixture("discid-three-editions.json"), "application/json");
        // The cover is held back until the frame is active again after the chooser: an
        // announcement is spoken only while the main window is the active one, and on a fast
        // loopback the cover could otherwise arrive while the window manager is still moving the
        // focus back from the chooser.
        std::atomic<bool> release_cover{false};
        services.handle(std::string("/release/") + JAPAN_EDITION + "/front-500",
                        [&release_cover](const httplib::Request&, httplib::Response& response) {
                            // Runs on a server thread, hence the atomic flag. The wait ends after
                            // 20000 / 10 = 2000 sleeps, about 20 seconds, so a test that stops
                            // early does not block the server for good, and the answer still falls
                            // within TearDown's 30 seconds.
                            for (int waited = 0; !release_cover && waited < 20000; waited += 10)
                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            response.set_content(JPEG, "image/jpeg");
                        });

        // The chooser is answered by keys: Down to the second edition, Enter.
        std::vector<std::string> boxes;
        // Filled inside a posted callback, where an ASSERT would leave only the callback and not
        // the test. The test body checks it after the completion box.
        std::optional<std::string> chooser_failure;
        std::vector<std::string> chooser_rows;
        struct Hook : wxModalDialogHook {
            std::function<int(wxDialog*)> enter;
            // wxWidgets calls this before a modal dialog is shown. wxID_NONE lets the dialog open
            // normally; another value becomes its result and it never appears.
            int Enter(wxDialog* d) override { return enter(d); }
            void Exit(wxDialog*) override {}
        } hook;
        hook.enter = [&](wxDialog* d) -> int {
            if (auto* box = dynamic_cast<wxMessageDialog*>(d)) {
                boxes.push_back(box->GetTitle().utf8_string() + ": " + box->GetMessage().utf8_string());
                return wxID_OK;
            }
            if (auto* chooser = dynamic_cast<dmenu*>(d)) {
                chooser_rows = mywin_test::rows_of(chooser->bmenu);
                // The dialog is not on screen yet at this point. The posted call runs once its
                // modal loop handles events, when keys can reach it.
                chooser->CallAfter([chooser, &chooser_failure] {
                    if (!gui_test::activate(chooser)) {
                        chooser_failure = "the chooser never became active";
                        // Without the focus the keys would go to some other window and the chooser
                        // would stay open. Ending it lets the lookup go on and the test report the
                        // reason.
                        chooser->EndModal(wxID_ABORT);
                        return;
                    }
                    wxUIActionSimulator keys;
                    keys.Char(WXK_DOWN);
                    // Down must be handled before Enter is sent, so that Enter confirms the moved
                    // selection.
                    gui_test::flush_events();
                    keys.Char(WXK_RETURN);
                });
            }
            return wxID_NONE;
        };
        hook.Register();

        ASSERT_TRUE(gui_test::activate(f));
        f->tracks->SetFocus();
        wxUIActionSimulator keys;
        keys.Char('L', wxMOD_CONTROL);
        ASSERT_TRUE(gui_test::wait_until([&] { return !boxes.empty(); }, 30000)) << "no completion box";
        // The message is evaluated only when the check fails, so the optional is not dereferenced
        // while empty.
        EXPECT_FALSE(chooser_failure) << *chooser_failure;
        EXPECT_EQ(chooser_rows.size(), 3u);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].starts_with("Disc identified: Metadata loaded from MusicBrainz: Harbour Sessions by "))
            << boxes[0];
        // The edition's name in the titles proves that the second row was applied and not the
        // first.
        EXPECT_EQ(track_rows(f), (std::vector<std::string>{"Morning Song (Japan edition)", "Cinder (Japan edition)",
                                                           "Night Ferry (Japan edition)"}));
        EXPECT_FALSE(f->_lookup_dialog);
        EXPECT_FALSE(f->lookup->IsEnabled());
        EXPECT_TRUE(f->ripbutton->IsEnabled());

        ASSERT_TRUE(gui_test::activate(f));
        release_cover = true;
        ASSERT_TRUE(gui_test::wait_until([&] { return g.cover_art() != nullptr; }, 30000));
        EXPECT_EQ(g.cover_art()->bytes, JPEG);
        const std::string announced = "Cover artwork finished downloading in the background.";
        // A separate wait, because the cover being in the album does not yet mean that the
        // announcement was spoken.
        EXPECT_TRUE(gui_test::wait_until(
            [&] { return std::find(speaker->said.begin(), speaker->said.end(), announced) != speaker->said.end(); }))
            << "the cover was not announced";
        EXPECT_TRUE(gui_test::wait_until(
            [&] { return f->artworkstatus->GetValue().StartsWith("Artwork: downloaded in "); }))
            << f->artworkstatus->GetValue();
        // The second lookup depends on this entry, so the test stops here if it was not saved.
        ASSERT_TRUE(kerv_metadata_cache::load(disc_id));

        // Lookup again (the button is enabled by a refresh): answered from the cache.
        f->refreshh();
        // The request count before the second lookup. An unchanged count afterwards shows that the
        // server was not asked again.
        const std::size_t asked = services.count("/ws/2/discid/" + disc_id);
        boxes.clear();
        chooser_rows.clear();
        ASSERT_TRUE(gui_test::activate(f));
        f->lookup->SetFocus();
        keys.Char('L', wxMOD_CONTROL);
        ASSERT_TRUE(gui_test::wait_until([&] { return !boxes.empty(); }, 30000));
        EXPECT_TRUE(boxes[0].starts_with("Disc identified: Metadata loaded from MusicBrainz (cached): Harbour Sessions"))
            << boxes[0];
        // The cached entry brings the cover with it, so the message no longer speaks of a
        // background download.
        EXPECT_TRUE(boxes[0].ends_with(" Cover art found.")) << boxes[0];
        EXPECT_EQ(f->artworkstatus->GetValue(), "Artwork: loaded from local cache");
        EXPECT_TRUE(chooser_rows.empty());
        EXPECT_EQ(services.count("/ws/2/discid/" + disc_id), asked);
        EXPECT_EQ(track_rows(f)[1], "Cinder (Japan edition)");
        // The end of the block destroys the frame, so the lookup must have stopped running first.
        ASSERT_TRUE(gui_test::wait_until([&] { return !f->_lookup_running(); }));
    }
    _accessible_speaker = std::move(saved_speaker);
}
