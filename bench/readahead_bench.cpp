// Does the rip keep a real drive busy? A whole secure rip of a 10-track, 10-minute virtual disc
// whose every track the AccurateRip database confirms (loopback server, database file made from
// the disc's own audio), on a drive emulated at 24x (`maxspeed` 4234 KB/s, `sector_ms` 13.33, one
// sector a 75th of a second at 1x), against the pure read time of the same sectors: one
// read_track_checksum pass over every track at the drive's maximum speed, nothing encoded.
//
// Counters of BM_RipAt24xVsPureRead (seconds per iteration): rip_s, read_s, ratio = rip / read
// (target at most 1.03), last_read_s (the rip's start to the moment the encoder was given the
// last track's last chunk, which the read-ahead reads a moment before), after_read_s (the rest:
// the last encoder's flush, the last track's check and commit, and the finalisation), of it
// last_track_s (from that moment to "Track 10 of 10 completed": the encoder's flush, the disc
// check, the edge re-read, the file check and commit, the checkpoint) and final_s (from
// "Calculating ReplayGain" to the end: the wait for the last ReplayGain runs, the album scan and
// re-tags, the album documents). The rip also reads the
// edge blocks of the first and last track again at 4x (two blocks, about 0.2 s here), which the
// pure read does not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cd/pycda.h"
#include "cd/cd_stream.h"
#include "cd/sound_lib.h"
#include "core/wxg.h"
#include "bench_fixture.h"
#include "bench_disc.h"
#include "discmaker/discmaker.h"
#include "loopback/loopback_server.h"
#include "reading/accuraterip.h"
#include "reading/secure_read.h"
#include "rip/rip_worker.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 10;
constexpr int kSectors = 60 * 75;  // one minute a track
constexpr int64_t kTrackBytes = int64_t{kSectors} * 2352;

struct Fixture {
    fs::path dir;
    std::shared_ptr<sound_lib::AudioLibrary> audio;
    std::shared_ptr<pycda::Binding> cd;
    kerv_test::LoopbackServer server;
    int round = 0;

    Fixture() {
        dir = bench::temp_folder("readahead-bench");

        discmaker::DriveSpec drive;
        drive.maxspeed = 4234;           // 24x
        drive.sector_ms = 1000.0 / 75;  // real time at 1x
        drive.disc = bench::make_disc(dir / "disc", "album", kTracks, kSectors);
        discmaker::write_drives_file(dir / "drives.json", {drive});
        setenv("KERV_VIRTUAL_CD", (dir / "drives.json").c_str(), 1);

        bench::start_audio(audio, cd);

        // The database file of the disc's own sums.
        bench::serve_disc(server, *drive.disc, kTracks, kSectors, nullptr, dir);
        setenv("KERV_ACCURATERIP_URL", server.url("/accuraterip/").c_str(), 1);
        setenv("KERV_AR_OFFSETS_URL", server.url(bench::kOffsetsPath).c_str(), 1);

        g.drive = 0;
        g.disctitle = "Bench Album";
        g.discartist = "Bench Artist";
        for (int i = 0; i < kTracks; ++i) {
            wxg::TrackRecord t = wxg::TrackRecord::object();
            t["track_index"] = i;
            t["title"] = "Minute " + std::to_string(i + 1);
            t["album"] = "Bench Album";
            t["length_bytes"] = kTrackBytes;
            g.tracks.push_back(t);
        }
        BASS_CD_INFO info{};
        cd->GetInfo(0, &info);
        g.info = info;
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct RipTimes {
    double whole = 0, last_read = 0, last_done = 0, final = 0;
};

RipTimes rip_once(Fixture& f) {
    const fs::path out = f.dir / ("out" + std::to_string(++f.round));
    fs::create_directories(out);
    g.outputdir = out.string();
    g.stop = 0;
    rip_worker::RipFrame frame;
    RipTimes t;
    const auto start = Clock::now();
    int tracks_done = 0;
    rip_worker::RipUi ui;
    ui.announce = [&](const std::string& m) {
        if (m.rfind("Calculating ReplayGain", 0) == 0) t.final = since(start);
        if (m.rfind("Track 10 of 10 completed", 0) == 0) t.last_done = since(start);
    };
    // The progress of the last track's first pass reaching its end.
    ui.track_progress = [&](int64_t done, int64_t total, double, double) {
        if (done == total && ++tracks_done == kTracks) t.last_read = since(start);
    };
    rip_worker::run_rip(frame, ui);
    t.whole = since(start);
    t.final = t.whole - t.final;
    if (frame.rip_session()->state.load() != kerv_core::RipState::COMPLETE ||
        frame.rip_summary().rfind("10/10 tracks are AccurateRip archive-verified", 0) != 0) {
        std::fprintf(stderr, "rip did not verify: %s %s\n", frame.rip_error().value_or("").c_str(),
                     frame.rip_summary().c_str());
        std::abort();
    }
    std::error_code ec;
    fs::remove_all(out, ec);
    return t;
}

// Every track read once at the drive's maximum speed, as the rip's first passes read them.
double read_once() {
    cd_stream::set_drive_speed_multiplier(0, std::nullopt);
    const auto start = Clock::now();
    for (int i = 0; i < kTracks; ++i)
        secure_read::read_track_checksum(0, static_cast<DWORD>(i), kTrackBytes, {}, true, {}, i + 1, kTracks);
    return since(start);
}

void BM_RipAt24xVsPureRead(benchmark::State& state) {
    Fixture& f = fixture();
    double rip = 0, read = 0, last_read = 0, last_done = 0, final = 0;
    for (auto _ : state) {
        const RipTimes r = rip_once(f);
        const double p = read_once();
        rip += r.whole;
        last_read += r.last_read;
        last_done += r.last_done;
        final += r.final;
        read += p;
        state.SetIterationTime(r.whole + p);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rip_s"] = rip / n;
    state.counters["read_s"] = read / n;
    state.counters["ratio"] = read > 0 ? rip / read : 0.0;
    state.counters["last_read_s"] = last_read / n;
    state.counters["after_read_s"] = (rip - last_read) / n;
    state.counters["last_track_s"] = (last_done - last_read) / n;
    state.counters["final_s"] = final / n;
}

BENCHMARK(BM_RipAt24xVsPureRead)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);

}  // namespace
