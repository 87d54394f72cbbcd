/*
 * Runs real child processes through the one-shot run() and the step-by-step ChildProcess, and
 * checks what comes back: exit code or signal, captured output, errors and time-outs. Many tests
 * move megabytes through the pipes, far more than a pipe holds, so that a parent which served one
 * stream at a time would hang. Others look at what is left behind, by way of /proc and signal 0:
 * zombies, surviving grandchildren and open descriptors. A ChildProcess is started once, fed, its
 * input closed, then waited for or terminated; its destructor stops whatever still runs. The tests
 * need Linux and its usual command-line tools.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_processes.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_process.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kerv_process::ChildOptions;
using kerv_process::ChildProcess;
using kerv_process::run;
using kerv_process::RunOptions;

namespace {

// Restores SIGPIPE to its default for the test, so that a stray SIGPIPE would kill the run.
class ScopedDefaultSigpipe {
public:
    // Keeps the previous handler, which the destructor puts back. Signal handlers belong to the
    // whole process, so later tests would otherwise run with the changed one.
    ScopedDefaultSigpipe() { old_ = std::signal(SIGPIPE, SIG_DFL); }
    ~ScopedDefaultSigpipe() { std::signal(SIGPIPE, old_); }

private:
    void (*old_)(int);
};

// Signal 0 delivers nothing and just checks that the process exists. A zombie still counts as
// existing, so ESRCH means that the child has ended and its status has been collected.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Processes that are alive (not zombies) and whose command line mentions `marker` (or, with
// `as_program`, starts with it).
int live_processes_mentioning(const std::string& marker, bool as_program = false) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders in /proc have purely numeric names; this skips the other entries.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        // Processes come and go while we look: a vanished one reads as nothing.
        const std::string line = kerv::fsutil::try_read_file(entry.path() / "cmdline").value_or("");
        // The arguments in cmdline are separated by NUL bytes, so a marker has to lie within one
        // argument. Position 0 is the start of the program name.
        const auto at = line.find(marker);
        if (at == std::string::npos || (as_program && at != 0)) continue;
        const std::string text = kerv::fsutil::try_read_file(entry.path() / "stat").value_or("");
        // The stat line reads like "123 (name) S ...", and the name may itself contain
        // parentheses. The last one therefore ends the name, and the state letter stands two
        // characters after it.
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') continue;
        if (!text.empty()) ++count;
    }
    return count;
}

// Waits (bounded) until no live process mentions `marker`; stopped processes may take a moment
// to be torn down by the kernel.
bool all_gone(const std::string& marker) {
    // 100 rounds with a 50 ms pause give at least 5 seconds before giving up.
    for (int i = 0; i < 100; ++i) {
        if (live_processes_mentioning(marker) == 0) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string pattern(size_t size) {
    std::string s(size, '\0');
    // The product alone would repeat every 256 bytes; the i / 977 term shifts the sequence, so
    // lost or swapped blocks show up. Bytes 0, 1 and 2 are 0, 131 and 6 (262 & 0xFF), and byte
    // 1024 is 1 where byte 0 is 0.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

}  // namespace

TEST(KervProcessRun, ExitStatusAndSignal) {
    struct Case {
        std::string script;
        int exit_code;
        int term_signal;
    };
    // A child ended by a signal has no exit code and reports -1; one that exits by itself reports
    // signal 0.
    for (const Case& c : std::vector<Case>{{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"kill -TERM $$", -1, SIGTERM}}) {
        auto r = run({"sh", "-c", c.script});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(r.term_signal, c.term_signal) << c.script;
        EXPECT_FALSE(r.timed_out);
    }
}

TEST(KervProcessRun, ArgumentsReachTheProgramUnchanged) {
    // printf repeats its format for each argument, so the bars show where one ends, and the empty
    // argument appears as two bars in a row. A shell in between would have expanded $HOME and
    // split at the semicolon.
    auto r = run({"printf", "%s|", "a b", "$HOME", "; echo x", "", "\"q\" 'r'"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "a b|$HOME|; echo x||\"q\" 'r'|");
}

TEST(KervProcessRun, StdinIsTheNullDeviceUnlessFed) {
    EXPECT_EQ(run({"readlink", "/proc/self/fd/0"}).stdout_text, "/dev/null\n");
    auto r = run({"cat"});  // would wait forever on an inherited terminal
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "");
}

TEST(KervProcessRun, UncapturedOutputsAreDiscarded) {
    RunOptions o;
    o.capture_stdout = false;
    o.capture_stderr = false;
    auto r = run({"sh", "-c", "echo out; echo err >&2; readlink /proc/self/fd/1"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "");
}

TEST(KervProcessRun, LargeOutputsOnBothStreamsDoNotDeadlock) {
    const size_t size = 6000000;
    // Each order fills one pipe completely before the other stream gets a byte. A parent reading
    // the streams one after the other would block in one of the two orders.
    const std::string err_first = "head -c 6000000 /dev/zero | tr '\\0' e >&2; head -c 6000000 /dev/zero | tr '\\0' o";
    const std::string out_first = "head -c 6000000 /dev/zero | tr '\\0' o; head -c 6000000 /dev/zero | tr '\\0' e >&2";
    for (const std::string& script : {err_first, out_first}) {
        auto r = run({"sh", "-c", script});
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_EQ(r.stdout_text.size(), size) << script;
        ASSERT_EQ(r.stderr_text.size(), size) << script;
        EXPECT_EQ(r.stdout_text, std::string(size, 'o'));
        EXPECT_EQ(r.stderr_text, std::string(size, 'e'));
    }
}

TEST(KervProcessRun, FedInputIsDeliveredWhileOutputsAreDrained) {
    // The extra 123 bytes keep the size from being a multiple of a usual buffer size, so a
    // mishandled last piece would be noticed.
    const std::string data = pattern(8 * 1024 * 1024 + 123);
    RunOptions o;
    o.stdin_data = data;
    auto to_stdout = run({"cat"}, o);
    EXPECT_EQ(to_stdout.exit_code, 0);
    EXPECT_TRUE(to_stdout.stdout_text == data);
    auto to_stderr = run({"sh", "-c", "cat >&2"}, o);
    EXPECT_EQ(to_stderr.exit_code, 0);
    EXPECT_TRUE(to_stderr.stderr_text == data);
    EXPECT_EQ(to_stderr.stdout_text, "");
}

TEST(KervProcessRun, ChildThatStopsReadingEarlyIsNoError) {
    ScopedDefaultSigpipe sigpipe;
    RunOptions o;
    // Far more than head reads or the pipe holds, so the parent is still writing when the reading
    // end closes.
    o.stdin_data = pattern(4 * 1024 * 1024);
    auto r = run({"head", "-c", "10"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, o.stdin_data->substr(0, 10));
}

TEST(KervProcessRun, MissingProgramIsOsErrorWithEnoent) {
    // The first name has a slash and is used as a path; the second has to be looked up in PATH.
    // Both must fail in the same way, with the name in the message.
    for (std::string program : {"/nonexistent/kerv-no-such-program", "kerv-no-such-program-4711"}) {
        try {
            run({program, "-version"});
            ADD_FAILURE() << "expected OsError for " << program;
        } catch (const kerv::OsError& e) {
            EXPECT_EQ(e.err(), ENOENT) << program;
            EXPECT_NE(std::string(e.what()).find(program), std::string::npos);
        }
    }
    EXPECT_THROW(run({}), std::invalid_argument);
}

TEST(KervProcessRun, WorkingDirectory) {
    TempDir dir;
    RunOptions o;
    o.working_dir = dir.path();
    // The temporary folder may be reached through a symbolic link, so both sides are resolved to
    // the physical path.
    EXPECT_EQ(run({"pwd", "-P"}, o).stdout_text, fs::canonical(dir.path()).string() + "\n");
    o.working_dir = dir.path() / "missing";
    EXPECT_THROW(run({"pwd"}, o), kerv::OsError);
}

TEST(KervProcessRun, TimeOutStopsTheChild) {
    RunOptions o;
    o.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    try {
        run({"sleep", "30"}, o);
        ADD_FAILURE() << "expected TimeoutError";
    } catch (const kerv::TimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "sleep did not finish within 0.3 seconds.");
    }
    // The limit lies well above the 300 ms time-out and well below the 30 seconds of sleep, which
    // leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    o.throw_on_timeout = false;
    // With exec, sleep takes over the shell's process, so the signal reaches it directly and no
    // grandchild keeps the output pipe open.
    auto r = run({"sh", "-c", "echo started; exec sleep 30"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGTERM);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.stdout_text, "started\n");  // output before the stop is kept
}

// A set stop flag ends the run at once, whatever the time-out: the child is stopped (SIGKILL
// after the grace when it ignores SIGTERM) and reaped, the result says so and nothing is thrown;
// a flag that stays clear leaves the run as it was. The flag here is set by the child's first
// output, so the child is running when it is seen.
TEST(KervProcessRun, StopFlagEndsTheRun) {
    struct Case {
        const char* script;
        bool stopped;
        int term_signal;
        int exit_code;
    } cases[] = {
        {"echo started; exec sleep 30", true, SIGTERM, -1},
        {"trap '' TERM; echo started; while :; do sleep 1; done", true, SIGKILL, -1},
        {"exit 3", false, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::atomic<bool> stop{false};
        std::string out;
        RunOptions o;
        o.stop = &stop;
        o.grace = 200ms;
        // The sink receives the output in pieces, so they are joined before the comparison. The
        // third script prints nothing, which leaves the flag clear.
        o.stdout_sink = [&](std::string_view piece) {
            out += piece;
            stop = true;
        };
        const auto r = run({"sh", "-c", c.script}, o);
        EXPECT_EQ(r.stopped, c.stopped);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.term_signal, c.term_signal);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(out, c.stopped ? "started\n" : "");
    }
}

TEST(KervProcessRun, ChildIgnoringTerminateIsKilled) {
    RunOptions o;
    o.timeout = 300ms;
    o.throw_on_timeout = false;
    // An ignored signal stays ignored in the programs the shell starts, so SIGTERM ends neither
    // the loop nor its sleep. SIGKILL cannot be ignored.
    auto r = run({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(KervProcessRun, TimeOutWhileFeedingAChildThatDoesNotRead) {
    RunOptions o;
    o.timeout = 300ms;
    // The data does not fit into the pipe and sleep never reads, so the time-out has to take
    // effect while input is still being written.
    o.stdin_data = pattern(4 * 1024 * 1024);
    EXPECT_THROW(run({"sleep", "30"}, o), kerv::TimeoutError);
}

TEST(KervProcessRun, PipesDoNotLeakIntoOtherChildren) {
    // Lists the descriptors ls finds open in itself, including the one it uses to read the folder.
    // That one is in both lists, so a difference would come from the holder's pipes.
    auto count_fds = [] { return run({"ls", "/proc/self/fd"}).stdout_text; };
    const std::string baseline = count_fds();
    ChildProcess holder;
    ChildOptions o;
    o.capture_stdout = true;
    holder.start({"cat"}, o);
    EXPECT_EQ(count_fds(), baseline);
}

// A passed descriptor reaches the child under its own number, so the child can write a file it
// never opens by name; a descriptor that is not passed stays closed to it.
TEST(KervProcessRun, PassedDescriptorIsTheChildsUnderItsNumber) {
    TempDir dir;
    const fs::path file = dir.path() / "out";
    kerv::fsutil::NewFile passed(file);
    kerv::fsutil::NewFile kept(dir.path() / "other");
    RunOptions o;
    o.pass_fds = {passed.fd()};
    // The script succeeds if writing through the passed number works and the other file's number
    // does not exist in the child.
    const auto r = run({"sh", "-c", "printf written > /proc/self/fd/" + std::to_string(passed.fd()) +
                                        " && ! test -e /proc/self/fd/" + std::to_string(kept.fd())},
                       o);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(kerv::fsutil::read_file(file), "written");
    // Descriptor 2 is the child's error output and is refused as one to pass on.
    o.pass_fds = {2};
    EXPECT_THROW(run({"true"}, o), std::invalid_argument);
}

TEST(ChildProcess, StreamsChunksWhileTheChildWritesItsErrorOutput) {
    // The child fills its error pipe before it reads anything: feeding must drain it meanwhile.
    ChildProcess c;
    ChildOptions o;
    o.capture_stdout = true;
    c.start({"sh", "-c", "head -c 3000000 /dev/zero >&2; wc -c"}, o);
    const std::string chunk = pattern(1024 * 1024);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(c.write_stdin(chunk));
    // wc prints its count at end of input, so without this the wait below would run into its
    // limit.
    c.close_stdin();
    ASSERT_TRUE(c.wait(60s));
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_EQ(std::stoll(c.stdout_text()), 8LL * 1024 * 1024);
    EXPECT_EQ(c.stderr_text().size(), 3000000u);
    EXPECT_FALSE(c.running());
}

TEST(ChildProcess, EarlyExitWhileFeedingIsReportedNotFatal) {
    ScopedDefaultSigpipe sigpipe;  // a SIGPIPE reaching this process would end the test run
    struct Case {
        std::vector<std::string> argv;
        int exit_code;
        std::string out;
        std::string err;
    };
    const std::string chunk = pattern(1024 * 1024);
    for (const Case& c : std::vector<Case>{{{"head", "-c", "10"}, 0, chunk.substr(0, 10), ""},
                                           {{"sh", "-c", "echo 'bad input' >&2; exit 1"}, 1, "", "bad input\n"}}) {
        ChildProcess child;
        ChildOptions o;
        o.capture_stdout = true;
        child.start(c.argv, o);
        bool accepted = true;
        // A first write may be accepted while the child is still alive, so chunks are sent until
        // one is refused. The limit of 32 MiB keeps a missing refusal from looping forever.
        for (int i = 0; i < 32 && accepted; ++i) accepted = child.write_stdin(chunk);
        EXPECT_FALSE(accepted) << c.argv[0];
        EXPECT_FALSE(child.write_stdin("more"));  // stays refused, no signal
        ASSERT_TRUE(child.wait(30s));
        EXPECT_EQ(child.exit_code(), c.exit_code);
        EXPECT_EQ(child.stdout_text(), c.out);
        EXPECT_EQ(child.stderr_text(), c.err);
    }
}

TEST(ChildProcess, WriteTimeOutLeavesTheChildToTheCaller) {
    ChildProcess c;
    c.start({"sleep", "30"});
    EXPECT_THROW(c.write_stdin(pattern(4 * 1024 * 1024), 200ms), kerv::TimeoutError);
    EXPECT_TRUE(c.running());
    // The time-out of a write throws, but one of wait() is an ordinary false; neither stops the
    // child.
    EXPECT_FALSE(c.wait(100ms));
    c.terminate();
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.term_signal(), SIGTERM);
    EXPECT_EQ(c.exit_code(), -1);
    // Being signalled is not enough: terminate() must also have collected the status, or a zombie
    // would remain.
    EXPECT_TRUE(reaped(c.pid()));
}

TEST(ChildProcess, MisuseIsALogicError) {
    ChildProcess c;
    EXPECT_THROW(c.write_stdin("x"), std::logic_error);
    ChildOptions o;
    // Without a feed there is no input pipe, so writing is refused even though the child was
    // started.
    o.feed_stdin = false;
    c.start({"true"}, o);
    EXPECT_THROW(c.start({"true"}), std::logic_error);
    EXPECT_THROW(c.write_stdin("x"), std::logic_error);
    ASSERT_TRUE(c.wait(30s));
    ChildProcess d;
    d.start({"cat"});
    d.close_stdin();
    EXPECT_THROW(d.write_stdin("x"), std::logic_error);
}

TEST(ChildProcess, DestructorStopsTheChildAndItsChildren) {
    TempDir dir;
    const fs::path sleeper = dir.path() / "sleeper";
    // The link gives sleep a path unique to this test, so it can be told apart from other sleep
    // processes on the machine.
    fs::create_symlink("/bin/sleep", sleeper);
    pid_t pid;
    {
        ChildProcess c;
        // The argument after the script becomes $0, so the shell starts the link in the background
        // and waits for it. That makes a grandchild which this process does not know by number.
        c.start({"sh", "-c", "\"$0\" 30 & wait", sleeper.string()});
        pid = c.pid();
        bool sleeping = false;
        for (int i = 0; i < 250 && !sleeping; ++i) {
            // The shell's own command line holds the path as well, as an argument. Asking for it
            // at the start counts the sleeper alone, and not before it has become that program.
            sleeping = live_processes_mentioning(sleeper.string(), true) == 1;
            if (!sleeping) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(sleeping) << "the shell's own child has started";
    }
    // The child was reaped by the destructor, so this holds at once. The grandchild is not ours to
    // wait for, hence the polling in the next check.
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(all_gone(sleeper.string()));
}

TEST(KervProcessRun, NoDescriptorIsLeftOpenOnAnyPath) {
    auto open_fds = [] {
        int n = 0;
        // The iterator's own descriptor is counted too, but equally before and after, so the
        // comparison holds.
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
        return n;
    };
    const int before = open_fds();
    RunOptions fed;
    fed.stdin_data = "abc";
    run({"cat"}, fed);
    // The paths compared are a normal end, a failed start, a time-out and, in the block below,
    // destruction of a running child.
    EXPECT_THROW(run({"/nonexistent/kerv-no-such-program"}, fed), kerv::OsError);
    RunOptions quick;
    quick.timeout = 100ms;
    EXPECT_THROW(run({"sleep", "30"}, quick), kerv::TimeoutError);
    {
        ChildProcess c;
        c.start({"sleep", "30"});
    }
    EXPECT_EQ(open_fds(), before);
}

// The program killed (SIGKILL) while its children run: one blocked for good opening a named pipe
// that nobody writes (as the album scan is when the program dies before the scan opens its pipe),
// started as a ChildProcess, and one started by run() on another thread. The stand-in for the
// program is a forked copy of this test; every child it started ends within 10 s of its death.
TEST(ChildProcess, NoChildOutlivesTheProgramKilledWhileItRuns) {
    TempDir dir;
    const fs::path pipe = dir.path() / "album.pcm";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    // The forked copy must not return into the test framework, or it would run the remaining tests
    // a second time; it stays in pause() until killed, or leaves through _exit.
    if (program == 0) {
        try {
            std::thread other([] {
                RunOptions options;
                // Time-out and sleep are both much longer than the test, so an end seen later is
                // not the children finishing by themselves.
                options.timeout = 600s;
                run({"sleep", "600"}, options);
            });
            ChildProcess scan;
            ChildOptions options;
            options.feed_stdin = false;
            scan.start({"ffmpeg", "-hide_banner", "-nostdin", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i",
                        pipe.string(), "-af", "replaygain", "-f", "null", "/dev/null"},
                       options);
            for (;;) ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }

    // Both children have become their programs.
    std::vector<pid_t> children;
    const auto started_by = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        // The list is taken while the program lives: once it is dead its children get another
        // parent and can no longer be found through it.
        children = child_processes::of(program);
        int ready = 0;
        for (pid_t p : children) {
            const std::string command = child_processes::command_line(p);
            // Between fork and exec a child still shows the test program's command line, so each
            // is counted once it shows its own. The comparison adds 0 or 1.
            ready += command.find(" -hide_banner ") != std::string::npos || command.starts_with("sleep 600");
        }
        if (ready == 2 || std::chrono::steady_clock::now() > started_by) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(children.size(), 2u);

    ::kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto left = [&children] {
        std::vector<pid_t> out;
        for (pid_t p : children)
            if (child_processes::running(p)) out.push_back(p);
        return out;
    };
    while (!left().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    const std::vector<pid_t> orphans = left();
    // Survivors are reported and then killed, so a failure does not leave them running for up to
    // ten minutes.
    for (pid_t p : orphans) {
        ADD_FAILURE() << "still running: " << child_processes::command_line(p);
        ::kill(p, SIGKILL);
    }
}
