// The ReplayGain 1.0 loudness analysis of stereo PCM at 44.1 kHz, in this process: the
// equal-loudness filter (a 10th-order Yule-Walker and a 2nd-order Butterworth high-pass), the
// RMS level of every 50 ms block in a histogram of 0.01 dB steps, the gain from the level that 5 %
// of the blocks reach, against the 89 dB reference; the peak as the largest |sample| (full scale
// 1.0). 16-bit samples are read as sample / 32768; the float samples of a lossy file's decode as
// they are, so a peak past full scale is measured, not clipped.
//
// The arithmetic is that of ffmpeg's `replaygain` filter (single-precision filter history,
// double-precision sums, blocks of 2205 samples, the last one shorter), so a file gives the
// figures that filter prints for it. An album's figures come from the merged histograms of its
// tracks and the largest track peak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "output/audio_decode.h"
#include "output/replaygain.h"

namespace replaygain {

// 0.01 dB steps from 0 to 120 dB.
inline constexpr std::size_t HISTOGRAM_SLOTS = 12000;

struct Loudness {
    std::vector<uint32_t> histogram = std::vector<uint32_t>(HISTOGRAM_SLOTS, 0);  // blocks per level
    float peak = 0.0f;                                                             // 1.0 is full scale

    // Adds another part of the same album.
    void merge(const Loudness& other);
    // The gain and the peak as the filter prints them: the gain rounded to two decimals, the peak
    // to six, so that the tags and the report read the same as from the filter's output.
    ReplayGainMeasurement figures() const;
};

class LoudnessAnalyser {
public:
    LoudnessAnalyser();

    // The next bytes of interleaved stereo PCM in `format` (audio_decode), cut anywhere. One
    // analysis takes one format.
    void add(std::string_view pcm, audio_decode::SampleFormat format = audio_decode::SampleFormat::int16);
    // Everything added so far, the last (shorter) block included. The analyser starts afresh.
    Loudness finish();

private:
    void block();

    Loudness loudness_;
    std::vector<float> frames_;   // the current block, interleaved, as filter input
    std::size_t filled_ = 0;      // stereo frames in it
    unsigned char carry_[8]{};    // an incomplete frame from the last add()
    std::size_t carried_ = 0;
    // Float values (each rounded to float as the filter keeps them), held as doubles: a float
    // converts to a double exactly, so the sums are the same, without a conversion per tap.
    double yule_a_[256]{}, yule_b_[256]{}, butter_a_[256]{}, butter_b_[256]{};
    int yule_i_ = 20, butter_i_ = 4;
};

}  // namespace replaygain
