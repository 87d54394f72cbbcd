// "Edit all metadata..." in a real main frame: the check for a disc, the editor run over the
// frame, the track list after a Save, the editor behind the pre-rip review's button, and the
// editor against a running lookup and a drive refresh.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/uiaction.h>

#include "dialogs/metadata_editor.h"
#include "dialogs/pre_rip_review.h"
#include "loopback/loopback_server.h"
#include "lookup_services.h"
#include "metadata/cover_art.h"
#include "metadata/mb_release.h"
#include "test_mywin_util.h"
#include "test_options_dialogs.h"

namespace {

using namespace options_test;

// Ends the editor from the keyboard once it is active: Alt+S saves, Escape cancels. Any other
// dialog is cancelled at once without being shown.
Answer editor_keys(int key, int modifiers, wxWindow** parent_seen) {
    const Answer keys = shown([=](wxDialog* d) {
        *parent_seen = d->GetParent();
        if (!gui_test::activate(d)) {
            d->EndModal(wxID_ABORT);
            return;
        }
        wxUIActionSimulator sim;
        sim.Char(key, modifiers);
    });
    return [keys](wxDialog* d) { return dynamic_cast<MetadataEditorDialog*>(d) ? keys(d) : int(wxID_CANCEL); };
}

// The list that holds the keyboard focus (lifted out of its inner widgets), or null.
wxWindow* focused_list() {
    for (wxWindow* p = wxWindow::FindFocus(); p; p = p->GetParent())
        if (dynamic_cast<wxDataViewCtrl*>(p)) return p;
    return nullptr;
}

class EditMetadata : public testing::Test {
protected:
    void SetUp() override {
        drives.set({mywin_test::drive_with(drives.disc("album", 3))});
        frame->refreshh(nullptr);
        ASSERT_EQ(g.tracks.size(), 3u);
        g.tracks[0]["title"] = "Song 1";
        g.tracks[1]["title"] = "";
        g.tracks[2].erase("title");
        frame->Show();
        ASSERT_TRUE(gui_test::activate(frame.frame.get()));
    }
    void TearDown() override {
        g.tracks.clear();
        g.reset_album_fields();
        g.metadata_source.reset();
    }

    mywin_test::Drives drives;
    mywin_test::Frame frame;
};

TEST_F(EditMetadata, WithoutADiscItSaysSoAndOpensNoEditor) {
    g.tracks.clear();
    DialogScript script({ok()});
    run_menu(frame.frame.get(), "Disc.", "Edit all metadata...");
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].kind, "box");
    EXPECT_EQ(script.seen[0].title, "No disc");
    EXPECT_EQ(script.seen[0].message, "Load a CD before editing metadata.");
    EXPECT_TRUE(script.seen[0].style & wxICON_INFORMATION);
    EXPECT_TRUE(script.seen[0].style & wxOK);
}

// After a Save the track list shows every record's title, "Track NN" for an empty or missing
// one; after a Cancel it stays as it was. Either way the focus is on the track list.
TEST_F(EditMetadata, ASaveRetitlesTheTrackListACancelLeavesIt) {
    const std::vector<std::string> before = mywin_test::rows_of(frame->tracks);
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "Alt+S" : "Escape");
        wxWindow* parent = nullptr;
        DialogScript script({save ? editor_keys('s', wxMOD_ALT, &parent) : editor_keys(WXK_ESCAPE, 0, &parent)});
        run_menu(frame.frame.get(), "Disc.", "Edit all metadata...");
        ASSERT_EQ(script.seen.size(), 1u);
        EXPECT_EQ(script.seen[0].title, "Edit album metadata");
        EXPECT_EQ(parent, frame.frame.get());
        EXPECT_EQ(mywin_test::rows_of(frame->tracks),
                  save ? (std::vector<std::string>{"Song 1", "Track 02", "Track 03"}) : before);
        EXPECT_EQ(g.metadata_source.value_or(""), save ? "manual edit" : "");
        gui_test::flush_events();
        EXPECT_EQ(focused_list(), frame->tracks);
    }
}

// A refresh can leave fewer rows than records, or the reverse: only rows that are there change.
TEST_F(EditMetadata, OnlyTheRowsThatAreThereAreRetitled) {
    g.tracks.push_back({{"title", "Beyond the list"}});
    frame->tracks->DeleteItem(2);
    wxWindow* parent = nullptr;
    DialogScript script({editor_keys('s', wxMOD_ALT, &parent)});
    run_menu(frame.frame.get(), "Disc.", "Edit all metadata...");
    EXPECT_EQ(mywin_test::rows_of(frame->tracks), (std::vector<std::string>{"Song 1", "Track 02"}));
}

// The main frame installs the editor behind the review's "Edit metadata".
TEST_F(EditMetadata, TheReviewsEditMetadataOpensTheEditorOverTheReview) {
    PreRipReviewDialog review(frame.frame.get());
    wxWindow* parent = nullptr;
    DialogScript script({editor_keys('s', wxMOD_ALT, &parent)});
    wxCommandEvent event;
    review._edit_metadata(event);
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].kind, "dialog");
    EXPECT_EQ(script.seen[0].title, "Edit album metadata");
    EXPECT_EQ(parent, &review);
    EXPECT_EQ(g.metadata_source, "manual edit");
}

