#include "output/stream_encode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_process.h"
#include "core/textutil.h"
#include "core/wxg.h"
#include "reading/audio_sketch.h"
#include "reading/read_ahead.h"

namespace stream_encode {

namespace fs = std::filesystem;
using secure_read::PassRecord;

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(d.count()) / 1000.0);
    return std::string(buf) + (d.count() == 1000 ? " second" : " seconds");
}

// Removes a file when the scope ends, unless released. Errors of the removal are ignored: the
// failure that is under way is the one to report.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    void release() { path_.clear(); }

private:
    std::string path_;
};

// The ffmetadata file that carries an Ogg Vorbis cover, in the system's temporary folder (never
// beside the music, so an interrupted run leaves nothing in the album folder).
std::string write_cover_file(const std::string& text) { return kerv::fsutil::write_temp_file("kerv-cover-", text); }

bool folder_exists(const fs::path& folder) {
    struct stat st{};
    return ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The encoder failed: its own words are the reason. The operating system's account goes with
// them when the words or the folder show it, so the rip can say "out of disk space" or "the
// destination disappeared" in the user's terms.
[[noreturn]] void encoder_failed(int64_t track_index, const std::string& detail, const fs::path& folder) {
    const std::string message = "Encoding track " + std::to_string(track_index + 1) + " failed: " + detail;
    if (!folder_exists(folder)) throw kerv::OsError(ENOENT, message);
    if (detail.find(std::strerror(ENOSPC)) != std::string::npos) throw kerv::OsError(ENOSPC, message);
    throw std::runtime_error(message);
}

}  // namespace

struct StartedEncoder::Parts {
    explicit Parts(const std::string& temp_path) : part(temp_path) {}
    // The encoder ends before its file goes; a file handed on in a pass's record stays.
    ~Parts() {
        try {
            child.terminate(kerv_process::TERMINATE_GRACE);
        } catch (...) {
            // The child's own destructor kills and reaps it in any case.
        }
        if (!keep) part.remove();
    }
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    // The ".part" file is created here, exclusively, in the opened folder (a leftover of an
    // earlier run, or a link planted at its name, is removed first, never followed), and the
    // encoder writes it through the inherited descriptor: it never opens a name that could hold a
    // link.
    kerv::fsutil::NewFile part;
    std::optional<RemoveOnExit> cover_guard;  // the Ogg cover's ffmetadata file
    kerv_process::ChildProcess child;
    bool keep = false;
};

namespace {

std::unique_ptr<StartedEncoder::Parts> start_encoder(const encoder::TagMetadata& metadata,
                                                     const nlohmann::json& output_format,
                                                     const std::string& output_path,
                                                     const std::optional<std::string>& cover_path) {
    const fs::path folder = fs::path(output_path).parent_path();
    if (!folder.empty()) kerv::fsutil::make_dirs(folder);
    auto parts = std::make_unique<StartedEncoder::Parts>(output_path + ".part");

    const std::string container = encoder::get_format_settings(output_format).first;
    // A cover ffmpeg cannot decode is dropped (and said so) rather than failing the track.
    const std::optional<std::string> artwork_path = encoder::embeddable_cover(cover_path);
    std::optional<std::string> cover_file;
    if (container == "ogg" && artwork_path && !artwork_path->empty()) {
        cover_file = write_cover_file(encoder::ogg_cover_ffmetadata(*artwork_path));
        parts->cover_guard.emplace(*cover_file);
    }
    const std::vector<std::string> argv =
        encoder::build_ffmpeg_command(metadata, output_format, parts->part.child_path(), artwork_path, cover_file);

    kerv_process::ChildOptions options;
    options.feed_stdin = true;
    options.capture_stdout = false;
    options.capture_stderr = true;
    options.pass_fds = {parts->part.fd()};
    parts->child.start(argv, options);
    return parts;
}

}  // namespace

