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
#include "bench_disc.h"
#include "discmaker/discmaker.h"
#include "reading/secure_read.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 20;
constexpr int kDiscSectors = 74 * 60 * 75;  // 333,000 sectors

struct Fixture : bench::VirtualDisc {
    Fixture() : bench::VirtualDisc("read-pass-bench", spec()) {}
    static discmaker::DiscSpec spec() {
        discmaker::DiscSpec spec = discmaker::simple_disc(kTracks, kDiscSectors / kTracks);
        spec.name = "long";
        return spec;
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
