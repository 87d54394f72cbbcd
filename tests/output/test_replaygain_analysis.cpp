// The ReplayGain analysis in this process, fed by the decode that checks a file, against what
// ffmpeg's replaygain filter measures on the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ffmpeg_fixtures.h"
#include "output/audio_decode.h"
#include "output/replaygain.h"
#include "output/replaygain_analysis.h"
#include "test_util.h"

namespace fs = std::filesystem;
using replaygain::ReplayGainMeasurement;

namespace {

// A stereo 44.1 kHz file of `seconds` from the lavfi source `source`, 16-bit where the container
// takes it.
void make_audio(const fs::path& path, const std::string& source, double seconds) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                  "-i", source, "-t", std::to_string(seconds), "-ac", "2", "-ar", "44100"};
    const std::string ext = path.extension().string();
    if (ext == ".ogg") argv.insert(argv.end(), {"-c:a", "libvorbis"});
    else if (ext == ".mp3") argv.insert(argv.end(), {"-c:a", "libmp3lame", "-b:a", "320k"});
    else argv.insert(argv.end(), {"-sample_fmt", "s16"});
    argv.push_back(path.string());
    ffmpeg_fixtures::run_ok(argv);
}

replaygain::Loudness analyse(const fs::path& path) {
    replaygain::LoudnessAnalyser analyser;
    const std::string ext = path.extension().string().substr(1);
    audio_decode::decode_pcm(path.string(), ext, std::chrono::minutes(1),
                             [&analyser](std::string_view pcm, audio_decode::SampleFormat format) {
                                 analyser.add(pcm, format);
                             });
    return analyser.finish();
}

struct Case {
    const char* name;
    const char* source;
    double seconds;
};

// Pink noise, a tone that falls silent and comes back (the filter's history decays to nothing and
// is cleared), a tone near full scale, a file shorter than one block, lengths that end inside a
// block; lossless and lossy.
const Case CASES[] = {
    {"noise.flac", "anoisesrc=c=pink:a=0.3:r=44100:s=7", 7.31},
    {"gap.flac", "aevalsrc='0.5*sin(2*PI*440*t)*lt(t\\,1)+0.2*sin(2*PI*3000*t)*gt(t\\,3)':s=44100", 4.13},
    {"short.flac", "aevalsrc='0.4*sin(2*PI*1000*t)':s=44100", 0.031},
    {"loud.wav", "aevalsrc='0.999*sin(2*PI*220*t)|0.7*sin(2*PI*330*t)':s=44100", 2.37},
    {"noise.mp3", "anoisesrc=c=pink:a=0.25:r=44100:s=3", 5.2},
    {"tones.ogg", "aevalsrc='0.3*sin(2*PI*500*t)+0.2*sin(2*PI*7000*t)':s=44100", 3.3},
    {"square.mp3", "aevalsrc='0.98*sgn(sin(2*PI*300*t))':s=44100", 2.1},
    {"square.ogg", "aevalsrc='0.98*sgn(sin(2*PI*300*t))':s=44100", 2.1},
};

}  // namespace

// Every figure is the filter's: for FLAC and WAV the same 16-bit samples give the same blocks and
// so the same histogram; an MP3 or Ogg file is decoded by ffmpeg to the float samples the filter
// reads, a square wave's overshoot past full scale included.
TEST(ReplayGainAnalysis, TrackFiguresAreThoseOfFfmpegsFilter) {
    TempDir dir;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / c.name;
        make_audio(file, c.source, c.seconds);
        const auto want = replaygain::_scan_replaygain_input({"-i", file.string()});
        ASSERT_TRUE(want);
        const ReplayGainMeasurement got = analyse(file).figures();
        EXPECT_EQ(got.gain_db, want->gain_db);
        EXPECT_EQ(got.peak, want->peak);
    }
}

