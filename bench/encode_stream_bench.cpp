// Encoding a 10-minute track to FLAC through encode_track_stream (virtual drive, sector_ms 0,
// with the CRC-32, block CRCs and AccurateRip sums taken on the way) against the same ffmpeg
// command reading the same audio from a file, in the same run. The counter "ratio" of
// BM_StreamVsFile is stream time / file time over its iterations; the target is at most 1.10.
//
// The disc (one 10-minute track, about 106 MB) and the raw file are made once per run in a
// temporary folder and removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "cd/cd_stream.h"
#include "cd/pycda.h"
#include "cd/sound_lib.h"
#include "bench_disc.h"
#include "core/kerv_process.h"
#include "discmaker/discmaker.h"
#include "output/encoder.h"
#include "output/stream_encode.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSectors = 10 * 60 * 75;  // 45,000 sectors, 105,840,000 bytes

nlohmann::json tags() {
    return {{"title", "Ten Minutes"}, {"artist", "Bench"}, {"album", "Long Tracks"}, {"album_artist", "Bench"},
            {"track", "1/1"}, {"disc", "1/1"}, {"genre", "Test"}, {"date", "2024"}};
}

struct Fixture : bench::VirtualDisc {
    std::filesystem::path raw;
    int64_t length = 0;
    Fixture() : bench::VirtualDisc("encode-bench", spec()) {
        // The image of a one-track disc without pregap is exactly the track's audio.
        raw = dir / "ten.bin";
        length = lengths.at(0);
        if (length != static_cast<int64_t>(std::filesystem::file_size(raw))) std::abort();
    }
    static discmaker::DiscSpec spec() {
        discmaker::DiscSpec spec = discmaker::simple_disc(1, kSectors);
        spec.name = "ten";
        return spec;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double stream_encode_once(Fixture& f) {
    const std::string out = (f.dir / "stream.flac").string();
    const auto start = std::chrono::steady_clock::now();
    const cd_stream::StreamOpen stream = cd_stream::open_cd_decode_stream(0, 0, true, f.length);
    const auto record = stream_encode::encode_track_stream(0, stream.handle, f.length, tags(), "flac", out,
                                                           std::nullopt, [](int64_t, int64_t, double, double) {},
                                                           [] { return false; }, stream.monitor.get(), true, 1, 1);
    f.audio->bass->BASS_StreamFree(stream.handle);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(record.crc32);
    fs::remove(out);
    return seconds;
}

double file_encode_once(Fixture& f) {
    const std::string out = (f.dir / "file.flac").string();
    // The encoder's own command, with the raw file in place of standard input.
    std::vector<std::string> argv = encoder::build_ffmpeg_command(tags(), "flac", out);
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "-i" && argv[i + 1] == "-") argv[i + 1] = f.raw.string();
    kerv_process::RunOptions options;
    options.capture_stdout = false;
    const auto start = std::chrono::steady_clock::now();
    const auto result = kerv_process::run(argv, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.exit_code != 0) std::abort();
    fs::remove(out);
    return seconds;
}

// Seconds of audio per second of encoding: the speed as a multiple of CD speed 1x.
double speed_x(const Fixture& f, double seconds, benchmark::IterationCount iterations) {
    return seconds > 0 ? static_cast<double>(f.length) / 176400.0 * static_cast<double>(iterations) / seconds : 0.0;
}

void BM_StreamEncodeFlac(benchmark::State& state) {
    Fixture& f = fixture();
    double total = 0;
    for (auto _ : state) {
        const double s = stream_encode_once(f);
        total += s;
        state.SetIterationTime(s);
    }
    state.counters["speed_x"] = speed_x(f, total, state.iterations());
}

void BM_FfmpegFromFileFlac(benchmark::State& state) {
    Fixture& f = fixture();
    double total = 0;
    for (auto _ : state) {
        const double s = file_encode_once(f);
        total += s;
        state.SetIterationTime(s);
    }
    state.counters["speed_x"] = speed_x(f, total, state.iterations());
}

// Both, alternating, so that the ratio sees the same machine state.
void BM_StreamVsFile(benchmark::State& state) {
    Fixture& f = fixture();
    double stream_total = 0, file_total = 0;
    for (auto _ : state) {
        const double s = stream_encode_once(f);
        const double b = file_encode_once(f);
        stream_total += s;
        file_total += b;
        state.SetIterationTime(s + b);
    }
    state.counters["stream_s"] = stream_total / static_cast<double>(state.iterations());
    state.counters["file_s"] = file_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = file_total > 0 ? stream_total / file_total : 0.0;
}

BENCHMARK(BM_StreamEncodeFlac)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FfmpegFromFileFlac)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_StreamVsFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace
