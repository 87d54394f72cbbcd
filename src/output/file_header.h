// What an encoded FLAC or WAV file says about itself, read in this process: the codec (under the
// name ffmpeg gives it), sample rate, channel count, duration, text tags and embedded pictures.
// The check of encoded files reads these instead of running ffprobe for the two formats.
//
// FLAC: the metadata blocks (STREAMINFO, VORBIS_COMMENT, PICTURE), and the first frame's sync
// right after them. WAV: the RIFF (or RIFX) header, the format chunk, the data chunk's length
// and the LIST INFO tags. Only the metadata is read, never the audio; the decode check
// (audio_decode) reads that.
//
// The file can be anything: it is opened without blocking (a named pipe or a device fails as no
// regular file instead of hanging), no read goes past the size it had when opened, and no size
// written in it is trusted: each is checked against the room left before anything is read or
// skipped, and the number of blocks and chunks is limited. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace file_header {

// The start of every sentence a damaged or foreign file fails with.
inline constexpr const char* READ_FAILED = "Encoded output could not be read: ";

// At most this many metadata blocks (FLAC) or chunks (WAV) are looked at.
inline constexpr int MAX_BLOCKS = 1024;
// The largest FLAC metadata block (its length field has 24 bits); also the limit of a WAV INFO
// list and of a cover compared with an embedded picture.
inline constexpr int64_t MAX_BLOCK_BYTES = (int64_t{1} << 24) - 1;

struct Picture {
    uint32_t type = 0;   // the FLAC picture type (3: front cover)
    std::string mime;
    int64_t bytes = 0;   // of the image data
    std::string sha256;  // of the image data, lower-case hex
};

struct HeaderFacts {
    std::string reader;  // "in-process FLAC reader" or "in-process WAV reader"
    std::string codec;   // "flac", "pcm_s16le", "pcm_s16be", "pcm_s24le", ...; empty when unknown
    int64_t sample_rate = 0;
    int64_t channels = 0;
    int64_t bits_per_sample = 0;
    // Seconds: FLAC, the STREAMINFO sample count; WAV, the data the file holds (its declared
    // length, or less when the file ends before it). None when the format gives no frame size.
    std::optional<double> duration;
    // In file order, under the names ffmpeg reports (TRACKNUMBER is "track", INAM "title", ...).
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<Picture> pictures;  // FLAC PICTURE blocks
};

// Reads `path` as the container `extension` names ("flac" or "wav"). Throws kerv::IoError
// READ_FAILED + the reason (a finished sentence) for a file that is not such a file or whose
// metadata is damaged, cut short or implausible; kerv::OsError when it cannot be opened or read.
HeaderFacts read_header(const std::string& path, const std::string& extension);

// Whether read_header knows the container.
bool reads_in_process(const std::string& extension);

// The SHA-256 (lower-case hex) and length of a regular file of at most `max_bytes`; none when it
// cannot be opened, is no regular file or is larger. Opened without blocking, read bounded.
std::optional<std::pair<std::string, int64_t>> file_sha256(const std::string& path, int64_t max_bytes);

}  // namespace file_header
