#include "rip/rip_worker.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cd/cd_stream.h"
#include "cd/kerv_disc.h"
#include "cd/pycda.h"
#include "core/errors.h"
#include "core/kerv_hardening.h"
#include "core/kerv_paths.h"
#include "core/wxg.h"
#include "output/checkpoint.h"
#include "output/deemphasis.h"
#include "output/encoder.h"
#include "output/hidden_track.h"
#include "output/leftovers.h"
#include "output/naming.h"
#include "output/output_format.h"
#include "output/rip_log.h"
#include "reading/drive_identity.h"
#include "rip/album_folder.h"
#include "rip/folder_archive.h"
#include "rip/rerip.h"
#include "rip/output_plan.h"
#include "rip/rip_run.h"

namespace fs = std::filesystem;
using kerv_core::RipState;
using nlohmann::ordered_json;

namespace rip_worker {

// ---- The frame ----

std::shared_ptr<kerv_core::RipSession> RipFrame::rip_session() const {
    std::lock_guard<std::mutex> l(lock_);
    return session_;
}
void RipFrame::set_rip_session(std::shared_ptr<kerv_core::RipSession> session) {
    std::lock_guard<std::mutex> l(lock_);
    session_ = std::move(session);
}
std::optional<std::string> RipFrame::rip_error() const {
    std::lock_guard<std::mutex> l(lock_);
    return rip_error_;
}
void RipFrame::set_rip_error(std::optional<std::string> text) {
    std::lock_guard<std::mutex> l(lock_);
    rip_error_ = std::move(text);
}
std::string RipFrame::rip_summary() const {
    std::lock_guard<std::mutex> l(lock_);
    return rip_summary_;
}
void RipFrame::set_rip_summary(std::string text) {
    std::lock_guard<std::mutex> l(lock_);
    rip_summary_ = std::move(text);
}
std::vector<ordered_json> RipFrame::rip_results() const {
    std::lock_guard<std::mutex> l(lock_);
    return rip_results_;
}
void RipFrame::set_rip_results(std::vector<ordered_json> results) {
    std::lock_guard<std::mutex> l(lock_);
    rip_results_ = std::move(results);
}
void RipFrame::append_rip_result(ordered_json result) {
    std::lock_guard<std::mutex> l(lock_);
    rip_results_.push_back(std::move(result));
}
std::optional<std::string> RipFrame::rip_log_path() const {
    std::lock_guard<std::mutex> l(lock_);
    return rip_log_path_;
}
void RipFrame::set_rip_log_path(std::optional<std::string> path) {
    std::lock_guard<std::mutex> l(lock_);
    rip_log_path_ = std::move(path);
}
std::optional<std::string> RipFrame::archive_manifest_path() const {
    std::lock_guard<std::mutex> l(lock_);
    return archive_manifest_path_;
}
void RipFrame::set_archive_manifest_path(std::optional<std::string> path) {
    std::lock_guard<std::mutex> l(lock_);
    archive_manifest_path_ = std::move(path);
}

bool stop_requested(const RipFrame& frame) {
    if (g.stop.load() == 1) return true;
    const auto session = frame.rip_session();
    return session && session->cancelled();
}

// ---- Shared helpers of the stages ----

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    va_end(args);
    return out;
}

fs::path RipRun::track_path(size_t i, const std::string& extension) const {
    const fs::path path = output_naming::track_output_path(i, extension);
    return folder ? folder->where(path) : path;
}

fs::path album_folder(const RipRun& run) {
    if (!run.output_paths.empty()) {
        const fs::path folder = fs::path(run.output_paths.front()).parent_path();
        if (!folder.empty()) return folder;
    }
    return output_naming::output_root();
}

