// The first pass over a track: one read of the decode stream feeds the pass sums (whole-track
// CRC-32, block CRCs, AccurateRip v1/v2) and the standard input of an ffmpeg child that writes
// the track's ".part" file, at the same time. The stream is read ahead of the encoder on a thread
// of the pass (reading/read_ahead.h, at most 8 MiB queued), so the drive never waits for ffmpeg;
// that thread ends before the pass returns or throws.
//
// The encoder's error output is drained while it is fed, so a chatty encoder never stalls the
// pass. On any failure (a cancel, a read error, the stream ending early, the encoder failing or
// hanging, a callback throwing) the encoder is stopped (SIGTERM, 3 seconds, SIGKILL) and the
// ".part" file is removed before the error reaches the caller. Runs on the rip worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <kerv_bass.h>
#include <nlohmann/json.hpp>

#include "cd/cd_stream.h"
#include "cd/pybass.h"
#include "output/encoder.h"
#include "reading/read_ahead.h"
#include "reading/secure_read.h"

namespace stream_encode {

// An encoder started ahead of its pass: the ".part" file created and ffmpeg started on it, waiting
// for the audio. Starting ffmpeg (loading its libraries) takes a tenth of a second or more; begun
// while the track before is still being encoded, that time no longer holds up the rip. It is
// exactly the start that encode_track_stream makes itself (the same command, the same ".part"
// file, made the same way); a pass takes it only when it was made for the very same track, tags,
// format, path and cover (matches()).
//
// One that no pass takes (the rip stopped or failed, the track took another road, a cover came in
// meanwhile) is ended by its destructor: the encoder's input is closed, it is stopped and reaped
// (kerv_process), and its ".part" file and any temporary file of its own are removed. A pass
// that takes it owns that end from then on, as for an encoder it starts itself.
class StartedEncoder {
public:
    // Creates the ".part" file of `output_path` (its folder made when missing) and starts the
    // encoder on it. Errors as encode_track_stream's start; nothing is left behind then.
    StartedEncoder(int64_t track_index, const encoder::TagMetadata& metadata, const nlohmann::json& output_format,
                   const std::string& output_path, const std::optional<std::string>& cover_path);
    ~StartedEncoder();
    StartedEncoder(const StartedEncoder&) = delete;
    StartedEncoder& operator=(const StartedEncoder&) = delete;

    // Whether it was started for exactly these values.
    bool matches(int64_t track_index, const encoder::TagMetadata& metadata, const nlohmann::json& output_format,
                 const std::string& output_path, const std::optional<std::string>& cover_path) const;
    // The encoder's process id (for tests).
    pid_t pid() const;

