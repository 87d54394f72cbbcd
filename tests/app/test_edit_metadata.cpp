// "Edit all metadata..." in a real main frame: the check for a disc, the editor run over the
// frame, the track list after a Save, and the editor behind the pre-rip review's button.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/uiaction.h>

#include "dialogs/metadata_editor.h"
#include "dialogs/pre_rip_review.h"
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

}  // namespace
