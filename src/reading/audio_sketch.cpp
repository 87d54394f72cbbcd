/*
 * Reduces stereo PCM to two compact measures and judges a decoded copy by them. The add functions
 * convert samples to 16-bit units and pass them to take(), which fills a block; process() runs
 * both filters over a full block, appends the results to the sketch and keeps the newest samples
 * as history for the next block. finish() handles the short last block, so a sketch is complete
 * only after it. compare() walks two finished sketches in step and relies on both having been
 * built with the same filters and block size.
 */
#include "reading/audio_sketch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace audio_sketch {

namespace {

// Each smoothing round adds LOW_STEP - 1 taps to a single one: 3 * 7 + 1 = 22 with the present
// constants.
constexpr int LOW_TAPS = LOW_SMOOTHING * (LOW_STEP - 1) + 1;  // 94
constexpr int BAND_TAPS = 41;
// A filter of N taps reaches back N - 1 samples, so the longer one decides: 41 - 1 = 40.
constexpr int HISTORY = std::max(LOW_TAPS, BAND_TAPS) - 1;  // samples kept from before the block
constexpr double FULL_SCALE = 32768.0;
constexpr double BAND_CUTOFF_HZ = 13000.0;
constexpr double SAMPLE_RATE = 44100.0;
constexpr double KAISER_BETA = 6.0;

// The low band's kernel: a box of LOW_STEP taps convolved with itself LOW_SMOOTHING times.
const std::array<double, LOW_TAPS>& low_kernel() {
    // Built on first use and then shared by all blocks; the initialisation of a local static is
    // thread-safe.
    static const std::array<double, LOW_TAPS> kernel = [] {
        std::vector<double> h{1.0};
        for (int round = 0; round < LOW_SMOOTHING; ++round) {
            // The length grows from 1 to 8, 15 and 22, which must end at exactly LOW_TAPS for the
            // copy below. Each box tap is 1/8, so the taps keep a sum of 1 and the level is
            // unchanged at 0 Hz.
            std::vector<double> next(h.size() + LOW_STEP - 1, 0.0);
            for (size_t i = 0; i < h.size(); ++i)
                for (int k = 0; k < LOW_STEP; ++k) next[i + static_cast<size_t>(k)] += h[i] / LOW_STEP;
            h = std::move(next);
        }
        std::array<double, LOW_TAPS> out{};
        std::copy(h.begin(), h.end(), out.begin());
        return out;
    }();
    return kernel;
}

// Power series of the modified Bessel function of order 0, which the Kaiser window needs. The term
// holds (x/2)^k / k! and is squared when added; for x = 2 the sum runs 1, 2, 2.25, 2.278. With
// arguments up to KAISER_BETA the terms vanish long before the loop ends.
double bessel_i0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 40; ++k) {
        term *= x / (2.0 * k);
        sum += term * term;
    }
    return sum;
}

// The level band's kernel: a windowed sinc, unity gain at 0 Hz.
const std::array<float, BAND_TAPS>& band_kernel() {
    static const std::array<float, BAND_TAPS> kernel = [] {
        std::array<double, BAND_TAPS> h{};
        const double fc = BAND_CUTOFF_HZ / SAMPLE_RATE;
        double sum = 0;
        for (int i = 0; i < BAND_TAPS; ++i) {
            // Distance from the middle tap, -20 to 20. It is exactly 0 at i = 20, where the sinc
            // would divide 0 by 0 and its limit 2 * fc is used.
            const double m = i - (BAND_TAPS - 1) / 2.0;
            const double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
            // Maps the taps to -1 to 1, so the root below never sees a negative number.
            const double r = 2.0 * i / (BAND_TAPS - 1) - 1;
            h[static_cast<size_t>(i)] = sinc * bessel_i0(KAISER_BETA * std::sqrt(1 - r * r)) / bessel_i0(KAISER_BETA);
            sum += h[static_cast<size_t>(i)];
        }
        std::array<float, BAND_TAPS> out{};
        // Dividing by the sum gives unity gain at 0 Hz, so band energies can be compared directly
        // with levels in 16-bit units.
        for (int i = 0; i < BAND_TAPS; ++i) out[static_cast<size_t>(i)] = static_cast<float>(h[static_cast<size_t>(i)] / sum);
        return out;
    }();
    return kernel;
}

int16_t to_int16(double v) {
    // Clamping comes before the narrowing cast, which would wrap otherwise. Float input above full
    // scale can reach this limit.
    return static_cast<int16_t>(std::clamp<double>(std::lrint(v), -32768.0, 32767.0));
}

