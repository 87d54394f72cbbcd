// The rip as a user sees it: the real program (build/kerv-cd-vizoro), started as a child with a
// settings folder of its own and driven from the keyboard with xdotool, as the end-to-end tests
// drive it (F5, Ctrl+Return, Enter on the review), rips a virtual disc; the time runs from the
// Enter that starts the rip to the program's "Rip completed." announcement, which comes with the
// results dialog. Needs an X display with a window manager and a session bus: run it through
// bench/rip_vs_loop.sh, which starts them (Xvfb, openbox, dbus-run-session).
//
// BM_ProgramVsEncodeLoop: a 10-track, 10-minute disc in a drive as fast as the machine reads
// (sector_ms 0), with an AccurateRip database that confirms every track (loopback server), in
// secure mode to FLAC, alternated in the same minutes with the plain encode loop: one
// `ffmpeg -hide_banner -loglevel error -y -f s16le -ar 44100 -ac 2 -i trackN.raw -c:a flac
// trackN.flac` per track on the same audio (raw files cut from the image beforehand), run one
// after the other by /bin/sh, nothing else in the loop. The argument is the number of processes of
// the bench's own that keep processors busy meanwhile (started before the rip, stopped after the
// loop). Counters, averages over the iterations:
//   rip_s, loop_s, ratio = rip / loop (targets: at most 1.15 at a load below 4, at most 1.4 with
//   four processors busy);
//   cpu_rip_s = processor seconds (user + system) of the program and every child it reaped from
//   the Enter to the announcement (/proc/<pid>/stat, 10 ms ticks); cpu_loop_s = the same of the
//   loop's shell and its ffmpeg runs (wait4); cpu_ratio (target at most 1.5);
//   peak_mb, loop_peak_mb = the peak resident memory of the program with its children during the
//   rip, and of the loop (target below 250 MB);
//   prep_s = from the Enter to "Preparing secure rip..." (preparation: preflight, AccurateRip,
//   disc inspection), final_s = from "Calculating ReplayGain..." to the end;
//   load1_rip, load1_loop = the one-minute load average at the end of each;
//   children_left = children of the program still running at the announcement (should be 0).
// Each iteration's figures are also written to standard error with the load beside them.
//
// BM_ProgramDrive24x: the same disc in a drive of 24x (maxspeed 4234 KB/s, sector_ms such that 75
// sectors take 1/24 s): rip24_s (Enter to announcement), read24_s = the drive's own time for one
// pass over every track at 24x (45,000 sectors at 1/1800 s: 25 s, what the virtual drive sleeps),
// drive_ratio = rip24 / read24 (target at most 1.03), busy_share = read24 / rip24 (target at
// least 0.97).
//
// KERV_BENCH_ITERATIONS sets the iterations of every case (default 3 and 2); KERV_BENCH_PROGRAM
// names another build's program to drive instead (to compare two builds). To look inside a rip, KERV_BENCH_ATTACH may name a command that is started (through /bin/sh,
// with every "{pid}" replaced by the program's process id) just before the rip command and sent
// SIGINT once the rip has ended, e.g. 'perf record -g -o /tmp/rip.data -p {pid}' or
// 'strace -f -tt -e trace=clock_nanosleep -o /tmp/rip.trace -p {pid}'. Its figures are then
// those of a watched program.
//
// Left out, by design: the program's start, the disc's refresh (F5) and the review dialog, which
// come before the rip command; the network (every web service is the loopback server, which
// answers at once; MusicBrainz, GnuDB and the cover archive answer "not found"); speech (the
// transcript only: no speech service runs); the disc image is in the page cache, as a drive's
// data is in its buffer. The resident sizes count shared libraries once per process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_fixture.h"
#include "bench_measure.h"
#include "core/kerv_config.h"
#include "discmaker/discmaker.h"
#include "loopback/loopback_server.h"
#include "program_runner.h"

extern char** environ;

#ifndef KERV_BENCH_PROGRAM
#define KERV_BENCH_PROGRAM ""  // built without the program: the bench says so and stops
#endif

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using namespace std::chrono_literals;

