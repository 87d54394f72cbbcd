// The encoded-file check given the accepted audio: files made by the real encoder command, some
// spoiled afterwards (cut short, another take of the audio, one sample changed, a damaged frame),
// are decoded and compared. Only a file that decodes to the accepted audio passes, and its status
// says what was compared.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "core/errors.h"
#include "core/kerv_process.h"
#include "discmaker/discmaker.h"
#include "encode_test_util.h"
#include "output/audio_decode.h"
#include "output/encoder.h"
#include "output/verify_output.h"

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

// Changes one byte at `offset` from the start of the file.
void flip_at(const fs::path& path, size_t offset) {
    std::string bytes = enctest::read_file(path);
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    enctest::write_file(path, bytes);
}

}  // namespace

TEST(VerifyDecoded, AFileThatDecodesToTheAcceptedAudioSaysWhatWasCompared) {
    struct Case {
        const char* format;
        const char* ext;
        std::string status_end;
        const char* decoder;
    } cases[] = {
        {"flac", "flac", " and decoded audio (CRC32 " + hex(crc(accepted_pcm())) + ", 132300 samples)", "libFLAC"},
        {"wav", "wav", " and decoded audio (CRC32 " + hex(crc(accepted_pcm())) + ", 132300 samples)", "WAV reader"},
        {"mp3 (128)", "mp3", " and decoded audio (132300 samples)", "ffmpeg"},
        {"ogg", "ogg", " and decoded audio (132300 samples)", "ffmpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        TempDir tmp;
        const fs::path file = tmp.path() / (std::string("t.") + c.ext + ".part");
        encode(accepted_pcm(), c.format, file);
        const OutputCheck check =
            verify_output_file(file.string(), {{"title", "Song"}}, c.format, kBytes, std::nullopt, {},
                               AcceptedAudio{crc(accepted_pcm())});
        EXPECT_EQ(check.status, "VERIFIED: codec, audio format, duration and 1 tag(s)" + c.status_end);
        EXPECT_EQ(check.decoder, c.decoder);
        EXPECT_EQ(check.decoded_samples, std::optional<int64_t>(kSamples));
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
                                                                AcceptedAudio{crc(accepted_pcm())});
                       }),
                       c.message);
        if (!c.probe_blind) continue;
        EXPECT_NO_THROW(verify_output_file(file.string(), {{"title", "Song"}}, c.format, kBytes));
        expect_message(io_error([&] {
                           verify_output_file(file.string(), {{"title", "Song"}}, c.format, kBytes, std::nullopt, {},
                                              AcceptedAudio{crc(accepted_pcm())});
                       }),
                       c.message);
    }
}

// Lossy files may stray from the accepted length by the codec's own rounding, no more.
TEST(VerifyDecoded, LossyLengthTolerance) {
    TempDir tmp;
    const fs::path file = tmp.path() / "t.mp3.part";
    encode(accepted_pcm(), "mp3 (128)", file);
    OutputCheck check;
    const auto compare = [&](int64_t samples) {
        verify_output::compare_decoded_audio(check, file.string(), "mp3", samples * 4, AcceptedAudio{0});
    };
    EXPECT_NO_THROW(compare(kSamples + verify_output::MP3_SAMPLE_TOLERANCE));
    EXPECT_NO_THROW(compare(kSamples - verify_output::MP3_SAMPLE_TOLERANCE));
    EXPECT_EQ(io_error([&] { compare(kSamples + verify_output::MP3_SAMPLE_TOLERANCE + 1); }),
              "Encoded audio length mismatch: expected 133453 samples, decoded 132300 samples");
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
