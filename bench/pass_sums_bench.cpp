// The per-pass consumer of the read and encode passes (whole-track CRC-32, one CRC-32 per
// 75,264-byte block and the AccurateRip v1/v2 sums, all over the same bytes) against a bare zlib
// crc32 over the same buffer, on one core. BM_PassSumsOverCrc32 times both on the same buffer in
// every iteration and reports their ratio as the counter "ratio" (the target is at most 2).
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <chrono>
#include <string>
#include <string_view>

#include "discmaker/discmaker.h"
#include "reading/secure_read.h"

namespace {

constexpr int64_t kSectors = 75 * 60;  // one minute of audio, 10,584,000 bytes
constexpr size_t kChunk = 1048576;     // the passes' read size

const std::string& audio() {
    static const std::string pcm = discmaker::generate_audio(1, 0, kSectors);
    return pcm;
}

uint32_t bare_crc32(const std::string& pcm) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(pcm.data()), pcm.size()));
}

// One pass over the buffer in read-sized chunks, as track 2 of 3.
uint32_t pass_sums(const std::string& pcm) {
    secure_read::PassSums sums(2, 3, static_cast<int64_t>(pcm.size()));
    const std::string_view all(pcm);
    for (size_t at = 0; at < all.size(); at += kChunk) sums.update(all.substr(at, kChunk));
    const auto blocks = sums.block_crc32();
    const auto [v1, v2] = sums.accuraterip();
    return sums.crc32() ^ blocks.back() ^ *v1 ^ *v2;
}

void BM_BareCrc32(benchmark::State& state) {
    const std::string& pcm = audio();
    for (auto _ : state) benchmark::DoNotOptimize(bare_crc32(pcm));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pcm.size()));
}

void BM_PassSums(benchmark::State& state) {
    const std::string& pcm = audio();
    for (auto _ : state) benchmark::DoNotOptimize(pass_sums(pcm));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pcm.size()));
}

void BM_PassSumsOverCrc32(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const std::string& pcm = audio();
    double crc_s = 0, sums_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(bare_crc32(pcm));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(pass_sums(pcm));
        const auto t2 = clock::now();
        crc_s += std::chrono::duration<double>(t1 - t0).count();
        sums_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["ratio"] = crc_s > 0 ? sums_s / crc_s : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pcm.size()));
}

BENCHMARK(BM_BareCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassSums)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassSumsOverCrc32)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
