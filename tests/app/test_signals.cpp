// The terminate signal and Ctrl+C end the real program as closing its window does, also once
// the audio output has started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discmaker/discmaker.h"
#include "test_util.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const char* kProbeLine = "kerv-startup-probe: main window mapped";

// The real program, started with a virtual disc, a fresh data folder, a silent audio output and
// a speech address where no service listens; its standard output is read through a pipe.
class RunningProgram {
public:
    // `with_drive` false: the CD library sees no drive, so Refresh shows the "No CD drive" box.
    explicit RunningProgram(bool with_drive = true) {
        std::vector<discmaker::DriveSpec> drives;
        if (with_drive) {
            discmaker::make_disc(discmaker::simple_disc(2, 150), dir_.path() / "disc");
            discmaker::DriveSpec drive;
            drive.disc = fs::path("disc") / "disc.cue";
            drives.push_back(drive);
        }
        discmaker::write_drives_file(dir_.path() / "drives.json", drives);

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            for (const char* dropped : {"KERV_VIRTUAL_CD=", "APPDATA=", "SDL_AUDIODRIVER=", "SPEECHD_ADDRESS=",
                                        "KERV_STARTUP_PROBE=", "KERV_SPEECH_LOG="})
                if (entry.rfind(dropped, 0) == 0) goto skip;
            env.push_back(entry);
        skip:;
        }
        env.push_back("KERV_VIRTUAL_CD=" + (dir_.path() / "drives.json").string());
        env.push_back("APPDATA=" + (dir_.path() / "data").string());
        env.push_back("SDL_AUDIODRIVER=dummy");
        env.push_back("SPEECHD_ADDRESS=unix_socket:" + (dir_.path() / "no-speech.sock").string());
        env.push_back("KERV_STARTUP_PROBE=report");  // report the mapped window, stay open
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The test runner may itself ignore or block the signals: the program starts with
        // their default handling, as from a terminal.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const std::string program = KERV_TEST_PROGRAM;
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(out[1]);
        out_ = out[0];
    }
    ~RunningProgram() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }

    // Reads the standard output until `line` shows, for at most `limit`.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(line) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;  // the program ended
            output_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // Waits for the program's end for at most `limit`; its wait status, or none.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) status_ = status;
            else if (std::chrono::steady_clock::now() >= deadline) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

    const std::string& output() const { return output_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    std::optional<int> status_;
};

}  // namespace

// Runs a shell command line; true when it ends with status 0.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

TEST(TerminationSignals, TerminateAndCtrlCEndTheProgramAsClosingTheWindowDoes) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    struct Case {
        int signal_number;
        bool message_box_open;  // a modal message box is open when the signal comes
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << strsignal(c.signal_number) << (c.message_box_open ? ", message box open" : ""));
        RunningProgram program(!c.message_box_open);
        ASSERT_GT(program.pid(), 0);
        ASSERT_TRUE(program.wait_for_line(kProbeLine, std::chrono::seconds(30))) << program.output();
        if (c.message_box_open) {
            // F5 in the main window: with no drive the refresh shows its "No CD drive" box.
            const std::string pid = std::to_string(program.pid());
            ASSERT_TRUE(shell("timeout 10 xdotool search --sync --onlyvisible --pid " + pid +
                              " --name '^Kerv CD Vizoro' windowactivate --sync >/dev/null && xdotool key F5"));
            ASSERT_TRUE(shell("timeout 10 xdotool search --sync --onlyvisible --name '^No CD drive$' >/dev/null"))
                << "the message box did not show";
        }
        // The audio output is open and the main loop runs: the signal must still reach it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(kill(program.pid(), c.signal_number), 0);
        const auto status = program.wait_for_exit(std::chrono::seconds(10));
        ASSERT_TRUE(status.has_value()) << "the program was still running 10 s after the signal";
        // A clean end, as after the close box: exit status 0, not killed by the signal.
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
}
