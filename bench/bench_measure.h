// What the whole-rip benchmarks measure beside the time: the load average, processor seconds,
// the peak resident memory of a process tree, and processes that keep processors busy.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Processor seconds (user + system) of this process (RUSAGE_SELF) or of its reaped children.
inline double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// The one-minute load average.
inline double load1() {
    double v = 0;
    std::ifstream("/proc/loadavg") >> v;
    return v;
}

inline std::string read_small(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Processor seconds of process `pid` with every child it has reaped (user + system, including
// the children's), from /proc/<pid>/stat: in clock ticks (10 ms). Negative when it is gone.
inline double process_tree_cpu(pid_t pid) {
    const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Fields after the name: state(3) ... utime(14) stime(15) cutime(16) cstime(17).
    double sum = 0;
    for (int i = 3; i <= 17 && rest >> field; ++i)
        if (i >= 14) sum += std::strtod(field.c_str(), nullptr);
    return sum / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processes that `pid`'s threads started and that still run.
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream children(read_small(task.path().string() + "/children"));
        for (pid_t child; children >> child;) out.push_back(child);
    }
    return out;
}

// Samples, every 20 ms on a thread of its own, the resident memory of process `root` and all its
// descendants (found through /proc/<pid>/task/<tid>/children) and keeps the peak of the sum.
// Descendants running the executable `skip_exe` are left out (a child of the bench between its
// start and its exec shares the bench's memory; the bench's busy processes are not the
// program's). Resident sizes add up the shared libraries of each process once per process, so
// the sum is an upper bound.
class TreeMemory {
public:
    TreeMemory(pid_t root, std::string skip_exe)
        : root_(root), skip_exe_(std::move(skip_exe)), thread_([this] { run(); }) {}
    ~TreeMemory() { stop(); }
    TreeMemory(const TreeMemory&) = delete;
    TreeMemory& operator=(const TreeMemory&) = delete;

    void stop() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    double peak_mb() const { return static_cast<double>(peak_bytes_) / (1024.0 * 1024.0); }
    double sampler_cpu() const { return sampler_cpu_; }  // valid after stop()
    // The processes at the peak with their resident MB, e.g. "kerv-cd-vizoro 98 + ffmpeg 52".
    const std::string& peak_detail() const { return peak_detail_; }

    static std::string exe_of(pid_t pid) {
        std::error_code ec;
        const std::filesystem::path p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        return ec ? std::string() : p.string();
    }

private:
    int64_t tree_bytes(pid_t pid, bool root, std::string& detail) const {
        const std::string base = "/proc/" + std::to_string(pid);
        const std::string exe = exe_of(pid);
        if (!root && !skip_exe_.empty() && exe == skip_exe_) return 0;
        int64_t pages = 0, size = 0;
        std::istringstream(read_small(base + "/statm")) >> size >> pages;
        int64_t bytes = pages * page_;
        detail += (detail.empty() ? "" : " + ") + std::filesystem::path(exe).filename().string() + " " +
                  std::to_string(bytes >> 20);
        for (pid_t child : children_of(pid)) bytes += tree_bytes(child, false, detail);
        return bytes;
    }

    void run() {
        std::unique_lock lk(m_);
        while (!stop_) {
            lk.unlock();
            std::string detail;
            const int64_t bytes = tree_bytes(root_, true, detail);
            if (bytes > peak_bytes_) {
                peak_bytes_ = bytes;
                peak_detail_ = detail;
            }
            lk.lock();
            cv_.wait_for(lk, std::chrono::milliseconds(20), [this] { return stop_; });
        }
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        sampler_cpu_ = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

    const int64_t page_ = sysconf(_SC_PAGESIZE);
    const pid_t root_;
    const std::string skip_exe_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    int64_t peak_bytes_ = 0;
    std::string peak_detail_;
    double sampler_cpu_ = 0;
    std::thread thread_;  // last: starts when the rest is ready
};

// Processes that keep processors busy: children of the bench that spin until killed (and die
// with the bench). They are reaped only by stop().
class BusyLoad {
public:
    explicit BusyLoad(int n) {
        const pid_t parent = getpid();
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid < 0) std::abort();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) _exit(0);
                volatile uint64_t x = 1;
                for (;;) x = x * 6364136223846793005ull + 1442695040888963407ull;
            }
            pids_.push_back(pid);
        }
    }
    ~BusyLoad() { stop(); }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    void stop() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
};

}  // namespace bench
