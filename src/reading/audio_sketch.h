// A sketch of 44.1 kHz stereo audio that a lossy copy of it must still match: a lossy encoder
// changes every sample, so an MP3 or Ogg Vorbis file cannot be held to the CRC-32 of the audio
// it was made from, but it keeps the waveform below a few kilohertz and the level of everything a
// listener hears. The sketch holds exactly that, taken as the audio passes:
//
// - the low band: each channel smoothed by an 8-sample moving average taken three times (22
//   taps: -6 dB at 2 kHz, -14 dB at 3 kHz, -29 dB at 4 kHz, the first null at 5,512 Hz), one
//   value every 8 samples (16-bit: half a byte per stereo sample, 13 MB for 10 minutes);
// - the level band: the energy of each block of 4,096 samples (93 ms) after a 41-tap low-pass
//   at 13 kHz (Kaiser window; -60 dB from about 15 kHz, where the encoders' own low-pass filters
//   start).
//
// compare() holds a decoded copy's sketch to the accepted audio's, block by block (docs/
// encoding.md gives the measurements behind the bounds):
//
// - waveform: the low band's error energy (accepted minus decoded, both channels) is at most a
//   quarter of the accepted low band's energy (6 dB below it) plus a floor of -55 dBFS RMS;
// - level: the level band of the copy is not more than 6 dB below the accepted audio's, both
//   with a floor of -70 dBFS RMS added.
//
// Silence in place of the audio, another track, the audio shifted by a frame or with a frame lost
// in the middle fail the waveform bound wherever the low band is above the floor and not one
// steady tone; silence fails the level bound wherever the audio is above its floor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio_sketch {

inline constexpr int LOW_STEP = 8;       // samples per low-band value
inline constexpr int LOW_SMOOTHING = 3;  // moving averages of LOW_STEP samples, one after another
inline constexpr int BLOCK = 4096;       // samples per compared block
inline constexpr double WAVEFORM_ERROR_SHARE = 0.25;
inline constexpr double WAVEFORM_FLOOR_DBFS = -55.0;
inline constexpr double LEVEL_DROP_DB = 6.0;
inline constexpr double LEVEL_FLOOR_DBFS = -70.0;

struct Sketch {
    int64_t samples = 0;            // stereo samples taken in
    std::vector<int16_t> low;       // left, right per low-band value; one value per LOW_STEP samples
    std::vector<float> band_energy; // per block: the level band's sum of squares, both channels
                                    // (16-bit units: full scale is 32768)
};

// Builds a sketch from audio given in pieces cut anywhere (also inside a sample).
class Builder {
public:
    Builder();
    // Interleaved stereo 16-bit little-endian PCM.
    void add_int16(std::string_view pcm);
    // Interleaved stereo 32-bit little-endian float PCM, full scale 1.0 (values beyond it are
    // taken as they are).
    void add_float(std::string_view pcm);
    // Everything taken so far; the builder starts afresh.
    Sketch finish();

private:
    void take(float left, float right);
    void process(bool last);

    Sketch sketch_;
    std::vector<float> channel_[2];  // history, then the samples not yet processed
    size_t pending_ = 0;
    int64_t processed_ = 0;
    double block_energy_ = 0;
    std::string carry_;
};

// How a decoded copy's sketch stands against the accepted audio's.
struct Comparison {
    bool matches = true;
    // The first block that fails, by its first sample, and why (a finished sentence without
    // its full stop, e.g. "the waveform below 3 kHz strays from the accepted audio at 12.3 s (its
    // error is 4.2 dB above the bound)").
    std::optional<int64_t> failed_at;
    std::string reason;
    // The worst block of each bound: how far its figure lies above (> 0: fails) or below the
    // bound, in dB; -inf when no block was compared.
    double waveform_margin_db = 0;
    double level_margin_db = 0;
};

// Compares block by block over the accepted audio's length; what the copy lacks counts as
// silence, what it holds beyond that is not looked at (its length is checked on its own).
Comparison compare(const Sketch& accepted, const Sketch& decoded);

}  // namespace audio_sketch
