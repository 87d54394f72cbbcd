#include "core/kerv_process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/kerv_paths.h"

extern char** environ;

namespace kerv_process {
namespace {

using namespace std::chrono;

// Without a pidfd the poll loop wakes this often to look for the child's exit.
constexpr milliseconds EXIT_TICK{20};
constexpr size_t IO_CHUNK = 65536;

// "1 second", "10 seconds", "0.3 seconds".
std::string seconds_text(milliseconds d) {
    char buf[64];
    if (d.count() % 1000 == 0) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d.count() / 1000));
    else std::snprintf(buf, sizeof buf, "%.3g", static_cast<double>(d.count()) / 1000.0);
    return std::string(buf) + (d.count() == 1000 ? " second" : " seconds");
}

milliseconds remaining(steady_clock::time_point deadline) {
    auto left = ceil<milliseconds>(deadline - steady_clock::now());
    return std::max(left, milliseconds{0});
}

// write() that reports EPIPE instead of raising SIGPIPE, whatever the process's disposition:
// SIGPIPE is blocked in this thread for the call and a SIGPIPE that the call raised is consumed.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written = ::write(fd, data, size);
    const int saved = errno;
    if (written < 0 && saved == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return written;
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The pipes of one start, released however it ends.
struct SpawnSetup {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};

    ~SpawnSetup() {
        for (int* p : {in, out, err})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0) ::close(p[i]);
    }
    static void make_pipe(int p[2]) {
        if (::pipe2(p, O_CLOEXEC) != 0) throw kerv::OsError::from_errno(errno);
    }
    static int take(int& fd) {
        int v = fd;
        fd = -1;
        return v;
    }
};

// What the new child does before it becomes the program. The child shares this process's memory
// until its exec (the parent thread waits meanwhile), so it reads this record on the parent's
// side and writes nothing but `error`; it calls only async-signal-safe functions.
struct ChildSetup {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int source[3] = {-1, -1, -1};  // what becomes its fd 0, 1, 2; -1: the null device
    const char* working_dir = nullptr;
    const int* pass_fds = nullptr;  // inherited under the same numbers
    size_t pass_count = 0;
    pid_t parent = -1;
    int error = 0;  // the errno of the step that failed; 0 once the program runs
};

[[noreturn]] void child_failed(ChildSetup* s, int error) {
    s->error = error;
    ::_exit(127);
}

