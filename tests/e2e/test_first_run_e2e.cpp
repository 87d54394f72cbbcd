// A newcomer's first runs, by keyboard, through the real program.
//
// The README's road: the demo disc as scripts/run makes it (scripts/demo-disc), a machine without
// a sound device (an SDL audio driver that cannot open), no settings file yet, and then exactly
// the keys the README names: the notice about the sound device, F5, "Set output directory." in
// the "Options." menu with a folder typed into the chooser, Ctrl+L and OK on "Disc identified",
// Ctrl+Enter, Alt+R. The album must be exactly the files and folder the README names.
//
// A settings file the program cannot read: moved aside at start, the user told once (shown and
// spoken), and the first changed option saves the new settings beside the kept file.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discmaker/discmaker.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

constexpr const char* kNoSoundNotice =
    "No sound device could be opened, so track previews and the notification sound are unavailable. Ripping and "
    "disc lookups work as usual.";

// How many times the transcript holds `text` as a whole message.
size_t times_said(const std::string& transcript, const std::string& text) {
    size_t count = 0;
    for (size_t at = transcript.find("\t" + text + "\n"); at != std::string::npos;
         at = transcript.find("\t" + text + "\n", at + 1))
        ++count;
    return count;
}

void write_bytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Every file under `root`, as paths relative to it.
std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) out.insert(entry.path().lexically_relative(root).generic_string());
    return out;
}

class FirstRun : public KeyboardSession {
protected:
    // The program as a newcomer starts it (`launch`): no settings written beforehand; the
    // loopback services know nothing of the demo disc, as the real services do not.
    static fs::path settings_file(const fs::path& data) { return data / "Dravell" / "Kerv CD Vizoro.dat"; }
};

}  // namespace

TEST_F(FirstRun, TheReadmesStepsRipTheDemoDiscIntoTheFolderItNames) {
    // The demo disc, made by the script scripts/run uses.
    const fs::path demo = dir_.path() / "kerv-demo";
    FILE* made = popen(("KERV_MAKE_DISC=" + quoted(KERV_MAKE_DISC_PATH) + " " +
                        quoted(std::string(KERV_SOURCE_DIR) + "/scripts/demo-disc") + " " + quoted(demo.string()))
                           .c_str(),
                       "r");
    ASSERT_NE(made, nullptr);
    char line[4096] = {};
    const bool printed = fgets(line, sizeof line, made) != nullptr;
    ASSERT_EQ(pclose(made), 0);
    ASSERT_TRUE(printed);
    std::string drives = line;
    while (!drives.empty() && drives.back() == '\n') drives.pop_back();
    ASSERT_EQ(fs::path(drives), demo / "drives.json");

    // The folder the user chooses.
    const fs::path music = dir_.path() / "Music";
    fs::create_directories(music);
    const fs::path data = dir_.path() / "data";
    program_env_ = {"SDL_AUDIODRIVER=kerv-no-such-audio-driver"};
    auto program = launch(data, drives);

    // No sound device: said once, shown and spoken; OK goes on.
    const auto notice = box_text(*program, "No sound device");
    ASSERT_TRUE(notice.has_value()) << "no notice about the sound device; the program said:\n" << program->output();
    EXPECT_NE(notice->find(kNoSoundNotice), std::string::npos) << *notice;
    EXPECT_TRUE(said(kNoSoundNotice, 5s)) << read_file(speech_log());
    ASSERT_TRUE(keys("^No sound device$", "Return"));

    // F5 reads the disc.
    ASSERT_TRUE(main_keys(*program, "F5"));

    // "Set output directory.": the first item of the "Options." menu (F10). In the folder chooser
    // Ctrl+L opens the field for a typed location; the folder's path and Enter choose it.
    ASSERT_TRUE(main_keys(*program, "F10 Down Return"));
    const std::string chooser = "^Please select the directory you would like to save the files to\\.$";
    ASSERT_TRUE(window_shown(chooser, 20)) << "the folder chooser did not open";
    ASSERT_TRUE(keys(chooser, "ctrl+l"));
    ASSERT_TRUE(shell("xdotool type --delay 20 " + quoted(music.string() + "/")));
    ASSERT_TRUE(keys(chooser, "Return"));
    for (int i = 0; i < 40 && window_shown(chooser, 0); ++i) std::this_thread::sleep_for(250ms);
    ASSERT_FALSE(window_shown(chooser, 0)) << "the chooser stayed open";
    for (int i = 0; i < 40 && !fs::exists(settings_file(data)); ++i) std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(fs::exists(settings_file(data))) << "the output folder was not saved";
    EXPECT_EQ(fs::path(json::parse(read_file(settings_file(data)))["outputdir"].get<std::string>()), music);

    // Ctrl+L looks the disc up: its CD-Text names it.
    bool named = false;
    for (int attempt = 0; attempt < 10 && !named; ++attempt) {
        ASSERT_TRUE(main_keys(*program, "ctrl+l"));
        if (window_shown("^Disc identified$", 30)) named = true;
        else if (window_shown("^No disc$", 1)) keys("^No disc$", "Return");
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(named) << "the lookup never named the disc; the program said:\n" << program->output();
    const auto identified = box_text(*program, "Disc identified");
    ASSERT_TRUE(identified.has_value());
    EXPECT_NE(identified->find("Kerv Demo Disc by The Virtual Quintet."), std::string::npos) << *identified;
    ASSERT_TRUE(keys("^Disc identified$", "Return"));

    // Ctrl+Enter opens the review; Alt+R rips.
    ASSERT_TRUE(main_keys(*program, "ctrl+Return"));
    ASSERT_TRUE(window_shown("^Review album before ripping$", 20)) << "the review did not open";
    ASSERT_TRUE(keys("^Review album before ripping$", "alt+r"));
    ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 400)) << "no results window; the program said:\n"
                                                             << program->output();

    // Exactly what the README names, in the folder it names.
    const std::string album = "The Virtual Quintet/Kerv Demo Disc/";
    std::set<std::string> expected;
    for (int n = 1; n <= 5; ++n) expected.insert(album + "0" + std::to_string(n) + " - Study No. " + std::to_string(n) + ".flac");
    for (const char* document : {"Kerv CD Rip.cue", "Kerv CD Rip.log", "Kerv Archive Manifest.json",
                                 "Kerv Disc Archaeology.txt", "Kerv ReplayGain.json",
                                 ".Kerv Disc.json"})
        expected.insert(album + document);
    EXPECT_EQ(files_under(music), expected);
    const std::string readme = read_file(fs::path(KERV_SOURCE_DIR) / "README.md");
    for (const std::string& file : expected) {
        const std::string name = fs::path(file).filename().string();
        if (name.ends_with(".flac")) continue;
        EXPECT_NE(readme.find(name), std::string::npos) << "README.md does not name " << name;
    }
    EXPECT_NE(readme.find("`<output folder>/The Virtual Quintet/Kerv Demo Disc/`"), std::string::npos);
    EXPECT_NE(readme.find("01 - Study No. 1.flac"), std::string::npos);

    // The notice was said once only.
    EXPECT_EQ(times_said(read_file(speech_log()), kNoSoundNotice), 1u) << read_file(speech_log());
    ASSERT_TRUE(keys("^Kerv CD Rip results$", "Return"));
    EXPECT_TRUE(program->terminate());
}