// A lookup held up by its MusicBrainz server: while it runs, neither the editor nor a quick
// edit opens (each says why), so the lookup's data cannot be overwritten by values read before
// it arrived; once it ends, the lookup's album is there.
TEST_F(EditMetadata, WhileALookupRunsNoEditOpensAndTheLookupsAlbumArrivesWhole) {
    TempDir data;
    ScopedEnv appdata("APPDATA", data.path().c_str());
    LookupServices services;

    std::ifstream in(std::filesystem::path(KERV_TEST_FIXTURES_DIR) / "musicbrainz" / "discid-single.json");
    std::ostringstream answer;
    answer << in.rdbuf();
    // The server answers only when the test says so: the lookup runs until then.
    std::atomic<bool> answer_now{false};
    const std::string disc_path = "/ws/2/discid/" + musicbrainz::get_musicbrainz_disc_id();
    services.handle(disc_path, [&answer_now, body = answer.str()](const httplib::Request&, httplib::Response& r) {
        for (int waited = 0; !answer_now && waited < 60000; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r.set_content(body, "application/json");
    });

    {
        DialogScript script({ok(), ok(), ok()});
        ASSERT_TRUE(gui_test::activate(frame.frame.get()));
        frame->tracks->SetFocus();
        wxUIActionSimulator keys;
        keys.Char('L', wxMOD_CONTROL);
        ASSERT_TRUE(gui_test::wait_until([&] { return services.count(disc_path) == 1; }, 30000)) << "no lookup began";
        ASSERT_TRUE(frame->_lookup_running());

        run_menu(frame.frame.get(), "Disc.", "Edit all metadata...");
        run_menu(frame.frame.get(), "Disc.", "Title");
        ASSERT_EQ(script.seen.size(), 2u);
        for (const Seen& seen : script.seen) {
            EXPECT_EQ(seen.kind, "box");
            EXPECT_EQ(seen.title, "Lookup in progress");
            EXPECT_EQ(seen.message, "Kerv is still looking up this disc's metadata. Edit the metadata when the lookup "
                                    "has finished or has been cancelled.");
        }

        answer_now = true;
        ASSERT_TRUE(gui_test::wait_until([&] { return script.seen.size() == 3; }, 30000)) << "no completion box";
        EXPECT_EQ(script.seen[2].title, "Disc identified");
        EXPECT_EQ(script.unexpected, 0);
        EXPECT_EQ(g.disctitle, "Lanterns Over Water");
        EXPECT_EQ(g.metadata_source, "MusicBrainz");
        for (const auto& record : g.tracks) EXPECT_EQ(record["metadata_source"], "MusicBrainz");
        EXPECT_TRUE(cover_art::wait_for_download(std::chrono::seconds(30)));
        ASSERT_TRUE(gui_test::wait_until([&] { return !frame->_lookup_running(); }));
    }

    // Afterwards the editor opens again.
    wxWindow* parent = nullptr;
    DialogScript after({editor_keys(WXK_ESCAPE, 0, &parent)});
    run_menu(frame.frame.get(), "Disc.", "Edit all metadata...");
    ASSERT_EQ(after.seen.size(), 1u);
    EXPECT_EQ(after.seen[0].title, "Edit album metadata");
}

// The disc is swapped while the editor is open and the drive refresh builds the new disc's
// records: Save is refused with a sentence, and neither the old album nor the old track 1 is
// written onto the new disc.
TEST_F(EditMetadata, ASaveAfterARefreshReplacedTheRecordsIsRefusedAndWritesNothing) {
    g.disctitle = "Old Album";
    MetadataEditorDialog* editor = nullptr;
    DialogScript script({
        shown([&](wxDialog* d) {
            editor = static_cast<MetadataEditorDialog*>(d);
            if (!gui_test::activate(d)) {
                d->EndModal(wxID_ABORT);
                return;
            }
            editor->album_fields[0].second->SetValue("Typed Before The Swap");
            drives.set({mywin_test::drive_with(drives.disc("other", 2))});
            frame->refreshh(nullptr);  // what the media arrival runs
            wxUIActionSimulator sim;
            sim.Char('s', wxMOD_ALT);
        }),
        // The refusal; then the user cancels the editor.
        [&](wxDialog*) {
            editor->CallAfter([&] { editor->EndModal(wxID_CANCEL); });
            return wxID_OK;
        },
    });
    run_menu(frame.frame.get(), "Disc.", "Edit all metadata...");
    ASSERT_EQ(script.seen.size(), 2u) << "Save was not refused";
    EXPECT_EQ(script.seen[1].kind, "box");
    EXPECT_EQ(script.seen[1].title, metadata_editor::REFUSED_TITLE);
    EXPECT_EQ(script.seen[1].message, metadata_editor::REFUSED_TEXT);
    EXPECT_TRUE(script.seen[1].style & wxICON_WARNING);
    // Nothing typed was written; the refresh found another disc, whose album starts afresh.
    EXPECT_EQ(g.disctitle, "Unknown Album");
    EXPECT_NE(g.metadata_source.value_or(""), "manual edit");
    ASSERT_EQ(g.tracks.size(), 2u);
    for (const auto& record : g.tracks) {
        EXPECT_EQ(record.value("title", ""), "");
        EXPECT_FALSE(record.contains("metadata_source"));
        EXPECT_EQ(record.value("album", ""), "");
    }
}

}  // namespace