int child_main(void* arg) {
    ChildSetup* s = static_cast<ChildSetup*>(arg);
    // Every signal is blocked here (the parent blocked them before the clone). No handler of this
    // process may run in the child: caught signals go back to their default, and SIGPIPE and
    // SIGXFSZ too although this process ignores them; other ignored signals stay ignored.
    for (int sig = 1; sig < _NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction old{};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        const bool caught = (old.sa_flags & SA_SIGINFO) != 0 ||
                            (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL);
        if (caught || sig == SIGPIPE || sig == SIGXFSZ) {
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    // Its own process group, so that a stop reaches its own children too.
    if (::setpgid(0, 0) != 0) child_failed(s, errno);
    // The child ends when this process ends, however it ends (a crash or SIGKILL included): the
    // kernel sends it SIGKILL then. When this process is already gone, the child has been handed
    // to another parent and must not start at all.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(s, errno);
    if (::getppid() != s->parent) ::_exit(127);

    // Standard input, output and error. The sources are first moved above 2, so that none is
    // overwritten by an earlier step when this process had one of 0, 1, 2 closed.
    int moved[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        if (s->source[i] < 0) continue;
        moved[i] = ::fcntl(s->source[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) child_failed(s, errno);
    }
    for (int i = 0; i < 3; ++i) {
        int fd = moved[i];
        if (fd < 0) {
            fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0) child_failed(s, errno);
            if (fd == i) continue;
        }
        // dup2 leaves the copy without close-on-exec.
        if (::dup2(fd, i) < 0) child_failed(s, errno);
        ::close(fd);
    }
    // dup2 never lands on these (they are open and above 2); only this child's table changes.
    for (size_t i = 0; i < s->pass_count; ++i)
        if (::fcntl(s->pass_fds[i], F_SETFD, 0) != 0) child_failed(s, errno);
    if (s->working_dir && ::chdir(s->working_dir) != 0) child_failed(s, errno);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(s->program, s->argv, s->envp);
    child_failed(s, errno);
}

// Starts the child described by `setup`: a clone that shares this process's memory and runs on a
// stack of its own until its exec, with this thread waiting meanwhile (as posix_spawn does, but
// with the steps posix_spawn cannot take). Gives its pid; throws kerv::OsError when it could not
// be started, the child then already reaped.
pid_t spawn(ChildSetup& setup, const std::string& name) {
    constexpr size_t STACK_BYTES = 256 * 1024;
    void* stack = ::mmap(nullptr, STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throw kerv::OsError::from_errno(errno);
    setup.parent = ::getpid();
    setup.error = 0;
    // With every signal blocked no handler of ours can run in the child before it resets them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + STACK_BYTES, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              &setup);
    const int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, STACK_BYTES);
    if (pid < 0) throw kerv::OsError::from_errno(clone_error, name);
    if (setup.error != 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw kerv::OsError::from_errno(setup.error, name);
    }
    return pid;
}

// An executable regular file (for this process's user).
bool is_program(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The folders of PATH, or of the system's default search path when PATH is unset.
std::string search_path() {
    if (const char* path = std::getenv("PATH")) return path;
    const size_t n = ::confstr(_CS_PATH, nullptr, 0);
    std::string out(n, '\0');
    if (n > 0) ::confstr(_CS_PATH, out.data(), n);
    if (!out.empty() && out.back() == '\0') out.pop_back();
    return out.empty() ? "/bin:/usr/bin" : out;
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return std::filesystem::path(name);
    if (name == "." || name == "..") return std::nullopt;
    const std::filesystem::path bundled = kerv_paths::executable_dir() / "ffmpeg" / name;
    if (is_program(bundled)) return bundled;
    const std::string path = search_path();
    size_t start = 0;
    for (;;) {
        const size_t colon = path.find(':', start);
        const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty or relative entry would search the working folder: never for a bare name.
        if (!dir.empty() && dir.front() == '/') {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (is_program(candidate)) return candidate;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

ChildProcess::~ChildProcess() {
    if (running()) {
        try {
            terminate();
        } catch (...) {
            // Last resort: never leave a running child or a zombie behind.
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int st;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
        }
    }
    close_fd(in_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pidfd_);
}

void ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (pid_ > 0) throw std::logic_error("child process already started");
    if (argv.empty()) throw std::invalid_argument("empty argument list");

    SpawnSetup s;
    if (options.feed_stdin) SpawnSetup::make_pipe(s.in);
    if (options.capture_stdout) SpawnSetup::make_pipe(s.out);
    if (options.capture_stderr) SpawnSetup::make_pipe(s.err);

    ChildSetup setup;
    setup.source[0] = options.feed_stdin ? s.in[0] : -1;
    setup.source[1] = options.capture_stdout ? s.out[1] : -1;
    setup.source[2] = options.capture_stderr ? s.err[1] : -1;
    if (options.working_dir) setup.working_dir = options.working_dir->c_str();
    for (int fd : options.pass_fds)
        if (fd < 3) throw std::invalid_argument("a passed descriptor must be 3 or above");
    setup.pass_fds = options.pass_fds.data();
    setup.pass_count = options.pass_fds.size();

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The program is found once, by find_program, and started by that path: no second search
    // that could pick another file.
    const std::optional<std::filesystem::path> program = find_program(argv[0]);
    if (!program) throw kerv::OsError::from_errno(ENOENT, argv[0]);
    setup.program = program->c_str();
    setup.argv = args.data();
    setup.envp = environ;
    const pid_t pid = spawn(setup, argv[0]);

    pid_ = pid;
    if (options.feed_stdin) in_ = SpawnSetup::take(s.in[1]);
    if (options.capture_stdout) out_fd_ = SpawnSetup::take(s.out[0]);
    if (options.capture_stderr) err_fd_ = SpawnSetup::take(s.err[0]);
    for (int fd : {in_, out_fd_, err_fd_})
        if (fd >= 0) set_nonblocking(fd);
    stdin_piped_ = options.feed_stdin;
    out_sink_ = options.stdout_sink;
#ifdef SYS_pidfd_open
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
    else pidfd_ = -1;
#endif
    // The child's ends are closed by ~SpawnSetup.
}

void ChildProcess::close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void ChildProcess::drain(int& fd, std::string& into, const std::function<void(std::string_view)>* sink) {
    char buf[IO_CHUNK];
    while (fd >= 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (sink && *sink) (*sink)(std::string_view(buf, static_cast<size_t>(n)));
            else into.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            close_fd(fd);  // end of output, or an error that ends it
        }
    }
}

void ChildProcess::drain_all() {
    drain(out_fd_, out_, &out_sink_);
    drain(err_fd_, err_);
}

bool ChildProcess::child_has_exited() {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0) return errno == ECHILD;  // someone else reaped it (SIGCHLD ignored)
    return info.si_pid == pid_;
}

void ChildProcess::reap() {
    // Everything the child wrote before it exited is in the pipes now; take it. Output that
    // its own children keep writing afterwards is not waited for.
    drain_all();
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) {
        if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
    }
    reaped_ = true;
    close_fd(in_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pidfd_);
}

void ChildProcess::signal_group(int sig) {
    if (!running()) return;  // an unreaped child keeps its pid and group id reserved
    ::kill(-pid_, sig);
    ::kill(pid_, sig);  // in case it left its group
}

// One round of the I/O loop: waits until something can be done or `deadline` passes, writes
// from `pending` (when given), drains both outputs and reaps the child once it has exited.
// Returns false when the deadline has passed and the child is still running.
bool ChildProcess::pump(std::string_view* pending, Clock::time_point deadline) {
    pollfd fds[4];
    nfds_t n = 0;
    int i_in = -1;
    if (pending && !pending->empty() && in_ >= 0) {
        fds[n] = {in_, POLLOUT, 0};
        i_in = static_cast<int>(n++);
    }
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};

    int wait_ms;
    if (deadline == Clock::time_point::max()) wait_ms = -1;
    else wait_ms = static_cast<int>(std::min<long long>(remaining(deadline).count(), INT_MAX));
    if (pidfd_ < 0) wait_ms = wait_ms < 0 ? static_cast<int>(EXIT_TICK.count())
                                          : std::min(wait_ms, static_cast<int>(EXIT_TICK.count()));

    int r = ::poll(fds, n, wait_ms);
    if (r < 0 && errno != EINTR) throw kerv::OsError::from_errno(errno);
    if (r > 0) {
        drain_all();
        if (i_in >= 0 && fds[i_in].revents != 0) {
            size_t chunk = std::min(pending->size(), IO_CHUNK);
            ssize_t w = write_without_sigpipe(in_, pending->data(), chunk);
            if (w > 0) {
                pending->remove_prefix(static_cast<size_t>(w));
            } else if (w < 0 && errno == EPIPE) {
                close_fd(in_);  // the child closed its input
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                throw kerv::OsError::from_errno(errno);
            }
        }
    }
    if (child_has_exited()) {
        reap();
        return true;
    }
    return deadline == Clock::time_point::max() || Clock::now() < deadline;
}

bool ChildProcess::write_stdin(std::string_view bytes, std::chrono::milliseconds timeout) {
    if (!started()) throw std::logic_error("child process not started");
    if (!stdin_piped_ || stdin_closed_by_user_) throw std::logic_error("child input is not open");
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        if (in_ < 0 || reaped_) {
            close_fd(in_);
            return false;
        }
        if (!pump(&bytes, deadline))
            throw kerv::TimeoutError("The program did not take its input within " +
                                     seconds_text(timeout) + ".");
    }
    return true;
}

