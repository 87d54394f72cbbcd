// The main frame's commands of the metadata editor, the lookup and the rip (their checks), the
// library audit and the batch session report. The editor itself: test_edit_metadata.cpp.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/dataview.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "core/kerv_archive.h"
#include "test_mywin_util.h"
#include "test_options_dialogs.h"
#include "gui/accessibility.h"

namespace {

using namespace options_test;
namespace fs = std::filesystem;

// Each test gets a new fixture and so a new main frame, but the settings and g outlive both. They
// are put back before and after a test: a track list left over from one test would let a command
// in the next get past the very check that test expects to stop it.
class Commands : public testing::Test {
protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override {
        reset_settings();
        // Cleared apart from the settings, because one_track() writes straight into g and its
        // track would otherwise still be loaded when the next test starts.
        g.tracks.clear();
    }
    // Assigns the whole list instead of appending, so there is exactly one track however often it
    // is called. It is static, so the case table can store it directly as a `before` step.
    static void one_track() { g.tracks = {wxg::TrackRecord{{"track_index", 0}, {"length_bytes", 2352}}}; }

    // Holds the window under test: frame-> reaches the members of Mywin, and frame.frame.get()
    // gives the plain pointer that the commands and run_menu take.
    mywin_test::Frame frame;
};

TEST_F(Commands, EachCommandChecksWhatItNeedsFirst) {
    TempDir music;
    // One command run from a known state: `before` adds to a cleared state what the case needs,
    // and `boxes` lists the message boxes expected, in order. An empty list means that the command
    // must return without showing one.
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void(Mywin*)> command;
        std::vector<std::pair<std::string, std::string>> boxes;  // title, text
    };
    auto edit = [](Mywin* f) { wxCommandEvent e; f->edit_metadata(e); };
    auto lookup = [](Mywin* f) { wxCommandEvent e; f->lookup_tracks(e); };
    auto rip = [](Mywin* f) { wxCommandEvent e; f->rip(e); };
    // The lambdas in the table capture this pointer by reference. It is still null while the table
    // is built, and each turn of the loop points it at that turn's worker before calling `before`.
    BusyWorker* running = nullptr;
    // Each rip case meets the other requirements and misses only the one it is named for, so the
    // box can come from that check alone. The rip during a lookup, for example, has both an output
    // folder and a track. The lookup case with a running worker also has a track, so the
    // missing-disc check cannot be what stops it.
    std::vector<Case> cases = {
        {"editor without a disc", [] {}, edit, {{"No disc", "Load a CD before editing metadata."}}},
        {"lookup without a disc", [] {}, lookup,
         {{"No disc", "Insert an audio CD and refresh the drive before looking up metadata."}}},
        {"lookup while one runs", [&] { one_track(); frame->_lookup_thread = running->thread; }, lookup, {}},
        {"rip without an output folder", one_track, rip,
         {{"Output directory required", "Choose an output directory in the menu first."}}},
        {"rip without tracks", [&] { g.outputdir = music.path().string(); }, rip,
         {{"Nothing to rip", "There are no audio tracks ready to rip."}}},
        {"rip while a lookup runs",
         [&] { g.outputdir = music.path().string(); one_track(); frame->_lookup_thread = running->thread; }, rip,
         {{"Lookup in progress",
           "Kerv is still looking up this disc's metadata. Start the rip when the lookup has finished or has "
           "been cancelled."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new worker for each turn, alive until the end of the loop body, so the thread lent to
        // the frame exists for as long as the command may look at it.
        BusyWorker lookup_thread("KervMetadataLookup");
        running = &lookup_thread;
        // Undoes what the previous case's `before` left behind. Without this, the folder set for
        // one rip case would still be set in the next.
        g.tracks.clear();
        g.outputdir.clear();
        frame->_lookup_thread.reset();
        c.before();
        // One OK for each expected box; a case without boxes runs with an empty script.
        DialogScript script(std::vector<Answer>(c.boxes.size(), ok()));
        c.command(frame.frame.get());
        // This must be an ASSERT: the loop below indexes script.seen by the number of expected
        // boxes and would read past its end if fewer had appeared.
        ASSERT_EQ(script.seen.size(), c.boxes.size());
        EXPECT_EQ(script.unexpected, 0);
        for (size_t i = 0; i < c.boxes.size(); ++i) {
            EXPECT_EQ(script.seen[i].title, c.boxes[i].first);
            EXPECT_EQ(script.seen[i].message, c.boxes[i].second);
            // The style is a set of flags, so only the icon's bit is tested and the box's button
            // flags do not matter.
            EXPECT_TRUE(script.seen[i].style & wxICON_INFORMATION);
        }
        // The frame lets go of the thread while lookup_thread still exists; the worker is
        // destroyed at the end of this turn.
        frame->_lookup_thread.reset();
    }
}

// ---- Library audit ----

// The rows and summary of the audit dialog, read while it is open.
struct AuditView {
    // Plain copies of the texts, because the controls they come from go away with the dialog and
    // the test compares them afterwards.
    std::string title, summary, summary_name, list_name;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};

// The answer keeps a reference to `view`, so the view must outlive the script that runs it.
// Controls are recognised by their type, and returning wxID_OK gives the dialog its answer once
// everything has been copied.
Answer read_audit(AuditView& view) {
    return [&view](wxDialog* d) {
        view.title = d->GetTitle().utf8_string();
        // Only direct children are visited. Should there be several static texts, the last one
        // wins, so the summary is expected to be the only one or the last.
        for (wxWindow* child : d->GetChildren()) {
            if (auto* text = dynamic_cast<wxStaticText*>(child)) {
                view.summary = text->GetLabel().utf8_string();
                view.summary_name = accessible_name(text).utf8_string();
            }
            if (auto* list = dynamic_cast<wxDataViewListCtrl*>(child)) {
                view.list_name = accessible_name(list).utf8_string();
                for (unsigned c = 0; c < list->GetColumnCount(); ++c)
                    view.columns.push_back(list->GetColumn(c)->GetTitle().utf8_string());
                for (int r = 0; r < list->GetItemCount(); ++r) {
                    std::vector<std::string> row;
                    for (unsigned c = 0; c < list->GetColumnCount(); ++c)
                        row.push_back(list->GetTextValue(r, c).utf8_string());
                    view.rows.push_back(row);
                }
            }
        }
        return wxID_OK;
    };
}

// Binary mode keeps the bytes exactly as given, which matters where the file is hashed afterwards.
// The stream is a temporary that closes at the end of the statement, so the file is complete when
// this returns. An existing file is replaced.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST_F(Commands, LibraryAuditListsEveryTrackFileAndCountsThem) {
    TempDir library;
    const fs::path album = library.path() / "Artist" / "Album";
    write(album / "01.flac", "one");
    // The first hash is computed from the file just written, so 01.flac must exist before this
    // line and is bound to match. 12.flac is never written, so its made-up hash is never compared
    // and the track is reported as missing.
    nlohmann::json manifest = {
        {"album", {{"title", "Blue Album"}}},
        {"tracks", nlohmann::json::array({
                       {{"track", 1}, {"file_name", "01.flac"}, {"sha256", kerv_archive::sha256_file(album / "01.flac")}},
                       {{"track", 12}, {"file_name", "12.flac"}, {"sha256", std::string(64, 'a')}},
                   })},
    };
    write(album / kerv_archive::MANIFEST_NAME, manifest.dump());
    // A second manifest that cannot be parsed, in a folder of its own. It must not stop the audit
    // of the other album.
    write(library.path() / "Broken" / kerv_archive::MANIFEST_NAME, "{ not json");
    g.outputdir = library.path().string();

    AuditView view;
    // A scan this small ends before its progress window is due: no window flashes up and away
    // between the chooser and the results.
    DialogScript script({folder(library.path().string()), read_audit(view)});
    run_menu(frame.frame.get(), "Options.", "Revalidate archived library...");
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[0].kind, "folder");
    EXPECT_EQ(script.seen[0].message, "Choose a Kerv music library to revalidate");
    EXPECT_EQ(script.seen[1].title, "Kerv archive revalidation");

    EXPECT_EQ(view.title, "Kerv archive revalidation");
    // The broken manifest counts twice: as one of the 2 manifests checked and as the 1 invalid
    // entry. The other two numbers are 01.flac, verified, and 12.flac, missing.
    EXPECT_EQ(view.summary, "2 album manifest(s) checked. 1 track file(s) verified; 1 changed or invalid; 1 missing.");
    EXPECT_EQ(view.summary_name, "Archive audit summary");
    EXPECT_EQ(view.list_name, "Archive audit results");
    EXPECT_EQ(view.columns, (std::vector<std::string>{"Album", "Track", "File", "Result"}));
    ASSERT_EQ(view.rows.size(), 3u);
    // Rows compare column by column, so the two rows of "Blue Album" come first, in track order,
    // and "Broken" last.
    std::sort(view.rows.begin(), view.rows.end());  // folders are walked in the file system's order
    EXPECT_EQ(view.rows[0], (std::vector<std::string>{"Blue Album", "01", "01.flac", "VERIFIED"}));
    EXPECT_EQ(view.rows[1], (std::vector<std::string>{"Blue Album", "12", "12.flac", "MISSING"}));
    // With no readable manifest there is no album title or track, so the row shows the folder's
    // name, track 00 and the manifest's own file name.
    EXPECT_EQ(view.rows[2][0], "Broken");
    EXPECT_EQ(view.rows[2][1], "00");
    EXPECT_EQ(view.rows[2][2], "Kerv Archive Manifest.json");
    // rfind with position 0 tests that the text starts this way; the details that follow are left
    // open and printed on failure.
    EXPECT_EQ(view.rows[2][3].rfind("MANIFEST ERROR: the manifest is not valid JSON", 0), 0u) << view.rows[2][3];
}

// A folder that does not exist is never made and never scanned: the chooser offers only existing
// folders, and a path that is gone when it is accepted is named in a sentence.
TEST_F(Commands, LibraryAuditOfAFolderThatDoesNotExistSaysSoAndMakesNothing) {
    TempDir music;
    g.outputdir = music.path().string();
    // Only the parent folder exists; this path is never created by the test, so finding it at the
    // end would mean that the command made it.
    const fs::path typo = music.path() / "Musci";
    bool must_exist = false;
    // Reads the chooser's flag first and then hands the dialog on to the ordinary folder answer,
    // which picks the path that is not there.
    const Answer choose = [&](wxDialog* d) {
        must_exist = d->HasFlag(wxDD_DIR_MUST_EXIST);
        return folder(typo.string())(d);
    };
    DialogScript script({choose, ok()});
    run_menu(frame.frame.get(), "Options.", "Revalidate archived library...");
    EXPECT_TRUE(must_exist);
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[1].kind, "box");
    EXPECT_EQ(script.seen[1].title, "Archive audit");
    EXPECT_EQ(script.seen[1].message,
              "The folder " + typo.string() + " does not exist. Choose an existing folder to revalidate.");
    EXPECT_FALSE(fs::exists(typo));
}

