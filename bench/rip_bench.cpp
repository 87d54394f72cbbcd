// Whole secure rips of virtual discs whose every track the AccurateRip database confirms (loopback
// server, database file made from the disc's own audio), measured from inside one process: the
// rip runs in the bench process as it runs in the program, its ffmpeg children are this
// process's children.
//
// This bench leaves out the window and the program around the rip (the rip thread's posts to the
// window, the progress texts, speech, the results dialog, the 300 ms poll that sees the end):
// bench/program_bench.cpp measures the program as the user runs it, driven from the keyboard.
//
// BM_RipVsShellLoop: a 10-track, 10-minute disc (sector_ms 0) against a plain shell loop that runs
// the same ffmpeg encode per track on the same audio (raw files cut from the image beforehand),
// nothing else, alternating; each iteration does a rip and a loop on the quiet machine, then
// a rip and a loop with four busy processes of the bench's own (started before the rip, stopped
// after the loop). Counters (seconds per iteration):
//   rip_s, loop_s, ratio_quiet = rip / loop (target at most 1.15); rip_busy4_s, loop_busy4_s,
//   ratio_busy4 (target at most 1.4); tracks_s and tracks_ratio the same for the quiet rip up to the
//   start of its album documents (preparation and per-track stage), final_s the rest (the wait for
//   the ReplayGain runs of the last track, the re-tags and the album documents);
//   cpu_rip_s, cpu_loop_s = processor seconds (user + system) of the quiet rip with all its
//   children, of the loop with its shell and children; cpu_ratio = cpu_rip / cpu_loop (target at
//   most 1.5);
//   peak_mb = the peak resident memory of the bench process and its children together during the
//   quiet rips (see TreeMemory);
//   load1_quiet, load1_busy4 = the one-minute load average at the end of the quiet and busy rips.
// BM_Drive24x: the same disc in a drive that reads at 24x (75 sectors in 1/24 s): rip24_s = the
// whole rip, read24_s = one pass over every track through the same drive layer without encoding,
// drive_ratio = rip24 / read24 (target at most 1.03).
// BM_LongDiscMemory: a 79-minute, 99-track disc (sector_ms 0), one rip: peak_mb (target below
// 250 MB), rip_s, cpu_rip_s.
//
// The processor time of a rip is the getrusage difference of RUSAGE_SELF + RUSAGE_CHILDREN around
// it, less the memory sampler's own thread time. Nothing else runs in the bench process meanwhile
// (the loopback server answers the rip's own requests), and the busy processes are only reaped
// after the loop that follows, so their time never falls into a rip's or a loop's window.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "cd/cd_stream.h"
#include "cd/pybass.h"
#include "cd/pycda.h"
#include "cd/sound_lib.h"
#include "core/kerv_process.h"
#include "core/wxg.h"
#include "bench_fixture.h"
#include "bench_measure.h"
#include "bench_disc.h"
#include "discmaker/discmaker.h"
#include "loopback/loopback_server.h"
#include "output/encoder.h"
#include "output/naming.h"
#include "reading/accuraterip.h"
#include "reading/secure_read.h"
#include "rip/rip_records.h"
#include "rip/rip_worker.h"

namespace fs = std::filesystem;
using bench::Clock;

namespace {

constexpr int kTracks = 10;
constexpr int kSectors = 60 * 75;  // one minute a track
constexpr int64_t kTrackBytes = int64_t{kSectors} * 2352;

constexpr int kLongTracks = 99;
constexpr int kLongSectors = 3591;  // 99 tracks of 3,591 sectors: 79 minutes

// The 24x drive: its top speed is 24 times 176.4 KB/s (rounded to whole KB/s), and sector_ms (the
// time of a sector at 1x, scaled by 176.4 / speed) is chosen so that at that speed 75 sectors take
// exactly 1/24 s.
constexpr int kDrive24Speed = 4234;
constexpr double kDrive24SectorMs = 1000.0 / (75 * 24) * kDrive24Speed / 176.4;

constexpr DWORD kFastDrive = 0, kDrive24 = 1, kLongDrive = 2;

using bench::BusyLoad;
using bench::load1;
using bench::seconds_since;

double cpu_all() { return bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN); }

