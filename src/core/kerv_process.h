// Child processes: one-shot runs with a time-out, and a streaming child that is fed through its
// standard input (the encoder).
//
// Programs are started directly with their argument list (no shell, nothing is re-parsed), in a
// process group of their own. Standard input is the null device unless it is fed; an output that
// is not captured goes to the null device. Our pipe ends are close-on-exec and non-blocking, and
// both outputs are drained while the input is being fed, so no child ever stalls on a full pipe.
// A child is stopped by SIGTERM to its group, then SIGKILL after a grace period, and it is always
// reaped. Writing to a child that has gone away never raises SIGPIPE in this process.
//
// No child outlives this process: each is started with a death signal (SIGKILL when its parent
// ends, however it ends, SIGKILL of this process included), so a child blocked on a pipe or a
// named pipe can never be left behind. The kernel sends it when the thread that started the child
// ends, so a child is waited for (or stopped) by the thread that started it, as every run here
// does; a ChildProcess must not outlive the thread that called start().
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kerv_process {

// Time given to a child between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds TERMINATE_GRACE{3000};
// Default limit for one run() and for one write_stdin() call.
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{120000};

struct RunOptions {
    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;  // for the whole run, feeding included
    std::optional<std::string> stdin_data;                // none: standard input is the null device
    bool capture_stdout = true;                           // false: to the null device
    bool capture_stderr = true;                           // false: to the null device
    std::optional<std::filesystem::path> working_dir;     // none: ours
    // With capture_stdout: each piece of the standard output goes here as it arrives, instead of
    // into stdout_text (a decoder's output need not be held whole). Must not throw.
    std::function<void(std::string_view)> stdout_sink;
    // On time-out the child is stopped in any case; then either kerv::TimeoutError is thrown
    // or the result comes back with timed_out set.
    bool throw_on_timeout = true;
    // Open descriptors the child inherits under the same numbers (each at least 3), e.g. a file
    // it writes through "/proc/self/fd/N". Every other descriptor of ours stays closed to it.
    std::vector<int> pass_fds;
    // When given, looked at every `stop_poll` while the child runs (once its input is fed): as
    // soon as it is set the child is stopped, and the result comes back with `stopped` set
    // (never an exception). The flag must outlive the run.
    const std::atomic<bool>* stop = nullptr;
    std::chrono::milliseconds stop_poll{50};
    // Time given to a child between SIGTERM and SIGKILL when it is stopped or timed out.
    std::chrono::milliseconds grace = TERMINATE_GRACE;
};

struct RunResult {
    int exit_code = -1;   // the child's exit status; -1 when a signal ended it
    int term_signal = 0;  // the signal that ended it, 0 when it exited
    std::string stdout_text;
    std::string stderr_text;
    bool timed_out = false;
    bool stopped = false;  // ended through RunOptions::stop
};

// The program that a run of `name` starts. A name holding "/" is a path and is returned as it
// stands (a relative one counts from the working folder the child starts in). A bare name such
// as "ffmpeg" is looked for, as an executable regular file, first in the folder "ffmpeg" beside
// the program (kerv_paths::executable_dir(), where a bundled ffmpeg and ffprobe live), then in
// the absolute folders of PATH in order (the system's default search path when PATH is unset);
// the absolute path found is returned. The working folder is never searched for a bare name,
// not even through an empty or "." entry of PATH. nullopt when nothing is found or `name` is
// empty. The encoder check and every run find the same program this way.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs `argv` (argv[0] is the program: a path, or a bare name found by find_program) to its end.
// Throws kerv::OsError with the errno when the program cannot be started (ENOENT when it is
// missing), kerv::TimeoutError when it outlives the time-out (see throw_on_timeout), and
// std::invalid_argument for an empty argv.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct ChildOptions {
    bool feed_stdin = true;  // false: standard input is the null device
    bool capture_stdout = false;
    bool capture_stderr = true;
    std::optional<std::filesystem::path> working_dir;
    std::function<void(std::string_view)> stdout_sink;  // as in RunOptions
    std::vector<int> pass_fds;                          // as in RunOptions
};

// One child process whose input is written piece by piece. Not copyable or movable; not for
// use from two threads at once. The destructor stops a child that still runs and reaps it.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the child (argv[0] as for run()). Errors as for run(); std::logic_error when
    // already started; std::invalid_argument for a descriptor in pass_fds below 3.
    void start(const std::vector<std::string>& argv, const ChildOptions& options = {});

    // Writes all of `bytes`, blocking until the child has taken them, while its outputs are
    // drained. Returns false when the child closed its input or exited first (the rest is
    // dropped and the input is closed; wait() then gives its status and error text).
    // Throws kerv::TimeoutError when the bytes are not all taken within `timeout` (the child
    // keeps running), kerv::OsError on any other write failure, and std::logic_error when the
    // input is not a pipe or was closed by close_stdin().
    bool write_stdin(std::string_view bytes, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Closes the child's input (end of data). Harmless when already closed.
    void close_stdin();

    // Closes the input, then waits for the child to exit while draining its outputs.
    // True once it has exited and been reaped; false when it still runs after `timeout`.
    bool wait(std::chrono::milliseconds timeout);

    // Stops the child: SIGTERM to its process group, `grace` to exit, then SIGKILL; reaps it.
    // Does nothing when there is no running child.
    void terminate(std::chrono::milliseconds grace = TERMINATE_GRACE);

    bool started() const noexcept { return pid_ > 0; }
    bool running() const noexcept { return pid_ > 0 && !reaped_; }
    bool exited() const noexcept { return reaped_; }  // exit status known
    pid_t pid() const noexcept { return pid_; }
    int exit_code() const noexcept { return exit_code_; }      // -1 while running or signalled
    int term_signal() const noexcept { return term_signal_; }  // 0 unless a signal ended it
    const std::string& stdout_text() const noexcept { return out_; }
    const std::string& stderr_text() const noexcept { return err_; }

private:
    using Clock = std::chrono::steady_clock;

    bool pump(std::string_view* pending, Clock::time_point deadline);
    void drain(int& fd, std::string& into, const std::function<void(std::string_view)>* sink = nullptr);
    void drain_all();
    bool child_has_exited();
    void reap();
    void signal_group(int sig);
    void close_fd(int& fd);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool stdin_piped_ = false;
    bool stdin_closed_by_user_ = false;
    bool reaped_ = false;
    int exit_code_ = -1;
    int term_signal_ = 0;
    std::string out_;
    std::string err_;
    std::function<void(std::string_view)> out_sink_;
};

}  // namespace kerv_process
