// ReplayGain of a finished rip: every track file's loudness is measured in this process (the
// ReplayGain analysis of replaygain_analysis.h, fed by the decode that checks the file when the rip
// commits it), the album's from the tracks' merged histograms; the values go into the track files
// as REPLAYGAIN tags by a re-tagged copy (no audio byte changes: a FLAC copy written by the program
// itself, an MP3 or Ogg copy by ffmpeg's stream-copy re-mux), and every measurement goes into
// "Kerv ReplayGain.json" in the album folder.
//
// A track file is only ever replaced by its re-tagged copy after the copy was made AND checked:
// its audio is the original's, bit for bit (a FLAC copy: its frames and other blocks, read here;
// an MP3 or Ogg copy: its packets), and it carries the tags just written (for MP3 and Ogg only
// when ffprobe is there). Anything else leaves the track file as it was and removes the copy.
//
// Runs on the rip worker thread during finalisation; nothing of `g` is read here. The runs of one
// album go on side by side, as many at a time as there are processors: first what is still to be
// measured and the packet fingerprint of every file to be re-tagged; once all of them have ended
// (the re-tags need the album's values), the re-tags with their checks.
//
// While a rip runs, PreScan collects the measurements as each track file is committed (a file the
// rip did not decode, such as a resumed track, is decoded and measured in the background), and
// takes the fingerprints; the finalisation then only measures what is missing, failed, or belongs
// to a file that has changed since.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fsutil.h"

