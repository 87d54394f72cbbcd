// The terminate signal and Ctrl+C end the real program as closing its window does, also once
// the audio output has started.
#include <signal.h>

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
#include "program_runner.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

const char* kProbeLine = program_runner::PROBE_LINE;

// The folder of one run: the virtual disc (or none) and the drives file naming it. A base of
// RunningProgram, so it is made before the program starts.
struct ProgramFolder {
    explicit ProgramFolder(bool with_drive) {
        std::vector<discmaker::DriveSpec> drives;
        if (with_drive) {
            discmaker::make_disc(discmaker::simple_disc(2, 150), dir.path() / "disc");
            discmaker::DriveSpec drive;
            drive.disc = fs::path("disc") / "disc.cue";
            drives.push_back(drive);
        }
        discmaker::write_drives_file(dir.path() / "drives.json", drives);
    }
    TempDir dir;
};

// The real program, started with a virtual disc (or none) and a fresh data folder.
class RunningProgram : private ProgramFolder, public program_runner::Program {
public:
    // `with_drive` false: the CD library sees no drive, so Refresh shows the "No CD drive" box.
    explicit RunningProgram(bool with_drive = true)
        : ProgramFolder(with_drive),
          program_runner::Program(KERV_TEST_PROGRAM, dir.path() / "data",
                                  {"KERV_VIRTUAL_CD=" + (dir.path() / "drives.json").string()}) {}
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
