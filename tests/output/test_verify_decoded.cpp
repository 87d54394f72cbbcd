// The encoded-file check given the accepted audio: files made by the real encoder command, some
// spoiled afterwards (cut short, another take of the audio, one sample changed, a damaged frame),
// are decoded and compared. Only a file that decodes to the accepted audio passes, and its status
// says what was compared.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "core/errors.h"
#include "core/kerv_archive.h"
#include "core/kerv_process.h"
#include "discmaker/discmaker.h"
#include "encode_test_util.h"
#include "output/audio_decode.h"
#include "output/encoder.h"
#include "output/verify_output.h"
#include "reading/audio_sketch.h"

using verify_output::AcceptedAudio;
using verify_output::OutputCheck;
using verify_output::verify_output_file;
namespace fs = std::filesystem;
using enctest::io_error;

namespace {

constexpr int kSectors = 225;  // 3 s
constexpr int64_t kBytes = int64_t{kSectors} * 2352;
constexpr int64_t kSamples = kBytes / 4;

uint32_t crc(std::string_view s) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

const std::string& accepted_pcm() {
    static const std::string pcm = discmaker::generate_audio(3, 0, kSectors);
    return pcm;
}

// The sketch the encode pass takes of `pcm`.
std::shared_ptr<const audio_sketch::Sketch> sketch_of(std::string_view pcm) {
    audio_sketch::Builder builder;
    builder.add_int16(pcm);
    return std::make_shared<const audio_sketch::Sketch>(builder.finish());
}

AcceptedAudio accepted_as(std::string_view pcm) { return AcceptedAudio{crc(pcm), sketch_of(pcm)}; }

// `pcm` encoded by the track encoder's own command into `path`.
void encode(const std::string& pcm, const std::string& format, const fs::path& path) {
    kerv_process::RunOptions o;
    o.stdin_data = pcm;
    const auto r = kerv_process::run(encoder::build_ffmpeg_command({{"title", "Song"}}, format, path.string()), o);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
}

void truncate_to(const fs::path& path, double share) {
    fs::resize_file(path, static_cast<uintmax_t>(static_cast<double>(fs::file_size(path)) * share));
}

// Changes one byte at `offset` from the end of the file.
void flip_from_end(const fs::path& path, uintmax_t offset) {
    std::string bytes = enctest::read_file(path);
    bytes[bytes.size() - offset] = static_cast<char>(bytes[bytes.size() - offset] ^ 0x01);
    enctest::write_file(path, bytes);
}

// kSectors of stereo 16-bit PCM from ffmpeg's lavfi source `source`.
std::string lavfi_pcm(const std::string& source) {
    const auto r = kerv_process::run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                      source, "-t", "3", "-ac", "2", "-ar", "44100", "-c:a", "pcm_s16le", "-f", "s16le",
                                      "-"});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(static_cast<int64_t>(r.stdout_text.size()), kBytes);
    return r.stdout_text;
}

// Every 16-bit sample times `gain`, clipped at full scale.
std::string scaled(std::string pcm, double gain) {
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(pcm[i]) |
                                                                  static_cast<unsigned char>(pcm[i + 1]) << 8));
        const auto out = static_cast<int16_t>(std::clamp<double>(std::lrint(v * gain), -32768, 32767));
        pcm[i] = static_cast<char>(static_cast<uint16_t>(out) & 0xff);
        pcm[i + 1] = static_cast<char>(static_cast<uint16_t>(out) >> 8);
    }
    return pcm;
}

// Changes one byte at `offset` from the start of the file.
void flip_at(const fs::path& path, size_t offset) {
    std::string bytes = enctest::read_file(path);
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    enctest::write_file(path, bytes);
}

}  // namespace

const std::string LOSSY_COMPARED =
    " and decoded audio (132300 samples; lossy, compared with the accepted audio by the waveform below 3 kHz and "
    "the level below 13 kHz of every 93 ms block)";

