// The rip results dialog in a real window: the nine cells of every row, the buttons that the
// documents beside the rip log call for, the clipboard table (a golden text), opening the rip
// log and the reports, and the keyboard.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/display.h>
#include <wx/stattext.h>

#include "dialog_test_util.h"
#include "dialogs/dialog_util.h"
#include "dialogs/rip_results.h"
#include "test_util.h"
#include "gui/accessibility.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using dialog_test::press;

// Two finished tracks as the rip worker leaves them: one AccurateRip confirmed on its first
// pass, one rescued block by block from a pre-emphasised track.
std::vector<json> two_results() {
    // The two records differ in each of the nine cells, so a mixed-up row shows. The checksum, the
    // path and the numeric confidence are in the record but have no cell of their own. The second
    // title has a letter outside ASCII, which brings out a faulty UTF-8 conversion.
    return {
        json{{"track", 1}, {"title", "Polar Night"}, {"archive_status", "ARCHIVE VERIFIED"},
             {"accuraterip", "Accurately ripped (confidence 12) [v2]"}, {"accuraterip_confidence", 12},
             {"local", "ACCURATERIP: externally verified on first pass"}, {"c2", "clean"},
             {"output_integrity", "verified"},
             {"rescue", {{"unstable_ranges", "none"}, {"targeted_reads", 0}, {"decision", "AccurateRip first-pass match"}}},
             {"pre_emphasis", false}, {"crc32", "1A2B3C4D"}, {"path", "/music/01 - Polar Night.flac"}},
        json{{"track", 2}, {"title", "Café | Reprise"}, {"archive_status", "SECURE (local)"},
             {"accuraterip", "Not in the AccurateRip database"}, {"accuraterip_confidence", 0},
             {"local", "SECURE: rescued blocks agree"}, {"c2", "3 frame(s)"},
             {"output_integrity", "verified"},
             {"rescue", {{"unstable_ranges", "blocks 12-13"}, {"targeted_reads", 6}, {"decision", "second"}}},
             {"pre_emphasis", true}, {"crc32", "0000FFFF"}, {"path", "/music/02 - Café.flac"}},
    };
}

// Reads the bytes unchanged, for exact comparison with a golden file. A file that does not exist
// gives an empty string and no error, which the test of the default opener relies on while it
// waits for its output.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the file or overwrites what it held. The folder must exist already. The stream is a
// temporary, so the file is closed when the statement ends.
void touch(const fs::path& path) { std::ofstream(path) << "x\n"; }

// Gives an empty string when the clipboard cannot be opened and also when it holds no text, so a
// test that expects "" needs a second sign that the copy took place.
std::string clipboard_text() {
    std::string text;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data))
            text = data.GetText().utf8_string();
        // An open clipboard refuses a further Open(), so each successful one is paired with a
        // Close().
        wxTheClipboard->Close();
    }
    return text;
}

void set_clipboard(const std::string& text) {
    // In a helper, ASSERT_TRUE leaves just the helper: the test is marked as failed but its body
    // goes on.
    ASSERT_TRUE(wxTheClipboard->Open());
    // The clipboard takes ownership of the data object, so it is created with new and not deleted
    // here.
    wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(text)));
    wxTheClipboard->Close();
}

// The paths the dialog asked to open, instead of starting an application.
struct RecordedOpener {
    // The opener holds a pointer to this object, so it must be removed before the object goes,
    // which the destructor does. The path is recorded before the result is returned, so a failed
    // attempt is listed too.
    explicit RecordedOpener(bool succeeds = true) {
        dialogs::set_document_opener([this, succeeds](const std::string& p) {
            opened.push_back(p);
            return succeeds;
        });
    }
    // Null brings the default opener back. A test that starts the real one depends on no recorder
    // being left behind.
    ~RecordedOpener() { dialogs::set_document_opener(nullptr); }
    std::vector<std::string> opened;
};

class RipResults : public ::testing::Test {
protected:
    // An album folder holding the rip log and, on request, the manifest and the archaeology
    // report.
    std::string album(bool manifest, bool archaeology) {
        // The dialog finds the reports by fixed file names in the folder of the log, so these
        // names must match the ones it looks for.
        const fs::path log = dir.path() / "Kerv CD Rip.log";
        touch(log);
        if (manifest) touch(dir.path() / "Kerv Archive Manifest.json");
        if (archaeology) touch(dir.path() / "Kerv Disc Archaeology.txt");
        return log.string();
    }
    // Declared before the parent and therefore destroyed after it: the folder outlasts the windows
    // of the test.
    TempDir dir;
    dialog_test::Parent parent;
};