namespace {

constexpr int kTracks = 10;
constexpr int kSectors = 60 * 75;  // one minute a track
constexpr int kDrive24Speed = 4234;
constexpr double kDrive24SectorMs = 1000.0 / (75 * 24) * kDrive24Speed / 176.4;

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The speech transcript, read through a named pipe as the program writes it: every message with
// the moment it arrived.
class Transcript {
public:
    explicit Transcript(fs::path fifo) : fifo_(std::move(fifo)) {
        ::unlink(fifo_.c_str());
        if (mkfifo(fifo_.c_str(), 0600) != 0) std::abort();
        // Read and write: the open never waits for a writer, and the pipe never reads as ended.
        fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) std::abort();
        thread_ = std::thread([this] { run(); });
    }
    ~Transcript() {
        stop_ = true;
        const char nl = '\n';
        (void)!::write(fd_, &nl, 1);  // wakes the reader
        thread_.join();
        ::close(fd_);
        ::unlink(fifo_.c_str());
    }
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    const fs::path& path() const { return fifo_; }

    // The arrival of the first message that begins with `prefix` after `since`, waiting at most
    // `limit`; with the message.
    std::optional<std::pair<Clock::time_point, std::string>> wait_for(const std::string& prefix,
                                                                      Clock::time_point since,
                                                                      std::chrono::seconds limit) {
        std::unique_lock lk(m_);
        std::optional<std::pair<Clock::time_point, std::string>> found;
        cv_.wait_for(lk, limit, [&] {
            for (const auto& [at, text] : lines_)
                if (at >= since && text.rfind(prefix, 0) == 0) {
                    found = {at, text};
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    void run() {
        std::string pending;
        char buffer[4096];
        while (!stop_) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) continue;
            const auto now = Clock::now();
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                const auto tab = line.find('\t');  // "<interrupt>\t<text>"
                if (tab == std::string::npos) continue;
                {
                    std::lock_guard lk(m_);
                    lines_.emplace_back(now, line.substr(tab + 1));
                }
                cv_.notify_all();
            }
        }
    }

    fs::path fifo_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    std::thread thread_;
};

struct Fixture {
    fs::path dir;
    fs::path cue;
    std::vector<fs::path> raws;
    kerv_test::LoopbackServer server;
    int round = 0;