// The folder the native chooser shows, read once it is on screen; then it is cancelled.
Answer start_folder(std::string& folder_shown) {
    // The string is filled through a reference, so it must outlive the script.
    return shown([&folder_shown](wxDialog* d) {
        auto* chooser = GTK_FILE_CHOOSER(d->GetHandle());
        // The chooser may not have a folder to report at first, so it is asked until it names one.
        // If it never does, the string stays empty and the caller's comparison fails.
        gui_test::wait_until([&] {
            // GTK hands over a newly allocated string or null; g_free releases it and accepts null
            // as well.
            gchar* now = gtk_file_chooser_get_current_folder(chooser);
            if (now) folder_shown = now;
            g_free(now);
            return !folder_shown.empty();
        });
        d->EndModal(wxID_CANCEL);
    });
}

TEST_F(Commands, LibraryAuditStartsInTheOutputFolderOrAtHomeAndACancelShowsNothing) {
    TempDir music;
    struct Case {
        std::string outputdir;
        std::string expected;
    } cases[] = {{music.path().string(), music.path().string()}, {"", wxGetHomeDir().utf8_string()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        g.outputdir = c.outputdir;
        // Declared inside the loop so that it starts empty: start_folder stops waiting as soon as
        // the string has text, and a folder left from the first case would end the second wait
        // early.
        std::string folder_shown;
        DialogScript script({start_folder(folder_shown)});
        run_menu(frame.frame.get(), "Options.", "Revalidate archived library...");
        // The chooser is the only dialog: after the cancel neither results nor a message may
        // follow.
        EXPECT_EQ(script.seen.size(), 1u);
        EXPECT_EQ(script.unexpected, 0);
        EXPECT_EQ(folder_shown, c.expected);
    }
}

// ---- Batch session report ----

TEST_F(Commands, BatchSummaryWithoutASessionSaysSo) {
    TempDir music;
    g.outputdir = music.path().string();
    DialogScript script({ok()});
    run_menu(frame.frame.get(), "Options.", "Batch session summary...");
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "Batch session");
    EXPECT_EQ(script.seen[0].message, "No batch archive session has been recorded in the current output directory.");
    // The path is given even though no such file exists; the next test writes its session under
    // the same name.
    EXPECT_EQ(frame->_batch_session_path(), (music.path() / "Kerv Batch Session.json").string());
}

