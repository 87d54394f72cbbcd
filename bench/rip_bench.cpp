// A whole secure rip of a 10-track, 10-minute virtual disc (sector_ms 0) whose every track the
// AccurateRip database confirms (loopback server, database file made from the disc's own audio),
// against a plain shell loop that runs the same ffmpeg encode and an ffprobe check per track on
// the same audio (raw files cut from the image beforehand), in the same run.
//
// Counters of BM_RipVsShellLoop: rip_s and loop_s (seconds per iteration), ratio = rip / loop
// (target at most 1.3), tracks_s and tracks_ratio the same for the rip up to the start of its
// album documents (preparation and per-track stage), final_s the rest (the finalisation: the wait
// for the ReplayGain runs of the last track, the re-tags and the album documents), peak_rss_mb = the bench process's peak resident memory after the rips
// (getrusage; the rip runs in this process, its ffmpeg children are not counted; target below
// 250 MB). The rip includes everything a rip does: preflight, AccurateRip preparation, the
// verification of every file, ReplayGain, the cue sheet, the archaeology report, the manifest
// and the rip log.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cd/pycda.h"
#include "cd/sound_lib.h"
#include "core/kerv_process.h"
#include "core/wxg.h"
#include "discmaker/discmaker.h"
#include "loopback/loopback_server.h"
#include "output/encoder.h"
#include "output/naming.h"
#include "reading/accuraterip.h"
#include "rip/rip_records.h"
#include "rip/rip_worker.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 10;
constexpr int kSectors = 60 * 75;  // one minute a track
constexpr int64_t kTrackBytes = int64_t{kSectors} * 2352;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Fixture {
    fs::path dir;
    std::vector<fs::path> raws;
    std::shared_ptr<sound_lib::AudioLibrary> audio;
    std::shared_ptr<pycda::Binding> cd;
    kerv_test::LoopbackServer server;
    int round = 0;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "kerv-rip-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;

        discmaker::DiscSpec spec = discmaker::simple_disc(kTracks, kSectors);
        spec.name = "album";
        discmaker::DriveSpec drive;
        drive.sector_ms = 0;
        drive.disc = discmaker::make_disc(spec, dir / "disc");
        discmaker::write_drives_file(dir / "drives.json", {drive});
        setenv("KERV_VIRTUAL_CD", (dir / "drives.json").c_str(), 1);

        audio = sound_lib::startup(sound_lib::program_directory().parent_path());
        cd = pycda::setup(audio->directory, *audio->bass);
        audio->bass->BASS_Init(0, 44100, 0, nullptr, nullptr);
        pybass::set_instance(audio->bass);
        pycda::set_instance(cd);

        // The raw audio of every track, and the database file of the disc's own sums.
        std::ifstream bin(fs::path(*drive.disc).replace_extension(".bin"), std::ios::binary);
        std::vector<int64_t> starts;
        std::string db;
        for (int i = 0; i < kTracks; ++i) {
            std::string pcm(static_cast<size_t>(kTrackBytes), '\0');
            bin.read(pcm.data(), kTrackBytes);
            raws.push_back(dir / ("track" + std::to_string(i) + ".raw"));
            std::ofstream(raws.back(), std::ios::binary).write(pcm.data(), kTrackBytes);
            accuraterip::Checksummer ar(i + 1, kTracks, kTrackBytes);
            ar.update(pcm);
            const uint32_t v1 = ar.digest().first;
            db.push_back(static_cast<char>(9));
            for (int k = 0; k < 4; ++k) db.push_back(static_cast<char>((v1 >> (8 * k)) & 0xFF));
            for (int k = 0; k < 4; ++k) db.push_back(0);
            starts.push_back(150 + int64_t{i} * kSectors);
        }
        const accuraterip::DiscId disc = accuraterip::make_disc_id(starts, starts, 150 + int64_t{kTracks} * kSectors);
        std::string header(1, static_cast<char>(kTracks));
        for (uint32_t v : {disc.id1, disc.id2, disc.cddb})
            for (int k = 0; k < 4; ++k) header.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
        server.serve(disc.url("/accuraterip/"), header + db, "application/octet-stream");
        server.serve("/offsets.htm", "<table><tr><td>KERV - VIRTUAL CD</td><td>+0</td><td>12</td><td>100%</td></tr></table>",
                     "text/html");
        setenv("KERV_ACCURATERIP_URL", server.url("/accuraterip/").c_str(), 1);
        setenv("KERV_AR_OFFSETS_URL", server.url("/offsets.htm").c_str(), 1);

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

// The whole rip's seconds; `tracks_seconds` gets those of its preparation and per-track stage.
double rip_once(Fixture& f, double& tracks_seconds) {
    const fs::path out = f.fresh_folder();
    g.outputdir = out.string();
    g.stop = 0;
    rip_worker::RipFrame frame;
    const auto start = std::chrono::steady_clock::now();
    // The end of the per-track stage: the first announcement of the finalisation.
    rip_worker::RipUi ui;
    ui.announce = [start, &tracks_seconds](const std::string& m) {
        if (m.rfind("Calculating ReplayGain", 0) == 0)
            tracks_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    rip_worker::run_rip(frame, ui);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (frame.rip_session()->state.load() != kerv_core::RipState::COMPLETE ||
        frame.rip_summary().rfind("10/10 tracks are AccurateRip archive-verified", 0) != 0) {
        std::fprintf(stderr, "rip did not verify: %s %s\n", frame.rip_error().value_or("").c_str(),
                     frame.rip_summary().c_str());
        std::abort();
    }
    std::error_code ec;
    fs::remove_all(out, ec);
    return seconds;
}

double loop_once(Fixture& f) {
    const fs::path out = f.fresh_folder();
    // The encoder's own command per track, with the same tags the rip gives it and the raw file in
    // place of standard input; then the ffprobe run of the file check.
    std::string script;
    for (int i = 0; i < kTracks; ++i) {
        const fs::path file = out / ("track" + std::to_string(i) + ".flac");
        auto argv = encoder::build_ffmpeg_command(
            rip_records::build_tag_metadata(g.tracks[i], i, kTracks, i), "flac", file.string());
        for (size_t k = 0; k + 1 < argv.size(); ++k)
            if (argv[k] == "-i" && argv[k + 1] == "-") argv[k + 1] = f.raws[i].string();
        for (const auto& a : argv) script += quote(a) + " ";
        script += "&& ffprobe -v error -show_format -show_streams -of json " + quote(file.string()) +
                  " >/dev/null || exit 1\n";
    }
    std::ofstream(out / "loop.sh") << script;
    kerv_process::RunOptions options;
    options.timeout = std::chrono::minutes(10);
    const auto start = std::chrono::steady_clock::now();
    const auto result = kerv_process::run({"/bin/sh", (out / "loop.sh").string()}, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.exit_code != 0) std::abort();
    std::error_code ec;
    fs::remove_all(out, ec);
    return seconds;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Both, alternating, so that the ratio sees the same machine state.
void BM_RipVsShellLoop(benchmark::State& state) {
    Fixture& f = fixture();
    double rip_total = 0, loop_total = 0, tracks_total = 0;
    for (auto _ : state) {
        double tracks = 0;
        const double r = rip_once(f, tracks);
        tracks_total += tracks;
        const double l = loop_once(f);
        rip_total += r;
        loop_total += l;
        state.SetIterationTime(r + l);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rip_s"] = rip_total / n;
    state.counters["loop_s"] = loop_total / n;
    state.counters["ratio"] = loop_total > 0 ? rip_total / loop_total : 0.0;
    state.counters["tracks_s"] = tracks_total / n;
    state.counters["tracks_ratio"] = loop_total > 0 ? tracks_total / loop_total : 0.0;
    state.counters["final_s"] = (rip_total - tracks_total) / n;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

BENCHMARK(BM_RipVsShellLoop)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

}  // namespace