// Mean square per sample for a level in dBFS: -55 gives an amplitude of about 58.3 and a square of
// about 3395, -70 about 10.4 and 107.
double squared_dbfs(double dbfs) {
    const double amplitude = FULL_SCALE * std::pow(10.0, dbfs / 20.0);
    return amplitude * amplitude;
}

std::string seconds_at(int64_t sample) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(sample) / SAMPLE_RATE);
    return buf;
}

std::string decibels(double db) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f dB", db);
    return buf;
}

}  // namespace

Builder::Builder() {
    // The history starts as zeros, so the first samples are filtered as if silence came before
    // them.
    for (auto& c : channel_) c.assign(HISTORY + BLOCK, 0.0f);
}

void Builder::take(float left, float right) {
    channel_[0][HISTORY + pending_] = left;
    channel_[1][HISTORY + pending_] = right;
    // process() sets pending_ back to 0, which keeps the write position above inside the buffer.
    if (++pending_ == BLOCK) process(false);
}

void Builder::add_int16(std::string_view pcm) {
    auto frame = [this](const unsigned char* p) {
        // The low byte comes first; going through uint16_t and int16_t restores the sign, so FF FF
        // becomes -1.
        take(static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8))),
             static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(p[2] | p[3] << 8))));
    };
    while (!carry_.empty() && !pcm.empty()) {
        carry_ += pcm.front();
        pcm.remove_prefix(1);
        if (carry_.size() == 4) {
            frame(reinterpret_cast<const unsigned char*>(carry_.data()));
            carry_.clear();
        }
    }
    const auto* p = reinterpret_cast<const unsigned char*>(pcm.data());
    size_t size = pcm.size();
    for (; size >= 4; p += 4, size -= 4) frame(p);
    carry_.assign(reinterpret_cast<const char*>(p), size);
}

void Builder::add_float(std::string_view pcm) {
    static_assert(std::endian::native == std::endian::little, "the float samples are read in place");
    auto frame = [this](const char* p) {
        float v[2];
        // Copied instead of cast, because the bytes may start at an address not aligned for a
        // float.
        std::memcpy(v, p, sizeof v);
        // Brings 1.0 to 32768, so float and 16-bit input give sketches in the same units.
        take(static_cast<float>(v[0] * FULL_SCALE), static_cast<float>(v[1] * FULL_SCALE));
    };
    while (!carry_.empty() && !pcm.empty()) {
        carry_ += pcm.front();
        pcm.remove_prefix(1);
        if (carry_.size() == 8) {
            frame(carry_.data());
            carry_.clear();
        }
    }
    for (; pcm.size() >= 8; pcm.remove_prefix(8)) frame(pcm.data());
    carry_.assign(pcm.data(), pcm.size());
}

void Builder::process(bool last) {
    const size_t n = pending_;
    // A last call with nothing pending adds no block, so band_energy has one entry per block
    // begun: 4096 samples give 1, 4097 give 2.
    if (n == 0 && !last) return;
    const auto& low = low_kernel();
    const auto& band = band_kernel();
    std::vector<float> filtered(n);
    double energy = 0;
    // Low-band values fall on the last sample of every LOW_STEP samples of the whole stream; a
    // block starts on such a boundary (BLOCK is a multiple of LOW_STEP).
    const size_t values = n / LOW_STEP;
    // Left-over samples short of a full step give no low-band value: a last block of 20 samples
    // yields 2 values, and its final 4 samples count only in the band energy.
    std::vector<double> low_values[2];
    for (int c = 0; c < 2; ++c) {
        const float* x = channel_[c].data() + HISTORY;  // x[-HISTORY] is the oldest sample kept
        std::fill(filtered.begin(), filtered.end(), 0.0f);
        for (int k = 0; k < BAND_TAPS; ++k) {
            const float tap = band[static_cast<size_t>(k)];
            // Tap k is applied to the whole block at once, reading each sample k places back. The
            // deepest read is x[-40], the oldest history sample.
            const float* from = x - k;
            for (size_t i = 0; i < n; ++i) filtered[i] += tap * from[i];
        }
        for (size_t i = 0; i < n; ++i) energy += static_cast<double>(filtered[i]) * filtered[i];
        low_values[c].resize(values);
        for (size_t v = 0; v < values; ++v) {
            // Value 0 ends on sample 7, value 1 on sample 15; each looks back over 22 samples,
            // into the history if need be.
            const float* at = x + (v + 1) * LOW_STEP - 1;
            double sum = 0;
            for (int k = 0; k < LOW_TAPS; ++k) sum += low[static_cast<size_t>(k)] * at[-k];
            low_values[c][v] = sum;
        }
    }
    // Both channels are finished first because the sketch stores them interleaved, as compare()
    // indexes them with 2 * v + c.
    for (size_t v = 0; v < values; ++v) {
        sketch_.low.push_back(to_int16(low_values[0][v]));
        sketch_.low.push_back(to_int16(low_values[1][v]));
    }
    if (n > 0) sketch_.band_energy.push_back(static_cast<float>(energy));
    sketch_.samples += static_cast<int64_t>(n);
    // The newest HISTORY samples become the history of the next block.
    for (auto& c : channel_) {
        // For a block shorter than HISTORY the two ranges overlap; a forward copy to lower
        // addresses is still correct then.
        std::copy(c.begin() + static_cast<std::ptrdiff_t>(n), c.begin() + static_cast<std::ptrdiff_t>(n + HISTORY),
                  c.begin());
    }
    pending_ = 0;
}