TEST(RipResultRow, CellsFromTheRecord) {
    struct Case {
        const char* what;
        json record;
        // The row's place in the list, counted from 0. It gives the track number when the record
        // has none: position 2 becomes "03".
        std::size_t position;
        std::vector<std::string> cells;
    };
    // Track numbers are padded to two digits and longer ones are left whole, and a number given as
    // the text "4" works like the number. A missing or null text becomes an empty cell, while a C2
    // count of 0 is a value and shows as "0". An absent or empty rescue reads "none", but as soon
    // as it has one entry the cell gives both parts, as in "none; 3 targeted read(s)". A value
    // that is not an object is treated as an empty record.
    const std::vector<Case> cases = {
        {"a full record", two_results()[1], 1,
         {"02", "Café | Reprise", "SECURE (local)", "Not in the AccurateRip database", "SECURE: rescued blocks agree",
          "3 frame(s)", "blocks 12-13; 6 targeted read(s)", "yes", "verified"}},
        {"track 7", json{{"track", 7}}, 0, {"07", "", "", "", "", "", "none", "no", ""}},
        {"track 123", json{{"track", 123}}, 0, {"123", "", "", "", "", "", "none", "no", ""}},
        {"no track in the third row", json{{"title", "T"}}, 2, {"03", "T", "", "", "", "", "none", "no", ""}},
        {"an empty rescue", json{{"track", 1}, {"rescue", json::object()}}, 0,
         {"01", "", "", "", "", "", "none", "no", ""}},
        {"a rescue of none and 0", json{{"track", 1}, {"rescue", {{"unstable_ranges", "none"}, {"targeted_reads", 0}}}}, 0,
         {"01", "", "", "", "", "", "none; 0 targeted read(s)", "no", ""}},
        {"3 reads and no ranges", json{{"track", 1}, {"rescue", {{"targeted_reads", 3}}}}, 0,
         {"01", "", "", "", "", "", "none; 3 targeted read(s)", "no", ""}},
        {"numbers and none as text", json{{"track", "4"}, {"title", nullptr}, {"c2", 0}, {"pre_emphasis", nullptr}}, 0,
         {"04", "", "", "", "", "0", "none", "no", ""}},
        {"not a record", json("garbage"), 4, {"05", "", "", "", "", "", "none", "no", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rip_results::row_cells(c.record, c.position), c.cells);
    }
}

TEST_F(RipResults, ShowsTheSummaryTheNineColumnsAndOneRowPerTrack) {
    const std::string log = album(true, true);
    RipResultsDialog results(parent.frame, two_results(), "Rip complete: 2 track(s) verified.", log);
    EXPECT_EQ(results.GetTitle(), "Kerv CD Rip results");
    EXPECT_TRUE(results.HasFlag(wxRESIZE_BORDER));
    // Gathers each text with its accessible name. The line for the current row is left out,
    // because its presence and content depend on the width of the screen.
    std::vector<std::pair<std::string, std::string>> statics;
    for (wxWindow* child : results.GetChildren())
        if (auto* s = dynamic_cast<wxStaticText*>(child); s && s != results.row_in_full)
            statics.push_back({s->GetLabelText().utf8_string(), accessible_name(s).utf8_string()});
    EXPECT_EQ(statics, (std::vector<std::pair<std::string, std::string>>{
                           {"Rip complete: 2 track(s) verified.", "Disc rip summary"},
                           {"Detailed rip log: " + log, "Detailed rip log path"}}));

    // Column widths are settled once the dialog has been laid out, so it is shown and its events
    // are handled before they are measured.
    results.Show();
    gui_test::flush_events();
    ASSERT_EQ(results.list->GetColumnCount(), 9u);
    // At its full width the columns have their own widths; on a screen narrower than that they
    // share the list's width, so that none lies beyond its right edge.
    const bool narrowed = results.GetSize().GetWidth() < 1300;
    // Sums the actual widths. When narrowed, they must fit into the list together, since a column
    // beyond the right edge would be out of sight.
    int total = 0;
    for (unsigned c = 0; c < 9; ++c) {
        EXPECT_EQ(results.list->GetColumn(c)->GetTitle().utf8_string(), rip_results::COLUMNS[c].header);
        if (!narrowed) {
            EXPECT_EQ(results.list->GetColumn(c)->GetWidth(), rip_results::COLUMNS[c].width);
        }
        // Holds in both cases: even a narrowed column must not shrink to nothing.
        EXPECT_GT(results.list->GetColumn(c)->GetWidth(), 30);
        total += results.list->GetColumn(c)->GetWidth();
    }
    if (narrowed) {
        EXPECT_LE(total, results.list->GetSize().GetWidth());
    }
    EXPECT_EQ(std::string(rip_results::COLUMNS[8].header), "Output integrity");
    ASSERT_EQ(results.list->GetItemCount(), 2);
    // Column 6 is the rescue evidence, the one cell put together from two values of the record.
    EXPECT_EQ(results.list->GetTextValue(1, 6).utf8_string(), "blocks 12-13; 6 targeted read(s)");
    EXPECT_EQ(accessible_name(results.list), "Track verification results");
    EXPECT_EQ(dialogs::cursor_row(results.list), 0);
    EXPECT_EQ(results.list->GetSelectedRow(), 0);
    EXPECT_EQ(results.GetMinSize(), wxSize(1050, 430));
    // 1300 x 520, within the screen (the tests' screen is 1280 wide).
    const wxSize area = wxDisplay(0u).GetClientArea().GetSize();
    // The expected size is computed with the same clamp_to that the size tests check on its own,
    // so this holds on a screen of either kind.
    EXPECT_EQ(results.GetSize(), dialogs::clamp_to(wxSize(1300, 520), area));
    // The dialog is narrower than 1300 exactly when the work area is.
    EXPECT_EQ(area.GetWidth() < 1300, results.GetSize().GetWidth() < 1300);
}

TEST(RipResultRow, TheRowInFullNamesEachCellByItsHeader) {
    // The first value contains a colon and the rescue cell a semicolon. Both are kept as they are,
    // so the line is meant for reading and cannot be split back into cells reliably.
    EXPECT_EQ(rip_results::row_in_full(rip_results::row_cells(two_results()[1], 1)),
              "Track: 02; Title: Café | Reprise; Archive status: SECURE (local); AccurateRip: Not in the AccurateRip "
              "database; Local verification: SECURE: rescued blocks agree; C2: 3 frame(s); Rescue evidence: blocks "
              "12-13; 6 targeted read(s); Pre-emphasis: yes; Output integrity: verified");
    // Empty cells are left out together with their headers, but "none" and "no" are text and stay:
    // nine cells give three parts here.
    EXPECT_EQ(rip_results::row_in_full({"07", "", "", "", "", "", "none", "no", ""}),
              "Track: 07; Rescue evidence: none; Pre-emphasis: no");
    // No cells at all must give an empty line and not a read past the end.
    EXPECT_EQ(rip_results::row_in_full({}), "");
}

// A wrapped label's text as one line.
std::string unwrapped(const wxString& label) {
    // Wrapping puts a line break where a space was, so turning each break back into a space
    // restores the text for comparison.
    std::string text = label.utf8_string();
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// On a screen narrower than the columns' own widths (the tests' screen is 1280 wide, the
// dialog's own width 1300) the columns cut their texts short: the line under the list shows the
// current row whole, follows the row as the arrow keys move, and stays out of the Tab order. An
// "&" in a title or a folder is shown as it is, not taken for a mnemonic.
TEST_F(RipResults, ANarrowedListShowsTheCurrentRowInFullUnderIt) {
    // The line exists for narrow screens, so on a wide one there is nothing to test.
    if (wxDisplay(0u).GetClientArea().GetWidth() >= 1300) GTEST_SKIP() << "the screen is wide enough";
    std::vector<json> rows = two_results();
    // An "&" in the title, the folder and the summary covers the three kinds of text that are
    // shown as labels.
    rows[0]["title"] = "Simon & Garfunkel";
    const fs::path folder = dir.path() / "Tom & Jerry";
    fs::create_directories(folder);
    const fs::path log = folder / "Kerv CD Rip.log";
    touch(log);
    RipResultsDialog results(parent.frame, rows, "Rip complete: Tom & Jerry.", log.string());
    // An ASSERT, since the pointer is used many times below.
    ASSERT_NE(results.row_in_full, nullptr);
    EXPECT_EQ(accessible_name(results.row_in_full), "Current track in full");
    std::string first, second;
    std::vector<std::string> labels;
    std::vector<wxWindow*> stops;
    // The texts are copied inside the modal run, because the label changes with the current row.
    // The comparisons follow after the loop has ended.
    dialog_test::run_modal(&results, [&](wxDialog* d) {
        // The label may be filled after the dialog opens, so the test waits for it to hold text.
        gui_test::wait_until([&] { return !results.row_in_full->GetLabelText().empty(); });
        first = unwrapped(results.row_in_full->GetLabelText());
        press(WXK_DOWN);
        // Waits for the text to differ from the first row's. Reading it straight after the key
        // press could still give the old row.
        gui_test::wait_until([&] { return unwrapped(results.row_in_full->GetLabelText()) != first; });
        second = unwrapped(results.row_in_full->GetLabelText());
        // Collected after the move to the second row, so the last of the three labels must equal
        // the second text.
        for (wxWindow* child : d->GetChildren())
            if (auto* s = dynamic_cast<wxStaticText*>(child)) labels.push_back(unwrapped(s->GetLabelText()));
        // With a log and no reports there are three buttons and the list, four stops in a circle.
        // Six steps go past the start again, so a label in the Tab order would be met.
        stops = dialog_test::tab_stops(6);
        d->EndModal(wxID_OK);
    });
    EXPECT_EQ(first, rip_results::row_in_full(rip_results::row_cells(rows[0], 0)));
    // The comparison above has the same function on both sides of the text. This one checks the
    // literal title, "&" included.
    EXPECT_NE(first.find("Title: Simon & Garfunkel;"), std::string::npos);
    EXPECT_EQ(second, rip_results::row_in_full(rip_results::row_cells(rows[1], 1)));
    EXPECT_EQ(labels, (std::vector<std::string>{"Rip complete: Tom & Jerry.", "Detailed rip log: " + log.string(),
                                                second}));
    EXPECT_EQ(std::count(stops.begin(), stops.end(), static_cast<wxWindow*>(results.row_in_full)), 0);
}

TEST_F(RipResults, NoResultsAndNoSummary) {
    // No rows, no summary and no log path together: the list still has its columns, but there is
    // nothing to select.
    RipResultsDialog results(parent.frame, {}, "", "");
    EXPECT_EQ(results.list->GetColumnCount(), 9u);
    EXPECT_EQ(results.list->GetItemCount(), 0);
    EXPECT_EQ(results.list->GetSelectedRow(), wxNOT_FOUND);
    std::vector<std::string> statics;
    for (wxWindow* child : results.GetChildren())
        if (auto* s = dynamic_cast<wxStaticText*>(child)) statics.push_back(s->GetLabel().utf8_string());
    // An empty summary is replaced by a standard sentence. As this is the sole text, an empty list
    // gets no line for a current row either.
    EXPECT_EQ(statics, std::vector<std::string>{"Rip completed."});  // and no log line
}

// Which buttons stand in the row, with their names, for the documents beside the log.
TEST_F(RipResults, TheButtonRowHasOnlyTheButtonsWhoseDocumentsAreThere) {
    // The flags say which files are created before the dialog is built. The buttons are listed
    // from left to right, and that order is part of what is checked.
    struct Case {
        const char* what;
        bool log, manifest, archaeology;
        std::vector<std::string> buttons;
    };
    const std::vector<Case> cases = {
        {"no log path", false, false, false, {"Copy summary", "Close"}},
        {"a log alone", true, false, false, {"Copy summary", "Open rip log", "Close"}},
        {"a log and the manifest", true, true, false,
         {"Open archive manifest", "Copy summary", "Open rip log", "Close"}},
        {"every document", true, true, true,
         {"Open disc archaeology", "Open archive manifest", "Copy summary", "Open rip log", "Close"}},
    };
    // Maps the visible label to the accessible name. A label that is missing here makes at()
    // throw, so a new button needs an entry.
    const std::map<std::string, std::string> names = {
        {"Open disc archaeology", "Open textual disc archaeology report"},
        {"Open archive manifest", "Open Kerv archive manifest"},
        {"Copy summary", "Copy rip summary to clipboard"},
        {"Open rip log", "Open rip log"},
        {"Close", "Close"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case: a report left by the case before would bring its button into the
        // next one.
        TempDir folder;
        std::string log;
        if (c.log) {
            log = (folder.path() / "Kerv CD Rip.log").string();
            touch(log);
            if (c.manifest) touch(folder.path() / "Kerv Archive Manifest.json");
            if (c.archaeology) touch(folder.path() / "Kerv Disc Archaeology.txt");
        } else {
            // The documents of an earlier rip in the working folder must not bring buttons.
            touch(folder.path() / "Kerv Archive Manifest.json");
        }
        RipResultsDialog results(parent.frame, two_results(), "", log);
        // The dialog is shown before the row of buttons is read.
        results.Show();
        gui_test::flush_events();
        EXPECT_EQ(dialog_test::button_row(&results), c.buttons);
        for (const auto& label : c.buttons)
            EXPECT_EQ(accessible_name(dialog_test::button_labelled(&results, label)).utf8_string(), names.at(label));
        auto* close = dialog_test::button_labelled(&results, "Close");
        ASSERT_NE(close, nullptr);
        // "Close" carries wxID_OK and is the default item, so Enter in the list ends the dialog
        // through it.
        EXPECT_EQ(close->GetId(), wxID_OK);
        EXPECT_EQ(results.GetDefaultItem(), close);
    }
}

TEST_F(RipResults, CopySummaryPutsTheTrackTableOnTheClipboard) {
    dialog_test::MessageBoxes boxes;
    RipResultsDialog results(parent.frame, two_results(), "Summary sentence.", album(true, true));
    // A known text is put there first, so that a copy which does nothing cannot pass on what an
    // earlier test left.
    set_clipboard("before");
    wxCommandEvent event;
    results._copy_summary(event);
    // The keyboard test below compares with the same golden file although its dialog has no
    // summary and no log, so neither of them belongs in the copied text.
    EXPECT_EQ(clipboard_text(), read_file(fs::path(KERV_DIALOGS_GOLDEN_DIR) / "results_clipboard.txt"));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "Copied");
    EXPECT_EQ(boxes.shown[0].message, "Track verification results copied to the clipboard.");
    EXPECT_TRUE(boxes.shown[0].style & wxICON_INFORMATION);
}

TEST_F(RipResults, CopySummaryOfNoRowsPutsEmptyTextAndStillSaysSo) {
    dialog_test::MessageBoxes boxes;
    RipResultsDialog results(parent.frame, {}, "", "");
    set_clipboard("before");
    wxCommandEvent event;
    results._copy_summary(event);
    // The text "before" must be gone. The message checked below confirms that the copy ran, since
    // an empty string alone could also mean that the clipboard did not open.
    EXPECT_EQ(clipboard_text(), "");
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].message, "Track verification results copied to the clipboard.");
}