// The bench process and its children, less children still running the bench's own executable.
struct TreeMemory : bench::TreeMemory {
    TreeMemory() : bench::TreeMemory(getpid(), exe_of(getpid())) {}
};

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A disc the rips read: its drive, its shape and its track records.
struct Album {
    DWORD drive = 0;
    int tracks = 0;
    int sectors = 0;  // a track
    std::vector<wxg::TrackRecord> records;
};

std::vector<wxg::TrackRecord> track_records(int tracks, int sectors) {
    std::vector<wxg::TrackRecord> out;
    for (int i = 0; i < tracks; ++i) {
        wxg::TrackRecord t = wxg::TrackRecord::object();
        t["track_index"] = i;
        t["title"] = "Minute " + std::to_string(i + 1);
        t["album"] = "Bench Album";
        t["length_bytes"] = int64_t{sectors} * 2352;
        out.push_back(t);
    }
    return out;
}

// Drives D (the 10-minute disc, as fast as the machine reads), E (the same disc at 24x) and F (the
// 79-minute disc, made and inserted when first asked for).
struct Fixture {
    fs::path dir;
    std::vector<fs::path> raws;
    std::shared_ptr<sound_lib::AudioLibrary> audio;
    std::shared_ptr<pycda::Binding> cd;
    kerv_test::LoopbackServer server;
    std::vector<discmaker::DriveSpec> drives;
    Album album, album24, long_album;
    int round = 0;

