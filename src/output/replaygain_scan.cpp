// The measurements taken while the rip goes on: PreScan with its background runs and the album
// feed through a named pipe, and the file stamps that tell whether a measurement still holds.
#include "output/replaygain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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
#include "output/replaygain_internal.h"

namespace fs = std::filesystem;

namespace replaygain {

std::optional<FileStamp> _file_stamp(const fs::path& file) { return kerv::fsutil::file_stamp(file); }

namespace {

// How often a background run looks at the stop flag, and how long a stopped child is given
// between SIGTERM and SIGKILL (ffmpeg ends at once on SIGTERM).
constexpr std::chrono::milliseconds POLL_TICK{50};
constexpr std::chrono::milliseconds STOP_GRACE{1000};
// The nice value of the background threads (on Linux a thread's own, inherited by its children).
constexpr int BACKGROUND_NICE = 10;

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

// The album pipe's folders that a killed run of the program left in `tmp`:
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

bool feeds_album(const fs::path& file) {
    const std::string ext = lower_extension(file);
    return ext == "flac" || ext == "wav";
}

// The album scan fed with raw PCM. Lives on the feeder thread only.
class AlbumFeed {
public:
    AlbumFeed() = default;
    AlbumFeed(const AlbumFeed&) = delete;
    AlbumFeed& operator=(const AlbumFeed&) = delete;
    ~AlbumFeed() { abandon(); }

    // The pipe in a folder of its own, held open by this process, and the scan reading it.
    bool open() {
        try {
            const fs::path tmp = fs::temp_directory_path();
            remove_stale_pipe_folders(tmp);
            // The process number in the name tells a later run whether this folder is still in use.
            std::string tmpl =
                (tmp / (std::string(PIPE_FOLDER_PREFIX) + std::to_string(::getpid()) + "-XXXXXX")).string();
            if (!::mkdtemp(tmpl.data())) return false;
            dir_ = tmpl;
            pipe_ = dir_ / PIPE_NAME;
            if (::mkfifo(pipe_.c_str(), 0600) != 0) return false;
            // Read and write (Linux): the open never waits for a reader, and while this end is
            // open the scan sees no end of its input between two files. Never handed to a child.
            holder_ = ::open(pipe_.c_str(), O_RDWR | O_CLOEXEC);
            if (holder_ < 0) return false;
            kerv_process::ChildOptions options;
            options.feed_stdin = false;
            options.capture_stdout = false;
            options.capture_stderr = true;
            scan_.start(scan_argv({"-nostats", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", pipe_.string()}),
                        options);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Decodes `file` into the pipe; true when the whole file went in and the scan still runs.
    // The same run measures the track: its decoded audio also goes through the filter, as in the
    // track scan (`track` gets the figures, or nullopt when the run printed none).
    bool feed(const fs::path& file, const std::atomic<bool>& stop, std::optional<ReplayGainMeasurement>& track) {
        track.reset();
        try {
            kerv_process::ChildProcess decoder;
            kerv_process::ChildOptions options;
            options.feed_stdin = false;
            options.capture_stdout = false;
            options.capture_stderr = true;
            decoder.start({"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-i", ffmpeg_path_arg(file), "-map",
                           "0:a:0", "-f", "s16le", "-ar", "44100", "-ac", "2", "-y", pipe_.string(), "-map", "0:a:0",
                           "-af", "replaygain", "-f", "null", "/dev/null"},
                          options);
            const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
            while (!decoder.wait(POLL_TICK)) {
                // The scan's error output is drained meanwhile; a scan that has ended would leave
                // the decoder waiting on a full pipe.
                if (scan_.wait(std::chrono::milliseconds(0)) || stop.load() ||
                    std::chrono::steady_clock::now() >= deadline) {
                    decoder.terminate(STOP_GRACE);
                    return false;
                }
            }
            if (decoder.exit_code() != 0 || decoder.term_signal() != 0) return false;
            track = _parse_replaygain_output(wxg::_text_bytes(decoder.stderr_text()));
            return scan_.running();
        } catch (const std::exception&) {
            return false;
        }
    }

    // The end of the input, then the scan's figures.
    std::optional<ReplayGainMeasurement> close(const std::atomic<bool>& stop) {
        std::optional<ReplayGainMeasurement> album;
        try {
            close_holder();
            const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
            bool ended = true;
            while (!scan_.wait(POLL_TICK)) {
                if (stop.load() || std::chrono::steady_clock::now() >= deadline) {
                    ended = false;
                    break;
                }
            }
            if (ended && scan_.exit_code() == 0)
                album = _parse_replaygain_output(wxg::_text_bytes(scan_.stderr_text()));
        } catch (const std::exception&) {
        }
        abandon();
        return album;
    }

    // Stops the scan and removes the pipe and its folder.
    void abandon() noexcept {
        try {
            scan_.terminate(STOP_GRACE);
        } catch (...) {
        }
        close_holder();
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
            dir_.clear();
        }
    }

private:
    void close_holder() noexcept {
        if (holder_ >= 0) ::close(holder_);
        holder_ = -1;
    }

    fs::path dir_, pipe_;
    int holder_ = -1;
    kerv_process::ChildProcess scan_;
};

}  // namespace

struct PreScan::State {
    std::size_t worker_limit = 1;
    std::atomic<bool> stop{false};

    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;  // no further file; the threads end once their queues are empty
    bool ended = false;    // stopped or finished: add() does nothing
    std::deque<PreScanTrack> tracks;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> workers;
    std::deque<std::size_t> to_feed;  // track numbers, in order
    std::thread feeder;
    std::size_t fed = 0;              // files fed whole and unchanged
    bool feed_broken = false;         // a file was not fed: no album value
    std::optional<ReplayGainMeasurement> album;

    // The background threads, and the children they start, yield to the rip itself.
    static void lower_priority() noexcept { (void)::setpriority(PRIO_PROCESS, 0, BACKGROUND_NICE); }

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

    void feed() {
        AlbumFeed feed;
        bool opened = false;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stop.load() || closing || !to_feed.empty(); });
            if (stop.load()) return;  // `feed` stops its children on the way out
            if (to_feed.empty()) break;
            const std::size_t number = to_feed.front();
            to_feed.pop_front();
            const bool broken = feed_broken;
            const std::string path = tracks[number].path;
            const std::optional<FileStamp> stamp = tracks[number].stamp;
            lock.unlock();
            std::optional<ReplayGainMeasurement> value;
            bool ok = !broken && stamp && feeds_album(path);
            if (ok && !opened) ok = opened = feed.open();
            ok = ok && _file_stamp(path) == stamp && feed.feed(path, stop, value) && _file_stamp(path) == stamp;
            if (!ok) {
                if (!broken) feed.abandon();  // the album is measured at the end of the rip
                // The track is still measured here, on its own.
                value.reset();
                if (stamp && !stop.load()) {
                    const auto r = run_stoppable(scan_argv({"-i", ffmpeg_path_arg(path)}), false, stop);
                    if (r) value = scan_result(*r);
                    if (_file_stamp(path) != stamp) value.reset();
                }
            }
            lock.lock();
            tracks[number].measurement = value;
            if (broken) continue;
            if (ok) ++fed;
            else feed_broken = true;
        }
        const bool whole = opened && !feed_broken && fed == tracks.size();
        lock.unlock();
        std::optional<ReplayGainMeasurement> result;
        if (whole) result = feed.close(stop);
        else feed.abandon();
        lock.lock();
        if (!stop.load()) album = result;
    }

