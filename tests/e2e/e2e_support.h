// The runner of the end-to-end tests: the real program as a child process with its own settings
// folder, driven with xdotool from the keyboard under the window manager that scripts/test starts
// (scripts/with-wm), with a loopback server standing in for every web service, a speech
// transcript to read what it said, and the files it left checked from outside.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/kerv_config.h"
#include "core/kerv_process.h"
#include "loopback/loopback_server.h"
#include "output/checkpoint.h"
#include "reading/accuraterip.h"
#include "reading/accuraterip_db.h"
#include "reading/ar_test_util.h"
#include "program_runner.h"
#include "test_util.h"

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kProbeLine = program_runner::PROBE_LINE;

inline std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Every file under `dir` whose name ends in `suffix`, sorted.
inline std::vector<fs::path> files_ending(const fs::path& dir, const std::string& suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && it->path().string().ends_with(suffix)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// The PCM a file decodes to.
inline std::string decode(const fs::path& file) {
    const auto r = kerv_process::run({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "s16le", "-ac", "2", "-ar",
                                      "44100", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r.stdout_text;
}

inline std::string sha256_hex(const fs::path& file) { return rip_checkpoint::_sha256_file(file); }

// The real program, started with the test's settings folder and extra environment.
class Program : public program_runner::Program {
public:
    Program(const fs::path& data, const std::vector<std::string>& extra_env)
        : program_runner::Program(KERV_TEST_PROGRAM, data, extra_env) {}
};

// A keyboard session with the real program: its settings, its start, the keys, the windows it
// shows and what it said. Each test has a folder of its own (`dir_`) holding the drives file.
class KeyboardSession : public testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
        if (!shell("command -v xdotool >/dev/null")) GTEST_SKIP() << "needs xdotool";
        // The message texts are read over AT-SPI, which lives on the session bus.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
    }

    fs::path drives_file() const { return dir_.path() / "drives.json"; }
    fs::path speech_log() const { return dir_.path() / "speech.log"; }

    // The settings of a user who has chosen `music` as the output folder, with `extra` on top.
    void write_settings(const fs::path& data, const fs::path& music, const json& extra = json::object()) {
        ScopedEnv appdata("APPDATA", data.c_str());
        json settings = kerv_config::DEFAULTS;
        settings["outputdir"] = music.string();
        for (const auto& [key, value] : extra.items()) settings[key] = value;
        kerv_config::save(settings);
    }

    // Starts the program on the drives file, with every web service on the loopback server (the
    // AccurateRip database and offset page as the test serves them; MusicBrainz, GnuDB and the
    // cover archive answer "not found" unless the test serves them).
    std::unique_ptr<Program> start(const fs::path& data, const fs::path& music, const json& extra = json::object()) {
        write_settings(data, music, extra);
        return launch(data, drives_file());
    }

    // Starts the program with the data folder `data` as it is (no settings written) on the drives
    // file `drives`, every web service on the loopback server.
    std::unique_ptr<Program> launch(const fs::path& data, const fs::path& drives) {
        std::vector<std::string> env{"KERV_VIRTUAL_CD=" + drives.string(),
                                     "KERV_ACCURATERIP_URL=" + server_.url("/accuraterip/"),
                                     "KERV_AR_OFFSETS_URL=" + server_.url("/driveoffsets.htm"),
                                     "KERV_MUSICBRAINZ_URL=" + server_.url("/ws/2/"),
                                     "KERV_GNUDB_URL=" + server_.url("/~cddb/cddb.cgi"),
                                     "KERV_COVERART_URL=" + server_.url("/coverart/"),
                                     "KERV_SPEECH_LOG=" + speech_log().string()};
        env.insert(env.end(), program_env_.begin(), program_env_.end());
        auto program = std::make_unique<Program>(data, env);
        EXPECT_GT(program->pid(), 0);
        EXPECT_TRUE(program->wait_for_line(kProbeLine, 30s)) << program->output();
        return program;
    }

    // Runs `command` (an xdotool search) until it succeeds or `wait_s` seconds have passed. The
    // search is asked again rather than left waiting with --sync: xdotool gives up at once when a
    // window it looks at is destroyed under it (a dialog closing while the next one opens), which
    // happens on a busy machine.
    static bool until_found(const std::string& command, int wait_s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
        for (;;) {
            if (shell("timeout 10 " + command + " >/dev/null 2>&1")) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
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
        return until_found("xdotool search --onlyvisible --name " + quoted(title), wait_s);
    }

    // The text of the message box titled `title` (exactly), read over AT-SPI as a screen reader
    // reads it: its labels, one a line. Nothing when it is not shown within `wait_s`.
    static std::optional<std::string> box_text(const Program& program, const std::string& title, int wait_s = 20) {
        const std::string command = "/usr/bin/python3 " + quoted(std::string(KERV_E2E_DIR) + "/alert_text.py") +
                                    " --pid " + std::to_string(program.pid()) + " --title " + quoted(title) +
                                    " --timeout " + std::to_string(wait_s);
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return std::nullopt;
        std::string out;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        if (pclose(pipe) != 0) return std::nullopt;
        return out;
    }

    // F5 in the main window, then the review and the rip (review_and_rip).
    void start_rip(const Program& program) {
        ASSERT_TRUE(main_keys(program, "F5"));
        ASSERT_NO_FATAL_FAILURE(review_and_rip(program));
    }

    // Ctrl+Return until the review opens (a refresh may not have listed the tracks yet: "Nothing
    // to rip" is closed and the shortcut pressed again), then Enter.
    void review_and_rip(const Program& program) {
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

    // The offset page, naming the virtual drive with `read_offset`.
    void serve_offset_page(int read_offset) {
        server_.serve("/driveoffsets.htm",
                      "<table><tr><td>KERV - VIRTUAL CD</td><td>+" + std::to_string(read_offset) +
                          "</td><td>12</td><td>100%</td></tr></table>",
                      "text/html");
    }

    // The AccurateRip database's entry for a disc of `tracks` audio tracks of `sectors` sectors
    // each without pregaps, whose image is `image`: every track confirmed by 7 submissions.
    // Returns the entry's path on the server.
    // `data_sectors` above 0: a data track of that length follows the audio tracks (an enhanced
    // CD), which counts in the disc ids as AccurateRip counts it.
    std::string serve_accuraterip(int tracks, int sectors, const std::string& image, int data_sectors = 0) {
        std::vector<int64_t> starts;
        for (int i = 0; i < tracks; ++i) starts.push_back(150 + int64_t{i} * sectors);
        std::vector<int64_t> all = starts;
        if (data_sectors > 0) all.push_back(150 + int64_t{tracks} * sectors);
        const auto disc =
            accuraterip::make_disc_id(starts, all, 150 + int64_t{tracks} * sectors + data_sectors);
        const size_t track_bytes = size_t(sectors) * 2352;
        std::vector<accuraterip::DatabaseTrack> rows;
        for (int i = 0; i < tracks; ++i) {
            accuraterip::Checksummer ar(i + 1, tracks, static_cast<int64_t>(track_bytes));
            ar.update(image.substr(size_t(i) * track_bytes, track_bytes));
            rows.push_back({7, ar.digest().first, 0});
        }
        const std::string path = artest::dbar_path(disc);
        server_.serve(path, artest::block(disc, rows), "application/octet-stream");
        return path;
    }

    TempDir dir_;
    kerv_test::LoopbackServer server_;
    std::vector<std::string> program_env_;  // more of the program's environment ("NAME=value")
};

}  // namespace e2e