namespace replaygain {

inline constexpr const char* REPORT_NAME = "Kerv ReplayGain.json";
inline constexpr const char* CONCAT_LIST_NAME = ".kerv_replaygain_concat.txt";

// Every ffmpeg or ffprobe run of this step is stopped after this long and counts as failed
// (D13). An album of 80 minutes decodes in well under a minute on any machine we support.
inline constexpr std::chrono::milliseconds RUN_TIMEOUT{std::chrono::minutes(30)};

struct ReplayGainMeasurement {
    double gain_db = 0.0;  // the gain in decibels
    double peak = 0.0;     // the sample peak, 1.0 is full scale
};

// The loudness histogram and peak of a file (replaygain_analysis.h).
struct Loudness;

// Decodes `file` (audio_decode: FLAC and WAV in this process, any other format through ffmpeg) and
// analyses its audio. nullptr when it cannot be decoded whole, is not 16-bit stereo at 44.1 kHz,
// or `stop` is set meanwhile (an ffmpeg decode is then stopped at once). Throws kerv::OsError only
// when ffmpeg is needed and cannot be started.
std::shared_ptr<const Loudness> _measure_file(const std::filesystem::path& file, const std::atomic<bool>* stop = nullptr);

// {"gain_db": ..., "peak": ...}, in this order.
nlohmann::ordered_json to_json(const ReplayGainMeasurement& m);

// ffmpeg's own measurement, which the analysis here gives too (the tests hold them side by side).
// The last "track_gain = <n> dB" and the last "track_peak = <n>" of an ffmpeg error output
// (key words in any letter case, blanks around "=" optional); nullopt when either is missing
// or the last one is not a number (such as "1.2.3").
std::optional<ReplayGainMeasurement> _parse_replaygain_output(std::string_view error_output);

// Runs ffmpeg -hide_banner -nostdin <args> -af replaygain -f null /dev/null and reads its error
// output. nullopt when ffmpeg ends with a status other than 0, is stopped by a signal or the
// time-out, or prints no gain or no peak. Throws kerv::OsError when ffmpeg cannot be started
// (ENOENT when it is missing).
std::optional<ReplayGainMeasurement> _scan_replaygain_input(const std::vector<std::string>& args);

// The concat list naming `files` (absolute paths) in order: one "file '<path>'\n" line each, a
// single quote in a path written as '\''. nullopt when a path holds a line feed or a carriage
// return: the list is read line by line and cannot carry such a name, so the album is then not
// scanned at all.
std::optional<std::string> _concat_list_text(const std::vector<std::filesystem::path>& files);

// ffmpeg's input arguments for the album scan of the concat list at `list`. The list names the
// files by absolute path, which the concat demuxer's safe mode refuses, so "-safe 0" is given.
std::vector<std::string> _album_scan_args(const std::filesystem::path& list);

// "+6.93 dB", "-7.53 dB", "+0.00 dB": the gain with its sign and two decimals.
std::string _gain_text(double gain_db);
// "0.98765400": the peak with eight decimals.
std::string _peak_text(double peak);

// The re-tag copy's name: `path` + ".replaygain." + extension (07 - Song.flac gives
// 07 - Song.flac.replaygain.flac), so ffmpeg picks the same container for it.
std::filesystem::path _retag_temp_path(const std::filesystem::path& path, const std::string& ext);

// The ffmpeg command that copies every stream of `path` into `temp` with the REPLAYGAIN tags.
// An Ogg Vorbis file with a cover is the exception: ffmpeg reads its METADATA_BLOCK_PICTURE comment
// as a picture stream, which the Ogg muxer cannot take. With `ogg_picture` (an ffmetadata file
// holding that comment, from _ogg_picture_ffmetadata) the command copies the audio stream with its
// tags and writes the comment again from that file.
std::vector<std::string> _retag_command(const std::filesystem::path& path, const std::filesystem::path& temp,
                                        const ReplayGainMeasurement& track_rg,
                                        const std::optional<ReplayGainMeasurement>& album_rg,
                                        const std::optional<std::filesystem::path>& ogg_picture = std::nullopt);

// True when a packet fingerprint (_packet_fingerprint) holds a picture stream.
bool _has_picture_stream(const std::string& fingerprint);

// The ffmetadata file text that gives an Ogg Vorbis file the cover that `file` carries, built
// as the encoder builds it from the same image (encoder::ogg_cover_ffmetadata). nullopt when
// ffmpeg gives no picture or it is no JPEG or PNG image. Throws kerv::OsError when ffmpeg cannot
// be started.
std::optional<std::string> _ogg_picture_ffmetadata(const std::filesystem::path& file);

// The packets of every stream of `file` exactly as stored, without decoding: the output of
// ffmpeg's streamhash muxer over a stream copy of every stream, one line "<index>,<type>,SHA256=<hex>"
// a stream. Two files with the same fingerprint hold the same streams with the same packet data,
// bit for bit. nullopt when ffmpeg fails or prints no hash line. Throws kerv::OsError when ffmpeg
// cannot be started.
std::optional<std::string> _packet_fingerprint(const std::filesystem::path& file);

// True when `copy` is a faithful re-tagged copy of `original`. A FLAC copy: as
// flac_copy::is_faithful_copy. Any other: both packet fingerprints exist and are the same, and, when ffprobe can be found, the copy's tags (format or stream tags, key names
// in any letter case) hold exactly the REPLAYGAIN values written. Throws kerv::OsError when ffmpeg
// cannot be started.
bool _retag_copy_is_faithful(const std::filesystem::path& original, const std::filesystem::path& copy,
                             const ReplayGainMeasurement& track_rg,
                             const std::optional<ReplayGainMeasurement>& album_rg);

// Re-tags one track file. Only FLAC, MP3 and Ogg files are re-tagged (false for any other
// extension, without running anything). A file left at the copy's name by an earlier run is
// removed first. The copy replaces `path` in one atomic rename only when it was made (by the
// program for FLAC, else by ffmpeg), it is a regular file and _retag_copy_is_faithful holds;
// otherwise the copy is removed and false is returned, the track file untouched. Throws
// kerv::OsError when ffmpeg is needed and cannot be started, or the rename fails.
// `why`, when given, gets the reason when false is returned.
bool _write_replaygain_tags(const std::filesystem::path& path, const ReplayGainMeasurement& track_rg,
                            const std::optional<ReplayGainMeasurement>& album_rg, std::string* why = nullptr);

// Jobs run side by side on threads of their own, at most `workers` (at least one) at the same
// time; a running job may add further jobs. run() returns when every job, also those added
// meanwhile, has ended. Once a job has thrown, no job that has not started yet is started; run()
// then rethrows the exception of the earliest added job that threw, after every started job has
// ended. With one worker the jobs run in the order added, on the calling thread.
class JobRunner {
public:
    explicit JobRunner(std::size_t workers);
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    void add(std::function<void()> job);
    void run();

private:
    void work();