void ChildProcess::close_stdin() {
    if (stdin_piped_) stdin_closed_by_user_ = true;
    close_fd(in_);
}

bool ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!started()) throw std::logic_error("child process not started");
    close_stdin();
    const auto deadline = Clock::now() + timeout;
    while (!reaped_)
        if (!pump(nullptr, deadline)) return false;
    return true;
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (!running()) return;
    close_stdin();
    signal_group(SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (!reaped_)
        if (!pump(nullptr, deadline)) break;
    if (!reaped_) {
        signal_group(SIGKILL);
        while (!reaped_) pump(nullptr, Clock::time_point::max());
    }
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    ChildProcess child;
    ChildOptions co;
    co.feed_stdin = options.stdin_data.has_value();
    co.capture_stdout = options.capture_stdout;
    co.capture_stderr = options.capture_stderr;
    co.working_dir = options.working_dir;
    co.stdout_sink = options.stdout_sink;
    co.pass_fds = options.pass_fds;
    child.start(argv, co);

    const auto deadline = steady_clock::now() + options.timeout;
    bool finished = true;
    try {
        // A child that stops reading early is no error here; its status tells.
        if (options.stdin_data) child.write_stdin(*options.stdin_data, remaining(deadline));
    } catch (const kerv::TimeoutError&) {
        finished = false;
    }
    bool stopped = false;
    if (finished && !options.stop) {
        finished = child.wait(remaining(deadline));
    } else if (finished) {
        while (!child.wait(std::min(options.stop_poll, remaining(deadline)))) {
            if (options.stop->load()) {
                stopped = true;
                break;
            }
            if (steady_clock::now() >= deadline) {
                finished = false;
                break;
            }
        }
    }

    RunResult result;
    if (stopped) {
        child.terminate(options.grace);
        result.stopped = true;
    } else if (!finished) {
        child.terminate(options.grace);
        if (options.throw_on_timeout)
            throw kerv::TimeoutError(argv[0] + " did not finish within " + seconds_text(options.timeout) + ".");
        result.timed_out = true;
    }
    result.exit_code = child.exit_code();
    result.term_signal = child.term_signal();
    result.stdout_text = child.stdout_text();
    result.stderr_text = child.stderr_text();
    return result;
}

}  // namespace kerv_process
