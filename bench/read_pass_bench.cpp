// A full verification read pass over a 74-minute virtual disc (sector_ms 0): read_track_checksum
// on every track, with the whole-track CRC-32, the block CRCs, the AccurateRip v1/v2 sums, C2
// counting and telemetry. The counter "speed_x" is the speed as a multiple of CD speed 1x
// (176,400 bytes per second); the target is at least 500.
//
// The disc (about 783 MB) is made once per run in a temporary folder and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cd/cd_stream.h"
#include "cd/pycda.h"
#include "cd/sound_lib.h"
#include "discmaker/discmaker.h"
#include "reading/secure_read.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 20;
constexpr int kDiscSectors = 74 * 60 * 75;  // 333,000 sectors

struct Fixture {
    fs::path dir;
    std::shared_ptr<sound_lib::AudioLibrary> audio;
    std::shared_ptr<pycda::Binding> cd;
    std::vector<int64_t> lengths;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "kerv-read-pass-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;

        discmaker::DiscSpec spec = discmaker::simple_disc(kTracks, kDiscSectors / kTracks);
        spec.name = "long";
        discmaker::DriveSpec drive;
        drive.sector_ms = 0;
        drive.disc = discmaker::make_disc(spec, dir);
        discmaker::write_drives_file(dir / "drives.json", {drive});
        setenv("KERV_VIRTUAL_CD", (dir / "drives.json").c_str(), 1);

        // The bench runs from <build>/bench; the library folder hangs below <build>.
        audio = sound_lib::startup(sound_lib::program_directory().parent_path());
        cd = pycda::setup(audio->directory, *audio->bass);
        audio->bass->BASS_Init(0, 44100, 0, nullptr, nullptr);
        pybass::set_instance(audio->bass);
        pycda::set_instance(cd);
        for (DWORD t = 0; t < static_cast<DWORD>(kTracks); ++t) lengths.push_back(cd->GetTrackLength(0, t));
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

void BM_ReadPassWholeDisc(benchmark::State& state) {
    Fixture& f = fixture();
    int64_t bytes = 0;
    for (auto _ : state) {
        for (DWORD t = 0; t < static_cast<DWORD>(kTracks); ++t) {
            const auto r = secure_read::read_track_checksum(
                0, t, f.lengths[t], [] { return false; }, true, [](int64_t, int64_t, double, double) {}, t + 1,
                kTracks);
            benchmark::DoNotOptimize(r.crc32);
            bytes += r.bytes;
        }
    }
    state.SetBytesProcessed(bytes);
    state.counters["disc_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.counters["speed_x"] = benchmark::Counter(static_cast<double>(bytes) / 176400.0, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReadPassWholeDisc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