// A settings file that cannot be read (each kind in turn): the program starts on the defaults,
// says once where the old file went, and the first changed option ("Secure ripping", the fourth
// item of the "Options." menu) saves beside it, never over it. A missing file starts silently and
// nothing is written until that save.
TEST_F(FirstRun, AnUnreadableSettingsFileIsKeptAsideAndTheUserToldOnce) {
    discmaker::make_disc(discmaker::simple_disc(2, 150, 3), dir_.path() / "disc");
    discmaker::DriveSpec drive;
    drive.disc = dir_.path() / "disc" / "disc.cue";
    discmaker::write_drives_file(drives_file(), {drive});

    const std::string user = "{\n  \"_schema\": 2,\n  \"drive_offsets\": {\n    \"plextor|px-716a\": 30\n  },\n"
                             "  \"outputdir\": \"/home/me/Music\",\n  \"outputformat\": \"wav\"";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file (a first run)
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"cut off", user, "malformed"},
        {"not JSON", "outputdir=/home/me/Music\n", "malformed"},
        {"byte-order mark", "\xEF\xBB\xBF" + user + "\n}", "malformed"},
        {"schema not a number", user + ",\n  \"_schema\": \"2.0.1\"\n}", "malformed"},
        {"over the size limit", "{\"outputdir\": \"" + std::string(kerv_config::MAX_FILE_BYTES, 'm') + "\"}",
         "unreadable"},
        {"missing", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = dir_.path() / ("data-" + std::to_string(&c - cases.data()));
        const fs::path file = settings_file(data);
        fs::create_directories(file.parent_path());
        if (c.content) write_bytes(file, *c.content);
        fs::remove(speech_log());
        auto program = launch(data, drives_file());

        std::string sentence;
        if (c.content) {
            const auto shown = box_text(*program, "Settings not read");
            ASSERT_TRUE(shown.has_value()) << "nothing was shown; the program said:\n" << program->output();
            const std::string transcript = read_file(speech_log());
            const std::string start = "\tKerv could not read its settings file (";
            const size_t at = transcript.find(start);
            ASSERT_NE(at, std::string::npos) << transcript;
            sentence = transcript.substr(at + 1, transcript.find('\n', at) - at - 1);
            EXPECT_NE(shown->find(sentence), std::string::npos) << *shown << "\n" << sentence;
            EXPECT_NE(sentence.find("so it is using the default settings. The old file was kept as \"" +
                                    file.string() + "." + c.reason + "-"),
                      std::string::npos)
                << sentence;
            ASSERT_TRUE(keys("^Settings not read$", "Return"));
        } else {
            EXPECT_FALSE(window_shown("^Settings not read$", 5)) << "a first run was told about its settings";
            EXPECT_FALSE(fs::exists(file)) << "a first run wrote settings before any option was changed";
        }

        // One changed option saves the settings: a new file, the old one kept whole beside it.
        ASSERT_TRUE(main_keys(*program, "F10 Down Down Down Down Return"));
        for (int i = 0; i < 40 && !fs::exists(file); ++i) std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(fs::exists(file)) << "the option was not saved";
        std::this_thread::sleep_for(300ms);
        const json saved = json::parse(read_file(file));
        EXPECT_EQ(saved["secure_rip"], false) << saved.dump();
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            if (entry.path() != file && entry.is_regular_file()) kept.push_back(entry.path());
        if (c.content) {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(read_file(kept[0]) == *c.content) << "the old file was not kept whole";
            EXPECT_EQ(times_said(read_file(speech_log()), sentence), 1u) << read_file(speech_log());
        } else {
            EXPECT_TRUE(kept.empty());
            EXPECT_EQ(read_file(speech_log()).find("settings file"), std::string::npos) << read_file(speech_log());
        }
        EXPECT_FALSE(window_shown("^Settings not read$", 1)) << "the notice came again";
        EXPECT_TRUE(program->terminate());
    }
}