    // Waits for both kinds of thread.
    void join() {
        for (std::thread& t : workers) t.join();
        workers.clear();
        if (feeder.joinable()) feeder.join();
    }
};

PreScan::PreScan() : PreScan(std::clamp<std::size_t>(_worker_count() / 2, 1, 4)) {}

PreScan::PreScan(std::size_t workers) : state_(std::make_unique<State>()) {
    state_->worker_limit = std::max<std::size_t>(workers, 1);
}

PreScan::~PreScan() { stop(); }

void PreScan::add(const fs::path& file) noexcept {
    State& s = *state_;
    try {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.ended) return;
        const std::size_t number = s.tracks.size();
        PreScanTrack track;
        track.path = file.string();
        track.stamp = _file_stamp(file);
        s.tracks.push_back(std::move(track));
        if (!s.tracks.back().stamp) {
            s.feed_broken = true;  // nothing to measure; the end of the rip looks at it again
            return;
        }
        // Each job stores its value only when the file was the same before and after its run.
        const std::string path = s.tracks.back().path;
        const FileStamp stamp = *s.tracks.back().stamp;
        State* state = &s;
        // A FLAC or WAV file is measured by the run that feeds it to the album (or, when it cannot
        // be fed, by the feeder on its own); any other by a track scan of its own.
        if (feeds_album(path)) s.to_feed.push_back(number);
        else s.jobs.emplace_back([state, number, path, stamp] {
            auto r = run_stoppable(scan_argv({"-i", ffmpeg_path_arg(path)}), false, state->stop);
            auto value = r ? scan_result(*r) : std::nullopt;
            if (_file_stamp(path) != stamp) value.reset();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->tracks[number].measurement = value;
        });
        if (needs_fingerprint(path)) {
            s.jobs.emplace_back([state, number, path, stamp] {
                auto r = run_stoppable(fingerprint_argv(path), true, state->stop);
                auto value = r ? fingerprint_result(*r) : std::nullopt;
                if (_file_stamp(path) != stamp) value.reset();
                std::lock_guard<std::mutex> lock(state->mutex);
                state->tracks[number].packets = std::move(value);
            });
        }
        if (!feeds_album(path)) s.feed_broken = true;  // no album value for a lossy file
        // The threads start with the first file; without any thread the jobs simply wait for
        // finish(), which runs them in the calling thread.
        try {
            while (s.workers.size() < s.worker_limit)
                s.workers.emplace_back([state] {
                    State::lower_priority();
                    state->work();
                });
            if (!s.feeder.joinable())
                s.feeder = std::thread([state] {
                    State::lower_priority();
                    state->feed();
                });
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
    s.to_feed.clear();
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
    out.album = s.album;
    return out;
}

}  // namespace replaygain
