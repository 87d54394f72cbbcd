// Reading a whole 74-minute disc from a virtual drive through decode streams, as a rip's first
// pass does: one stream per track (open_cd_decode_stream), read to its end in 256 KiB chunks
// (read_bass_data). The counter "speed_x" is the reading speed as a multiple of CD speed 1x
// (176,400 bytes per second).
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

namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 20;
constexpr int kDiscSectors = 74 * 60 * 75;  // 333,000 sectors
constexpr size_t kChunk = 256 * 1024;

struct Fixture : bench::VirtualDisc {
    Fixture() : bench::VirtualDisc("cd-bench", spec()) {}
    static discmaker::DiscSpec spec() {
        discmaker::DiscSpec spec;
        spec.name = "long";
        for (int i = 0; i < kTracks; ++i) {
            discmaker::TrackSpec t;
            t.sectors = kDiscSectors / kTracks;
            spec.tracks.push_back(t);
        }
        return spec;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ReadWholeDisc(benchmark::State& state) {
    Fixture& f = fixture();
    const bool want_c2 = state.range(0) != 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        for (DWORD t = 0; t < static_cast<DWORD>(kTracks); ++t) {
            auto s = cd_stream::open_cd_decode_stream(0, t, want_c2, f.lengths[t]);
            for (;;) {
                const std::string chunk = cd_stream::read_bass_data(s.handle, kChunk);
                if (chunk.empty()) break;
                bytes += static_cast<int64_t>(chunk.size());
            }
            pybass::get().BASS_StreamFree(s.handle);
        }
    }
    state.SetBytesProcessed(bytes);
    state.counters["disc_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.counters["speed_x"] = benchmark::Counter(static_cast<double>(bytes) / 176400.0,
                                                   benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReadWholeDisc)->ArgName("c2")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
