// The "Options." menu's settings commands in a real main frame: what each asks, what it stores
// in the shared record, and the settings file each one writes at once.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kerv_config.h"
#include "test_mywin_util.h"
#include "test_options_dialogs.h"

namespace {

using namespace options_test;
namespace fs = std::filesystem;

// A file that cannot be opened gives nullopt, which keeps a missing file apart from an empty one.
// Binary mode hands over the bytes unchanged for the exact comparisons.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The settings file's exact text for the given values (every other one the default). String
// values are given as they stand in the file, quotes and escapes included.
struct FileText {
    // Each field is pasted into the file text as it stands, so booleans and numbers are bare words
    // while strings bring their own quotes.
    std::string accuraterip_enabled = "true";
    std::string batch_archive = "false";
    std::string drive = "0";
    std::string drive_offsets = "{}";
    std::string outputdir = R"x("")x";
    std::string outputformat = R"x("flac")x";
    // One backslash in the record is two in the file: the record's %albumartist\%album appears
    // here as %albumartist\\%album. The raw string keeps both characters visible.
    std::string outputname = R"x("%albumartist\\%album\\%discdir%tracknum - %name")x";
    std::string secure_rip = "true";

    // Builds the whole file with keys in alphabetical order, an indent of two spaces and no
    // newline at the end. The tests compare it byte for byte, so a new setting or a changed order
    // has to be reflected here.
    std::string text() const {
        return "{\n"
               "  \"_schema\": 2,\n"
               "  \"accuraterip_enabled\": " + accuraterip_enabled + ",\n"
               "  \"batch_archive\": " + batch_archive + ",\n"
               "  \"drive\": " + drive + ",\n"
               "  \"drive_offsets\": " + drive_offsets + ",\n"
               "  \"outputdir\": " + outputdir + ",\n"
               "  \"outputformat\": " + outputformat + ",\n"
               "  \"outputname\": " + outputname + ",\n"
               "  \"secure_rip\": " + secure_rip + "\n"
               "}";
    }
};

class Options : public testing::Test {
protected:
    // The frame member is constructed before SetUp runs, so APPDATA already names a fresh folder
    // when the settings path is asked for.
    void SetUp() override {
        reset_settings();
        settings_file = kerv_config::settings_path();
        // The file lies one folder below APPDATA. The check stops the test before a command could
        // write to a settings file outside the temporary folder.
        ASSERT_EQ(settings_file.parent_path().parent_path(), fs::path(std::getenv("APPDATA")));
        ASSERT_FALSE(fs::exists(settings_file));
    }
    void TearDown() override { reset_settings(); }

    // Runs a menu command of "Options." with the dialogs answered in order.
    std::vector<Seen> run(const std::string& label, std::vector<Answer> answers) {
        // The hook answers dialogs only while this object lives, so it must exist before the
        // command runs.
        DialogScript script(std::move(answers));
        run_menu(frame.frame.get(), "Options.", label);
        // Together these two checks demand an exact match: no dialog beyond the given answers, and
        // no answer left over. A menu label that is not found also leaves its answers unused.
        EXPECT_EQ(script.unexpected, 0) << label;
        EXPECT_TRUE(script.all_answered()) << label;
        return script.seen;
    }