TEST_F(RipResults, AClipboardThatCannotBeOpenedIsLeftAloneWithoutAMessage) {
    dialog_test::MessageBoxes boxes;
    RipResultsDialog results(parent.frame, two_results(), "", "");
    set_clipboard("before");
    ASSERT_TRUE(wxTheClipboard->Open());  // held open: the dialog's Open() fails
    // wxWidgets raises an assertion when the clipboard is opened a second time. The handler is
    // switched off around the call so that Open() simply fails, and is put back straight after it.
    wxAssertHandler_t old = wxSetAssertHandler(nullptr);
    wxCommandEvent event;
    results._copy_summary(event);
    wxSetAssertHandler(old);
    // Must be closed before clipboard_text, which has to open it itself.
    wxTheClipboard->Close();
    EXPECT_EQ(clipboard_text(), "before");
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(RipResults, OpenRipLogOpensItOrSaysWhereItWasLookedFor) {
    const std::string log = album(false, false);
    RipResultsDialog results(parent.frame, two_results(), "", log);
    {
        // Each block has its own recorder and its own list of messages, so counts start from zero
        // while the same dialog stays in use.
        RecordedOpener opener;
        dialog_test::MessageBoxes boxes;
        wxCommandEvent event;
        results._open_log(event);
        // The opener gets the path exactly as it was passed to the constructor.
        EXPECT_EQ(opener.opened, std::vector<std::string>{log});
        EXPECT_TRUE(boxes.shown.empty());
    }
    {
        // Nothing can open it.
        RecordedOpener opener(false);
        // The file is there but the opener returns false, so the message speaks of the application
        // and not of a missing file.
        dialog_test::MessageBoxes boxes;
        wxCommandEvent event;
        results._open_log(event);
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].title, "Rip log");
        EXPECT_EQ(boxes.shown[0].message,
                  "Could not open the rip log.\n\nNo application could be started to open it.");
        EXPECT_TRUE(boxes.shown[0].style & wxICON_ERROR);
    }
    {
        // Deleted while the dialog is open.
        fs::remove(log);
        // This opener would succeed, yet it must not be called: the file is looked for at the
        // moment of the click, before the opener is tried.
        RecordedOpener opener;
        dialog_test::MessageBoxes boxes;
        wxCommandEvent event;
        results._open_log(event);
        EXPECT_TRUE(opener.opened.empty());
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].title, "Rip log not found");
        EXPECT_EQ(boxes.shown[0].message, "The rip log could not be found at:\n" + log);
        EXPECT_TRUE(boxes.shown[0].style & wxICON_ERROR);
    }
}

