// The program as a blind user hears it: the real program driven from the keyboard, with Orca
// running, both speaking through a private speech-dispatcher whose only voice writes down when
// each message begins and when it has been spoken to the end. The transcript (KERV_SPEECH_LOG)
// tells what the program sent; the recorder tells what was heard. A message cancelled while it
// waited or while it was spoken has no DONE after its BEGIN; a dropped one has no BEGIN at all.
//
// The voice "speaks" each message for 0.2 s, so that the program's messages and Orca's queue and
// compete for the voice as they would with a real synthesiser. Without speech-dispatcher or Orca
// (scripts/setup installs both) the tests are skipped.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kerv_process.h"
#include "discid.h"
#include "discmaker/discmaker.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

constexpr int kTracks = 3;
constexpr int kSectors = 300;
constexpr int kReadOffset = 6;

// One message as the recorder wrote it: its text, and whether it was spoken to the end.
struct Utterance {
    std::string text;
    bool whole = false;
};

// Whitespace runs become one space (the recorder's shell folds them), and every character outside
// ASCII becomes "?" (the voice gets its text in Latin-1, with "?" for what Latin-1 lacks): a text
// from the program and the same text as the recorder wrote it compare equal.
std::string comparable(const std::string& text, bool utf8) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (!utf8 || (c & 0xC0) == 0xC0) {
            out += '?';  // a Latin-1 byte, or the first byte of a UTF-8 sequence
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

class HeardWithOrca : public KeyboardSession {
protected:
    void SetUp() override {
        KeyboardSession::SetUp();
        if (IsSkipped()) return;
        if (!shell("command -v speech-dispatcher >/dev/null"))
            GTEST_SKIP() << "speech-dispatcher is not installed (scripts/setup installs it)";
        if (!shell("command -v orca >/dev/null")) GTEST_SKIP() << "Orca is not installed (scripts/setup installs it)";
        // Orca runs once per user: it refuses to start beside another, and the user's own must never be
        // replaced by a test.
        if (shell("pgrep -u \"$(id -u)\" -x orca >/dev/null"))
            GTEST_SKIP() << "another Orca of this user is running; Orca starts only once per user";
        ASSERT_NO_FATAL_FAILURE(start_speech_service());
        ASSERT_NO_FATAL_FAILURE(start_orca());
        program_env_ = {"SPEECHD_ADDRESS=unix_socket:" + socket_path().string(), "KERV_SPEECH_AUTOSPAWN=0"};

        discmaker::make_disc(discmaker::simple_disc(kTracks, kSectors, 11), dir_.path() / "disc");
        discmaker::DriveSpec drive;
        drive.read_offset = kReadOffset;
        drive.disc = dir_.path() / "disc" / "disc.cue";
        discmaker::write_drives_file(drives_file(), {drive});
        serve_offset_page(kReadOffset);
        serve_accuraterip(kTracks, kSectors, read_file(dir_.path() / "disc" / "disc.bin"));
    }
    void TearDown() override {
        orca_.terminate();
        speech_service_.terminate();
    }

    fs::path socket_path() const { return dir_.path() / "speechd.sock"; }
    fs::path said_log() const { return dir_.path() / "said.log"; }

    // speech-dispatcher on a socket of the test's own, with the recorder as its only voice. The
    // recorder takes each message whole: no splitting at punctuation ("`" stands in for a
    // delimiter no message has), no length limit.
    void start_speech_service() {
        const fs::path conf = dir_.path() / "speechd";
        fs::create_directories(conf / "modules");
        fs::create_directories(dir_.path() / "speechd-logs");
        std::ofstream(conf / "speechd.conf") << "Timeout 0\n"
                                                "LogLevel 3\n"
                                                "AudioOutputMethod \"alsa\"\n"
                                                "AudioALSADevice \"null\"\n"
                                                "AddModule \"recorder\" \"sd_generic\" \"recorder.conf\"\n"
                                                "DefaultModule recorder\n";
        const std::string log = said_log().string();
        std::ofstream(conf / "modules" / "recorder.conf")
            << "GenericExecuteSynth \"set -f; said='$DATA'; echo BEGIN $said >> " << log << "; sleep 0.2; echo DONE >> "
            << log << "\"\n"
            << "GenericMaxChunkLength 100000\n"
            << "GenericDelimiters \"`\"\n"
            << "AddVoice \"en\" \"MALE1\" \"recorder\"\n";
        kerv_process::ChildOptions options;
        options.feed_stdin = false;
        options.capture_stderr = false;
        speech_service_.start({"speech-dispatcher", "-s", "-t", "0", "-c", "unix_socket", "-S",
                               socket_path().string(), "-C", conf.string(), "-L", (dir_.path() / "speechd-logs").string(),
                               "-P", (dir_.path() / "speechd.pid").string()},
                              options);
        ASSERT_TRUE(until(10s, [&] { return fs::exists(socket_path()) || !speech_service_.running(); }));
        ASSERT_TRUE(speech_service_.running()) << "the private speech-dispatcher did not start";
    }

    // Orca with preferences of its own, speaking through the private service. It is ready once
    // it is registered on AT-SPI and has said that the screen reader is on.
    void start_orca() {
        fs::create_directories(dir_.path() / "orca");
        ScopedEnv address("SPEECHD_ADDRESS", ("unix_socket:" + socket_path().string()).c_str());
        kerv_process::ChildOptions options;
        options.feed_stdin = false;
        options.capture_stderr = false;
        orca_.start({"/bin/sh", "-c",
                     "exec orca -u " + quoted((dir_.path() / "orca").string()) + " >" +
                         quoted((dir_.path() / "orca.log").string()) + " 2>&1"},
                    options);
        ASSERT_TRUE(until(60s, [&] { return heard_whole("Screen reader on."); }))
            << "Orca did not start speaking:\n" << read_file(dir_.path() / "orca.log") << read_file(said_log());
        ASSERT_TRUE(until(60s, [&] {
            return shell("/usr/bin/python3 -c \"import pyatspi, sys; "
                         "sys.exit(0 if any(a is not None and a.name == 'orca' for a in pyatspi.Registry.getDesktop(0)) "
                         "else 1)\" 2>/dev/null");
        })) << "Orca is not registered on AT-SPI";
    }

    // Polls `done` until it holds or `limit` has passed.
    template <class Done>
    static bool until(std::chrono::seconds limit, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    // What the recorder wrote, message by message.
    std::vector<Utterance> heard() const {
        std::vector<Utterance> out;
        std::istringstream in(read_file(said_log()));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("BEGIN ", 0) == 0 || line == "BEGIN") out.push_back({line.size() > 6 ? line.substr(6) : ""});
            else if (line == "DONE" && !out.empty()) out.back().whole = true;
        }
        return out;
    }
    bool heard_whole(const std::string& text) const {
        const std::string wanted = comparable(text, true);
        for (const auto& u : heard())
            if (u.whole && comparable(u.text, false) == wanted) return true;
        return false;
    }
    // True when some message that holds `part`, other than `except`, was spoken to the end.
    bool heard_within(const std::string& part, const std::string& except = "") const {
        const std::string wanted = comparable(part, true), skipped = comparable(except, true);
        for (const auto& u : heard()) {
            const std::string text = comparable(u.text, false);
            if (u.whole && text != skipped && text.find(wanted) != std::string::npos) return true;
        }
        return false;
    }

    // What the program sent to the speech service, message by message (the transcript).
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(speech_log()));
        for (std::string line; std::getline(in, line);) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            std::string text;
            for (size_t i = tab + 1; i < line.size(); ++i) {
                if (line[i] != '\\' || i + 1 == line.size()) {
                    text += line[i];
                    continue;
                }
                const char e = line[++i];
                text += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            }
            out.push_back(text);
        }
        return out;
    }
    // The messages the program sent that were not spoken to the end.
    std::vector<std::string> not_heard() const {
        std::vector<std::string> out;
        for (const auto& text : sent())
            if (!heard_whole(text)) out.push_back(text);
        return out;
    }
    std::string report() const {
        return "sent:\n" + read_file(speech_log()) + "heard:\n" + read_file(said_log());
    }

    kerv_process::ChildProcess speech_service_;
    kerv_process::ChildProcess orca_;
};