    std::size_t workers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::size_t, std::function<void()>>> queue_;  // (number in order added, job)
    std::size_t added_ = 0;
    std::size_t running_ = 0;
    std::size_t error_number_ = 0;
    std::exception_ptr error_;
};

// How many runs of this step go on at the same time: the processors this process may use.
std::size_t _worker_count();

// A regular file as the file system last reported it (see kerv::fsutil::FileStamp).
using FileStamp = kerv::fsutil::FileStamp;

// The stamp of `file` (links followed); nullopt when it is no regular file or cannot be read.
std::optional<FileStamp> _file_stamp(const std::filesystem::path& file);

// What a PreScan measured of one committed track file.
struct PreScanTrack {
    std::string path;                                   // as given to add()
    std::optional<FileStamp> stamp;                     // the file when it was added
    std::optional<ReplayGainMeasurement> measurement;   // its figures, of exactly that file
    std::shared_ptr<const Loudness> loudness;           // what they come from (the album merges these)
    std::optional<std::string> packets;                 // its packet fingerprint (MP3, Ogg), likewise
};

struct PreScanResults {
    std::vector<PreScanTrack> tracks;  // in the order added
    // The album's figures from every added file's loudness: only when every one was measured.
    std::optional<ReplayGainMeasurement> album;
};

// The ReplayGain measurements of a rip, gathered while the rip goes on: each committed track file
// is handed to add() in track order, with the loudness the rip measured from the decode that
// checked it. In the background, on a few threads of their own at the program's own priority:
// - a file handed over without it (a resumed track) is decoded and measured (_measure_file);
// - an MP3 or Ogg file's packet fingerprint is taken, for the check of its re-tagged copy.
// A result counts only when the file's stamp was the same before and after its run. Nothing is
// ever written into the album folder and no track file is changed.
//
// Every child goes through kerv_process with RUN_TIMEOUT. Errors are never raised by add(): a run
// that fails or cannot be started leaves its value out, and calculate_and_apply_replaygain
// measures it again (and raises there as it always did). stop() (and the destructor) kills every
// child and reaps it before it returns. Use from one thread.
class PreScan {
public:
    PreScan();
    // At most `workers` (at least one) track scans and fingerprints at a time, besides the album feed.
    explicit PreScan(std::size_t workers);
    ~PreScan();
    PreScan(const PreScan&) = delete;
    PreScan& operator=(const PreScan&) = delete;

    // A committed track file, in track order, with the loudness measured from exactly this file
    // (nullptr: it is measured here). Does nothing after stop() or finish().
    void add(const std::filesystem::path& file, std::shared_ptr<const Loudness> loudness = nullptr) noexcept;
    // Stops every run at once (SIGTERM, then SIGKILL) and reaps the children;
    // nothing more is measured. Harmless when called again.
    void stop() noexcept;
    // Waits for every run to end and returns what was measured; the object then runs nothing.
    PreScanResults finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Measures and tags the rip's track files: `results` are the rip's `RipResult` records in track
// order (only `path` is read), `log_dir` the album folder. Returns the ReplayGainReport:
//   {"status": "skipped", "tracks": [], "album": null} when no result names an existing regular
//   file (nothing is run or written), else
//   {"status": "measured", "tracks": [{"path", "measurement", "tagged"}...], "album", "tagged",
//    "path"}, written without "path" to REPORT_NAME in `log_dir`.
// A file that cannot be measured leaves its measurement null (the track untagged, and every track
// without album tags); a failed re-tag leaves `tagged` false; the other tracks go on either way.
// Every run has its time-out. Throws (and the caller records status "failed") when ffmpeg is needed
// (an MP3 or Ogg file; FLAC files are measured, copied and checked in this process) and cannot be
// started, the report cannot be written (kerv::OsError, kerv::IoError for a
// path that is not valid UTF-8), or a rename fails; the runs already started end first, no
// further run is started, and files already re-tagged keep their tags.
nlohmann::ordered_json calculate_and_apply_replaygain(const std::vector<nlohmann::ordered_json>& results,
                                                      const std::filesystem::path& log_dir);

// The same, taking what `measured` holds instead of running it again: the loudness and the
// fingerprint of a file whose stamp is still the one it was measured with. Everything else is
// measured here as above; the album's figures come from every track's loudness (null when any
// track could not be measured). The report, the tags and the errors are the same.
// `untagged`, when given, gets every measured FLAC, MP3 or Ogg file that was not tagged, with
// the reason, in track order (a WAV file is never tagged and is not listed).
// `tagged_digests`, when given, gets for each file whose re-tagged copy took its place and was
// read whole by its check (a FLAC file) the SHA-256 of that copy and of the original it replaced,
// each as the check read it, by path. The copy's digest vouches for a checked file only when the
// original's is the digest of what was checked before: the copy reproduces whatever it was made from.
struct CopyDigests {
    std::string copy;
    std::string original;
};
struct UntaggedFile {
    std::string path;
    std::string reason;  // a sentence without a full stop: "its loudness could not be measured"
};
nlohmann::ordered_json calculate_and_apply_replaygain(const std::vector<nlohmann::ordered_json>& results,
                                                      const std::filesystem::path& log_dir,
                                                      const PreScanResults& measured,
                                                      std::vector<UntaggedFile>* untagged = nullptr,
                                                      std::map<std::string, CopyDigests>* tagged_digests = nullptr);

}  // namespace replaygain