// The album from the tracks' merged histograms and their largest peak, against the filter run
// over the same files back to back (every case as a FLAC file: the concat demuxer takes one
// format).
TEST(ReplayGainAnalysis, AlbumFiguresFromTheTracksAreThoseOfTheFilterOverTheAlbum) {
    TempDir dir;
    std::vector<fs::path> files;
    replaygain::Loudness album;
    for (const Case& c : CASES) {
        const fs::path file = dir.path() / (std::string(c.name) + ".flac");
        make_audio(file, c.source, c.seconds);
        files.push_back(file);
        album.merge(analyse(file));
    }
    const fs::path list = dir.path() / "list.txt";
    std::ofstream(list) << *replaygain::_concat_list_text(files);
    const auto want = replaygain::_scan_replaygain_input(replaygain::_album_scan_args(list));
    ASSERT_TRUE(want);
    const ReplayGainMeasurement got = album.figures();
    EXPECT_NEAR(got.gain_db, want->gain_db, 0.01 + 1e-9);
    EXPECT_EQ(got.peak, want->peak);
}

// The bytes may come cut anywhere, also inside a sample; nothing but whole blocks and the last
// short one count. Silence reads as the filter reads it: the highest gain, no peak.
TEST(ReplayGainAnalysis, PiecesOfAnySizeAndSilence) {
    std::string pcm;
    for (int i = 0; i < 44100; ++i) {
        const auto v = static_cast<int16_t>(std::lrint(12000 * std::sin(i * 0.05)));
        for (int ch = 0; ch < 2; ++ch) {
            pcm.push_back(static_cast<char>(v & 0xff));
            pcm.push_back(static_cast<char>((v >> 8) & 0xff));
        }
    }
    replaygain::LoudnessAnalyser whole, pieces;
    whole.add(pcm);
    for (std::size_t at = 0, step = 1; at < pcm.size(); at += step, step = step % 7 + 1)
        pieces.add(std::string_view(pcm).substr(at, step));
    const auto a = whole.finish(), b = pieces.finish();
    EXPECT_EQ(a.histogram, b.histogram);
    EXPECT_EQ(a.peak, b.peak);
    EXPECT_NEAR(a.figures().peak, 12000 / 32768.0, 1e-6);

    replaygain::LoudnessAnalyser silent;
    silent.add(std::string(4 * 4410, '\0'));
    const auto s = silent.finish().figures();
    EXPECT_EQ(s.gain_db, 64.0);
    EXPECT_EQ(s.peak, 0.0);
}

