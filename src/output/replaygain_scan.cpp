// The measurements gathered while the rip goes on: PreScan with its background runs, and the file
// stamps that tell whether a measurement still holds.
#include "output/replaygain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "core/kerv_process.h"
#include "core/wxg.h"
#include "output/replaygain_analysis.h"
#include "output/replaygain_internal.h"

namespace fs = std::filesystem;

namespace replaygain {

std::optional<FileStamp> _file_stamp(const fs::path& file) { return kerv::fsutil::file_stamp(file); }

namespace {

// How often a background run looks at the stop flag, and how long a stopped child is given
// between SIGTERM and SIGKILL (ffmpeg ends at once on SIGTERM).
constexpr std::chrono::milliseconds POLL_TICK{50};
constexpr std::chrono::milliseconds STOP_GRACE{1000};

// run_tool for the background: the same run, but a set `stop` ends it at once (the child stopped
// and reaped), and so does the time-out; both give nullopt, as does a child that cannot be
// started (the end of the rip runs it again and reports that).
std::optional<kerv_process::RunResult> run_stoppable(const std::vector<std::string>& argv, bool capture_stdout,
                                                     const std::atomic<bool>& stop) {
    kerv_process::RunOptions options;
    options.timeout = RUN_TIMEOUT;
    options.capture_stdout = capture_stdout;
    options.capture_stderr = true;
    options.throw_on_timeout = false;
    options.stop = &stop;
    options.stop_poll = POLL_TICK;
    options.grace = STOP_GRACE;
    try {
        kerv_process::RunResult r = kerv_process::run(argv, options);
        if (r.stopped || r.timed_out) return std::nullopt;
        return r;
    } catch (const std::exception&) {
        return std::nullopt;  // the child, if any, was stopped and reaped
    }
}

constexpr std::string_view PIPE_FOLDER_PREFIX = "kerv-replaygain-";
constexpr const char* PIPE_NAME = "album.pcm";

// The album pipe's folders that a killed run of an earlier version of the program (which fed the
// album to ffmpeg through a named pipe) left in `tmp`:
// "kerv-replaygain-<pid>-XXXXXX" of a process that no longer exists. Only a folder of this user
// that holds nothing but the pipe is removed; anything else is left alone.
void remove_stale_pipe_folders(const fs::path& tmp) noexcept {
    try {
        std::error_code ec;
        std::vector<fs::path> stale;
        for (const auto& entry : fs::directory_iterator(tmp, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(PIPE_FOLDER_PREFIX, 0) != 0) continue;
            const std::string rest = name.substr(PIPE_FOLDER_PREFIX.size());
            long pid = 0;
            const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
            if (err != std::errc() || end == rest.data() || *end != '-' || pid <= 0 || pid == ::getpid()) continue;
            if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still there
            struct stat st{};
            if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
                continue;
            stale.push_back(entry.path());
        }
        for (const fs::path& dir : stale) {
            bool only_pipe = true;
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                struct stat st{};
                only_pipe = only_pipe && entry.path().filename() == PIPE_NAME &&
                            ::lstat(entry.path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
            }
            if (ec || !only_pipe) continue;
            ::unlink((dir / PIPE_NAME).c_str());
            ::rmdir(dir.c_str());
        }
    } catch (...) {
    }
}

}  // namespace

struct PreScan::State {
    std::size_t worker_limit = 1;
    std::atomic<bool> stop{false};

    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;  // no further file; the threads end once the queue is empty
    bool ended = false;    // stopped or finished: add() does nothing
    std::deque<PreScanTrack> tracks;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> workers;

    void work() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stop.load() || closing || !jobs.empty(); });
            if (stop.load() || jobs.empty()) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
            }
            job = nullptr;
            lock.lock();
        }
    }

    void join() {
        for (std::thread& t : workers) t.join();
        workers.clear();
    }
};

PreScan::PreScan() : PreScan(std::clamp<std::size_t>(_worker_count() / 2, 1, 4)) {}

PreScan::PreScan(std::size_t workers) : state_(std::make_unique<State>()) {
    state_->worker_limit = std::max<std::size_t>(workers, 1);
}

PreScan::~PreScan() { stop(); }

void PreScan::add(const fs::path& file, std::shared_ptr<const Loudness> loudness) noexcept {
    State& s = *state_;
    try {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.ended) return;
        const std::size_t number = s.tracks.size();
        PreScanTrack track;
        track.path = file.string();
        track.stamp = _file_stamp(file);
        s.tracks.push_back(std::move(track));
        if (!s.tracks.back().stamp) return;  // nothing to measure; the end of the rip looks at it again
        const std::string path = s.tracks.back().path;
        const FileStamp stamp = *s.tracks.back().stamp;
        State* state = &s;
        // Folders of the album pipe that an earlier version of the program, killed, left behind.
        if (number == 0) s.jobs.emplace_back([] { remove_stale_pipe_folders(fs::temp_directory_path()); });
        if (loudness) {
            s.tracks.back().measurement = loudness->figures();
            s.tracks.back().loudness = std::move(loudness);
        } else {
            // Each job stores its value only when the file was the same before and after its run.
            s.jobs.emplace_back([state, number, path, stamp] {
                auto value = _measure_file(path, &state->stop);
                if (_file_stamp(path) != stamp) value.reset();
                std::lock_guard<std::mutex> lock(state->mutex);
                if (value) state->tracks[number].measurement = value->figures();
                state->tracks[number].loudness = std::move(value);
            });
        }
        if (needs_fingerprint(path)) {
            s.jobs.emplace_back([state, number, path, stamp] {
                auto r = run_stoppable(fingerprint_argv(path), true, state->stop);
                auto value = r ? fingerprint_result(*r) : std::nullopt;
                if (_file_stamp(path) != stamp) value.reset();
                std::lock_guard<std::mutex> lock(state->mutex);
                state->tracks[number].packets = std::move(value);
            });
        }
        // The threads start with the first job; without any thread the jobs simply wait for
        // finish(), which runs them in the calling thread. They run at the program's own priority:
        // the end of the rip may wait for them.
        try {
            while (!s.jobs.empty() && s.workers.size() < s.worker_limit)
                s.workers.emplace_back([state] { state->work(); });
        } catch (const std::system_error&) {
        }
    } catch (...) {
        // Out of memory: whatever was not queued is measured at the end of the rip.
    }
    s.changed.notify_all();
}

void PreScan::stop() noexcept {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.ended = true;
        s.stop.store(true);
    }
    s.changed.notify_all();
    s.join();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.jobs.clear();
}

PreScanResults PreScan::finish() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.ended = true;
        s.closing = true;
    }
    s.changed.notify_all();
    s.work();  // helps with what is queued; returns when the queue is empty
    s.join();
    PreScanResults out;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stop.load()) return out;
    out.tracks.assign(s.tracks.begin(), s.tracks.end());
    // The album from every track's loudness, when each was measured.
    Loudness album;
    bool whole = !out.tracks.empty();
    for (const PreScanTrack& track : out.tracks) {
        if (!track.loudness) {
            whole = false;
            break;
        }
        album.merge(*track.loudness);
    }
    if (whole) out.album = album.figures();
    return out;
}

}  // namespace replaygain