    // Built anew for each test, and destroyed only after TearDown has put the settings back.
    mywin_test::Frame frame;
    fs::path settings_file;
};

TEST_F(Options, EachCommandStoresItsValueAndRewritesTheWholeSettingsFile) {
    struct Case {
        const char* name;
        // Runs after the menus have been rebuilt, so what it changes is not reflected in the check
        // marks.
        std::function<void()> before;  // the shared record before the command
        const char* label;
        std::vector<Answer> answers;
        std::function<void()> check;   // the shared record afterwards
        // The expected file for this row, made from the defaults with only the affected values
        // replaced.
        FileText file;
    };
    const std::string music = (fs::temp_directory_path() / "Kerv Music ä").string();
    // Slashes in a template turn into backslashes, so "%album/%name" is stored as "%album\%name".
    // This happens even when the prompt is cancelled, and the file is written then too. An empty
    // template is accepted as a value and does not bring back the default.
    std::vector<Case> cases = {
        {"output folder chosen", [] {}, "Set output directory.", {folder(music)},
         [&] { EXPECT_EQ(g.outputdir, music); },
         [&] { FileText f; f.outputdir = nlohmann::json(music).dump(-1, ' ', false); return f; }()},
        {"template with slashes", [] {}, "Set name format.", {type("%artist/%album/%tracknum - %name")},
         [] { EXPECT_EQ(g.outputname, "%artist\\%album\\%tracknum - %name"); },
         [] { FileText f; f.outputname = R"x("%artist\\%album\\%tracknum - %name")x"; return f; }()},
        {"empty template", [] {}, "Set name format.", {type("")}, [] { EXPECT_EQ(g.outputname, ""); },
         [] { FileText f; f.outputname = R"x("")x"; return f; }()},
        {"template prompt cancelled", [] { g.outputname = "%album/%name"; }, "Set name format.", {cancel()},
         [] { EXPECT_EQ(g.outputname, "%album\\%name"); },
         [] { FileText f; f.outputname = R"x("%album\\%name")x"; return f; }()},
        {"format chosen", [] {}, "Set output format.", {format_row(4)},
         [] { EXPECT_EQ(g.outputformat, "mp3 (320)"); },
         [] { FileText f; f.outputformat = R"x("mp3 (320)")x"; return f; }()},
        // The chooser opens on the format in force: confirmed untouched, it keeps it.
        {"format chooser confirmed untouched", [] { g.outputformat = "ogg"; }, "Set output format.", {ok()},
         [] { EXPECT_EQ(g.outputformat, "ogg"); },
         [] { FileText f; f.outputformat = R"x("ogg")x"; return f; }()},
        // Escape (or the close box) keeps the setting.
        {"format chooser cancelled", [] { g.outputformat = "mp3 (128)"; }, "Set output format.", {format_row_then_cancel(0)},
         [] { EXPECT_EQ(g.outputformat, "mp3 (128)"); },
         [] { FileText f; f.outputformat = R"x("mp3 (128)")x"; return f; }()},
        {"secure ripping off", [] {}, "Secure ripping (recommended)", {},
         [] { EXPECT_EQ(g.secure_rip, std::optional<bool>(false)); },
         [] { FileText f; f.secure_rip = "false"; return f; }()},
        {"AccurateRip off", [] {}, "Verify with AccurateRip", {},
         [] { EXPECT_EQ(g.accuraterip_enabled, std::optional<bool>(false)); },
         [] { FileText f; f.accuraterip_enabled = "false"; return f; }()},
        {"batch archive mode on", [] {}, "Batch archive mode: eject after a successful disc", {ok()},
         [] { EXPECT_TRUE(g.batch_archive); },
         [] { FileText f; f.batch_archive = "true"; return f; }()},
        {"old MP3 value and a drive index saved normalised", [] {
             // Normalising concerns the file only: " MP3 (392)" is written as "mp3 (320)" while
             // the record keeps its old text. Absent drive offsets are written as an empty object.
             g.outputformat = " MP3 (392)";
             g.drive = 2;
             g.drive_offsets.reset();
         },
         "Secure ripping (recommended)", {},
         [] { EXPECT_EQ(g.outputformat, " MP3 (392)"); },
         [] { FileText f; f.secure_rip = "false"; f.outputformat = R"x("mp3 (320)")x"; f.drive = "2"; return f; }()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_settings();
        // Without this, a command that failed to save could pass on the file left by the row
        // before.
        fs::remove(settings_file);
        // The check items show the record as it is when the menus are built.
        frame->showpanel(frame->panel);
        c.before();
        // A check item is flipped before its event is sent. Both ripping items start ticked after
        // the reset, so running either one switches it off.
        run(c.label, c.answers);
        c.check();
        EXPECT_EQ(read_file(settings_file), c.file.text());
    }
}

TEST_F(Options, PromptsShowTheirExactQuestionsAndCurrentValues) {
    g.outputname = "%album\\%name";
    // The prompt carries its question in the title, which is what a screen reader announces, so
    // the text is expected there and not in the message.
    auto seen = run("Set name format.", {cancel()});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title,
              "Filename/folder template. Available tokens: %albumartist, %artist, %album, %year, %genre, "
              "%discnum, %disctotal, %discdir, %tracknum, %name. %discdir is empty for single-disc releases "
              "and creates a CD N folder for multi-disc releases.");
    EXPECT_EQ(seen[0].value, "%album\\%name");

    g.outputdir = "/somewhere/else";
    // The template command above saves even when cancelled, so its file has to go before the
    // folder chooser can be shown to save nothing.
    fs::remove(settings_file);
    seen = run("Set output directory.", {cancel()});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "folder");
    EXPECT_EQ(seen[0].message, "Please select the directory you would like to save the files to.");
    // Where it starts is checked on the shown chooser (FolderChooserStartsInTheOutputFolder...).
    EXPECT_EQ(g.outputdir, "/somewhere/else");
    EXPECT_FALSE(fs::exists(settings_file));  // a cancelled chooser saves nothing
}

