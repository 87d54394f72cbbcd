// The ReplayGain analysis of one minute of 16-bit stereo audio in this process (what the rip does
// with the decode that checks each file): its time per minute of audio, in 1 MiB pieces as the
// check's decode hands them over. The audio is a mix of tones and noise.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "output/replaygain_analysis.h"

namespace {

std::string minute_of_audio() {
    std::string pcm;
    pcm.reserve(44100 * 60 * 4);
    uint32_t noise = 1;
    for (int i = 0; i < 44100 * 60; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = i / 44100.0;
        const double v = 9000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 3100 * t) +
                         static_cast<double>(static_cast<int32_t>(noise) >> 20);
        const auto s = static_cast<int16_t>(std::lrint(v));
        for (int ch = 0; ch < 2; ++ch) {
            pcm.push_back(static_cast<char>(s & 0xff));
            pcm.push_back(static_cast<char>((s >> 8) & 0xff));
        }
    }
    return pcm;
}

void BM_LoudnessOfAMinute(benchmark::State& state) {
    static const std::string pcm = minute_of_audio();
    for (auto _ : state) {
        replaygain::LoudnessAnalyser analyser;
        for (size_t at = 0; at < pcm.size(); at += 1 << 20)
            analyser.add(std::string_view(pcm).substr(at, 1 << 20));
        benchmark::DoNotOptimize(analyser.finish());
    }
}

BENCHMARK(BM_LoudnessOfAMinute)->Unit(benchmark::kMillisecond);

}  // namespace