// The report buttons open the paths captured when the dialog was built; a report gone since
// then is said, not passed over in silence.
TEST_F(RipResults, TheReportButtonsOpenTheReportsBesideTheLog) {
    const std::string log = album(true, true);
    const std::string manifest = (dir.path() / "Kerv Archive Manifest.json").string();
    const std::string archaeology = (dir.path() / "Kerv Disc Archaeology.txt").string();
    RipResultsDialog results(parent.frame, two_results(), "", log);
    EXPECT_EQ(results.manifest_path(), manifest);
    EXPECT_EQ(results.archaeology_path(), archaeology);
    // Sends the click through the button's own event handler, so the binding of the button is
    // tested too. It is handled before ProcessEvent returns, and the results can be read at once
    // without a modal loop.
    auto press_button = [&](const std::string& label) {
        auto* b = dialog_test::button_labelled(&results, label);
        ASSERT_NE(b, nullptr);
        wxCommandEvent click(wxEVT_BUTTON, b->GetId());
        click.SetEventObject(b);
        b->GetEventHandler()->ProcessEvent(click);
    };
    {
        RecordedOpener opener;
        dialog_test::MessageBoxes boxes;
        press_button("Open disc archaeology");
        press_button("Open archive manifest");
        // The order of the presses shows that each button opens its own report and not its
        // neighbour's.
        EXPECT_EQ(opener.opened, (std::vector<std::string>{archaeology, manifest}));
        EXPECT_TRUE(boxes.shown.empty());
    }
    {
        // The manifest goes after the dialog has captured its path, so its button is still there
        // and still pressed.
        fs::remove(manifest);
        RecordedOpener opener(false);
        dialog_test::MessageBoxes boxes;
        press_button("Open archive manifest");
        press_button("Open disc archaeology");
        // The missing manifest never reaches the opener. The report that exists does, and is
        // recorded although the opener fails.
        EXPECT_EQ(opener.opened, std::vector<std::string>{archaeology});
        // One message for each press, in order: first the missing file, then the application that
        // could not be started.
        ASSERT_EQ(boxes.shown.size(), 2u);
        EXPECT_EQ(boxes.shown[0].title, "Archive manifest not found");
        EXPECT_EQ(boxes.shown[0].message, "The archive manifest could not be found at:\n" + manifest);
        EXPECT_EQ(boxes.shown[1].title, "Disc archaeology report");
        EXPECT_EQ(boxes.shown[1].message,
                  "Could not open the disc archaeology report.\n\nNo application could be started to open it.");
    }
}

// The real opener: xdg-open, started with the path as its one argument and no shell, so a path
// full of shell syntax reaches it unchanged.
TEST_F(RipResults, TheDefaultOpenerStartsXdgOpenWithThePathAndNoShell) {
    // A small script named xdg-open takes the place of the real program and writes down what it
    // was given.
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const fs::path seen = dir.path() / "seen.txt";
    {
        std::ofstream script(bin / "xdg-open");
        // Writes the number of arguments, a bar and the first argument. A path split at its spaces
        // would give a count above 1.
        script << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << seen.string() << "'\n";
    }
    // Set after the block has closed the stream: Linux refuses to run a file that is still open
    // for writing, and without the execute right the script would not start.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The name holds a semicolon, a command substitution, quotes and spaces, each of which a shell
    // would act on.
    const fs::path album_dir = dir.path() / "AC;DC $(touch pwned) 'Live'";
    fs::create_directories(album_dir);
    const std::string log = (album_dir / "Kerv CD Rip.log").string();
    touch(log);
    // The script's folder comes first, so the lookup finds it before an installed xdg-open. The
    // rest of the search path is kept, or left empty if the variable is not set.
    const std::string path_env = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ScopedEnv path("PATH", path_env.c_str());
    dialog_test::MessageBoxes boxes;
    RipResultsDialog results(parent.frame, {}, "", log);
    wxCommandEvent event;
    results._open_log(event);
    // The program runs on its own after the call returns, so its output is polled for. The shell
    // creates the file before it writes to it, so the test waits for the bar and not just for the
    // file.
    EXPECT_TRUE(gui_test::wait_until([&] { return read_file(seen).find('|') != std::string::npos; }));
    EXPECT_EQ(read_file(seen), "1|" + log);
    // A shell that ran the substitution would leave this file in its working folder, so the
    // temporary folder and the current one are both checked.
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(RipResults, EscapeEnterAndCloseEndTheDialog) {
    struct Case {
        const char* how;
        std::function<void(wxDialog*)> act;
    };
    const std::vector<Case> cases = {
        {"Enter in the list", [](wxDialog*) { press(WXK_RETURN); }},
        {"Escape", [](wxDialog*) { press(WXK_ESCAPE); }},
        {"a click on Close", [](wxDialog* d) { dialog_test::click(d->FindWindow(wxID_OK)); }},
        {"the close box", [](wxDialog* d) { d->Close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        RipResultsDialog results(parent.frame, two_results(), "", album(true, true));
        // Set inside the callback, so it stays false if the callback is not reached.
        bool ended = false;
        dialog_test::run_modal(&results, [&](wxDialog* d) {
            c.act(d);
            // An action may end the loop at once or through events still to come, so the dialog is
            // asked first and then given limited time to leave its modal state.
            ended = !d->IsModal() || gui_test::wait_until([d] { return !d->IsModal(); }, 2000);
        });
        EXPECT_TRUE(ended);
    }
}

TEST_F(RipResults, TabGoesFromTheListThroughTheButtonsLeftToRight) {
    RipResultsDialog results(parent.frame, two_results(), "", album(true, true));
    wxWindow* start = nullptr;
    std::vector<wxWindow*> stops;
    dialog_test::run_modal(&results, [&](wxDialog* d) {
        start = dialog_test::focus_owner();
        // Five buttons and the list again make six steps, one full circle.
        stops = dialog_test::tab_stops(6);
        d->EndModal(wxID_OK);
    });
    EXPECT_EQ(start, results.list);
    std::vector<wxWindow*> expected;
    // With all three documents present the row is complete. The labels are looked up from left to
    // right, the order in which Tab must meet them.
    for (const char* label : {"Open disc archaeology", "Open archive manifest", "Copy summary", "Open rip log", "Close"})
        expected.push_back(dialog_test::button_labelled(&results, label));
    expected.push_back(results.list);
    EXPECT_EQ(stops, expected);
}

// Copy summary by keyboard in the modal dialog: the clipboard holds the table afterwards.
TEST_F(RipResults, CopySummaryByKeyboard) {
    dialog_test::MessageBoxes boxes;
    RipResultsDialog results(parent.frame, two_results(), "", "");
    set_clipboard("before");
    dialog_test::run_modal(&results, [&](wxDialog*) {
        press(WXK_TAB);    // Copy summary: the first button when there is no log
        press(WXK_SPACE);
        // The message comes after the copy, so its arrival means that the clipboard has been
        // written. Escape then closes the dialog and not something still in progress.
        gui_test::wait_until([&] { return !boxes.shown.empty(); });
        press(WXK_ESCAPE);
    });
    // Exactly one message: Space pressed the button once, and Escape did not copy again.
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(clipboard_text(), read_file(fs::path(KERV_DIALOGS_GOLDEN_DIR) / "results_clipboard.txt"));
}

}  // namespace