    Fixture() {
        dir = bench::temp_folder("rip-bench");

        const fs::path cue = bench::make_disc(dir / "disc", "album", kTracks, kSectors);
        drives.resize(3);
        drives[0].letter = 'D';
        drives[0].disc = cue;
        drives[1].letter = 'E';
        drives[1].disc = cue;
        drives[1].maxspeed = kDrive24Speed;
        drives[1].sector_ms = kDrive24SectorMs;
        drives[2].letter = 'F';
        discmaker::write_drives_file(dir / "drives.json", drives);
        setenv("KERV_VIRTUAL_CD", (dir / "drives.json").c_str(), 1);

        bench::start_audio(audio, cd);

        bench::serve_disc(server, cue, kTracks, kSectors, &raws, dir);
        setenv("KERV_ACCURATERIP_URL", server.url("/accuraterip/").c_str(), 1);
        setenv("KERV_AR_OFFSETS_URL", server.url(bench::kOffsetsPath).c_str(), 1);

        album = {kFastDrive, kTracks, kSectors, track_records(kTracks, kSectors)};
        album24 = {kDrive24, kTracks, kSectors, track_records(kTracks, kSectors)};
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    const Album& long_disc() {
        if (long_album.tracks) return long_album;
        const fs::path cue = bench::make_disc(dir / "long", "long", kLongTracks, kLongSectors);
        bench::serve_disc(server, cue, kLongTracks, kLongSectors, nullptr, dir, false);
        drives[2].disc = cue;
        discmaker::write_drives_file(dir / "drives.json", drives);
        // The layer takes in the rewritten drives file at its next call.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (cd->GetTracks(kLongDrive) != static_cast<DWORD>(kLongTracks)) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "the 79-minute disc did not arrive\n");
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        long_album = {kLongDrive, kLongTracks, kLongSectors, track_records(kLongTracks, kLongSectors)};
        return long_album;
    }

    void use(const Album& a) {
        g.drive = static_cast<int>(a.drive);
        g.disctitle = "Bench Album";
        g.discartist = "Bench Artist";
        g.tracks = a.records;
        BASS_CD_INFO info{};
        cd->GetInfo(a.drive, &info);
        g.info = info;
    }

    fs::path fresh_folder() {
        const fs::path out = dir / ("out" + std::to_string(++round));
        fs::create_directories(out);
        return out;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

struct RipRun {
    double seconds = 0;
    double tracks_seconds = 0;  // preparation and per-track stage
    double cpu = 0;             // program and children
    double peak_mb = 0;         // program and children
};

RipRun rip_once(Fixture& f, const Album& a) {
    f.use(a);
    const fs::path out = f.fresh_folder();
    g.outputdir = out.string();
    g.stop = 0;
    rip_worker::RipFrame frame;
    RipRun r;
    // The end of the per-track stage: the first announcement of the finalisation.
    rip_worker::RipUi ui;
    Clock::time_point start;
    ui.announce = [&start, &r](const std::string& m) {
        if (r.tracks_seconds == 0 && m.rfind("Calculating ReplayGain", 0) == 0) r.tracks_seconds = seconds_since(start);
    };
    const double cpu0 = cpu_all();
    TreeMemory memory;
    start = Clock::now();
    rip_worker::run_rip(frame, ui);
    r.seconds = seconds_since(start);
    memory.stop();
    r.cpu = cpu_all() - cpu0 - memory.sampler_cpu();
    r.peak_mb = memory.peak_mb();
    const std::string verified = std::to_string(a.tracks) + "/" + std::to_string(a.tracks) +
                                 " tracks are AccurateRip archive-verified";
    if (frame.rip_session()->state.load() != kerv_core::RipState::COMPLETE || frame.rip_summary().rfind(verified, 0) != 0) {
        std::fprintf(stderr, "rip did not verify: %s %s\n", frame.rip_error().value_or("").c_str(),
                     frame.rip_summary().c_str());
        std::abort();
    }
    std::error_code ec;
    fs::remove_all(out, ec);
    return r;
}

struct LoopRun {
    double seconds = 0;
    double cpu = 0;  // the shell and its children
};

LoopRun loop_once(Fixture& f) {
    f.use(f.album);
    const fs::path out = f.fresh_folder();
    // The encoder's own command per track, with the same tags the rip gives it and the raw file in
    // place of standard input; nothing else.
    std::string script;
    for (int i = 0; i < kTracks; ++i) {
        const fs::path file = out / ("track" + std::to_string(i) + ".flac");
        auto argv = encoder::build_ffmpeg_command(
            rip_records::build_tag_metadata(g.tracks[i], i, kTracks, i), "flac", file.string());
        for (size_t k = 0; k + 1 < argv.size(); ++k)
            if (argv[k] == "-i" && argv[k + 1] == "-") argv[k + 1] = f.raws[i].string();
        for (const auto& a : argv) script += quote(a) + " ";
        script += "|| exit 1\n";
    }
    std::ofstream(out / "loop.sh") << script;
    kerv_process::RunOptions options;
    options.timeout = std::chrono::minutes(10);
    LoopRun l;
    const double cpu0 = cpu_all();
    const auto start = Clock::now();
    const auto result = kerv_process::run({"/bin/sh", (out / "loop.sh").string()}, options);
    l.seconds = seconds_since(start);
    l.cpu = cpu_all() - cpu0;
    if (result.exit_code != 0) std::abort();
    std::error_code ec;
    fs::remove_all(out, ec);
    return l;
}

// One pass over every track of the album's drive at its top speed, as the rip's first pass reads
// (decode streams with C2, chunks of the rip's size), without encoding: the seconds it takes.
double read_once(const Album& a) {
    cd_stream::set_drive_speed_multiplier(a.drive, std::nullopt);
    const auto start = Clock::now();
    for (int t = 0; t < a.tracks; ++t) {
        const int64_t length = int64_t{a.sectors} * 2352;
        auto s = cd_stream::open_cd_decode_stream(a.drive, static_cast<DWORD>(t), true, length);
        int64_t bytes = 0;
        for (;;) {
            const std::string chunk = cd_stream::read_bass_data(s.handle, secure_read::READ_CHUNK_BYTES);
            if (chunk.empty()) break;
            bytes += static_cast<int64_t>(chunk.size());
        }
        pybass::get().BASS_StreamFree(s.handle);
        if (bytes < length) std::abort();
    }
    return seconds_since(start);
}

// Both, alternating, quiet and with four busy processors, so that the ratios see the same machine.
void BM_RipVsShellLoop(benchmark::State& state) {
    Fixture& f = fixture();
    double rip = 0, loop = 0, tracks = 0, rip_busy = 0, loop_busy = 0, cpu_rip = 0, cpu_loop = 0, peak = 0;
    double load_quiet = 0, load_busy = 0;
    for (auto _ : state) {
        const RipRun r = rip_once(f, f.album);
        load_quiet += load1();
        const LoopRun l = loop_once(f);
        rip += r.seconds;
        tracks += r.tracks_seconds;
        loop += l.seconds;
        cpu_rip += r.cpu;
        cpu_loop += l.cpu;
        peak = std::max(peak, r.peak_mb);

        BusyLoad busy(4);
        const RipRun rb = rip_once(f, f.album);
        load_busy += load1();
        const LoopRun lb = loop_once(f);
        busy.stop();
        rip_busy += rb.seconds;
        loop_busy += lb.seconds;
        state.SetIterationTime(r.seconds + l.seconds + rb.seconds + lb.seconds);
    }
    const double n = static_cast<double>(state.iterations());
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    state.counters["rip_s"] = rip / n;
    state.counters["loop_s"] = loop / n;
    state.counters["ratio_quiet"] = ratio(rip, loop);
    state.counters["rip_busy4_s"] = rip_busy / n;
    state.counters["loop_busy4_s"] = loop_busy / n;
    state.counters["ratio_busy4"] = ratio(rip_busy, loop_busy);
    state.counters["tracks_s"] = tracks / n;
    state.counters["tracks_ratio"] = ratio(tracks, loop);
    state.counters["final_s"] = (rip - tracks) / n;
    state.counters["cpu_rip_s"] = cpu_rip / n;
    state.counters["cpu_loop_s"] = cpu_loop / n;
    state.counters["cpu_ratio"] = ratio(cpu_rip, cpu_loop);
    state.counters["peak_mb"] = peak;
    state.counters["load1_quiet"] = load_quiet / n;
    state.counters["load1_busy4"] = load_busy / n;
}

BENCHMARK(BM_RipVsShellLoop)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

// The rip at 24x against the bare reads of the same passes.
void BM_Drive24x(benchmark::State& state) {
    Fixture& f = fixture();
    double rip = 0, read = 0, peak = 0;
    for (auto _ : state) {
        const double r = read_once(f.album24);
        const RipRun rr = rip_once(f, f.album24);
        read += r;
        rip += rr.seconds;
        peak = std::max(peak, rr.peak_mb);
        state.SetIterationTime(r + rr.seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rip24_s"] = rip / n;
    state.counters["read24_s"] = read / n;
    state.counters["drive_ratio"] = read > 0 ? rip / read : 0.0;
    state.counters["peak_mb"] = peak;
    state.counters["load1"] = load1();
}

BENCHMARK(BM_Drive24x)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);

// The memory of a rip of a full disc of many tracks.
void BM_LongDiscMemory(benchmark::State& state) {
    Fixture& f = fixture();
    const Album& a = f.long_disc();
    RipRun r;
    for (auto _ : state) {
        r = rip_once(f, a);
        state.SetIterationTime(r.seconds);
    }
    state.counters["rip_s"] = r.seconds;
    state.counters["cpu_rip_s"] = r.cpu;
    state.counters["peak_mb"] = r.peak_mb;
    state.counters["load1"] = load1();
}

BENCHMARK(BM_LongDiscMemory)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