TEST(VerifyDecoded, AFileThatDecodesToTheAcceptedAudioSaysWhatWasCompared) {
    struct Case {
        const char* format;
        const char* ext;
        std::string status_end;
        const char* decoder;
    } cases[] = {
        {"flac", "flac", " and decoded audio (CRC32 " + hex(crc(accepted_pcm())) + ", 132300 samples)", "libFLAC"},
        {"wav", "wav", " and decoded audio (CRC32 " + hex(crc(accepted_pcm())) + ", 132300 samples)", "WAV reader"},
        {"mp3 (128)", "mp3", LOSSY_COMPARED, "ffmpeg"},
        {"ogg", "ogg", LOSSY_COMPARED, "ffmpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        TempDir tmp;
        const fs::path file = tmp.path() / (std::string("t.") + c.ext + ".part");
        encode(accepted_pcm(), c.format, file);
        const OutputCheck check = verify_output_file(file.string(), {{"title", "Song"}}, c.format, kBytes,
                                                     std::nullopt, {}, accepted_as(accepted_pcm()));
        EXPECT_EQ(check.status, "VERIFIED: codec, audio format, duration and 1 tag(s)" + c.status_end);
        EXPECT_EQ(check.decoder, c.decoder);
        EXPECT_EQ(check.decoded_samples, std::optional<int64_t>(kSamples));
        // A lossless file's decode reads the whole file once: the digest of exactly those bytes
        // comes with the verdict. A lossy file is decoded by ffmpeg, which reads it on its own.
        const bool lossless = std::string(c.ext) == "flac" || std::string(c.ext) == "wav";
        EXPECT_EQ(check.file_sha256, lossless ? kerv_archive::sha256_file(file) : std::string());
        // Without the accepted audio nothing is decoded: the status of the probe alone.
        EXPECT_EQ(verify_output_file(file.string(), {{"title", "Song"}}, c.format, kBytes).status,
                  "VERIFIED: codec, audio format, duration and 1 tag(s)");
    }
}

// Each spoiled file fails with the sentence of what its decode found. The probe alone passes the
// ones it is blind to (a FLAC or MP3 header keeps the whole length); those fail the whole check
// with the decode's sentence.
TEST(VerifyDecoded, ASpoiledFileFails) {
    const std::string other = discmaker::generate_audio(4, 0, kSectors);
    std::string one_sample = accepted_pcm();
    one_sample[kBytes / 2] = static_cast<char>(one_sample[kBytes / 2] ^ 0x01);
    const std::string mismatch = "Encoded audio does not match the accepted audio: expected 529200 bytes (CRC32 " +
                                 hex(crc(accepted_pcm())) + "), decoded 529200 bytes (CRC32 ";
    struct Case {
        const char* name;
        const char* format;
        const char* ext;
        const std::string* pcm;
        std::function<void(const fs::path&)> spoil;
        std::string message;  // the whole sentence, or its start when it ends in "..."
        bool probe_blind;
    } cases[] = {
        {"FLAC cut short", "flac", "flac", &accepted_pcm(), [](const fs::path& f) { truncate_to(f, 0.4); },
         "Encoded file failed full decode verification: the FLAC stream lost sync after ...", true},
        {"FLAC of other audio", "flac", "flac", &other, {}, mismatch + hex(crc(other)) + ")", true},
        {"FLAC with a damaged frame", "flac", "flac", &accepted_pcm(),
         [](const fs::path& f) { flip_from_end(f, 1000); },
         "Encoded file failed full decode verification: a FLAC frame fails its CRC after ...", true},
        // The frames are sound; only the STREAMINFO block's MD5 signature (bytes 26 to 41) is not
        // that of the audio.
        {"FLAC with a wrong MD5 signature", "flac", "flac", &accepted_pcm(),
         [](const fs::path& f) { flip_at(f, 30); },
         "Encoded file failed full decode verification: the FLAC stream's MD5 signature does not match its "
         "decoded audio",
         true},
        {"WAV with one sample changed", "wav", "wav", &one_sample, {}, mismatch + hex(crc(one_sample)) + ")", true},
        {"WAV cut short", "wav", "wav", &accepted_pcm(), [](const fs::path& f) { truncate_to(f, 0.5); },
         "Encoded file failed full decode verification: the WAV data chunk is cut short (...", false},
        {"MP3 cut short", "mp3 (320)", "mp3", &accepted_pcm(), [](const fs::path& f) { truncate_to(f, 0.5); },
         "Encoded file failed full decode verification: [mp3...", true},
        {"Ogg cut short", "ogg", "ogg", &accepted_pcm(), [](const fs::path& f) { truncate_to(f, 0.5); },
         "Encoded audio length mismatch: expected 132300 samples, decoded ...", false},
    };
    const auto expect_message = [](const std::string& msg, const std::string& wanted) {
        if (wanted.ends_with("..."))
            EXPECT_EQ(msg.substr(0, wanted.size() - 3), wanted.substr(0, wanted.size() - 3)) << msg;
        else
            EXPECT_EQ(msg, wanted);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path file = tmp.path() / (std::string("t.") + c.ext + ".part");
        encode(*c.pcm, c.format, file);
        if (c.spoil) c.spoil(file);
        OutputCheck check;
        expect_message(io_error([&] {
                           verify_output::compare_decoded_audio(check, file.string(), c.ext, kBytes,
                                                                accepted_as(accepted_pcm()));
                       }),
                       c.message);
        if (!c.probe_blind) continue;
        EXPECT_NO_THROW(verify_output_file(file.string(), {{"title", "Song"}}, c.format, kBytes));
        expect_message(io_error([&] {
                           verify_output_file(file.string(), {{"title", "Song"}}, c.format, kBytes, std::nullopt, {},
                                              accepted_as(accepted_pcm()));
                       }),
                       c.message);
    }
}

// A lossy file's length is held as exactly as ffmpeg's decode gives it: an MP3 file never shorter
// and at most 47 samples longer, an Ogg Vorbis file of a second or more exact, a shorter one within
// one long block. (Without the sketch only the length is compared, and the status says so.)
TEST(VerifyDecoded, LossyLengthIsAsExactAsTheCodecGivesIt) {
    TempDir tmp;
    const auto compare = [&](const fs::path& file, const char* ext, int64_t samples) {
        OutputCheck check;
        verify_output::compare_decoded_audio(check, file.string(), ext, samples * 4, AcceptedAudio{0, nullptr});
        return check;
    };
    const auto mismatch = [](int64_t expected, int64_t decoded) {
        return "Encoded audio length mismatch: expected " + std::to_string(expected) + " samples, decoded " +
               std::to_string(decoded) + " samples";
    };

    const fs::path mp3 = tmp.path() / "t.mp3.part";
    encode(accepted_pcm(), "mp3 (128)", mp3);
    EXPECT_EQ(compare(mp3, "mp3", kSamples).status,
              "verified and decoded audio (132300 samples; lossy, length only)");
    EXPECT_NO_THROW(compare(mp3, "mp3", kSamples - verify_output::MP3_EXTRA_SAMPLES));
    EXPECT_EQ(io_error([&] { compare(mp3, "mp3", kSamples - verify_output::MP3_EXTRA_SAMPLES - 1); }),
              mismatch(kSamples - verify_output::MP3_EXTRA_SAMPLES - 1, kSamples));
    EXPECT_EQ(io_error([&] { compare(mp3, "mp3", kSamples + 1); }), mismatch(kSamples + 1, kSamples));

    const fs::path ogg = tmp.path() / "t.ogg.part";
    encode(accepted_pcm(), "ogg", ogg);
    EXPECT_NO_THROW(compare(ogg, "ogg", kSamples));
    EXPECT_EQ(io_error([&] { compare(ogg, "ogg", kSamples + 1); }), mismatch(kSamples + 1, kSamples));
    EXPECT_EQ(io_error([&] { compare(ogg, "ogg", kSamples - 1); }), mismatch(kSamples - 1, kSamples));

    // 50 sectors: Vorbis gives a track this short a length of its own.
    const fs::path short_ogg = tmp.path() / "s.ogg.part";
    encode(accepted_pcm().substr(0, 50 * 2352), "ogg", short_ogg);
    const int64_t decoded = *compare(short_ogg, "ogg", 50 * 588).decoded_samples;
    const int64_t tolerance = verify_output::OGG_SAMPLE_TOLERANCE;
    EXPECT_NO_THROW(compare(short_ogg, "ogg", decoded + tolerance));
    EXPECT_NO_THROW(compare(short_ogg, "ogg", decoded - tolerance));
    EXPECT_EQ(io_error([&] { compare(short_ogg, "ogg", decoded + tolerance + 1); }),
              mismatch(decoded + tolerance + 1, decoded));
    EXPECT_EQ(io_error([&] { compare(short_ogg, "ogg", decoded - tolerance - 1); }),
              mismatch(decoded - tolerance - 1, decoded));
}

// A lossy file is held to the sketch of the accepted audio. Faithful encodes of varied audio pass
// in every lossy format, with the margin they keep to each bound shown; silence, another track,
// the audio one MP3 frame late, a frame lost in the middle or at the end do not.
TEST(VerifyDecoded, ALossyFileIsComparedWithTheAcceptedAudio) {
    const std::string& music = accepted_pcm();
    const struct {
        const char* name;
        std::string pcm;
    } sources[] = {
        {"music", music},
        {"loud music, clipped", scaled(music, 4)},
        {"quiet music, -40 dB", scaled(music, 0.01)},
        {"pink noise", lavfi_pcm("anoisesrc=c=pink:a=0.2:r=44100:s=5")},
        {"a sweep up to 20 kHz", lavfi_pcm("aevalsrc='0.5*sin(2*PI*(20*t+3330*t*t))':s=44100")},
        {"clicks in silence", lavfi_pcm("aevalsrc='if(lt(mod(n\\,4410)\\,3)\\,0.9\\,0)':s=44100")},
        {"a 12 kHz tone", lavfi_pcm("sine=f=12000:r=44100,volume=4")},
    };
    const char* formats[][2] = {{"mp3 (128)", "mp3"}, {"mp3 (320)", "mp3"}, {"ogg", "ogg"}};
    TempDir tmp;
    for (const auto& source : sources) {
        for (const auto& [format, ext] : formats) {
            SCOPED_TRACE(std::string(source.name) + ", " + format);
            const fs::path file = tmp.path() / (std::string("t.") + ext);
            encode(source.pcm, format, file);
            OutputCheck check;
            verify_output::compare_decoded_audio(check, file.string(), ext, kBytes, accepted_as(source.pcm));
            ASSERT_TRUE(check.lossy_comparison);
            std::printf("%-22s %-10s waveform %6.1f dB, level %6.1f dB inside the bounds\n", source.name, format,
                        -check.lossy_comparison->waveform_margin_db, -check.lossy_comparison->level_margin_db);
        }
    }

    std::string shifted = std::string(1152 * 4, '\0') + music.substr(0, music.size() - 1152 * 4);
    std::string lost_frame = music.substr(0, 66150 * 4) + music.substr((66150 + 1152) * 4) + std::string(1152 * 4, '\0');
    const std::string differs = "Encoded audio does not match the accepted audio: the waveform below 3 kHz strays "
                                "from the accepted audio at ";
    const struct {
        const char* name;
        std::string pcm;
        std::string accepted;
        std::string message;  // its start
    } spoiled[] = {
        {"silence", std::string(music.size(), '\0'), music, differs + "0.0 s (its error is "},
        {"another track", discmaker::generate_audio(4, 0, kSectors), music, differs + "0.0 s (its error is "},
        {"one MP3 frame late", shifted, music, differs + "0.0 s (its error is "},
        {"a frame lost at 1.5 s", lost_frame, music, differs + "1.5 s (its error is "},
        {"the last frame lost", music.substr(0, music.size() - 1152 * 4), music,
         "Encoded audio length mismatch: expected 132300 samples, decoded 131148 samples"},
        {"silence for a 12 kHz tone", std::string(music.size(), '\0'), sources[6].pcm,
         "Encoded audio does not match the accepted audio: the level below 13 kHz is "},
    };
    for (const auto& c : spoiled) {
        for (const auto& [format, ext] : formats) {
            SCOPED_TRACE(std::string(c.name) + ", " + format);
            const fs::path file = tmp.path() / (std::string("s.") + ext);
            encode(c.pcm, format, file);
            OutputCheck check;
            const std::string error = io_error(
                [&] { verify_output::compare_decoded_audio(check, file.string(), ext, kBytes, accepted_as(c.accepted)); });
            EXPECT_EQ(error.substr(0, c.message.size()), c.message) << error;
        }
    }
}

// The decoders on their own: a WAV's big-endian form, and files that are not what they claim.
TEST(VerifyDecoded, DecoderEdges) {
    TempDir tmp;
    // RIFX: a big-endian header and samples, summed as the little-endian samples they are.
    const auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const auto be16 = [](uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
    std::string swapped = accepted_pcm();
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    const std::string rifx = "RIFX" + be32(static_cast<uint32_t>(36 + swapped.size())) + "WAVE" + "fmt " + be32(16) +
                             be16(1) + be16(2) + be32(44100) + be32(176400) + be16(4) + be16(16) + "data" +
                             be32(static_cast<uint32_t>(swapped.size())) + swapped;
    enctest::write_file(tmp.path() / "b.wav", rifx);
    const auto pcm = audio_decode::decode_pcm((tmp.path() / "b.wav").string(), "wav");
    EXPECT_EQ(pcm.bytes, kBytes);
    EXPECT_EQ(pcm.crc32, crc(accepted_pcm()));

    const fs::path junk = tmp.path() / "junk";
    enctest::write_file(junk, std::string(4096, 'x'));
    EXPECT_EQ(io_error([&] { audio_decode::decode_pcm(junk.string(), "wav"); }),
              "Encoded file failed full decode verification: not a RIFF WAVE file");
    EXPECT_EQ(io_error([&] { audio_decode::decode_pcm(junk.string(), "flac"); })
                  .rfind("Encoded file failed full decode verification: ", 0),
              0u);
    EXPECT_EQ(io_error([&] { audio_decode::decode_pcm(junk.string(), "mp3"); })
                  .rfind("Encoded file failed full decode verification: ", 0),
              0u);
    EXPECT_THROW(audio_decode::decode_pcm((tmp.path() / "none.flac").string(), "flac"), kerv::OsError);
}