StartedEncoder::StartedEncoder(int64_t track_index, const encoder::TagMetadata& metadata,
                               const nlohmann::json& output_format, const std::string& output_path,
                               const std::optional<std::string>& cover_path)
    : track_index_(track_index),
      metadata_(metadata),
      output_format_(output_format),
      output_path_(output_path),
      cover_path_(cover_path),
      parts_(start_encoder(metadata, output_format, output_path, cover_path)) {}

StartedEncoder::~StartedEncoder() = default;

bool StartedEncoder::matches(int64_t track_index, const encoder::TagMetadata& metadata,
                             const nlohmann::json& output_format, const std::string& output_path,
                             const std::optional<std::string>& cover_path) const {
    return parts_ && track_index == track_index_ && metadata == metadata_ && output_format == output_format_ &&
           output_path == output_path_ && cover_path == cover_path_;
}

pid_t StartedEncoder::pid() const { return parts_ ? parts_->child.pid() : -1; }

std::unique_ptr<StartedEncoder::Parts> StartedEncoder::take() { return std::move(parts_); }

PassRecord encode_track_stream(const pybass::Bass& bass, int64_t track_index, HSTREAM handle, int64_t track_length,
                               const encoder::TagMetadata& metadata, const nlohmann::json& output_format,
                               const std::string& output_path, const std::optional<std::string>& cover_path,
                               const secure_read::ProgressCallback& progress_callback,
                               const secure_read::StopCallback& stop_callback, const cd_stream::C2Monitor* c2_monitor,
                               bool commit, std::optional<int64_t> track_no, std::optional<int64_t> total_tracks,
                               const EncoderTimeouts& timeouts, const secure_read::Clock& clock,
                               const PassFeed& feed) {
    const fs::path folder = fs::path(output_path).parent_path();
    const std::string temp_path = output_path + ".part";

    // The encoder started ahead for this very pass, or one started now: its ".part" file and its
    // process are the pass's, stopped and reaped, and the file removed, on every way out but
    // success.
    std::unique_ptr<StartedEncoder::Parts> parts;
    if (feed.encoder && feed.encoder->matches(track_index, metadata, output_format, output_path, cover_path))
        parts = feed.encoder->take();
    if (!parts) parts = start_encoder(metadata, output_format, output_path, cover_path);
    kerv_process::ChildProcess& child = parts->child;
    kerv::fsutil::NewFile& part = parts->part;
    const std::string container = encoder::get_format_settings(output_format).first;

    // Exactly the track's length, as the verification read takes it: a stream that reports more
    // fails before anything is read or encoded, one that ends early fails in the loop below.
    // A reader started by the caller was given the same target.
    const int64_t target =
        feed.reader ? feed.reader->target() : cd_stream::_exact_pass_target(bass, handle, track_length);

    // The drive is read on a thread of its own, ahead of the encoder (read_ahead.h): it never
    // waits for ffmpeg unless ffmpeg is a whole buffer behind, and it reads while ffmpeg starts.
    // The chunks come here in read order, with the reading's error (a cancel, an early end, a
    // read failure) in its place. It is stopped on every way out.
    std::optional<read_ahead::ReadAhead> own_reader;
    if (!feed.reader) own_reader.emplace(bass, handle, target, stop_callback);
    read_ahead::ReadAhead& reader = feed.reader ? *feed.reader : *own_reader;

    secure_read::PassSums sums(track_no, total_tracks, track_length);
    // A lossy file cannot decode to these very bytes; its check compares it with their sketch.
    std::optional<audio_sketch::Builder> sketch;
    if (encoder::is_lossy(container)) sketch.emplace();
    int64_t done = 0;
    secure_read::ReadTelemetry telemetry(clock);
    bool input_refused = false;

    try {
        while (done < target) {
            std::string chunk = reader.next();
            sums.update(chunk);
            if (sketch) sketch->add_int16(chunk);
            try {
                if (!child.write_stdin(chunk, timeouts.write)) {
                    // The encoder closed its input or exited: what it says below is the reason.
                    input_refused = true;
                    break;
                }
            } catch (const kerv::TimeoutError&) {
                throw kerv::TimeoutError("Encoding track " + std::to_string(track_index + 1) +
                                         " failed: ffmpeg did not take the audio within " +
                                         seconds_text(timeouts.write) + ".");
            }
            done += static_cast<int64_t>(chunk.size());
            reader.recycle(std::move(chunk));  // the reader reads the next chunks into it
            const auto [instant_x, average_x] = telemetry.update(done);
            if (progress_callback) progress_callback(done, target, instant_x, average_x);
        }
        // Nothing more is read once the encoder has taken the whole track or refused it.
        reader.stop();
        if (done >= target && feed.on_all_read) feed.on_all_read();
        if (!child.wait(timeouts.finish))
            throw kerv::TimeoutError("Encoding track " + std::to_string(track_index + 1) +
                                     " failed: ffmpeg did not finish within " + seconds_text(timeouts.finish) + ".");
    } catch (...) {
        reader.stop();
        try {
            child.terminate(kerv_process::TERMINATE_GRACE);
        } catch (...) {
            // The destructor kills and reaps it in any case.
        }
        throw;
    }

    // A signal that ended the encoder reads as its negative number, as exit codes of killed
    // programs commonly do.
    const int code = child.term_signal() != 0 ? -child.term_signal() : child.exit_code();
    std::string said(kerv::textutil::strip(wxg::_text_bytes(child.stderr_text())));
    // The encoder runs at the log level "error": any line it writes is an error, even with exit
    // status 0 (ffmpeg exits 0 when its only failed write is the final flush of a short file).
    if (code != 0 || input_refused || !said.empty()) {
        std::string detail = std::move(said);
        if (detail.empty()) {
            detail = code != 0 ? "ffmpeg returned exit code " + std::to_string(code)
                               : "ffmpeg stopped reading the audio after " + std::to_string(done) + " of " +
                                     std::to_string(target) + " bytes";
        }
        encoder_failed(track_index, detail, folder);
    }

    // The encoder reported success; the file must still be there under its name too (its folder
    // may have been removed while it wrote).
    if (!part.named()) throw kerv::OsError::from_errno(ENOENT, temp_path);

    if (commit) part.commit(fs::path(output_path).filename().string());

    PassRecord record;
    const auto [arv1, arv2] = sums.accuraterip();
    record.crc32 = sums.crc32();
    record.arv1 = arv1;
    record.arv2 = arv2;
    record.ar_span = sums.accuraterip_span();
    if (!commit) record.temp_path = temp_path;
    record.bytes = done;
    record.c2_supported = std::nullopt;
    if (c2_monitor) {
        record.c2_error_frames = c2_monitor->error_frames;
        record.c2_positions = c2_monitor->positions;
    }
    record.block_crc32 = sums.block_crc32();
    record.edge_bytes = sums.edge_bytes();
    record.telemetry = telemetry.summary();
    if (sketch) record.sketch = std::make_shared<const audio_sketch::Sketch>(sketch->finish());
    parts->keep = true;
    return record;
}

PassRecord encode_track_stream(int64_t track_index, HSTREAM handle, int64_t track_length,
                               const encoder::TagMetadata& metadata, const nlohmann::json& output_format,
                               const std::string& output_path, const std::optional<std::string>& artwork_path,
                               const secure_read::ProgressCallback& progress_callback,
                               const secure_read::StopCallback& stop_callback, const cd_stream::C2Monitor* c2_monitor,
                               bool commit, std::optional<int64_t> track_no, std::optional<int64_t> total_tracks) {
    return encode_track_stream(pybass::get(), track_index, handle, track_length, metadata, output_format, output_path,
                               artwork_path, progress_callback, stop_callback, c2_monitor, commit, track_no,
                               total_tracks);
}

}  // namespace stream_encode