// The whole keyboard rip of a three-track disc: every step and verdict the program sent is spoken
// to its end, the outcome with its summary too; Orca reads the results dialog's title and summary
// when it opens. Then the archive audit of the same library, opened from the menu: Orca reads its
// title and its counts.
TEST_F(HeardWithOrca, AKeyboardRipIsHeardToItsOutcomeAndItsDialogsAreRead) {
    const fs::path music = dir_.path() / "Music";
    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << program->output() << report();

    std::string outcome;
    ASSERT_TRUE(until(30s, [&] {
        for (const auto& text : sent())
            if (text.rfind("Rip completed. ", 0) == 0) outcome = text;
        return !outcome.empty();
    })) << report();
    const std::string summary = outcome.substr(std::string("Rip completed. ").size());
    EXPECT_NE(summary.find("3/3"), std::string::npos) << summary;
    EXPECT_TRUE(until(60s, [&] { return not_heard().empty(); }))
        << "never spoken whole:\n" << testing::PrintToString(not_heard()) << "\n" << report();
    for (const char* step : {"Track 1 of 3 completed.", "Track 3 of 3 completed."})
        EXPECT_TRUE(heard_within(step)) << step << "\n" << report();
    EXPECT_TRUE(heard_whole(outcome)) << report();

    // The results dialog: Orca reads its title and the summary, which is no control of its own.
    EXPECT_TRUE(until(30s, [&] { return heard_within("Kerv CD Rip results"); })) << report();
    EXPECT_TRUE(until(30s, [&] { return heard_within(summary, outcome); })) << report();
    ASSERT_TRUE(keys("^Kerv CD Rip results$", "Return"));

    // Options menu (F10), its eighth item, and the library chooser opens on the output folder.
    ASSERT_TRUE(main_keys(*program, "F10 Down Down Down Down Down Down Down Down Return"));
    ASSERT_TRUE(window_shown("^Choose a Kerv music library to revalidate$", 30)) << report();
    ASSERT_TRUE(keys("^Choose a Kerv music library to revalidate$", "ctrl+l"));
    ASSERT_TRUE(shell("xdotool type --delay 20 " + quoted(music.string())));
    ASSERT_TRUE(shell("xdotool key --delay 150 Return"));
    ASSERT_TRUE(window_shown("^Kerv archive revalidation$", 60)) << report();
    const std::string counts = "1 album manifest(s) checked. 3 track file(s) verified; 0 changed or invalid; 0 missing.";
    EXPECT_TRUE(until(30s, [&] { return heard_within("Kerv archive revalidation"); })) << report();
    EXPECT_TRUE(until(30s, [&] { return heard_within(counts); })) << report();
    EXPECT_TRUE(until(30s, [&] { return not_heard().empty(); }))
        << "never spoken whole:\n" << testing::PrintToString(not_heard()) << "\n" << report();
    ASSERT_TRUE(keys("^Kerv archive revalidation$", "Escape"));
    EXPECT_TRUE(program->terminate());
}

