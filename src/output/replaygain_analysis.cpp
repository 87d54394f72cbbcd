// The ReplayGain 1.0 analysis. Every step keeps the operand types and the order of operations of
// the filter whose figures it must give (float history and samples, double sums), so that the
// histogram is the same, block for block.
#include "output/replaygain_analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/kerv_process.h"
#include "core/textutil.h"
#include "output/audio_decode.h"
#include "output/encoder.h"

namespace replaygain {

namespace {

// 44.1 kHz: the equal-loudness curve's Yule-Walker part, then a 150 Hz Butterworth high-pass.
constexpr double YULE_B[11] = {0.05418656406430,  -0.02911007808948, -0.00848709379851, -0.00851165645469,
                               -0.00834990904936, 0.02245293253339,  -0.02596338512915, 0.01624864962975,
                               -0.00240879051584, 0.00674613682247,  -0.00187763777362};
constexpr double YULE_A[11] = {1.00000000000000,  -3.47845948550071, 6.36317777566148,  -8.54751527471874,
                               9.47693607801280,  -8.81498681370155, 6.85401540936998,  -4.39470996079559,
                               2.19611684890774,  -0.75104302451432, 0.13149317958808};
constexpr double BUTTER_B[3] = {0.98500175787242, -1.97000351574484, 0.98500175787242};
constexpr double BUTTER_A[3] = {1.00000000000000, -1.96977855582618, 0.97022847566350};

constexpr std::size_t BLOCK = 44100 / 20;  // 50 ms
// The gain of the level that 5 % of the blocks reach: the 89 dB reference as the level scale here
// puts it (pink noise at -20 dBFS reads 64.54 dB).
constexpr double REFERENCE = 64.54;

// Rounded as printf's "%.<decimals>f" rounds, whatever the locale.
double rounded(double value, int decimals) {
    char text[64];
    const auto printed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    double out = value;
    std::from_chars(text, printed.ptr, out);
    return out;
}

}  // namespace

void Loudness::merge(const Loudness& other) {
    for (std::size_t i = 0; i < HISTOGRAM_SLOTS; ++i) histogram[i] += other.histogram[i];
    peak = std::max(peak, other.peak);
}

ReplayGainMeasurement Loudness::figures() const {
    uint32_t total = 0, loud = 0;
    for (uint32_t n : histogram) total += n;
    int i = static_cast<int>(HISTOGRAM_SLOTS);
    while (i--)
        if ((loud += histogram[static_cast<std::size_t>(i)]) * 20 >= total) break;
    const float gain = std::clamp(static_cast<float>(REFERENCE - i / 100.0), -24.0f, 64.0f);
    return {rounded(gain, 2), rounded(peak, 6)};
}

LoudnessAnalyser::LoudnessAnalyser() : frames_(BLOCK * 2) {}

void LoudnessAnalyser::add(std::string_view pcm, audio_decode::SampleFormat format) {
    const bool floats = format == audio_decode::SampleFormat::float32;
    const std::size_t frame = floats ? 8 : 4;
    auto take = [this, floats](const unsigned char* p) {
        if (floats) {
            float v[2];
            std::memcpy(v, p, sizeof v);
            frames_[filled_ * 2] = v[0];
            frames_[filled_ * 2 + 1] = v[1];
        } else {
            const auto left = static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
            const auto right = static_cast<int16_t>(static_cast<uint16_t>(p[2] | p[3] << 8));
            frames_[filled_ * 2] = static_cast<float>(left) / 32768.0f;
            frames_[filled_ * 2 + 1] = static_cast<float>(right) / 32768.0f;
        }
        if (++filled_ == BLOCK) block();
    };
    const auto* p = reinterpret_cast<const unsigned char*>(pcm.data());
    std::size_t size = pcm.size();
    while (carried_ > 0 && size > 0) {
        carry_[carried_++] = *p++;
        --size;
        if (carried_ == frame) {
            take(carry_);
            carried_ = 0;
        }
    }
    for (; size >= frame; p += frame, size -= frame) take(p);
    std::memcpy(carry_, p, size);
    carried_ += size;
}

void LoudnessAnalyser::block() {
    const std::size_t n = filled_;
    filled_ = 0;
    if (n == 0) return;
    const float* src = frames_.data();

    float peak = loudness_.peak;
    for (std::size_t k = 0; k < n * 2; ++k) peak = std::max(peak, std::fabs(src[k]));
    loudness_.peak = peak;

    // A history that has decayed to nothing is cleared, as the filter clears it.
    {
        int j = -20;
        for (; j < 0; ++j)
            if (std::fabs(yule_a_[yule_i_ + j]) > 1e-10 || std::fabs(yule_b_[yule_i_ + j]) > 1e-10) break;
        if (j == 0) {
            std::fill(std::begin(yule_a_), std::end(yule_a_), 0.0);
            std::fill(std::begin(yule_b_), std::end(yule_b_), 0.0);
        }
    }
    {
        int j = -4;
        for (; j < 0; ++j)
            if (std::fabs(butter_a_[butter_i_ + j]) > 1e-10 || std::fabs(butter_b_[butter_i_ + j]) > 1e-10) break;
        if (j == 0) {
            std::fill(std::begin(butter_a_), std::end(butter_a_), 0.0);
            std::fill(std::begin(butter_b_), std::end(butter_b_), 0.0);
        }
    }

    // Both filters and the block's sum of squares in one pass over the samples, each with the
    // arithmetic it had as a pass of its own: the high-pass of one sample and the sum then run
    // while the processor waits on the equal-loudness filter's long chain of additions for the
    // next, where three passes each waited on their own chain.
    double sum = 1e-16;
    {
        double* ya = yule_a_;
        double* yb = yule_b_;
        double* ba = butter_a_;
        double* bb = butter_b_;
        int i = yule_i_, k = butter_i_;
        for (std::size_t s = 0; s < n; ++s) {
            double left = (yb[i] = src[0]) * YULE_B[0];
            double right = (yb[i + 1] = src[1]) * YULE_B[0];
            for (int t = 1; t <= 10; ++t) {
                left += yb[i - 2 * t] * YULE_B[t] - ya[i - 2 * t] * YULE_A[t];
                right += yb[i - 2 * t + 1] * YULE_B[t] - ya[i - 2 * t + 1] * YULE_A[t];
            }
            const float yl = static_cast<float>(left);
            const float yr = static_cast<float>(right);
            ya[i] = yl;
            ya[i + 1] = yr;
            src += 2;
            if ((i += 2) == 256) {
                std::memcpy(ya, ya + 236, sizeof(double) * 20);
                std::memcpy(yb, yb + 236, sizeof(double) * 20);
                i = 20;
            }

            left = (bb[k] = yl) * BUTTER_B[0];
            right = (bb[k + 1] = yr) * BUTTER_B[0];
            left += bb[k - 2] * BUTTER_B[1] - ba[k - 2] * BUTTER_A[1];
            right += bb[k - 1] * BUTTER_B[1] - ba[k - 1] * BUTTER_A[1];
            left += bb[k - 4] * BUTTER_B[2] - ba[k - 4] * BUTTER_A[2];
            right += bb[k - 3] * BUTTER_B[2] - ba[k - 3] * BUTTER_A[2];
            const float bl = static_cast<float>(left);
            const float br = static_cast<float>(right);
            ba[k] = bl;
            ba[k + 1] = br;
            if ((k += 2) == 256) {
                std::memcpy(ba, ba + 252, sizeof(double) * 4);
                std::memcpy(bb, bb + 252, sizeof(double) * 4);
                k = 4;
            }

            sum += bl * bl + br * br;
        }
        yule_i_ = i;
        butter_i_ = k;
    }
    // The block's level: the 90 dB offset for the normalised range, 3 dB for the two channels.
    const double rms = 10 * std::log10(sum / static_cast<double>(n)) + 90.0 - 3.0;
    const long level = std::clamp<long>(std::lrint(std::floor(100 * rms)), 0, HISTOGRAM_SLOTS - 1);
    ++loudness_.histogram[static_cast<std::size_t>(level)];
}

std::shared_ptr<const Loudness> _measure_file(const std::filesystem::path& file, const std::atomic<bool>* stop) {
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(ext.begin());
    ext = kerv::textutil::ascii_lower(ext);
    LoudnessAnalyser analyser;
    if (ext == "flac" || ext == "wav") {
        struct Stopped {};
        try {
            const audio_decode::DecodedPcm pcm = audio_decode::decode_pcm(
                file.string(), ext, RUN_TIMEOUT,
                [&analyser, stop](std::string_view piece, audio_decode::SampleFormat format) {
                    if (stop && stop->load()) throw Stopped{};
                    analyser.add(piece, format);
                });
            if (pcm.channels != 2 || pcm.sample_rate != 44100) return nullptr;
        } catch (const std::exception&) {
            return nullptr;  // damaged, cut short or unreadable: nothing to measure
        } catch (const Stopped&) {
            return nullptr;
        }
        return std::make_shared<const Loudness>(analyser.finish());
    }
    // Decoded by ffmpeg to floats as the check of the file decodes it, so that a peak past full
    // scale is measured as the filter measures it; a set `stop` ends the run at once.
    kerv_process::RunOptions options;
    options.timeout = RUN_TIMEOUT;
    options.capture_stdout = true;
    options.capture_stderr = true;
    options.throw_on_timeout = false;
    options.stop = stop;
    options.stdout_sink = [&analyser](std::string_view piece) {
        analyser.add(piece, audio_decode::SampleFormat::float32);
    };
    const auto r = kerv_process::run({encoder::_ffmpeg_path(), "-hide_banner", "-nostdin", "-loglevel", "error", "-i",
                                      encoder::file_argument(file.string()), "-map", "0:a:0", "-ac", "2", "-ar",
                                      "44100", "-c:a", "pcm_f32le", "-f", "f32le", "pipe:1"},
                                     options);
    if (r.stopped || r.timed_out || r.exit_code != 0 || !kerv::textutil::strip(r.stderr_text).empty()) return nullptr;
    return std::make_shared<const Loudness>(analyser.finish());
}

Loudness LoudnessAnalyser::finish() {
    block();
    Loudness out = std::move(loudness_);
    *this = LoudnessAnalyser();
    return out;
}

}  // namespace replaygain