// The folder chooser, shown for real, starts in the output folder (else the home folder) with
// its Open button enabled, so that Enter takes the folder shown. Left to itself GTK opened an
// empty "Recent" view where Open stayed disabled.
TEST_F(Options, FolderChooserStartsInTheOutputFolderElseTheHomeFolder) {
    // An existing folder for the first row. The third row names a folder inside it that is not
    // created, which has to lead to the home folder.
    TempDir music;
    struct Case {
        const char* name;
        std::string outputdir;
        std::string expected;
    } cases[] = {
        {"output folder set", music.path().string(), music.path().string()},
        {"no output folder", "", wxGetHomeDir().utf8_string()},
        {"output folder gone", (music.path() / "gone").string(), wxGetHomeDir().utf8_string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g.outputdir = c.outputdir;
        // These two live outside the callback so that the last values seen can still be checked
        // after the dialog has closed, also when the wait ran out.
        std::string current_folder;
        bool open_enabled = false;
        // This answer lets the dialog open for real, unlike the ones that return a result at once.
        // The callback then has to close it.
        DialogScript script({shown([&](wxDialog* d) {
            GtkWidget* chooser = static_cast<GtkWidget*>(d->GetHandle());
            // The chooser fills its view in idle time.
            gui_test::wait_until([&] {
                // GTK returns a newly allocated string or null: null is read as an empty path, and
                // the string is freed on each poll.
                gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
                current_folder = folder ? folder : "";
                g_free(folder);
                // The widget is null when the dialog has no button for this response, which counts
                // as not enabled.
                GtkWidget* open = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
                open_enabled = open && gtk_widget_is_sensitive(open);
                return current_folder == c.expected && open_enabled;
            }, 3000);
            // Sent whether or not the wait succeeded. Otherwise the modal dialog would stay open
            // and run_menu below would not return.
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);  // nothing stored
        })});
        run_menu(frame.frame.get(), "Options.", "Set output directory.");
        EXPECT_EQ(script.seen.size(), 1u);
        EXPECT_EQ(current_folder, c.expected);
        EXPECT_TRUE(open_enabled);
        // The cancel must leave the setting alone, even where the chooser fell back to the home
        // folder.
        EXPECT_EQ(g.outputdir, c.outputdir);
    }
}

TEST_F(Options, BatchArchiveSwitchSaysWhichWayItWent) {
    // The order matters: the switch is off after the reset, so the first run turns it on and the
    // second turns it off again.
    for (const char* state : {"on", "off"}) {
        SCOPED_TRACE(state);
        const auto seen = run("Batch archive mode: eject after a successful disc", {ok()});
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "Batch archive mode");
        EXPECT_EQ(seen[0].message,
                  std::string("Batch archive mode is now ") + state +
                      ". After a successful disc, Kerv will eject it and prompt for the next disc. "
                      "Verification warnings are still shown first.");
        // The style holds several flags in one number, so only the icon's bit is tested.
        EXPECT_TRUE(seen[0].style & wxICON_INFORMATION);
    }
}

// ---- The drive offset ----

class DriveOffset : public Options {
protected:
    void SetUp() override {
        // The base class comes first because it resets the settings and checks the settings path;
        // the drive's description is added afterwards.
        Options::SetUp();
        // The info structure stores plain pointers, so the texts are static to outlive this
        // function. Their outer spaces check the trimming: the messages show "KERV VIRTUAL CD" and
        // the key is "kerv|virtual cd".
        static const char vendor[] = " KERV ";
        static const char product[] = "VIRTUAL CD ";
        BASS_CD_INFO info{};
        info.vendor = vendor;
        info.product = product;
        info.rev = "1.0";
        g.info = info;
    }
    void TearDown() override {
        // Cleared before the base class finishes, so no later test finds a drive description left
        // in the shared record.
        g.info.reset();
        Options::TearDown();
    }
};

