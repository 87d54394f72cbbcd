// The hidden track before track 1: audio that some discs carry in the first track's pregap,
// where a track-by-track rip never reads. At the end of a rip the pregap beyond the two-second
// lead-in is read into memory, tested for real audio, read again until two reads agree, and
// encoded as the FLAC file "Hidden audio/00 - Hidden track before Track 1.flac" in the album
// folder. Audio that cannot be read, that is digital silence or that never reads the same twice
// is never written; the outcome is an HtoaReport, which the rip worker stores as `g.htoa_report`.
//
// Runs on the rip worker thread after the last track, through the CD binding like the track
// reads; the read speed is whatever the rip worker set last. Keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <kerv_bass.h>
#include <nlohmann/json.hpp>

#include "cd/pybass.h"
#include "cd/pycda.h"
#include "reading/secure_read.h"

namespace hidden_track {

inline constexpr size_t READ_CHUNK_BYTES = 65536;
// The silence test: audio needs a peak of at least SILENCE_PEAK and at least
// max(SILENCE_MIN_COUNT, n × SILENCE_MIN_SHARE) of its n sample values above SILENCE_MAGNITUDE.
inline constexpr int SILENCE_PEAK = 64;
inline constexpr int SILENCE_MAGNITUDE = 4;
inline constexpr int64_t SILENCE_MIN_COUNT = 64;
inline constexpr double SILENCE_MIN_SHARE = 0.001;
// The RMS looks at every step-th sample value so that it sums about this many.
inline constexpr int64_t RMS_TARGET_VALUES = 200000;
inline constexpr const char* HTOA_FOLDER = "Hidden audio";
inline constexpr const char* HTOA_FILE_NAME = "00 - Hidden track before Track 1.flac";
// The pregap selector when the CD binding names none.
inline constexpr DWORD PREGAP_SELECTOR_FALLBACK = 4294967295u;

// Report statuses.
inline constexpr const char* STATUS_NOT_PRESENT = "not-present";
inline constexpr const char* STATUS_UNSUPPORTED = "unsupported";
inline constexpr const char* STATUS_SILENCE = "silence";
inline constexpr const char* STATUS_UNVERIFIED = "unverified";
inline constexpr const char* STATUS_UNSTABLE = "unstable";
inline constexpr const char* STATUS_ENCODE_FAILED = "encode-failed";
inline constexpr const char* STATUS_VERIFIED_AUDIO = "verified-audio";

// The outcome: `status` first, then the members that status carries, in this order:
//   "not-present"     (nothing more)
//   "unsupported"     reason
//   "silence"         analysis, bytes
//   "unverified"      reason, analysis
//   "unstable"        crc32 (the three reads' CRC texts in read order), analysis
//                     or reason, analysis (the third read failed)
//   "encode-failed"   reason
//   "verified-audio"  path, bytes, crc32, sha256, analysis, c2_supported, c2_error_frames
// `analysis` is the PcmActivity of the first read; CRCs are 8 upper-case hexadecimal digits.
using HtoaReport = nlohmann::ordered_json;

// One read of a special stream into memory.
struct SpecialRead {
    std::string data;
    int64_t bytes = 0;             // data.size()
    uint32_t crc32 = 0;            // zlib's CRC-32 of data, from 0
    bool c2_supported = false;     // the stream reported C2 errors
    int64_t c2_error_frames = 0;   // frames with C2 errors during the read (0 without C2)
};

// The verdict of the silence test.
struct PcmActivity {
    bool active = false;
    int peak = 0;                  // largest magnitude of any sample value, 0..32768
    double rms = 0.0;              // root mean square of the thinned sample values
    int64_t nonzero_samples = 0;   // sample values of magnitude above SILENCE_MAGNITUDE