    Fixture() {
        dir = bench::temp_folder("program-bench");
        cue = bench::make_disc(dir / "disc", "album", kTracks, kSectors);
        bench::serve_disc(server, cue, kTracks, kSectors, &raws, dir);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path fresh(const std::string& name) {
        const fs::path p = dir / (name + std::to_string(++round));
        fs::create_directories(p);
        return p;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// ---- The program, driven from the keyboard ----

// The program this build made, or the one KERV_BENCH_PROGRAM names (another build, to compare).
std::string bench_program() {
    const char* other = std::getenv("KERV_BENCH_PROGRAM");
    return other && *other ? std::string(other) : std::string(KERV_BENCH_PROGRAM);
}

bool main_keys(pid_t pid, const std::string& keys) {
    return shell("timeout 20 xdotool search --sync --onlyvisible --pid " + std::to_string(pid) +
                 " --class kerv-cd-vizoro windowactivate --sync >/dev/null 2>&1 && xdotool key --delay 150 " + keys);
}

bool window_shown(const std::string& title, int wait_s) {
    const auto deadline = Clock::now() + std::chrono::seconds(wait_s);
    for (;;) {
        if (shell("timeout 10 xdotool search --onlyvisible --name " + quoted(title) + " >/dev/null 2>&1")) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(250ms);
    }
}

bool activate(const std::string& title) {
    return shell("timeout 20 xdotool search --sync --onlyvisible --name " + quoted(title) +
                 " windowactivate --sync >/dev/null 2>&1");
}

[[noreturn]] void give_up(const std::string& why, const program_runner::Program* program = nullptr) {
    std::fprintf(stderr, "program bench: %s\n%s\n", why.c_str(), program ? program->output().c_str() : "");
    std::abort();
}

struct ProgramRip {
    double seconds = 0;
    double prep_seconds = 0;
    double final_seconds = 0;
    double cpu = 0;
    double peak_mb = 0;
    std::string peak_detail;
    double load1 = 0;
    int children_left = 0;
};

// One rip by the program of the disc in a drive of `maxspeed` KB/s and `sector_ms`, into a fresh
// folder; the program is started before and ended after, outside the measured time.
ProgramRip program_rip(Fixture& f, int maxspeed, double sector_ms) {
    discmaker::DriveSpec drive;
    drive.disc = f.cue;
    drive.maxspeed = maxspeed;
    drive.sector_ms = sector_ms;
    const fs::path drives = f.dir / "drives.json";
    discmaker::write_drives_file(drives, {drive});

    const fs::path data = f.fresh("data"), music = f.fresh("music");
    {
        setenv("APPDATA", data.c_str(), 1);
        nlohmann::json settings = kerv_config::DEFAULTS;
        settings["outputdir"] = music.string();
        settings["outputformat"] = "flac";
        kerv_config::save(settings);
        unsetenv("APPDATA");
    }
    const std::string program_path = bench_program();
    if (program_path.empty()) give_up("this build has no program to drive");
    Transcript transcript(f.dir / "speech.fifo");
    program_runner::Program program(program_path, data,
                                    {"KERV_VIRTUAL_CD=" + drives.string(),
                                     "KERV_ACCURATERIP_URL=" + f.server.url("/accuraterip/"),
                                     "KERV_AR_OFFSETS_URL=" + f.server.url(bench::kOffsetsPath),
                                     "KERV_MUSICBRAINZ_URL=" + f.server.url("/ws/2/"),
                                     "KERV_GNUDB_URL=" + f.server.url("/~cddb/cddb.cgi"),
                                     "KERV_COVERART_URL=" + f.server.url("/coverart/"),
                                     "KERV_SPEECH_LOG=" + transcript.path().string()});
    if (program.pid() <= 0 || !program.wait_for_line(program_runner::PROBE_LINE, 60s))
        give_up("the program did not show its window", &program);

    // F5 reads the disc; Ctrl+Return opens the review once the tracks are listed.
    if (!main_keys(program.pid(), "F5")) give_up("F5 could not be pressed", &program);
    bool reviewed = false;
    for (int attempt = 0; attempt < 20 && !reviewed; ++attempt) {
        std::this_thread::sleep_for(500ms);
        if (!main_keys(program.pid(), "ctrl+Return")) give_up("Ctrl+Return could not be pressed", &program);
        if (window_shown("^Review album before ripping$", 5)) reviewed = true;
        else if (window_shown("^Nothing to rip$", 1) && activate("^Nothing to rip$")) shell("xdotool key Return");
    }
    if (!reviewed || !activate("^Review album before ripping$")) give_up("the review never opened", &program);

    // A watcher asked for by KERV_BENCH_ATTACH.
    pid_t watcher = -1;
    if (const char* attach = std::getenv("KERV_BENCH_ATTACH"); attach && *attach) {
        std::string command = std::string("exec ") + attach;  // the shell becomes the watcher
        for (size_t at; (at = command.find("{pid}")) != std::string::npos;)
            command.replace(at, 5, std::to_string(program.pid()));
        const std::string sh = "/bin/sh";
        char* argv[] = {const_cast<char*>(sh.c_str()), const_cast<char*>("-c"), command.data(), nullptr};
        if (posix_spawn(&watcher, sh.c_str(), nullptr, nullptr, argv, environ) != 0) give_up("no watcher");
        std::this_thread::sleep_for(2s);  // attached before the rip starts
    }

    ProgramRip r;
    const double cpu0 = bench::process_tree_cpu(program.pid());
    // A child between its start and its exec shares the program's memory (the start clones the
    // address space): it is not counted twice.
    std::error_code canonical_ec;
    bench::TreeMemory memory(program.pid(), fs::canonical(program_path, canonical_ec).string());
    const auto start = Clock::now();
    if (!shell("xdotool key Return")) give_up("Enter could not be pressed", &program);
    const auto done = transcript.wait_for("Rip completed.", start, 30min);
    const double cpu1 = bench::process_tree_cpu(program.pid());
    memory.stop();
    r.load1 = bench::load1();
    if (!done) {
        const auto failed = transcript.wait_for("Kerv could not complete the rip", start, 0s);
        give_up("the rip did not complete: " + (failed ? failed->second : std::string("no word")), &program);
    }
    if (done->second.find(std::to_string(kTracks) + "/" + std::to_string(kTracks) +
                          " tracks are AccurateRip archive-verified") == std::string::npos)
        give_up("the rip did not verify: " + done->second, &program);
    r.children_left = static_cast<int>(bench::children_of(program.pid()).size());
    r.seconds = std::chrono::duration<double>(done->first - start).count();
    r.cpu = cpu1 - cpu0;
    r.peak_mb = memory.peak_mb();
    r.peak_detail = memory.peak_detail();
    if (const auto prep = transcript.wait_for("Preparing secure rip", start, 0s))
        r.prep_seconds = std::chrono::duration<double>(prep->first - start).count();
    if (const auto rg = transcript.wait_for("Calculating ReplayGain", start, 0s))
        r.final_seconds = std::chrono::duration<double>(done->first - rg->first).count();
    if (watcher > 0) {
        kill(watcher, SIGINT);
        int status = 0;
        waitpid(watcher, &status, 0);
    }
    program.terminate();
    std::error_code ec;
    fs::remove_all(music, ec);
    fs::remove_all(data, ec);
    return r;
}

// ---- The plain encode loop ----

struct LoopRun {
    double seconds = 0;
    double cpu = 0;
    double peak_mb = 0;
    double load1 = 0;
};

LoopRun encode_loop(Fixture& f) {
    const fs::path out = f.fresh("loop");
    std::string script;
    for (int i = 0; i < kTracks; ++i)
        script += "ffmpeg -hide_banner -loglevel error -y -f s16le -ar 44100 -ac 2 -i " + quoted(f.raws[i].string()) +
                  " -c:a flac " + quoted((out / ("track" + std::to_string(i) + ".flac")).string()) + " || exit 1\n";
    const fs::path file = out / "loop.sh";
    std::ofstream(file) << script;

    const std::string sh = "/bin/sh";
    char* argv[] = {const_cast<char*>(sh.c_str()), const_cast<char*>(file.c_str()), nullptr};
    LoopRun l;
    pid_t pid = -1;
    const auto start = Clock::now();
    if (posix_spawn(&pid, sh.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
    bench::TreeMemory memory(pid, "");
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    l.seconds = seconds_since(start);
    memory.stop();
    l.load1 = bench::load1();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up("the encode loop failed");
    // wait4 gives the shell's usage with that of every child it reaped: the encoders.
    l.cpu = bench::seconds_of(usage.ru_utime) + bench::seconds_of(usage.ru_stime);
    l.peak_mb = memory.peak_mb();
    std::error_code ec;
    fs::remove_all(out, ec);
    return l;
}

void BM_ProgramVsEncodeLoop(benchmark::State& state) {
    Fixture& f = fixture();
    const int busy = static_cast<int>(state.range(0));
    double rip = 0, loop = 0, cpu_rip = 0, cpu_loop = 0, peak = 0, loop_peak = 0, prep = 0, final_s = 0;
    double load_rip = 0, load_loop = 0;
    int left = 0;
    for (auto _ : state) {
        std::optional<bench::BusyLoad> spinners;
        if (busy > 0) spinners.emplace(busy);
        const ProgramRip r = program_rip(f, discmaker::DriveSpec{}.maxspeed, 0);
        const LoopRun l = encode_loop(f);
        spinners.reset();
        std::fprintf(stderr,
                     "  busy %d: program %.2f s (cpu %.2f s, peak %.0f MB, prep %.2f s, final %.2f s) at load %.2f; "
                     "loop %.2f s (cpu %.2f s, peak %.0f MB) at load %.2f; ratio %.3f, cpu ratio %.3f\n",
                     busy, r.seconds, r.cpu, r.peak_mb, r.prep_seconds, r.final_seconds, r.load1, l.seconds, l.cpu,
                     l.peak_mb, l.load1, r.seconds / l.seconds, r.cpu / l.cpu);
        std::fprintf(stderr, "    program's peak: %s MB\n", r.peak_detail.c_str());
        rip += r.seconds;
        loop += l.seconds;
        cpu_rip += r.cpu;
        cpu_loop += l.cpu;
        peak = std::max(peak, r.peak_mb);
        loop_peak = std::max(loop_peak, l.peak_mb);
        prep += r.prep_seconds;
        final_s += r.final_seconds;
        load_rip += r.load1;
        load_loop += l.load1;
        left += r.children_left;
        state.SetIterationTime(r.seconds + l.seconds);
    }
    const double n = static_cast<double>(state.iterations());
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    state.counters["rip_s"] = rip / n;
    state.counters["loop_s"] = loop / n;
    state.counters["ratio"] = ratio(rip, loop);
    state.counters["cpu_rip_s"] = cpu_rip / n;
    state.counters["cpu_loop_s"] = cpu_loop / n;
    state.counters["cpu_ratio"] = ratio(cpu_rip, cpu_loop);
    state.counters["peak_mb"] = peak;
    state.counters["loop_peak_mb"] = loop_peak;
    state.counters["prep_s"] = prep / n;
    state.counters["final_s"] = final_s / n;
    state.counters["load1_rip"] = load_rip / n;
    state.counters["load1_loop"] = load_loop / n;
    state.counters["children_left"] = left;
}

// KERV_BENCH_ITERATIONS, when set, replaces the number of iterations of every case.
int iterations(int fallback) {
    const char* v = std::getenv("KERV_BENCH_ITERATIONS");
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

BENCHMARK(BM_ProgramVsEncodeLoop)
    ->Arg(0)
    ->Arg(4)
    ->ArgName("busy")
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(iterations(3));

void BM_ProgramDrive24x(benchmark::State& state) {
    Fixture& f = fixture();
    // The drive's own time for every sector of the disc once at 24x: 1,800 sectors a second.
    const double read = static_cast<double>(kTracks) * kSectors / 1800.0;
    double rip = 0, peak = 0, cpu = 0, load = 0, prep = 0, final_s = 0;
    for (auto _ : state) {
        const ProgramRip r = program_rip(f, kDrive24Speed, kDrive24SectorMs);
        std::fprintf(stderr, "  24x: program %.2f s (read %.2f s, ratio %.4f; prep %.2f s, final %.2f s, cpu %.2f s, "
                             "peak %.0f MB) at load %.2f\n",
                     r.seconds, read, r.seconds / read, r.prep_seconds, r.final_seconds, r.cpu, r.peak_mb, r.load1);
        std::fprintf(stderr, "    program's peak: %s MB\n", r.peak_detail.c_str());
        rip += r.seconds;
        peak = std::max(peak, r.peak_mb);
        cpu += r.cpu;
        load += r.load1;
        prep += r.prep_seconds;
        final_s += r.final_seconds;
        state.SetIterationTime(r.seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rip24_s"] = rip / n;
    state.counters["read24_s"] = read;
    state.counters["drive_ratio"] = rip / n / read;
    state.counters["busy_share"] = read / (rip / n);
    state.counters["prep_s"] = prep / n;
    state.counters["final_s"] = final_s / n;
    state.counters["cpu_rip_s"] = cpu / n;
    state.counters["peak_mb"] = peak;
    state.counters["load1"] = load / n;
}

BENCHMARK(BM_ProgramDrive24x)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(iterations(2));

}  // namespace
