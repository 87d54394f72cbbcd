// Whole rips through the real program, driven from the keyboard only, as a blind user would:
// F5 reads the disc, Ctrl+Return opens the pre-rip review, Enter starts the rip, and the rip
// results dialog ends it. The program runs on a virtual disc of four tracks in a drive whose read
// offset (+6) the loopback offset page names, against a loopback AccurateRip database made from
// the disc's own audio. Then the album on the disk is checked: every FLAC decodes to exactly its
// track of the image, the manifest's SHA-256 sums are the files', the rip log, cue sheet and
// archaeology report are there, and the speech transcript holds the rip's announcements.
//
// Keys go through xdotool to the focused window, under the window manager that scripts/test
// starts (scripts/with-wm); without a display the tests are skipped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/kerv_config.h"
#include "core/kerv_process.h"
#include "discmaker/discmaker.h"
#include "loopback/loopback_server.h"
#include "output/checkpoint.h"
#include "reading/accuraterip.h"
#include "reading/accuraterip_db.h"
#include "reading/ar_test_util.h"
#include "test_util.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kTracks = 4;
constexpr int kSectors = 300;
constexpr int kReadOffset = 6;
constexpr const char* kProbeLine = "kerv-startup-probe: main window mapped";

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Every file under `dir` whose name ends in `suffix`, sorted.
std::vector<fs::path> files_ending(const fs::path& dir, const std::string& suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && it->path().string().ends_with(suffix)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// The PCM a file decodes to.
std::string decode(const fs::path& file) {
    const auto r = kerv_process::run({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "s16le", "-ac", "2", "-ar",
                                      "44100", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r.stdout_text;
}

std::string sha256_hex(const fs::path& file) { return rip_checkpoint::_sha256_file(file); }

// The real program as a child process, its standard output read through a pipe.
class Program {
public:
    Program(const fs::path& data, const std::vector<std::string>& extra_env) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool dropped = false;
            for (const char* name : {"KERV_", "APPDATA=", "SDL_AUDIODRIVER=", "SPEECHD_ADDRESS="})
                dropped = dropped || entry.rfind(name, 0) == 0;
            if (!dropped) env.push_back(entry);
        }
        env.push_back("APPDATA=" + data.string());
        env.push_back("SDL_AUDIODRIVER=dummy");
        // No speech service is reached (nor started); the transcript still records every message.
        env.push_back("SPEECHD_ADDRESS=unix_socket:" + (data / "no-speech.sock").string());
        env.push_back("KERV_SPEECH_AUTOSPAWN=0");
        env.push_back("KERV_STARTUP_PROBE=report");
        for (const auto& e : extra_env) env.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string program = KERV_TEST_PROGRAM;
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    ~Program() {
        kill_now();
        if (out_ >= 0) close(out_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }

    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(line) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // SIGKILL, as a crash or a power cut would end it.
    void kill_now() {
        if (pid_ <= 0 || ended_) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ended_ = true;
    }
    // The terminate signal; true when it ended within 10 s.
    bool terminate() {
        if (pid_ <= 0 || ended_) return true;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return ended_ = true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool ended_ = false;
    std::string output_;
};

class RipEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
        if (!shell("command -v xdotool >/dev/null")) GTEST_SKIP() << "needs xdotool";
        discmaker::make_disc(discmaker::simple_disc(kTracks, kSectors, 11), dir_.path() / "disc");
        bin_ = dir_.path() / "disc" / "disc.bin";
        set_drive(0);

        // The offset page names the virtual drive; the database holds the disc's own sums.
        std::vector<int64_t> starts;
        for (int i = 0; i < kTracks; ++i) starts.push_back(150 + int64_t{i} * kSectors);
        const auto disc = accuraterip::make_disc_id(starts, starts, 150 + int64_t{kTracks} * kSectors);
        server_.serve("/driveoffsets.htm",
                      "<table><tr><td>KERV - VIRTUAL CD</td><td>+" + std::to_string(kReadOffset) +
                          "</td><td>12</td><td>100%</td></tr></table>",
                      "text/html");
        std::vector<accuraterip::DatabaseTrack> rows;
        for (int i = 0; i < kTracks; ++i) {
            accuraterip::Checksummer ar(i + 1, kTracks, track_bytes());
            ar.update(image_track(i));
            rows.push_back({7, ar.digest().first, 0});
        }
        server_.serve(artest::dbar_path(disc), artest::block(disc, rows), "application/octet-stream");
    }

    // The drive holding the disc; `sector_ms` slows its reads down.
    void set_drive(double sector_ms) {
        discmaker::DriveSpec drive;
        drive.read_offset = kReadOffset;
        drive.sector_ms = sector_ms;
        drive.disc = dir_.path() / "disc" / "disc.cue";
        discmaker::write_drives_file(dir_.path() / "drives.json", {drive});
    }

    // The settings of a user who has chosen `music` as the output folder.
    void write_settings(const fs::path& data, const fs::path& music) {
        ScopedEnv appdata("APPDATA", data.c_str());
        json settings = kerv_config::DEFAULTS;
        settings["outputdir"] = music.string();
        kerv_config::save(settings);
    }

    std::unique_ptr<Program> start(const fs::path& data, const fs::path& music) {
        write_settings(data, music);
        auto program = std::make_unique<Program>(
            data, std::vector<std::string>{"KERV_VIRTUAL_CD=" + (dir_.path() / "drives.json").string(),
                                           "KERV_ACCURATERIP_URL=" + server_.url("/accuraterip/"),
                                           "KERV_AR_OFFSETS_URL=" + server_.url("/driveoffsets.htm"),
                                           "KERV_SPEECH_LOG=" + speech_log().string()});
        EXPECT_GT(program->pid(), 0);
        EXPECT_TRUE(program->wait_for_line(kProbeLine, 30s)) << program->output();
        return program;
    }

    // Activates the window whose title matches `title` (a regular expression) and presses `keys`.
    static bool keys(const std::string& title, const std::string& keys, int wait_s = 20) {
        return shell("timeout " + std::to_string(wait_s) + " xdotool search --sync --onlyvisible --name " +
                     quoted(title) + " windowactivate --sync >/dev/null 2>&1 && xdotool key --delay 150 " + keys);
    }
    // The same for the main window, the only window of the program shown while no dialog is open.
    // It is found by its process: its title holds a dash outside Latin-1, which GTK leaves out of
    // the window's legacy name that xdotool reads.
    static bool main_keys(const Program& program, const std::string& keys) {
        return shell("timeout 20 xdotool search --sync --onlyvisible --pid " + std::to_string(program.pid()) +
                     " --class kerv-cd-vizoro windowactivate --sync >/dev/null 2>&1 && xdotool key --delay 150 " +
                     keys);
    }
    static bool window_shown(const std::string& title, int wait_s) {
        return shell("timeout " + std::to_string(wait_s) + " xdotool search --sync --onlyvisible --name " +
                     quoted(title) + " >/dev/null 2>&1");
    }

    // F5 in the main window, then Ctrl+Return until the review opens (the refresh may not have
    // listed the tracks yet: "Nothing to rip" is closed and the shortcut pressed again), then Enter.
    void start_rip(const Program& program) {
        ASSERT_TRUE(main_keys(program, "F5"));
        bool reviewed = false;
        for (int attempt = 0; attempt < 10 && !reviewed; ++attempt) {
            std::this_thread::sleep_for(500ms);
            ASSERT_TRUE(main_keys(program, "ctrl+Return"));
            if (window_shown("^Review album before ripping$", 5)) reviewed = true;
            else if (window_shown("^Nothing to rip$", 1)) keys("^Nothing to rip$", "Return");
        }
        ASSERT_TRUE(reviewed) << "the pre-rip review never opened";
        ASSERT_TRUE(keys("^Review album before ripping$", "Return"));
    }

    // Waits until the transcript holds `text` as a whole message.
    bool said(const std::string& text, std::chrono::seconds limit = 0s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (read_file(speech_log()).find("\t" + text + "\n") != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
    }

    int64_t track_bytes() const { return int64_t{kSectors} * 2352; }
    std::string image_track(int i) const {
        const std::string all = read_file(bin_);
        return all.substr(static_cast<size_t>(i * track_bytes()), static_cast<size_t>(track_bytes()));
    }
    fs::path speech_log() const { return dir_.path() / "speech.log"; }

    // The album under `music`: four FLACs with exactly the image's audio, the manifest's sums,
    // the rip log, the cue sheet and the archaeology report.
    void check_album(const fs::path& music) {
        const auto flacs = files_ending(music, ".flac");
        ASSERT_EQ(flacs.size(), size_t{kTracks});
        for (int i = 0; i < kTracks; ++i) {
            SCOPED_TRACE(flacs[i].string());
            EXPECT_TRUE(decode(flacs[i]) == image_track(i)) << "the file is not the track's audio";
        }
        const fs::path album = flacs.front().parent_path();
        const json manifest = json::parse(read_file(album / "Kerv Archive Manifest.json"));
        ASSERT_EQ(manifest["tracks"].size(), size_t{kTracks});
        for (int i = 0; i < kTracks; ++i) EXPECT_EQ(manifest["tracks"][i]["sha256"], sha256_hex(flacs[i]));
        EXPECT_TRUE(fs::is_regular_file(album / "Kerv CD Rip.log"));
        EXPECT_TRUE(fs::is_regular_file(album / "Kerv CD Rip.cue"));
        EXPECT_TRUE(fs::is_regular_file(album / "Kerv Disc Archaeology.txt"));
        EXPECT_TRUE(files_ending(music, ".part").empty());
    }

    TempDir dir_;
    kerv_test::LoopbackServer server_;
    fs::path bin_;
};

}  // namespace

TEST_F(RipEndToEnd, TheKeyboardRipsAWholeDiscIntoAVerifiedAlbum) {
    const fs::path music = dir_.path() / "Music";
    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << "no results dialog; the program said:\n"
                                                             << program->output();

    check_album(music);
    EXPECT_FALSE(fs::exists(music / rip_checkpoint::CHECKPOINT_NAME));
    for (const char* m : {"Preparing secure rip and calculating disc information.",
                          "Track 1 of 4 matched AccurateRip on the first read. No second full read was needed.",
                          "Track 1 of 4 completed. ARCHIVE VERIFIED", "Track 4 of 4 completed. ARCHIVE VERIFIED",
                          "Calculating ReplayGain. This does not alter the audio samples."})
        EXPECT_TRUE(said(m)) << "not spoken: " << m << "\n" << read_file(speech_log());

    // Enter closes the results.
    ASSERT_TRUE(keys("^Kerv CD Rip results$", "Return"));
    EXPECT_TRUE(program->terminate());
}

// Abort from the keyboard in the middle of the rip: Tab from the disc gauge to "Abort.", Space.
// The rip ends ABORTED with its message, and the tracks done so far stay in the checkpoint.
TEST_F(RipEndToEnd, AbortInTheMiddleKeepsTheCheckpoint) {
    set_drive(400);  // about 10 ms a sector at the drive's maximum speed
    const fs::path music = dir_.path() / "Music";
    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(said("Track 1 of 4 completed. ARCHIVE VERIFIED", 120s)) << read_file(speech_log());
    ASSERT_TRUE(main_keys(*program, "Tab Tab Tab Tab space"));

    ASSERT_TRUE(window_shown("^Information\\.$", 60)) << "no abort message; the program said:\n"
                                                           << program->output() << "\nspoken:\n"
                                                           << read_file(speech_log());
    EXPECT_TRUE(said("Cancelling the current rip after the active read operation stops."));
    EXPECT_FALSE(window_shown("^Kerv CD Rip results$", 1));
    EXPECT_TRUE(fs::is_regular_file(music / rip_checkpoint::CHECKPOINT_NAME));
    EXPECT_LT(files_ending(music, ".flac").size(), size_t{kTracks});
    EXPECT_TRUE(files_ending(music, ".part").empty());
    ASSERT_TRUE(keys("^Information\\.$", "Return"));
    EXPECT_TRUE(program->terminate());
}

// The program killed (SIGKILL) in the middle of a rip and started again on the same disc: the
// second rip resumes the tracks the first committed, and the album is byte for byte the album of
// a rip that was never interrupted.
TEST_F(RipEndToEnd, AKilledRipResumesToTheSameFiles) {
    const fs::path whole = dir_.path() / "Whole";
    {
        auto program = start(dir_.path() / "data-whole", whole);
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << program->output();
        program->terminate();
    }
    fs::remove(speech_log());

    set_drive(400);
    const fs::path music = dir_.path() / "Music";
    {
        auto program = start(dir_.path() / "data", music);
        ASSERT_NO_FATAL_FAILURE(start_rip(*program));
        ASSERT_TRUE(said("Track 2 of 4 completed. ARCHIVE VERIFIED", 120s)) << read_file(speech_log());
        program->kill_now();
    }
    ASSERT_TRUE(fs::is_regular_file(music / rip_checkpoint::CHECKPOINT_NAME));

    set_drive(0);
    auto program = start(dir_.path() / "data", music);
    ASSERT_NO_FATAL_FAILURE(start_rip(*program));
    ASSERT_TRUE(window_shown("^Kerv CD Rip results$", 180)) << program->output();
    const std::string log = read_file(files_ending(music, "Kerv CD Rip.log").at(0));
    EXPECT_NE(log.find("Track 01: resumed from checkpoint; existing file SHA-256 verified."), std::string::npos) << log;
    EXPECT_NE(log.find("Track 02: resumed from checkpoint; existing file SHA-256 verified."), std::string::npos) << log;
    check_album(music);

    const auto a = files_ending(whole, ".flac"), b = files_ending(music, ".flac");
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].filename(), b[i].filename());
        EXPECT_TRUE(read_file(a[i]) == read_file(b[i])) << b[i] << " differs from the uninterrupted rip's";
    }
    program->terminate();
}