TEST_F(DriveOffset, AnswersAreStoredClearedOrRefused) {
    const std::string cleared =
        "The saved drive offset was cleared. Kerv will try the AccurateRip drive database on the next rip.";
    const std::string whole = "The drive offset must be a whole number of samples, for example 6, 667, or -6.";
    const std::string large = "That offset is implausibly large; it was not saved.";
    // Offsets from -10000 to 10000 are accepted, both ends included: 10000 is stored and 10001 is
    // refused. A number with too many digits for an int is still called implausibly large, not
    // malformed. A refused answer keeps the entry that was there.
    struct Case {
        const char* name;
        // Absent means that the drive has no entry, which the prompt shows as "auto". A stored
        // 50000 is out of range and is shown as "auto" too, yet a cancel leaves it in place.
        std::optional<int> stored;
        Answer answer;
        std::string shown_default;
        std::optional<int> expected;  // the drive's entry afterwards
        std::string box_title;  // empty: no box after the prompt
        std::string box_text;
        // Whether the command writes the file. It also decides which icon the box is expected to
        // carry: information when saved, error when refused.
        bool saved;
    } cases[] = {
        {"auto in capitals with spaces", 6, type("  AUTO "), "6", std::nullopt, "AccurateRip", cleared, true},
        {"empty answer", 6, type(""), "6", std::nullopt, "AccurateRip", cleared, true},
        // Escape or Cancel changes nothing, saves nothing and shows no box.
        {"cancel without a stored offset", std::nullopt, cancel(), "auto", std::nullopt, "", "", false},
        {"cancel with 6 stored", 6, cancel(), "6", 6, "", "", false},
        {"plus sign", std::nullopt, type("+667"), "auto", 667, "AccurateRip",
         "Saved AccurateRip read offset +667 samples for KERV VIRTUAL CD.", true},
        {"minus zero", std::nullopt, type("-0"), "auto", 0, "AccurateRip",
         "Saved AccurateRip read offset +0 samples for KERV VIRTUAL CD.", true},
        {"negative", 12, type(" -6 "), "12", -6, "AccurateRip",
         "Saved AccurateRip read offset -6 samples for KERV VIRTUAL CD.", true},
        {"upper limit", std::nullopt, type("10000"), "auto", 10000, "AccurateRip",
         "Saved AccurateRip read offset +10000 samples for KERV VIRTUAL CD.", true},
        {"lower limit", std::nullopt, type("-10000"), "auto", -10000, "AccurateRip",
         "Saved AccurateRip read offset -10000 samples for KERV VIRTUAL CD.", true},
        {"beyond the limit", 6, type("10001"), "6", 6, "Invalid offset", large, false},
        {"far beyond", std::nullopt, type("-99999999999999999999"), "auto", std::nullopt, "Invalid offset", large, false},
        {"fraction", 6, type("6.5"), "6", 6, "Invalid offset", whole, false},
        {"word", 6, type("six"), "6", 6, "Invalid offset", whole, false},
        {"number and word", 6, type("6 samples"), "6", 6, "Invalid offset", whole, false},
        {"sign alone", 6, type("-"), "6", 6, "Invalid offset", whole, false},
        {"implausible stored value is not offered", 50000, type(""), "auto", std::nullopt, "AccurateRip", cleared,
         true},
        {"implausible stored value kept by a cancel", 50000, cancel(), "auto", 50000, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_settings();
        fs::remove(settings_file);
        // The entry of another drive is always present, to show that storing or clearing touches
        // this drive's entry alone.
        if (c.stored) g.drive_offsets = std::map<std::string, int>{{"kerv|virtual cd", *c.stored}, {"other|drive", 3}};
        else g.drive_offsets = std::map<std::string, int>{{"other|drive", 3}};

        // The prompt needs one answer, and a result or error box a second one. A cancel therefore
        // expects one dialog in all and the other rows two.
        const bool boxed = !c.box_title.empty();
        std::vector<Answer> answers{c.answer};
        if (boxed) answers.push_back(ok());
        const auto seen = run("Set AccurateRip drive offset...", answers);
        // Has to stop the test on a mismatch, as seen[0] and, with a box, seen[1] are read below.
        ASSERT_EQ(seen.size(), boxed ? 2u : 1u);
        EXPECT_EQ(seen[0].title,
                  "AccurateRip read offset for KERV VIRTUAL CD, in samples. Enter 'auto' to forget the saved "
                  "value and look it up again.");
        EXPECT_EQ(seen[0].value, c.shown_default);
        if (boxed) {
            EXPECT_EQ(seen[1].title, c.box_title);
            EXPECT_EQ(seen[1].message, c.box_text);
            EXPECT_TRUE(seen[1].style & (c.saved ? wxICON_INFORMATION : wxICON_ERROR));
        }

        // The other drive's 3 is expected in every row, and this drive's entry only where one
        // should remain.
        std::map<std::string, int> expected{{"other|drive", 3}};
        if (c.expected) expected["kerv|virtual cd"] = *c.expected;
        EXPECT_EQ(g.drive_offsets, expected);
        if (c.saved) {
            FileText f;
            // The nested object is indented by four spaces and sorted by key, so "kerv|virtual cd"
            // comes before "other|drive". For "+667" the first line holds 667, without the plus
            // sign. After clearing, only the other drive's line is left.
            f.drive_offsets = c.expected ? "{\n    \"kerv|virtual cd\": " + std::to_string(*c.expected) +
                                               ",\n    \"other|drive\": 3\n  }"
                                         : "{\n    \"other|drive\": 3\n  }";
            EXPECT_EQ(read_file(settings_file), f.text());
        } else {
            EXPECT_FALSE(fs::exists(settings_file));
        }
    }
}

TEST_F(DriveOffset, WithoutDriveInformationTheKeyIsTheBarAlone) {
    // Undoes the description set by SetUp, so that the command has neither a stored vendor nor a
    // stored product.
    g.info.reset();
    mywin_test::Drives no_drives;  // the CD add-on has no drive to describe
    g.drive_offsets.reset();
    const auto seen = run("Set AccurateRip drive offset...", {type("6"), ok()});
    ASSERT_EQ(seen.size(), 2u);
    // Vendor and product are both empty and only the space between them remains, hence the two
    // spaces before the comma.
    EXPECT_EQ(seen[0].title,
              "AccurateRip read offset for  , in samples. Enter 'auto' to forget the saved value and look it "
              "up again.");
    EXPECT_EQ(seen[1].message, "Saved AccurateRip read offset +6 samples for  .");
    // The offsets were absent before, so the command has to create the map. The key joins an empty
    // vendor and an empty product with "|".
    EXPECT_EQ(g.drive_offsets, (std::map<std::string, int>{{"|", 6}}));
}

// ---- Failing saves ----

TEST_F(Options, AFailingSaveShowsTheErrorEveryTimeAndTheValuesStayInUse) {
    // A data folder that cannot be created: APPDATA names a file.
    const fs::path blocker = fs::path(std::getenv("APPDATA")) / "not-a-folder";
    // The temporary stream is closed at the end of this statement, so the file exists before
    // APPDATA is pointed at it. A folder cannot be created below a file, which makes the save
    // fail.
    std::ofstream(blocker) << "x";
    // Set after the frame was built, so only the saves that follow see the unusable path; the
    // earlier value returns when the test ends.
    ScopedEnv appdata("APPDATA", blocker.c_str());

    for (const char* label : {"Secure ripping (recommended)", "Verify with AccurateRip"}) {
        SCOPED_TRACE(label);
        // The single answer is for the error box, since these two commands show no dialog when the
        // save works.
        const auto seen = run(label, {ok()});
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "Settings error");
        // Searching backwards from position 0 can only match at the very start, so this tests the
        // prefix. The length check below requires that a reason follows it.
        EXPECT_EQ(seen[0].message.rfind("Kerv could not save its settings: ", 0), 0u) << seen[0].message;
        EXPECT_GT(seen[0].message.size(), std::string("Kerv could not save its settings: ").size());
        EXPECT_TRUE(seen[0].style & wxICON_WARNING);
        EXPECT_TRUE(seen[0].style & wxOK);
    }
    // The switches keep their new values although neither could be written to disk.
    EXPECT_EQ(g.secure_rip, std::optional<bool>(false));
    EXPECT_EQ(g.accuraterip_enabled, std::optional<bool>(false));

    // The batch switch shows the save error and then its own message.
    const auto seen = run("Batch archive mode: eject after a successful disc", {ok(), ok()});
    // The error comes first and does not stop the command: its own message follows and the mode is
    // on.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Settings error");
    EXPECT_EQ(seen[1].title, "Batch archive mode");
    EXPECT_TRUE(g.batch_archive);
}

TEST_F(Options, AboutBoxNamesTheProgramAndVersion) {
    // The hook must be in place before the call, which shows a modal box and would otherwise wait
    // for a user.
    DialogScript script({ok()});
    wxCommandEvent event;
    // Called directly, because neither menu holds an item for it that run_menu could find.
    frame->show_about(event);
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "About Kerv CD Vizoro");
    EXPECT_EQ(script.seen[0].message, "Kerv CD Vizoro 1.0\n\nAccessibility-first secure CD archival for Linux.");
}

}  // namespace
