/*
 * Checks the steps around a rip: finding a tool, proving that the output folder accepts files,
 * estimating disk space, starting the encoder under a time limit, and turning operating system
 * errors into sentences. Expected messages are compared word for word, mostly through
 * preflight_message, so a change of wording in the tested functions fails here. Real files, shell
 * scripts acting as the encoder, inotify and /proc do the work, which ties these tests to Linux.
 * The bare-name test also changes the working folder, PATH and a folder override held outside the
 * test, and the tests after it rely on those being put back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>
#include <atomic>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_hardening.h"
#include "core/kerv_paths.h"
#include "core/kerv_process.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kerv_hardening;

namespace {

// Follows the tool's label, so "ffmpeg" + kMissing is the whole expected sentence; the leading
// space is part of it.
const std::string kMissing = " is missing. Kerv cannot rip until it is installed or bundled correctly.";

// The temporary stream is flushed and closed at the end of the statement, so the text is complete
// for the next reader or for a shell about to run it. An existing file is truncated first.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The permissions call replaces the whole mode with 0750; without the execute bits the system
// would refuse to start the script. Paths pasted into the body need single quotes, since the shell
// parses it.
fs::path write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return p;
}

// Counts leftover probe files. Searching backwards from position 0 can match at the very start
// alone, which makes rfind a prefix test. A folder that does not exist makes the iterator throw.
int probes_in(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(WRITE_TEST_PREFIX, 0) == 0) ++n;
    return n;
}

// Turns the expected exception into its text so that a test can compare it in one line. If nothing
// is thrown, the marker text comes back and shows up in the failed comparison; any other exception
// type passes through and fails the test.
template <typename F>
std::string preflight_message(F&& f) {
    try {
        f();
    } catch (const PreflightError& e) {
        return e.what();
    }
    return "<no PreflightError>";
}

// Alive (not zombie) processes whose command line mentions `marker`.
int live_processes_mentioning(const std::string& marker) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; this passes over entries such as "self" or
        // "meminfo".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Processes come and go while we look: a vanished one reads as nothing.
        const std::string line = kerv::fsutil::try_read_file(entry.path() / "cmdline").value_or("");
        // The arguments in cmdline are separated by NUL bytes, but std::string searches past them,
        // so the marker is found in any argument.
        if (line.find(marker) == std::string::npos) continue;
        const std::string text = kerv::fsutil::try_read_file(entry.path() / "stat").value_or("");
        // The stat line reads like "12 (sh) S 1 ...". The name in parentheses may itself contain
        // ")", so the last one is taken, and the state letter stands two characters after it.
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') continue;
        // An empty stat means the process ended between the two reads, so it no longer counts as
        // alive.
        if (!text.empty()) ++count;
    }
    return count;
}

}  // namespace

// Absent, empty, a folder and a path to nothing all give the same sentence, with the caller's
// label in front. The last check passes a plain file that was given no execute bit: it is accepted
// and its path returned unchanged, so permission problems surface when the program is started.
TEST(RequireExecutable, MissingEmptyOrFolderFailsWithTheLabel) {
    TempDir dir;
    const fs::path file = dir.path() / "tool";
    write_file(file, "x");
    struct Case {
        std::optional<std::string> path;
        std::string label;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, "ffmpeg"},
                                           {"", "ffprobe"},
                                           {dir.path().string(), "ffmpeg"},
                                           {(dir.path() / "absent").string(), "ffmpeg"}}) {
        EXPECT_EQ(preflight_message([&] { require_executable(c.path, c.label); }), c.label + kMissing)
            << c.path.value_or("<none>");
    }
    EXPECT_EQ(require_executable(file.string(), "ffmpeg"), file.string());
}

// A trailing slash must go: fs::path compares element by element, and "dir/" has an extra empty
// last element, so it would differ from "dir". The probe file has to be gone once the call
// returns.
TEST(WriteTest, ExistingFolderComesBackAbsoluteWithoutProbe) {
    TempDir dir;
    EXPECT_EQ(verify_writable_directory(dir.path()), dir.path());
    EXPECT_EQ(verify_writable_directory(dir.path().string() + "/"), dir.path());
    EXPECT_EQ(probes_in(dir.path()), 0);
}

// Expected values are built from fs::current_path() and not from dir.path(), because the system
// may report the working folder with symbolic links resolved. Dot parts are folded, so
// "music/../other/./" gives "other" under the working folder, and an empty path means the working
// folder itself.
TEST(WriteTest, RelativeAndMissingFoldersAreCreatedAndMadeAbsolute) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    const fs::path got = verify_writable_directory("music/album");
    EXPECT_TRUE(got.is_absolute());
    EXPECT_EQ(got, fs::current_path() / "music" / "album");
    EXPECT_TRUE(fs::is_directory(got));
    EXPECT_EQ(probes_in(got), 0);
    EXPECT_EQ(verify_writable_directory("music/../other/./"), fs::current_path() / "other");
    EXPECT_EQ(verify_writable_directory(""), fs::current_path());
    EXPECT_EQ(probes_in(fs::current_path()), 0);
}

// A racer that puts a link to a file outside the folder at the probe's name the moment the probe
// is created never gets that file written: the probe is written through the descriptor of its
// exclusive creation, never opened again by its name.
TEST(WriteTest, ALinkSwappedInForTheProbeIsNeverWrittenThrough) {
    TempDir dir, elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    write_file(victim, "the user's");
    // The watch is in place before the thread starts, so creations are queued even if the racer is
    // slow to begin. Both assertions also precede the thread: leaving the test with a joinable
    // std::thread would terminate the process.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    std::atomic<bool> done{false};
    std::atomic<int> swapped{0};
    std::thread racer([&] {
        // The kernel packs records of varying length into this buffer, and they are read in place,
        // hence the alignment.
        alignas(inotify_event) char buf[4096];
        while (!done.load()) {
            const ssize_t n = ::read(watch, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                // The name is padded with NUL bytes up to len, and the string stops at the first
                // one. An event without a name has len 0 and nothing to read there.
                const std::string name = e->len ? e->name : "";
                p += sizeof(inotify_event) + e->len;
                // Creating the link raises an event in the same folder, but its "link-" name fails
                // this test, so the racer does not chase its own files.
                if (!name.starts_with(WRITE_TEST_PREFIX)) continue;
                const fs::path link = dir.path() / ("link-" + name);
                std::error_code ec;
                // The link is made under another name and renamed over the probe, since rename
                // replaces an existing file in one step while creating a symbolic link on a taken
                // name fails.
                fs::create_symlink(victim, link, ec);
                if (!ec && ::rename(link.c_str(), (dir.path() / name).c_str()) == 0) ++swapped;
            }
        }
    });
    // One attempt may be over before the racer wakes, so many are made. A swap can also make the
    // check fail, which is allowed here; what matters is the victim's content.
    for (int i = 0; i < 200; ++i) {
        try {
            verify_writable_directory(dir.path());
        } catch (const PreflightError&) {
        }
    }
    // The flag must be set before the file is created. The other way round, the racer could handle
    // that event, still see false, and block in read for good, so that join would not return.
    done = true;
    write_file(dir.path() / (std::string(WRITE_TEST_PREFIX) + "end"), "x");  // wakes the racer
    racer.join();
    ::close(watch);
    // Without at least one swap, the unchanged victim would prove nothing.
    EXPECT_GT(swapped.load(), 0);
    EXPECT_EQ(kerv::fsutil::read_file(victim), "the user's");
}

// The path is a file in the first case and lies beneath a file in the second, so no folder can be
// made of either. Only the fixed start of the message is compared, because the rest is the
// system's own text.
TEST(WriteTest, FileInTheWayCannotBeCreated) {
    TempDir dir;
    const fs::path file = dir.path() / "taken";
    write_file(file, "x");
    const std::string prefix = "The output directory could not be created: ";
    for (const fs::path& p : {file, file / "sub"}) {
        const std::string msg = preflight_message([&] { verify_writable_directory(p); });
        EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
        EXPECT_GT(msg.size(), prefix.size()) << "the operating system's text follows";
    }
}

// The folder exists, so the creation step passes and the failure comes from the probe. Its name
// appears in the message, which shows which file was refused.
TEST(WriteTest, FolderThatRefusesNewFilesIsNotWritable) {
    // /proc accepts no new files, even for a privileged user.
    const std::string msg = preflight_message([] { verify_writable_directory("/proc"); });
    const std::string prefix = "The output directory is not writable: ";
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(std::string(WRITE_TEST_PREFIX)), std::string::npos) << msg;
}

// Unknown and negative lengths count as zero instead of lowering the sum or failing: nothing, -5
// and 1000 add up to 1000.
TEST(FreeSpace, PcmEstimate) {
    EXPECT_EQ(estimate_pcm_bytes(std::nullopt), 0);
    EXPECT_EQ(estimate_pcm_bytes(std::vector<std::optional<long long>>{}), 0);
    EXPECT_EQ(estimate_pcm_bytes(std::vector<std::optional<long long>>{std::nullopt, -5, 1000}), 1000);
    EXPECT_EQ(estimate_pcm_bytes(std::vector<std::optional<long long>>{0, 1, 2}), 3);
}

// With no tracks the format has nothing to scale, so the default reserve of 268435456 bytes (256
// MiB) remains. The third argument replaces that reserve, and 0 leaves a need of 0.
TEST(FreeSpace, NoTracksNeedOnlyTheReserve) {
    for (auto fmt : std::vector<std::optional<std::string>>{std::nullopt, "flac", "wav", "ogg", "mp3 (128)", "mp3 (320)"}) {
        EXPECT_EQ(required_free_bytes(std::nullopt, fmt), 268435456);
        EXPECT_EQ(required_free_bytes(std::vector<std::optional<long long>>{}, fmt), 268435456);
    }
    EXPECT_EQ(required_free_bytes(std::nullopt, "flac", 0), 0);
}

// The known tracks add up to 300000000 bytes, and the unknown one adds nothing. Each need is that
// sum times a factor by format, plus the reserve: flac 1.65 gives 495000000 + 268435456 =
// 763435456, wav 2.15 gives 913435456, and the rest 1.35, also when no format is given. Case does
// not matter. A GB in the message is 2^30 bytes, so 763435456 prints as 0.71.
TEST(FreeSpace, FiguresForThreeHundredMillionBytes) {
    const TrackLengths tracks = std::vector<std::optional<long long>>{100000000, std::nullopt, 200000000};
    struct Case {
        std::optional<std::string> format;
        long long need;
        const char* gb;
    };
    for (const Case& c : std::vector<Case>{{"flac", 763435456, "0.71"},
                                           {"wav", 913435456, "0.85"},
                                           {"WAV", 913435456, "0.85"},
                                           {"ogg", 673435456, "0.63"},
                                           {"mp3 (128)", 673435456, "0.63"},
                                           {"mp3 (320)", 673435456, "0.63"},
                                           {std::nullopt, 673435456, "0.63"}}) {
        const std::string name = c.format.value_or("<none>");
        EXPECT_EQ(required_free_bytes(tracks, c.format), c.need) << name;
        // Exactly enough space passes and one byte less fails. At that edge both figures round to
        // the same two decimals, so the message shows one number twice.
        EXPECT_EQ(verify_free_space(c.need, tracks, c.format), (FreeSpaceCheck{c.need, c.need})) << name;
        EXPECT_EQ(preflight_message([&] { verify_free_space(c.need - 1, tracks, c.format); }),
                  std::string("Not enough free disk space. Kerv wants at least ") + c.gb +
                      " GB free for this rip including temporary-file safety margin, but only " + c.gb +
                      " GB is available.")
            << name;
    }
    EXPECT_EQ(preflight_message([&] { verify_free_space(0, tracks, "flac"); }),
              "Not enough free disk space. Kerv wants at least 0.71 GB free for this rip including "
              "temporary-file safety margin, but only 0.00 GB is available.");
}

// A folder that does not exist is an OsError carrying ENOENT, not a volume with 0 bytes free, and
// the overload of verify_free_space that takes a path lets that error through.
TEST(FreeSpace, VolumeQuery) {
    TempDir dir;
    EXPECT_GT(free_bytes(dir.path()), 0);
    try {
        free_bytes(dir.path() / "gone");
        FAIL() << "expected OsError";
    } catch (const kerv::OsError& e) {
        EXPECT_EQ(e.err(), ENOENT);
    }
    EXPECT_THROW(verify_free_space(dir.path() / "gone", std::nullopt, "flac"), kerv::OsError);
    const nlohmann::json j = FreeSpaceCheck{5, 7};
    EXPECT_EQ(j, nlohmann::json({{"required", 5}, {"available", 7}}));
}

// The working script writes each argument on its own line, which pins down both the arguments and
// their order. A program that starts but exits with 1 gets a different sentence from one that
// cannot be found.
TEST(EncoderProbe, OutcomesOfTheVersionRun) {
    TempDir dir;
    const fs::path failing = write_script(dir.path() / "ffmpeg-fails", "exit 1");
    const fs::path args = dir.path() / "args";
    const fs::path ok = write_script(dir.path() / "ffmpeg-ok", "printf '%s\\n' \"$@\" > '" + args.string() + "'");
    EXPECT_EQ(preflight_message([&] { verify_ffmpeg_works(failing.string()); }),
              "ffmpeg is present but could not start successfully.");
    EXPECT_EQ(preflight_message([&] { verify_ffmpeg_works((dir.path() / "absent").string()); }), "ffmpeg" + kMissing);
    EXPECT_EQ(preflight_message([&] { verify_ffmpeg_works(std::nullopt); }), "ffmpeg" + kMissing);
    EXPECT_TRUE(verify_ffmpeg_works(ok.string()));
    std::ifstream in(args);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "-hide_banner\n-version\n");
}

TEST(EncoderProbe, RealEncoder) {
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
    EXPECT_TRUE(verify_ffmpeg_works("/usr/bin/ffmpeg"));
}

// The script starts a child and waits for it, so stopping the shell alone would leave the child
// running for 1000 seconds. Running sleep through a link inside the temporary folder puts that
// folder's path on the child's command line, where live_processes_mentioning can find it.
TEST(EncoderProbe, HangingEncoderTimesOutAndIsStopped) {
    TempDir dir;
    const fs::path sleeper = dir.path() / "sleeper";
    fs::create_symlink("/bin/sleep", sleeper);
    const fs::path hanging = write_script(dir.path() / "ffmpeg", "'" + sleeper.string() + "' 1000 & wait");
    const auto start = std::chrono::steady_clock::now();
    try {
        verify_ffmpeg_works(hanging.string(), 1s);
        FAIL() << "expected a time-out";
    } catch (const PreflightError& e) {
        FAIL() << "a time-out is not a preflight failure: " << e.what();
    } catch (const kerv::TimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), hanging.string() + " did not finish within 1 second.");
    }
    // The limit is one second; the wide margin allows for a slow machine while still ruling out a
    // wait for the child.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    bool gone = false;
    // Killed processes may take a moment to disappear, so the count is polled for up to 100 times
    // 50 ms, about five seconds.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = live_processes_mentioning(dir.path().string()) == 0;
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "the probe and its children must not outlive the time-out";
}

// The check started without waiting: the caller goes on while the version run is under way, and
// finish() waits for its end (here, until the caller lets it answer). A second finish() gives the
// first one's answer; a failed run's answer is its preflight sentence each time.
TEST(EncoderProbe, TheCheckRunsWhileTheCallerGoesOn) {
    TempDir dir;
    const fs::path go = dir.path() / "go";
    const fs::path waits = write_script(dir.path() / "ffmpeg-waits",
                                        "while [ ! -e '" + go.string() + "' ]; do /bin/sleep 0.02; done");
    FfmpegCheck check(waits.string());
    // The script cannot end before the "go" file exists, so the check below holds however slow or
    // fast the machine is.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(check.ended());
    std::ofstream(go.string()) << "";
    EXPECT_TRUE(check.finish());
    EXPECT_TRUE(check.ended());
    EXPECT_TRUE(check.finish());

    FfmpegCheck failing(write_script(dir.path() / "ffmpeg-fails", "exit 3").string());
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(preflight_message([&] { failing.finish(); }), "ffmpeg is present but could not start successfully.");
    // A program that cannot be found fails in the constructor, before there is a run to wait for.
    EXPECT_THROW(FfmpegCheck((dir.path() / "absent").string()), PreflightError);
}

// A bare name such as "ffmpeg" is found once, the same way for the check and for the run: in
// the "ffmpeg" folder beside the program, then in the absolute folders of PATH, never in the
// working folder (an empty or "." entry of PATH included); the run gets the absolute path found.
TEST(EncoderProbe, BareNameIsFoundTheSameWayForTheCheckAndTheRun) {
    TempDir dir;
    const fs::path work = dir.path() / "work", on_path = dir.path() / "bin", program = dir.path() / "program";
    for (const auto& d : {work, on_path, program / "ffmpeg"}) fs::create_directories(d);
    const fs::path ran = dir.path() / "ran";
    // For a script started through its "#!" line, $0 is the path that was handed to the system, so
    // the recorded text tells which copy ran and how it was named.
    const std::string record = "printf '%s' \"$0\" > '" + ran.string() + "'";
    write_script(work / "ffmpeg", record);
    ScopedCwd cwd(work);
    // Behind the one absolute folder come an empty entry, "." and a relative folder, which are the
    // entries that must be passed over.
    ScopedEnv path("PATH", (on_path.string() + "::.:relative/bin").c_str());
    kerv_paths::set_executable_dir_override(program);
    // The destructor clears the override even if an exception leaves the test early; otherwise
    // later lookups would still search this temporary folder.
    struct Restore {
        ~Restore() { kerv_paths::set_executable_dir_override(std::nullopt); }
    } restore;
    auto ran_as = [&] { return kerv::fsutil::try_read_file(ran).value_or("<not run>"); };

    // Only the working folder has one: it is neither checked nor run.
    EXPECT_EQ(preflight_message([] { verify_ffmpeg_works("ffmpeg"); }), "ffmpeg" + kMissing);
    EXPECT_EQ(kerv_process::find_program("ffmpeg"), std::nullopt);
    try {
        kerv_process::run({"ffmpeg"});
        ADD_FAILURE() << "the working folder's ffmpeg was run";
    } catch (const kerv::OsError& e) {
        EXPECT_EQ(e.err(), ENOENT);
    }
    EXPECT_EQ(ran_as(), "<not run>");

    // One on PATH: the check and the run both take it, by its absolute path.
    write_script(on_path / "ffmpeg", record);
    EXPECT_TRUE(verify_ffmpeg_works("ffmpeg"));
    EXPECT_EQ(ran_as(), (on_path / "ffmpeg").string());
    EXPECT_EQ(kerv_process::find_program("ffmpeg"), on_path / "ffmpeg");

    // The program's own "ffmpeg" folder comes first.
    write_script(program / "ffmpeg" / "ffmpeg", record);
    EXPECT_TRUE(verify_ffmpeg_works("ffmpeg"));
    EXPECT_EQ(ran_as(), (program / "ffmpeg" / "ffmpeg").string());
    // The previous check recorded the same path, so the record is removed first; otherwise it
    // could not show that this second run took place.
    fs::remove(ran);
    kerv_process::run({"ffmpeg"});
    EXPECT_EQ(ran_as(), (program / "ffmpeg" / "ffmpeg").string());

    // A path is taken as it stands, relative ones from the working folder.
    EXPECT_EQ(kerv_process::find_program("./ffmpeg"), fs::path("./ffmpeg"));
    EXPECT_TRUE(verify_ffmpeg_works("./ffmpeg"));
    EXPECT_EQ(ran_as(), "./ffmpeg");
}

// The file exists, so the lookup accepts it and the failure comes from starting it. That reaches
// the caller as the system's error and not as a preflight sentence.
TEST(EncoderProbe, NonExecutableFileIsAnOsError) {
    TempDir dir;
    const fs::path plain = dir.path() / "ffmpeg";
    write_file(plain, "not a program");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW(verify_ffmpeg_works(plain.string()), kerv::OsError);
}

// Rows hold an errno and an optional second code, and an errno of 0 leaves the code alone to
// decide. The numbers come from two separate sets: 5 means denied access as a code but matches
// nothing as an errno. When both are given, the earlier sentence wins, so {28, 5} is disk space.
// With no match the error's own text is returned.
TEST(ClassifyOsError, Sentences) {
    const std::string space = "The destination ran out of disk space.";
    const std::string access = "Linux denied access to the destination.";
    const std::string gone = "A required file or destination disappeared during the rip.";
    const std::string device = "The CD drive or storage device stopped responding or was removed.";
    struct Case {
        int err;
        std::optional<int> code;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{28, std::nullopt, space},
                                           {0, 112, space},
                                           {13, std::nullopt, access},
                                           {0, 5, access},
                                           {2, std::nullopt, gone},
                                           {0, 2, gone},
                                           {0, 3, gone},
                                           {0, 21, device},
                                           {0, 1117, device},
                                           {0, 1167, device},
                                           {13, 21, access},  // row 2 is tested before row 4
                                           {28, 5, space},
                                           {5, std::nullopt, "own text"},  // EIO is not ERROR_ACCESS_DENIED
                                           {21, std::nullopt, "own text"},  // row 4 has no errno test
                                           {0, 999, "own text"}}) {
        EXPECT_EQ(classify_os_error(kerv::OsError(c.err, "own text", c.code)), c.expected)
            << "errno " << c.err << " code " << c.code.value_or(-1);
    }
    EXPECT_EQ(classify_os_error(std::runtime_error("plain failure")), "plain failure");
    EXPECT_EQ(classify_os_error(PreflightError("a sentence.")), "a sentence.");
    // Standard library errors are sorted by the errno in their error code, so they get the same
    // sentences as an OsError.
    EXPECT_EQ(classify_os_error(std::system_error(ENOSPC, std::generic_category(), "write")), space);
    EXPECT_EQ(classify_os_error(fs::filesystem_error("copy", std::make_error_code(std::errc::permission_denied))),
              access);
}