    // {active, peak, rms, nonzero_samples} in this order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const PcmActivity&) const = default;
};

// Reads exactly `bytes` bytes of the decode stream of `selector` in chunks of READ_CHUNK_BYTES
// (no expected length is given to the stream), after reading and letting go of its first `skip`
// bytes (in chunks as well; they count in neither the data nor the CRC). A stream that ends
// before `skip + bytes` fails with kerv::IoError "CD stream ended early (%d/%d bytes)", one that
// reports more bytes with "CD stream is longer than the track (%d/%d bytes)": a shorter or longer
// read is no read of the pregap. The stream is freed in every case. Throws what opening or reading
// throws (kerv::IoError from the CD layer).
SpecialRead _read_special_cd_stream(DWORD drive, DWORD selector, int64_t bytes, bool want_c2 = true,
                                    int64_t skip = 0);
SpecialRead _read_special_cd_stream(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                    DWORD selector, int64_t bytes, bool want_c2 = true, int64_t skip = 0);

// The silence test of 16-bit little-endian stereo PCM (a final odd byte is ignored). Never
// throws; no side effects.
PcmActivity _pcm_activity_16le_stereo(std::string_view pcm);

// The CRC as 8 upper-case hexadecimal digits.
std::string crc_hex(uint32_t crc);

// The encoder's argument list (argv[0] is encoder::_ffmpeg_path()): raw PCM on standard input
// to a FLAC file at `output_path`, tagged as the hidden track with the album's title and artist.
std::vector<std::string> htoa_encoder_command(const std::string& output_path, const std::string& album,
                                              const std::string& album_artist);

struct ExtractOptions {
    // Time the encoder may take for the whole run, feeding included: `encoder_base` plus
    // `encoder_per_mib` for every MiB of audio. Past it the encoder is stopped and the report
    // is "encode-failed".
    std::chrono::milliseconds encoder_base{120000};
    std::chrono::milliseconds encoder_per_mib{1000};
    // Called after every read of the pregap, whether it gave audio or failed, before its outcome
    // counts for anything: the rip's check that the drive still holds the disc it was prepared
    // for. What it throws ends the extraction there (nothing written, no report), so audio of a
    // disc changed meanwhile is never kept or reported on.
    std::function<void()> same_disc;
};

// Reads, tests and encodes the hidden track, as described at the top; returns the report.
//   `features`: the disc's DiscFeatures record (g.disc_features) or null. Its
//   `htoa_pregap_bytes` is the first track's pregap, from absolute 00:00:00 to INDEX 01; what it
//   holds beyond the lead-in (kerv_disc::LEAD_IN_BYTES, which the pregap stream delivers first
//   and which are read past) is the audio tested and kept. Null features, a missing, null,
//   false or non-numeric value, or a pregap no longer than the lead-in give "not-present"
//   without touching the drive.
//   `album_dir`: the album folder; "Hidden audio" is created in it once a read was accepted (made,
//   and entered, only as a real folder: a link at its name fails with kerv::OsError). The file
//   is written under "<name>.part" and renamed to its name only once it is checked.
//   `stop`: asked once, after the first read when it holds audio.
// The album title and artist of the tags are g.disctitle and g.discartist.
// Throws kerv::InterruptedError "Rip aborted by user" when `stop` is true (nothing written
// then); what `options.same_disc` throws; kerv::OsError when the folder cannot be made, the
// encoder cannot be started or the written file cannot be hashed. Read errors and encoder
// failures become statuses; an encoder failure is also any error line of the encoder (with exit
// status 0 too) and a file that does not decode (libFLAC) to exactly the accepted read's bytes
// and CRC-32: "encode-failed", the file removed, with that line or the comparison's sentence as
// `reason`.
HtoaReport extract_htoa_if_present(int drive, const nlohmann::ordered_json* features,
                                   const std::filesystem::path& album_dir,
                                   const secure_read::StopCallback& stop = {}, const ExtractOptions& options = {});
HtoaReport extract_htoa_if_present(const pycda::Binding& cd, const pybass::Bass& bass, int drive,
                                   const nlohmann::ordered_json* features, const std::filesystem::path& album_dir,
                                   const secure_read::StopCallback& stop = {}, const ExtractOptions& options = {});

}  // namespace hidden_track
