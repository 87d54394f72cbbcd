// The ReplayGain analysis in this process, fed by the decode that checks a file, against what
// ffmpeg's replaygain filter measures on the same file.
#include <gtest/gtest.h>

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