namespace {

constexpr double BYTES_PER_GB = 1073741824.0;

// The folder in the program's data folder for the logs of failed rips that could not be written
// beside the rip.
constexpr const char* FAILED_RIP_LOGS = "Rip logs";

std::string local_iso_time() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

std::string text_or(const std::string& value, const std::string& fallback) {
    return value.empty() ? fallback : value;
}

// The 0-based CD track of the record at list position `i`: its `track_index`, else `i`.
int64_t physical_index(const wxg::TrackRecord& record, size_t i);

// The CD add-on's "no value" for a length, or a length that is not above 0.
bool bad_length(int64_t length) { return cd_stream::is_failure_marker(length) || length <= 0; }

void unlock_and_restore(const RipRun& run) {
    // Every ".part" file of the run's tracks goes; one that cannot be removed does not stop the
    // others.
    for (const std::string& path : run.output_paths) {
        std::error_code ec;
        const fs::path part = path + ".part";
        if (fs::symlink_status(part, ec).type() != fs::file_type::not_found) fs::remove(part, ec);
    }
    cd_stream::set_drive_speed_multiplier(static_cast<DWORD>(g.drive), std::nullopt);
    if (g.info && g.info->canlock) {
        try {
            pycda::get().Door(static_cast<DWORD>(g.drive), pycda::DOOR_UNLOCK);
        } catch (...) {
        }
    }
}

// The rip reads audio tracks only. The refresh lists no data track; should the list hold one
// all the same (a table of contents that could not be read then), its record leaves the list
// before anything is counted or read, so that every number, name and text of the rip is that of
// the audio tracks, and the log says so.
// Gives the disc's data tracks.
std::vector<int64_t> leave_out_data_tracks(RipRun& run, DWORD drive) {
    std::vector<int64_t> data = kerv_disc::data_track_indexes(pycda::get(), static_cast<int>(drive));
    if (data.empty()) return data;
    std::vector<wxg::TrackRecord> audio;
    for (size_t i = 0; i < g.tracks.size(); ++i) {
        const int64_t index = physical_index(g.tracks[i], i);
        if (std::find(data.begin(), data.end(), index) == data.end()) {
            audio.push_back(g.tracks[i]);
            continue;
        }
        run.rip_log.push_back(format("Data track: physical track %d holds data, not audio; it is not ripped.",
                                     static_cast<int>(index + 1)));
    }
    if (audio.size() != g.tracks.size()) g.tracks = std::move(audio);
    return data;
}

// An audio track of the disc that the list does not hold (the drive reported no length for it
// at the refresh) is not ripped: the log says so, so that an archive of one track fewer than the
// disc has is never taken for the whole disc.
void note_tracks_left_out(RipRun& run, DWORD drive, const std::vector<int64_t>& data) {
    const pycda::Binding& cd = pycda::get();
    int64_t count = 0;
    try {
        count = static_cast<int64_t>(static_cast<int32_t>(cd.GetTracks(drive)));
    } catch (const std::exception&) {
        return;
    }
    if (count <= 0 || count > 99) return;
    std::vector<int64_t> listed;
    for (size_t i = 0; i < g.tracks.size(); ++i) listed.push_back(physical_index(g.tracks[i], i));
    for (int64_t index = 0; index < count; ++index) {
        if (std::find(data.begin(), data.end(), index) != data.end()) continue;
        if (std::find(listed.begin(), listed.end(), index) != listed.end()) continue;
        run.rip_log.push_back(format("Left out: physical track %d is not in the track list (the drive reported no "
                                     "length for it); it is not ripped.",
                                     static_cast<int>(index + 1)));
    }
}

void clamp_progress(RipFrame& frame) {
    int value = frame.ripprocess.load();
    if (value > 100) frame.ripprocess.store(100);
}

// The encoder check started by the preflight. With `wait`, its end is awaited (as long as an
// encode would be given, or until the rip is stopped) and its failure is the rip's; without, it
// only counts when it has already ended (a rip that fails for another reason does not wait for
// it). Once it has passed, the preflight's log lines go in at their place.
void settle_ffmpeg_check(RipRun& run, bool wait) {
    if (!run.ffmpeg_check) return;
    if (!wait && !run.ffmpeg_check->ended()) {
        run.ffmpeg_check.reset();
        return;
    }
    const std::unique_ptr<kerv_hardening::FfmpegCheck> check = std::move(run.ffmpeg_check);
    check->finish(kerv_hardening::FFMPEG_PROBE_TIMEOUT, run.stop_callback());
    if (run.preflight_at && *run.preflight_at <= run.rip_log.size())
        run.rip_log.insert(run.rip_log.begin() + static_cast<std::ptrdiff_t>(*run.preflight_at),
                           run.preflight_block.begin(), run.preflight_block.end());
    run.preflight_at.reset();
}

// Steps 7 to 26: everything that runs inside the guarded region.
void prepare_and_rip(RipRun& run) {
    RipFrame& frame = run.frame;
    const DWORD drive = static_cast<DWORD>(g.drive);

    run.autospeed_state = cd_stream::configure_cd_autospeed(false);
    run.rip_log.push_back(std::string("BASSCD automatic speed reduction: ") +
                          (!run.autospeed_state ? "not queryable" : *run.autospeed_state ? "enabled" : "disabled"));

    const std::string outputdir = g.outputdir;
    if (outputdir.empty()) throw kerv_hardening::PreflightError("Choose an output directory before ripping.");
    run.output_root = kerv_hardening::verify_writable_directory(outputdir);
    // A missing ffmpeg fails here; its version run goes on while the preparation does (and the
    // first track's read begins), and is waited for before the loop (settle_ffmpeg_check).
    run.ffmpeg_check = std::make_unique<kerv_hardening::FfmpegCheck>(encoder::_ffmpeg_path());

    note_tracks_left_out(run, drive, leave_out_data_tracks(run, drive));
    for (size_t i = 0; i < g.tracks.size(); ++i) {
        const int64_t index = physical_index(g.tracks[i], i);
        const int64_t length = static_cast<int64_t>(pycda::get().GetTrackLength(drive, static_cast<DWORD>(index)));
        if (bad_length(length))
            throw kerv_hardening::PreflightError(
                format("The CD drive stopped responding while Kerv was checking track %d.", static_cast<int>(i + 1)));
        run.lengths.push_back(length);
    }
    // Every pass reads these lengths, and the loop reads them from here: the drive's later answers
    // only serve to tell whether the disc is still this one.
    run.disc = read_disc_identity(pycda::get(), drive);
    kerv_hardening::TrackLengths lengths(std::in_place);
    for (int64_t l : run.lengths) lengths->push_back(l);
    const kerv_hardening::FreeSpaceCheck space =
        kerv_hardening::verify_free_space(run.output_root, lengths, run.output_format);
    // The preflight's lines, in their place once the encoder check has passed.
    run.preflight_at = run.rip_log.size();
    run.preflight_block = {"Preflight: ffmpeg OK", "Preflight: output directory writable",
                           format("Preflight: free space %.2f GB; estimated requirement %.2f GB",
                                  static_cast<double>(space.available) / BYTES_PER_GB,
                                  static_cast<double>(space.required) / BYTES_PER_GB),
                           ""};

    run.arctx = accuraterip::prepare_accuraterip(drive);
    const accuraterip::AccurateRipContext& ctx = *run.arctx;
    run.rip_log.push_back("AccurateRip disc ID: " + (ctx.disc ? ctx.disc->text() : std::string("unavailable")));
    run.rip_log.push_back("Drive read offset: " + (ctx.offset ? format("%+d samples", *ctx.offset)
                                                                : std::string("unconfigured")));
    run.rip_log.push_back("AccurateRip status: " + text_or(ctx.status, "unknown"));
    run.rip_log.push_back(std::string("Mixed/data-track TOC: ") + (ctx.mixed ? "yes" : "no"));
    run.rip_log.push_back("");

    // What the checkpoint and the manifest know of this rip beyond `g`.
    if (ctx.disc) run.facts.accuraterip_disc_id = ctx.disc->text();
    if (ctx.offset) run.facts.accuraterip_offset = *ctx.offset;
    run.facts.drive_identity = accuraterip::_drive_identity();
    run.facts.track_lengths = run.lengths;

    cd_stream::set_drive_speed_multiplier(drive, std::nullopt);
    if (g.info && g.info->canlock) {
        // A drive that refuses the lock is ripped with its door unlocked.
        try {
            pycda::get().Door(drive, pycda::DOOR_LOCK);
        } catch (...) {
        }
    }
    run.start_time = kerv_core::wall_clock_seconds();
    run.announce("Preparing secure rip and calculating disc information.");
    run.total_tracks = static_cast<int>(g.tracks.size());
    run.session().set_track(0, run.total_tracks);
    run.session().transition(RipState::RIPPING, "Starting audio extraction");

    g.disc_features = kerv_disc::inspect_disc_features(static_cast<int>(drive), g.tracks).to_json();
    run.ar_verified = 0;
    const ordered_json& features = *g.disc_features;

    // Two files of this rip at one path (or at paths that differ only in letter case) would
    // overwrite each other: the rip does not start.
    if (const auto collision = output_collision(
            planned_files(encoder::get_format_settings(run.output_format).first, features), g.outputname,
            output_naming::output_root()))
        throw kerv_hardening::PreflightError(*collision);
    // The album folder is this rip's from here on: locked, settled, known to hold nothing of
    // another disc, and the rip's files go straight into their folders or, beside this disc's
    // complete archive, into the staging folder (album_folder.h).
    std::optional<fs::path> album;
    try {
        album = output_naming::track_output_path(0, encoder::get_format_settings(run.output_format).first).parent_path();
    } catch (const std::exception&) {
        // The loop fails on the first track's name when it gets there.
    }
    if (album) {
        DiscMarks marks;
        marks.musicbrainz_disc_id = g.musicbrainz_discid;
        marks.accuraterip_disc_id = run.facts.accuraterip_disc_id.value_or("");
        marks.toc_entries = nlohmann::json::parse(features.value("toc_entries", ordered_json::array()).dump());
        marks.track_lengths = run.lengths;
        run.folder = std::make_unique<AlbumFolder>(
            output_naming::output_root(), *album,
            planned_files(encoder::get_format_settings(run.output_format).first, features), marks);
        for (const std::string& line : run.folder->log_lines()) run.rip_log.push_back(line);
        run.covers.replace_sidecar = run.folder->staged();
        run.covers.before_write = [f = run.folder.get()](const fs::path& cover) { f->claim(cover); };
        // What a run cut short left under the temporary names of this rip's files goes now that
        // the folder is known to be this disc's: half-written documents, ".part" tracks,
        // ReplayGain copies. Only regular files of those names; never a link, a folder or another
        // name, whoever left it.
        run.folder->remove_leftovers();
    }

    const auto emphasis = features.value("pre_emphasis_tracks", ordered_json::array());
    if (emphasis.is_array() && !emphasis.empty()) {
        std::string list;
        for (const auto& n : emphasis) {
            if (!list.empty()) list += ", ";
            list += wxg::_text(n);
        }
        run.rip_log.push_back("Pre-emphasis: detected on physical track(s) " + list +
                              "; raw audio is preserved and flagged, not de-emphasized.");
        run.announce("Warning: this disc uses pre-emphasis on track" + std::string(emphasis.size() != 1 ? "s" : "") +
                     " " + list + ". Kerv will preserve the original samples and mark the archive.");
    }
    if (features.value("htoa_possible", false)) {
        // The seconds of possible hidden audio: the pregap beyond the lead-in that every disc has.
        const auto bytes = features.value("htoa_pregap_bytes", ordered_json(0));
        const double pregap = bytes.is_number() ? bytes.get<double>() : 0.0;
        const double seconds = std::max(0.0, pregap - static_cast<double>(kerv_disc::LEAD_IN_BYTES)) / 176400.0;
        run.rip_log.push_back(
            format("Track 1 pregap: %.3f seconds; hidden-track-one-audio is possible and requires review.", seconds));
        run.announce(format("Possible hidden audio before track 1: the pregap is %.1f seconds. Kerv records this in "
                            "the CUE and archive manifest.",
                            seconds));
    }

    if (run.total_tracks == 0) throw std::runtime_error("There are no audio tracks to rip.");

    // The checkpoint resumes a track only where this run writes it (D11), so it needs this run's
    // path of every track. A track whose path cannot be formed resumes nothing; the loop fails on
    // it when it gets there.
    std::vector<fs::path> paths;
    const std::string ext = encoder::get_format_settings(run.output_format).first;
    for (size_t i = 0; i < g.tracks.size(); ++i) {
        try {
            paths.push_back(run.track_path(i, ext));
        } catch (const std::exception&) {
            paths.emplace_back();
        }
    }
    run.resumed = rip_checkpoint::_load_rip_checkpoint(run.facts, paths);
    // A staging folder holds only what this run takes over: a failed earlier run's other files
    // never move into the album with this run's.
    if (run.folder) {
        std::vector<fs::path> kept;
        for (const auto& [position, result] : run.resumed)
            if (position >= 0 && static_cast<size_t>(position) < paths.size()) kept.push_back(paths[position]);
        run.folder->keep_only(kept);
    }
    if (!run.resumed.empty()) {
        const int n = static_cast<int>(run.resumed.size());
        run.announce(format("An interrupted rip was found. Kerv verified %d completed track file(s) and will resume "
                            "the remaining tracks.",
                            n));
        run.rip_log.push_back(format("Resume checkpoint: %d previously completed track(s) verified by SHA-256.", n));
        run.rip_log.push_back("");
    }

    // The drive starts on the first track, and its encoder starts waiting for the audio, while
    // the encoder check ends; nothing is encoded or committed before the check has passed. The
    // first track's folder is the album folder, made and locked above; its cover sidecar is
    // written now instead of in the track's turn.
    run.first_read = start_early_read(run, 0);
    if (!g.tracks.empty() && !run.resumed.count(0)) {
        try {
            const fs::path first = run.track_path(0, ext);
            run.first_encoder = start_encoder_ahead(run, 0, first.parent_path(), run.covers.ensure(first));
        } catch (const std::exception&) {
            // The loop meets the error in the track's turn.
        }
    }
    try {
        settle_ffmpeg_check(run, true);
    } catch (...) {
        run.first_encoder.reset();
        run.first_read.reset();
        throw;
    }
    run_track_loop(run);
    finalise_rip(run);
    (void)frame;
}

// The failure's rip log: beside the files of this rip (the album folder, or the staging folder of
// a re-rip) once the rip has taken its album folder; before that (a rip refused or failed in its
// preparation) nothing there is this rip's, so it goes to the program's data folder, as it does
// when it cannot be written beside the rip. Nullopt when it could be written nowhere.
std::optional<fs::path> write_failure_log(const RipRun& run) {
    std::vector<fs::path> places;
    if (run.folder) places.push_back(run.folder->log_folder());
    try {
        places.push_back(kerv_paths::appdata_root() / FAILED_RIP_LOGS);
    } catch (const std::exception&) {
    }
    for (const fs::path& place : places) {
        try {
            if (run.folder && place == run.folder->log_folder()) run.folder->claim(place / rip_log::RIP_LOG_NAME);
            return rip_log::write_rip_log(place, run.rip_log);
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

void fail(RipRun& run, const std::exception& error) {
    RipFrame& frame = run.frame;
    std::string text = kerv_hardening::classify_os_error(error);
    std::cerr << "Kerv rip failed: " << typeid(error).name() << ": " << error.what() << std::endl;
    std::optional<fs::path> log;
    try {
        // The preflight's lines, when the encoder check had passed by now.
        try {
            settle_ffmpeg_check(run, false);
        } catch (...) {
        }
        run.rip_log.push_back("FAILED: " + text);
        log = write_failure_log(run);
    } catch (...) {
    }
    // A log away from the album folder is named, so the user can find it.
    // A reason without a full stop of its own ("Unsupported output format: ape") gets one before
    // the sentence on the log, so that the two read apart.
    if (log && (!run.folder || run.folder->staged() || log->parent_path() != run.folder->log_folder())) {
        if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
        text += " The rip log is in \"" + log->string() + "\".";
    }
    if (log) frame.set_rip_log_path(log->string());
    frame.set_rip_error(text);
    try {
        run.session().transition(RipState::FAILED, text);
    } catch (...) {
    }
    clamp_progress(frame);
}

int64_t physical_index(const wxg::TrackRecord& record, size_t i) {
    if (record.is_object() && record.contains("track_index") && !record["track_index"].is_null()) {
        const auto& v = record["track_index"];
        if (v.is_number_integer()) return v.get<int64_t>();
        if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
        if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
        if (v.is_string()) return std::stoll(v.get<std::string>());
        throw std::invalid_argument("Track " + std::to_string(i + 1) + " has no usable track number");
    }
    return static_cast<int64_t>(i);
}

}  // namespace

int64_t physical_track_of(const wxg::TrackRecord& record, size_t i) { return physical_index(record, i); }

void RipRun::check_disc() const { check_same_disc(disc, pycda::get(), static_cast<DWORD>(g.drive)); }

void run_rip(RipFrame& frame, const RipUi& ui) {
    RipRun run(frame, ui);

    // Steps 1 to 6: outside the guarded region; none of them can fail on the disc or the disk.
    run.session_ptr = std::make_shared<kerv_core::RipSession>();
    frame.set_rip_session(run.session_ptr);
    run.session().transition(RipState::PREPARING, "Preparing disc and drive");
    frame.set_rip_error(std::nullopt);
    frame.set_rip_summary("");
    frame.set_rip_results({});
    run.output_format = output_format::normalize_output_format(g.outputformat);
    g.outputformat = run.output_format;
    run.secure = g.secure_rip.value_or(true);
    run.rip_log = {
        "Kerv CD Vizoro secure rip log",
        "Date: " + local_iso_time(),
        "Album: " + g.disctitle,
        "Album artist: " + g.discartist,
        "MusicBrainz disc ID: " + text_or(g.musicbrainz_discid, "unknown"),
        std::string("Mode: ") + (run.secure ? "secure (repeat-read + C2 when available)" : "normal single-pass"),
        "",
    };

    try {
        prepare_and_rip(run);
    } catch (const kerv::InterruptedError&) {
        try {
            run.session().transition(RipState::ABORTED, "Rip cancelled by user");
        } catch (...) {
        }
        clamp_progress(frame);
    } catch (const std::exception& error) {
        fail(run, error);
    } catch (...) {
        fail(run, std::runtime_error("Unknown error"));
    }
    run.first_encoder.reset();
    run.first_read.reset();
    run.ffmpeg_check.reset();
    try {
        unlock_and_restore(run);
    } catch (...) {
    }
}

}  // namespace rip_worker
