// The audio of an encoded track file, decoded and summed as it comes: its length in bytes and its
// CRC-32 (zlib's, the running value starting at 0), the same sums the read passes take of the
// disc. So a file can be compared with the audio that was accepted for it, without holding the
// audio whole.
//
// FLAC is decoded in this process (libFLAC, which also checks every frame's CRC and the stream's
// MD5 signature), a WAV file's data chunk is read directly: both as the 16-bit PCM they hold. MP3
// and Ogg Vorbis are decoded by ffmpeg onto a pipe as 32-bit floats, the samples the decoder
// itself gives: a loud lossy file goes past full scale there, which a 16-bit decode would clip.
// Runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace audio_decode {

// How the decoded samples come: little-endian 16-bit integers (FLAC, WAV), or little-endian
// 32-bit floats with full scale at 1.0 (ffmpeg's decode of any other format).
enum class SampleFormat { int16, float32 };

struct DecodedPcm {
    int64_t bytes = 0;     // of PCM in `format`, all channels
    uint32_t crc32 = 0;    // of those bytes
    int channels = 0;      // as the file declares them (0 when ffmpeg decoded it)
    int64_t sample_rate = 0;
    std::string decoder;   // "libFLAC", "WAV reader" or "ffmpeg"
    SampleFormat format = SampleFormat::int16;
    // The SHA-256 (lower-case hexadecimal) of every byte of the file as the decode read it, from
    // its first to its end, when the decode read the file itself in one pass (FLAC and WAV):
    // the digest of the very bytes that decoded to this audio. Empty otherwise.
    std::string file_sha256;
    // Stereo samples (frames of 4 or 8 bytes); a cut-off last frame does not count.
    int64_t stereo_samples() const { return bytes / (format == SampleFormat::int16 ? 4 : 8); }
};

// Receives the decoded audio as it comes: interleaved PCM in the format given, cut anywhere (not
// always at a sample's edge). Whatever it throws ends the decode.
using PcmSink = std::function<void(std::string_view pcm, SampleFormat format)>;

// The one sentence every failure below starts with.
inline constexpr const char* DECODE_FAILED = "Encoded file failed full decode verification: ";

// Decodes `path` as the container `extension` names ("flac", "wav", "mp3", "ogg"; any other goes
// to ffmpeg). Throws kerv::IoError with DECODE_FAILED and the reason when the file cannot be
// decoded to its end without an error: a FLAC frame that fails its CRC or loses sync, a FLAC
// stream whose MD5 signature is not that of its audio, a FLAC or
// WAV stream that is not 16-bit, a WAV data chunk cut short, or ffmpeg ending with an error, with
// any error line, or after `timeout`. kerv::OsError when the file cannot be opened or ffmpeg
// cannot be started. `sink`, when given, gets the very bytes that are summed, so the one decode
// also serves whatever else needs the audio (the ReplayGain analysis).
DecodedPcm decode_pcm(const std::string& path, const std::string& extension,
                      std::chrono::milliseconds timeout = std::chrono::minutes(15), const PcmSink& sink = {});

}  // namespace audio_decode