namespace {

// The filter's arithmetic written out plainly, one pass at a time over each 50 ms block: the
// equal-loudness filter over the block, then the high-pass over its output, then the sum of
// squares (float samples and history, double sums, the histories kept as sample lists).
std::vector<uint32_t> histogram_pass_by_pass(const std::vector<float>& samples) {
    static constexpr double YB[11] = {0.05418656406430,  -0.02911007808948, -0.00848709379851, -0.00851165645469,
                                      -0.00834990904936, 0.02245293253339,  -0.02596338512915, 0.01624864962975,
                                      -0.00240879051584, 0.00674613682247,  -0.00187763777362};
    static constexpr double YA[11] = {1.00000000000000,  -3.47845948550071, 6.36317777566148,  -8.54751527471874,
                                      9.47693607801280,  -8.81498681370155, 6.85401540936998,  -4.39470996079559,
                                      2.19611684890774,  -0.75104302451432, 0.13149317958808};
    static constexpr double BB[3] = {0.98500175787242, -1.97000351574484, 0.98500175787242};
    static constexpr double BA[3] = {1.00000000000000, -1.96977855582618, 0.97022847566350};
    std::vector<uint32_t> histogram(replaygain::HISTOGRAM_SLOTS, 0);
    std::vector<float> yx[2], yy[2], bx[2], by[2];  // per channel: inputs and outputs so far
    for (int c = 0; c < 2; ++c) {
        yx[c].assign(10, 0.0f), yy[c].assign(10, 0.0f), bx[c].assign(2, 0.0f), by[c].assign(2, 0.0f);
    }
    auto decayed = [](const std::vector<float>& a, const std::vector<float>& b, size_t n) {
        for (size_t j = 1; j <= n; ++j)
            if (std::fabs(a[a.size() - j]) > 1e-10 || std::fabs(b[b.size() - j]) > 1e-10) return false;
        return true;
    };
    const size_t frames = samples.size() / 2;
    for (size_t start = 0; start < frames; start += 2205) {
        const size_t n = std::min<size_t>(2205, frames - start);
        // The histories are cleared once their last values (both channels, interleaved) are tiny.
        if (decayed(yy[0], yx[0], 10) && decayed(yy[1], yx[1], 10))
            for (int c = 0; c < 2; ++c) std::fill(yx[c].begin(), yx[c].end(), 0.0f), std::fill(yy[c].begin(), yy[c].end(), 0.0f);
        if (decayed(by[0], bx[0], 2) && decayed(by[1], bx[1], 2))
            for (int c = 0; c < 2; ++c) std::fill(bx[c].begin(), bx[c].end(), 0.0f), std::fill(by[c].begin(), by[c].end(), 0.0f);
        std::vector<float> equal(n * 2), high(n * 2);
        for (size_t s = 0; s < n; ++s)
            for (int c = 0; c < 2; ++c) {
                const float x = samples[(start + s) * 2 + c];
                yx[c].push_back(x);
                const size_t m = yx[c].size() - 1;
                double v = x * YB[0];
                for (int k = 1; k <= 10; ++k) v += yx[c][m - k] * YB[k] - yy[c][yy[c].size() - k] * YA[k];
                yy[c].push_back(static_cast<float>(v));
                equal[s * 2 + c] = yy[c].back();
            }
        for (size_t s = 0; s < n; ++s)
            for (int c = 0; c < 2; ++c) {
                const float x = equal[s * 2 + c];
                bx[c].push_back(x);
                const size_t m = bx[c].size() - 1;
                double v = x * BB[0];
                for (int k = 1; k <= 2; ++k) v += bx[c][m - k] * BB[k] - by[c][by[c].size() - k] * BA[k];
                by[c].push_back(static_cast<float>(v));
                high[s * 2 + c] = by[c].back();
            }
        double sum = 1e-16;
        for (size_t s = 0; s < n; ++s) sum += high[s * 2] * high[s * 2] + high[s * 2 + 1] * high[s * 2 + 1];
        const double rms = 10 * std::log10(sum / static_cast<double>(n)) + 90.0 - 3.0;
        ++histogram[static_cast<size_t>(
            std::clamp<long>(std::lrint(std::floor(100 * rms)), 0, replaygain::HISTOGRAM_SLOTS - 1))];
    }
    return histogram;
}

}  // namespace

// The analysis runs both filters and the sum in one pass over each block; every block's level is
// still exactly the one the filter's passes, taken one after the other, give: the histograms are
// equal slot for slot, on music-like audio, on audio that falls silent (histories cleared) and
// comes back, and on full-scale squares.
TEST(ReplayGainAnalysis, EveryBlockIsTheFiltersPassByPass) {
    for (int signal = 0; signal < 3; ++signal) {
        SCOPED_TRACE(signal);
        std::string pcm;
        std::vector<float> samples;
        uint32_t noise = 7;
        for (int i = 0; i < 44100 * 9 + 1234; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const double t = i / 44100.0;
            double v = 0;
            if (signal == 0) v = 9000 * std::sin(2 * M_PI * 440 * t) + (static_cast<int32_t>(noise) >> 18);
            if (signal == 1) v = (t > 2 && t < 6) ? 0 : 12000 * std::sin(2 * M_PI * 3000 * t);
            if (signal == 2) v = (i / 50 % 2) ? 32767 : -32768;
            const auto left = static_cast<int16_t>(std::lrint(v));
            const auto right = static_cast<int16_t>(-left / 3);
            for (const int16_t w : {left, right}) {
                pcm.push_back(static_cast<char>(w & 0xff));
                pcm.push_back(static_cast<char>((w >> 8) & 0xff));
                samples.push_back(static_cast<float>(w) / 32768.0f);
            }
        }
        replaygain::LoudnessAnalyser analyser;
        analyser.add(pcm);
        EXPECT_EQ(analyser.finish().histogram, histogram_pass_by_pass(samples));
    }
}