    // What was started: the ".part" file, the encoder, a temporary cover file. Taken by the pass
    // (take(), once), which then owns their end; the object is empty after.
    struct Parts;
    std::unique_ptr<Parts> take();

private:
    int64_t track_index_;
    encoder::TagMetadata metadata_;
    nlohmann::json output_format_;
    std::string output_path_;
    std::optional<std::string> cover_path_;
    std::unique_ptr<Parts> parts_;
};

// Where the pass's audio comes from, and what is told when it has all been read.
struct PassFeed {
    // A reader the caller already started on `handle` (read ahead while the track before was
    // still being finished), with the pass's exact target; the caller keeps it and stops it after
    // the call. None: the pass starts its own.
    read_ahead::ReadAhead* reader = nullptr;
    // Called once, on the calling thread, when the encoder has taken every byte of the track and
    // before its end is awaited: the drive has nothing more to read for this pass.
    std::function<void()> on_all_read;
    // An encoder started ahead for this pass (see StartedEncoder); the caller keeps the object.
    // The pass takes it when it matches the pass's own values, and otherwise starts its own (the
    // one given is then ended by its owner). Once taken, it is spent: the pass has ended it (or
    // handed its ".part" file on in the record) whatever the pass's outcome.
    StartedEncoder* encoder = nullptr;
};

// How long the encoder may take; past either limit it is stopped and the track fails.
struct EncoderTimeouts {
    // To take one chunk (at most 1 MiB) of audio. ffmpeg takes a chunk in milliseconds; an
    // encoder that takes none for this long is hanging.
    std::chrono::milliseconds write{120000};
    // To exit once its input is closed (it only writes the end of the file then).
    std::chrono::milliseconds finish{120000};
};

// Reads the open decode stream `handle` to its end (its own length, else `track_length`) in
// chunks of at most 1 MiB and encodes it into `output_path` + ".part". The caller opened the
// stream and frees it; it is never freed here. With `commit`, the finished file is then moved
// over `output_path` and `temp_path` of the result is none; without, `temp_path` names the
// ".part" file, which then belongs to the caller. `track_index` (0-based) numbers the messages.
//
// Returns the encode form of PassRecord (temp_path set or none, c2_supported absent; the C2
// figures from `c2_monitor`, 0 and empty without one; AccurateRip sums only with `track_no` and
// `total_tracks` both given and not 0). The telemetry includes the wait for the encoder.
//
// Errors; in every case no ".part" file is left and no encoder runs any more:
// - the output folder cannot be made, the encoder cannot be started, the commit fails:
//   kerv::OsError;
// - an unsupported format: std::invalid_argument "Unsupported output format: %s";
// - `stop_callback` true before a chunk: kerv::InterruptedError "Rip aborted by user";
// - the CD layer's kerv::IoError ("BASS CD read failed (error %s)") or
//   "CD stream ended early (%d/%d bytes)" with the bytes read and the bytes expected;
// - the encoder exits with an error, writes any error line (also with exit status 0), or stops
//   reading early: "Encoding track %d failed: %s"
//   with the encoder's own error text (or "ffmpeg returned exit code %d" when it wrote none);
//   a kerv::OsError (ENOSPC) when that text reports a full disk, (ENOENT) when the output folder
//   has gone, else std::runtime_error;
// - the encoder hangs (see EncoderTimeouts): kerv::TimeoutError "Encoding track %d failed: ...";
// - the ".part" file is gone although the encoder succeeded (its folder was removed):
//   kerv::OsError (ENOENT);
// - a callback's own exception, unchanged.
secure_read::PassRecord encode_track_stream(int64_t track_index, HSTREAM handle, int64_t track_length,
                                            const encoder::TagMetadata& metadata, const nlohmann::json& output_format,
                                            const std::string& output_path,
                                            const std::optional<std::string>& artwork_path = std::nullopt,
                                            const secure_read::ProgressCallback& progress_callback = {},
                                            const secure_read::StopCallback& stop_callback = {},
                                            const cd_stream::C2Monitor* c2_monitor = nullptr, bool commit = true,
                                            std::optional<int64_t> track_no = std::nullopt,
                                            std::optional<int64_t> total_tracks = std::nullopt);

// The same with the audio library given (tests use fakes), the time limits and the clock of
// the telemetry.
secure_read::PassRecord encode_track_stream(const pybass::Bass& bass, int64_t track_index, HSTREAM handle,
                                            int64_t track_length, const encoder::TagMetadata& metadata,
                                            const nlohmann::json& output_format, const std::string& output_path,
                                            const std::optional<std::string>& artwork_path = std::nullopt,
                                            const secure_read::ProgressCallback& progress_callback = {},
                                            const secure_read::StopCallback& stop_callback = {},
                                            const cd_stream::C2Monitor* c2_monitor = nullptr, bool commit = true,
                                            std::optional<int64_t> track_no = std::nullopt,
                                            std::optional<int64_t> total_tracks = std::nullopt,
                                            const EncoderTimeouts& timeouts = {},
                                            const secure_read::Clock& clock = secure_read::monotonic_seconds,
                                            const PassFeed& feed = {});

}  // namespace stream_encode
