// The check of an encoded track before it is moved into the library: the file is opened again
// and its codec, sample rate, channel count, duration, text tags and cover are compared with what
// was asked for. FLAC and WAV files are read in this process (file_header: the FLAC metadata
// blocks, the WAV header and its INFO tags), and an embedded FLAC cover must be the sidecar's
// image byte for byte. MP3 and Ogg Vorbis files are probed with ffprobe; without ffprobe, ffmpeg
// decodes the whole file and dumps its tags instead, which examines less and says so in the result.
//
// Given the accepted audio, the file is also decoded and its audio compared with it: a FLAC or
// WAV file must decode to exactly the accepted PCM (its length and CRC-32), an MP3 or Ogg Vorbis
// file to the accepted number of samples (as exactly as the codec gives it) and to the sketch of
// the accepted audio within the bounds of audio_sketch.h. An encoder that exits with status 0
// after a failed final write leaves a file that passes every other check; this one it fails, as
// it fails a lossy file of silence, of another track or of shifted audio.
//
// Every failed check throws kerv::IoError with a finished sentence; nothing changes the file.
// Runs on the rip worker thread and blocks while each child program runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/audio_decode.h"
#include "output/encoder.h"
#include "reading/audio_sketch.h"

namespace verify_output {

inline constexpr int EXPECTED_SAMPLE_RATE = 44100;
inline constexpr int EXPECTED_CHANNELS = 2;
inline constexpr double PCM_BYTES_PER_SECOND = 176400.0;
inline constexpr double MIN_DURATION_TOLERANCE_S = 0.5;
inline constexpr double DURATION_TOLERANCE_FACTOR = 0.002;
// How the decoded length of a lossy file (in samples: one sample = one stereo frame of 4 bytes)
// may stray from the accepted one. ffmpeg trims the encoder delay and padding itself
// (docs/encoding.md gives the measurements):
// - MP3: never shorter; up to 47 samples longer when the last frame holds fewer than 48 samples
//   of the track (+11, +23 and +35 were measured on whole sectors).
// - Ogg Vorbis: exact from OGG_EXACT_FROM_SAMPLES on; shorter tracks within one long block
//   (-128 to +1,012 were measured).
inline constexpr int64_t MP3_EXTRA_SAMPLES = 47;
inline constexpr int64_t OGG_EXACT_FROM_SAMPLES = 76 * 588;  // 76 sectors, just over a second
inline constexpr int64_t OGG_SAMPLE_TOLERANCE = 2048;

// What a successful verification found.
struct OutputCheck {
    std::string status = "verified";      // "VERIFIED: ..." once every check passed
    std::string method;                   // "in-process FLAC reader", "in-process WAV reader",
                                          // "ffprobe" or "ffmpeg fallback"
    int64_t size = 0;                     // bytes of the file
    std::optional<double> duration;       // seconds, as the file reports them
    std::string codec;                    // the audio codec as ffmpeg names it, lower case (not in the fallback)
    std::optional<int64_t> sample_rate;   // 44100 (not in the fallback)
    std::optional<int64_t> channels;      // 2 (not in the fallback)
    int64_t tags_checked = 0;             // expected tags (non-empty values)
    int64_t tags_verified = 0;            // of them found with the expected value
    std::string artwork = "not expected"; // or "embedded + sidecar verified", "sidecar verified", "dropped, ...",
                                          // "sidecar verified; embedded picture not independently inspected"
    std::vector<std::string> warnings;
    // With the accepted audio given: what the decode found (not part of to_json()).
    std::string decoder;                    // "libFLAC", "WAV reader" or "ffmpeg"
    std::optional<int64_t> decoded_samples; // stereo frames
    std::optional<uint32_t> decoded_crc32;  // of the decoded 16-bit PCM (FLAC, WAV)
    // The SHA-256 of the file's bytes that decoded to the accepted audio, when the decode read the
    // whole file itself (FLAC, WAV; audio_decode::DecodedPcm::file_sha256); empty otherwise.
    std::string file_sha256;
    // A lossy file compared with the accepted audio's sketch: how close it came to each bound.
    std::optional<audio_sketch::Comparison> lossy_comparison;
};

// As a JSON object with the keys in the order above (null for an absent value).
nlohmann::ordered_json to_json(const OutputCheck& check);

// Every run of a child program has a limit; one that exceeds it counts as the failed run.
struct VerifyTimeouts {
    std::chrono::milliseconds probe{120000};   // ffprobe, and ffmpeg's metadata dump
    std::chrono::milliseconds decode{900000};  // ffmpeg's full decode (slow machines, long tracks)
};

// The audio a file must hold: the CRC-32 (zlib's) of the accepted PCM, whose length is the
// `pcm_bytes` of the check, and for a lossy file the sketch of that PCM (the encode pass takes it).
struct AcceptedAudio {
    uint32_t crc32 = 0;
    std::shared_ptr<const audio_sketch::Sketch> sketch;
};

// Verifies `path` (probed by content; its ".part" name does not matter) against the tags that
// went to the encoder, the output format, the track's PCM length in bytes (the expected
// duration) and, when `artwork_path` is given and not empty, the cover sidecar that must exist
// (and, in FLAC, MP3 and Ogg Vorbis, be embedded; in FLAC, be that very image: "Embedded album
// artwork does not match the album artwork sidecar"). Throws kerv::IoError with the failed check's
// sentence (a FLAC or WAV file that cannot be read as one: file_header::READ_FAILED and the
// reason); std::invalid_argument for an unsupported format (after the two file checks);
// kerv::OsError when a program cannot be started or the file cannot be opened.
//
// With `accepted`, once those checks have passed the file is decoded (audio_decode) and compared:
//   FLAC, WAV: "Encoded audio does not match the accepted audio: expected %lld bytes (CRC32 %s),
//              decoded %lld bytes (CRC32 %s)" unless both are equal;
//   MP3, Ogg:  "Encoded audio length mismatch: expected %lld samples, decoded %lld samples" when
//              they differ by more than the codec's rounding above; then, with the sketch,
//              "Encoded audio does not match the accepted audio: %s" with the first block that
//              strays (audio_sketch::Comparison::reason);
// and a decode that fails gives "Encoded file failed full decode verification: %s". The status
// then ends " and decoded audio (CRC32 %s, %lld samples)" (FLAC, WAV), " and decoded audio
// (%lld samples; lossy, compared with the accepted audio by the waveform below 3 kHz and the
// level below 13 kHz of every 93 ms block)" (MP3, Ogg with the sketch) or " and decoded audio
// (%lld samples; lossy, length only)" (without it), before a " (limited inspection)" of the
// fallback. `sink`, when given, gets the decoded audio as it comes (audio_decode::decode_pcm).
OutputCheck verify_output_file(const std::string& path, const encoder::TagMetadata& metadata,
                               const nlohmann::json& output_format, int64_t pcm_bytes,
                               const std::optional<std::string>& artwork_path = std::nullopt,
                               const VerifyTimeouts& timeouts = {},
                               const std::optional<AcceptedAudio>& accepted = std::nullopt,
                               const audio_decode::PcmSink& sink = {});

// The decode and comparison alone, as verify_output_file does it with `accepted`; fills the
// decode fields of `check` and extends its status. `extension` is the container ("flac", ...).
void compare_decoded_audio(OutputCheck& check, const std::string& path, const std::string& extension,
                           int64_t pcm_bytes, const AcceptedAudio& accepted,
                           std::chrono::milliseconds timeout = VerifyTimeouts{}.decode,
                           const audio_decode::PcmSink& sink = {});

// The ffprobe program: the "ffmpeg" folder beside the program, then the search path (never the
// working folder); none when it is nowhere. Looked up again at every call.
std::optional<std::string> _find_ffprobe();

// The tags that must read back: the format's keys (WAV: title, artist, album, genre, date;
// others: the 18 tag keys without kerv_pre_emphasis) whose value, as text and trimmed, is not
// empty, in that order.
std::vector<std::pair<std::string, std::string>> _expected_tags_for_format(const encoder::TagMetadata& metadata,
                                                                           const nlohmann::json& output_format);

// A tag name reduced to lower-case ASCII letters and digits: "album_artist", "ALBUM ARTIST" and
// "AlbumArtist" are the same key.
std::string _normal_tag_key(std::string_view name);

// Equal after trimming both; letter case counts.
bool _compare_tag(std::string_view expected, std::string_view actual);

// The tags of an ffmetadata dump, under their normalised names, values unescaped and trimmed.
// Comment lines, section headers and lines without "=" are skipped; a later line wins. A
// backslash escapes the character after it, a line break included, so a value that spans lines
// reads back whole.
std::vector<std::pair<std::string, std::string>> _parse_ffmetadata(std::string_view raw);

// A text in quoted form: single quotes, or double quotes when it holds a single quote and no
// double quote; backslash, the quote character and control characters escaped.
std::string quoted_form(std::string_view text);

}  // namespace verify_output