TEST_F(Commands, BatchSummaryTotalsTheDiscsOrReportsAnUnreadableSession) {
    TempDir music;
    g.outputdir = music.path().string();
    const fs::path session = music.path() / "Kerv Batch Session.json";
    // The two discs differ on purpose: the second gives its track count as a string and has no
    // artist.
    write(session, R"({"started_utc": "2024-01-01T10:00:00Z", "discs": [
        {"album": "Été", "artist": "Zaz", "tracks": 12, "accuraterip_verified": 10, "warnings": 1},
        {"album": "B", "tracks": "3", "accuraterip_verified": 0, "warnings": 0}]})");

    std::string report, report_name, title;
    // Shared by the good session and the empty ones below; it overwrites the variables above each
    // time it runs.
    const Answer script_answer = [&](wxDialog* d) {
        title = d->GetTitle().utf8_string();
        for (wxWindow* child : d->GetChildren())
            if (auto* text = dynamic_cast<wxTextCtrl*>(child)) {
                report = text->GetValue().utf8_string();
                report_name = accessible_name(text).utf8_string();
            }
        return wxID_OK;
    };
    DialogScript script({script_answer});
    run_menu(frame.frame.get(), "Options.", "Batch session summary...");
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(title, "Batch archive session");
    EXPECT_EQ(report_name, "Batch archive session report");
    // 12 tracks and the string "3" add up to 15. The missing artist leaves nothing before the
    // dash, hence the two spaces after "2.".
    EXPECT_EQ(report,
              "Batch archive session\r\nDiscs archived: 2\r\nTracks: 15\r\nAccurateRip verified: 10\r\n"
              "Warnings: 1\r\n\r\n1. Zaz — Été; 12 tracks; 10 AccurateRip verified; 1 warnings\r\n"
              "2.  — B; 3 tracks; 0 AccurateRip verified; 0 warnings");

    // Valid JSON objects without any disc to list: an empty list, a value that is no list and no
    // entry at all. They give a report of zeros, not an error.
    for (const char* content : {R"({"discs": []})", R"({"discs": false, "started_utc": "x"})", R"({})"}) {
        SCOPED_TRACE(content);
        write(session, content);
        // Without this a run that never opened the report could pass on the text of the previous
        // one.
        report.clear();
        DialogScript empty({script_answer});
        run_menu(frame.frame.get(), "Options.", "Batch session summary...");
        EXPECT_EQ(report,
                  "Batch archive session\r\nDiscs archived: 0\r\nTracks: 0\r\nAccurateRip verified: 0\r\n"
                  "Warnings: 0\r\n");
    }

    // Three kinds of failure: text that is not JSON, a track count that is no number (unlike the
    // "3" above) and a top level that is an array instead of an object.
    for (const char* content : {"{ broken", R"({"discs": [{"tracks": "twelve"}]})", R"([1, 2])"}) {
        SCOPED_TRACE(content);
        write(session, content);
        DialogScript failing({ok()});
        run_menu(frame.frame.get(), "Options.", "Batch session summary...");
        ASSERT_EQ(failing.seen.size(), 1u);
        EXPECT_EQ(failing.seen[0].title, "Batch session error");
        EXPECT_EQ(failing.seen[0].message.rfind("Could not read the batch session: ", 0), 0u) << failing.seen[0].message;
        EXPECT_TRUE(failing.seen[0].style & wxICON_ERROR);
    }
}

}  // namespace