Sketch Builder::finish() {
    process(true);
    Sketch out = std::move(sketch_);
    *this = Builder();
    return out;
}

Comparison compare(const Sketch& accepted, const Sketch& decoded) {
    Comparison out;
    // Minus infinity lets the first block's margin replace it, however low that is.
    out.waveform_margin_db = -std::numeric_limits<double>::infinity();
    out.level_margin_db = -std::numeric_limits<double>::infinity();
    const double waveform_floor = squared_dbfs(WAVEFORM_FLOOR_DBFS);
    const double level_floor = squared_dbfs(LEVEL_FLOOR_DBFS);
    const size_t accepted_values = accepted.low.size() / 2;
    const size_t decoded_values = decoded.low.size() / 2;
    constexpr size_t per_block = BLOCK / LOW_STEP;
    for (size_t b = 0; b < accepted.band_energy.size(); ++b) {
        const int64_t first = static_cast<int64_t>(b) * BLOCK;
        // The waveform below 3 kHz.
        double signal = 0, error = 0;
        size_t count = 0;
        // The last block may hold fewer values, or none if it has under 8 samples; the waveform
        // test is then left out and only the level is judged.
        for (size_t v = b * per_block; v < std::min((b + 1) * per_block, accepted_values); ++v) {
            for (size_t c = 0; c < 2; ++c) {
                const double a = accepted.low[2 * v + c];
                const double d = v < decoded_values ? decoded.low[2 * v + c] : 0.0;
                signal += a * a;
                error += (a - d) * (a - d);
                ++count;
            }
        }
        if (count > 0) {
            // The floor keeps the bound above zero in silence. In a full block of RMS 1000 the
            // signal is 1.024e9 and the bound about 2.595e8; a copy lacking that block has an
            // error equal to the signal, 5.96 dB over, and fails.
            const double bound = WAVEFORM_ERROR_SHARE * signal + static_cast<double>(count) * waveform_floor;
            // An identical copy has an error of 0, whose logarithm would be minus infinity; the
            // small minimum keeps the margin finite.
            const double margin = 10 * std::log10(std::max(error, 1e-12) / bound);
            out.waveform_margin_db = std::max(out.waveform_margin_db, margin);
            // Only the first failure is recorded, but the loop goes on so that the margins cover
            // all blocks. Within one block the waveform takes precedence over the level.
            if (margin > 0 && out.matches) {
                out.matches = false;
                out.failed_at = first;
                out.reason = "the waveform below 3 kHz strays from the accepted audio at " + seconds_at(first) +
                             " (its error is " + decibels(margin) + " above the bound)";
            }
        }
        // The level below 13 kHz.
        const int64_t samples = std::min<int64_t>(BLOCK, accepted.samples - first);
        // Twice the sample count, since band_energy adds up both channels.
        const double floor = 2.0 * static_cast<double>(std::max<int64_t>(samples, 1)) * level_floor;
        const double a = accepted.band_energy[b];
        const double d = b < decoded.band_energy.size() ? decoded.band_energy[b] : 0.0;
        // Positive when the copy is quieter; a louder copy gives a negative drop and cannot fail
        // here. Two silent blocks give 0 dB thanks to the floor.
        const double drop = 10 * std::log10((a + floor) / (d + floor));
        // Far above the floor, a copy with a quarter of the energy has dropped 6.02 dB, which
        // leaves a margin of 0.02 and fails.
        out.level_margin_db = std::max(out.level_margin_db, drop - LEVEL_DROP_DB);
        if (drop > LEVEL_DROP_DB && out.matches) {
            out.matches = false;
            out.failed_at = first;
            out.reason = "the level below 13 kHz is " + decibels(drop) + " under the accepted audio's at " +
                         seconds_at(first) + " (at most " + decibels(LEVEL_DROP_DB) + ")";
        }
    }
    // An accepted sketch without blocks comes back as a match, with both margins still at minus
    // infinity.
    return out;
}

}  // namespace audio_sketch