// A lookup that MusicBrainz answers with one release: the cover arrives while "Disc identified"
// is still open, and "Cover artwork finished downloading in the background." is heard whole.
TEST_F(HeardWithOrca, ACoverDownloadedBehindTheLookupsBoxIsHeard) {
    const auto offsets = [] {
        std::vector<int64_t> out;
        for (int i = 0; i < kTracks; ++i) out.push_back(150 + int64_t{i} * kSectors);
        return out;
    }();
    const std::string disc_id = vcd::musicbrainz_id(1, kTracks, 150 + int64_t{kTracks} * kSectors, offsets);
    server_.serve("/ws/2/discid/" + disc_id,
                  read_file(fs::path(KERV_TEST_FIXTURES_DIR) / "musicbrainz" / "discid-single.json"),
                  "application/json");
    // The cover is held back until the box is shown, as a slow archive would.
    std::atomic<bool> box_shown{false};
    server_.handle("/coverart/release/7b87a9e2-5fef-4911-bf22-a27b02c7bff2/front-500",
                   [&box_shown](const httplib::Request&, httplib::Response& response) {
                       for (int waited = 0; !box_shown && waited < 60000; waited += 10)
                           std::this_thread::sleep_for(10ms);
                       response.set_content(std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'j'),
                                            "image/jpeg");
                   });

    auto program = start(dir_.path() / "data", dir_.path() / "Music");
    ASSERT_TRUE(main_keys(*program, "F5"));
    // Ctrl+L until the lookup starts (the refresh may not have listed the disc yet).
    bool looking = false;
    for (int attempt = 0; attempt < 10 && !looking; ++attempt) {
        ASSERT_TRUE(main_keys(*program, "ctrl+l"));
        looking = window_shown("^(Looking up CD metadata|Disc identified)$", 3);
    }
    ASSERT_TRUE(looking) << "the lookup never started";
    ASSERT_TRUE(window_shown("^Disc identified$", 60)) << program->output() << report();
    box_shown = true;

    const std::string cover = "Cover artwork finished downloading in the background.";
    EXPECT_TRUE(until(60s, [&] { return heard_whole(cover); })) << report();
    EXPECT_TRUE(until(30s, [&] { return not_heard().empty(); }))
        << "never spoken whole:\n" << testing::PrintToString(not_heard()) << "\n" << report();
    ASSERT_TRUE(keys("^Disc identified$", "Return"));
    EXPECT_TRUE(program->terminate());
}

}  // namespace
