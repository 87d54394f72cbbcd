// The per-track loop of the rip worker: every track is read once at the drive's maximum speed
// straight into the encoder; then, by mode and by what AccurateRip says, the first pass is
// committed as it is (the AccurateRip shortcut, normal mode) or settled by the secure path
// (verification read, block rescue, third read with a vote, final re-read); the verified file is
// moved into place and handed to the ReplayGain measurements with the loudness measured from the
// decode that verified it, its record and log block appended and the checkpoint saved.
//
// A database match vouches only for the frames its sums cover: the edge of the disc (the start
// of the first track, the end of the last) is read a second time before a match is taken for such
// a track, on the shortcut and in normal mode alike; the track's log block names that read. The
// disc is checked before a track's re-reads and after each, as before and after the track.
//
// A track's commit stage (the file check, the move into place, the record, the log block, the
// checkpoint and the "completed" announcement) runs on a thread of its own while the next track's
// first pass reads the disc; the next track's road waits for it. During that overlap the commit
// stage alone touches `rip_log`, `quality_results`, `ar_verified`, `checked_digests`, the
// ReplayGain runs and the checkpoint, and the reading thread alone the session, the ETA, `output_paths` and the drive; the
// results list of the frame has its own lock.
//
// The drive never waits for the encoder's end either: once a track's first pass has taken every
// byte of it, the next track's decode stream is opened and read ahead (EarlyRead) while the
// encoder finishes its file and the track's road is settled. The reads of that road (the edge
// re-read, the secure path's re-reads) hold the drive gate, so the early reader pauses between
// two chunks while they read; no two reads of the drive ever go on at once.
//
// Any error leaves the loop at once; the worker turns it into ABORTED or FAILED. The loop never
// goes on with the next track's road after a failure: a commit stage that fails stops the read
// under way (as an abort would), that read's file is removed, and the commit's error is the rip's.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "cd/cd_stream.h"
#include "cd/pybass.h"
#include "cd/pycda.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/wxg.h"
#include "output/checkpoint.h"
#include "output/encoder.h"
#include "output/naming.h"
#include "output/replaygain_analysis.h"
#include "output/rip_log.h"
#include "output/stream_encode.h"
#include "output/verify_output.h"
#include "reading/ar_context.h"
#include "reading/block_rescue.h"
#include "reading/read_ahead.h"
#include "reading/secure_read.h"
#include "rip/album_art.h"
#include "rip/rip_records.h"
#include "rip/rip_run.h"

namespace fs = std::filesystem;
using kerv_core::RipState;
using nlohmann::ordered_json;
using secure_read::PassRecord;

namespace rip_worker {

namespace {

constexpr double VERIFY_SPEED_X = 8.0;
constexpr double RESCUE_SPEED_X = 4.0;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

void remove_quietly(const std::optional<std::string>& path) {
    if (!path || path->empty()) return;
    std::error_code ec;
    fs::remove(*path, ec);
}

std::string remaining_text(const RipRun& run, int position) {
    const int display = position + 1;
    if (position == 0) return format("Ripping track 1 of %d...", run.total_tracks);
    const double elapsed = kerv_core::wall_clock_seconds() - run.start_time;
    const double estimate = elapsed / position * (run.total_tracks - position);
    const long long total = estimate > 0 ? static_cast<long long>(estimate) : 0;
    const long long seconds = total % 60, minutes_all = total / 60;
    const long long hours = minutes_all / 60, minutes = minutes_all % 60;
    if (hours > 0)
        return format("Ripping track %d of %d; about %lldh %lldm %llds remaining", display, run.total_tracks, hours,
                      minutes, seconds);
    if (minutes > 0)
        return format("Ripping track %d of %d; about %lldm %llds remaining", display, run.total_tracks, minutes,
                      seconds);
    return format("Ripping track %d of %d; about %llds remaining", display, run.total_tracks, seconds);
}

void set_progress(RipRun& run, int display) {
    run.frame.ripprocess.store(
        static_cast<int>(static_cast<double>(display) / static_cast<double>(run.total_tracks) * 100.0));
}

// The stream the loop encodes from, freed on every way out; `oldhandle` names it while it lives.
class LoopStream {
public:
    LoopStream(RipRun& run, cd_stream::StreamOpen opened) : run_(run), s_(std::move(opened)) {
        run_.frame.oldhandle.store(s_.handle);
    }
    ~LoopStream() { release(); }
    LoopStream(const LoopStream&) = delete;
    LoopStream& operator=(const LoopStream&) = delete;

    void release() {
        // Only the party that takes the handle out of `oldhandle` frees it.
        const HSTREAM h = run_.frame.oldhandle.exchange(0);
        if (h && h == s_.handle) {
            try {
                pybass::get().BASS_StreamFree(h);
            } catch (...) {
            }
        }
        s_.handle = 0;
    }
    HSTREAM handle() const { return s_.handle; }
    const cd_stream::C2Monitor* monitor() const { return s_.monitor.get(); }
    bool c2_supported() const { return s_.c2_supported; }

private:
    RipRun& run_;
    cd_stream::StreamOpen s_;
};

}  // namespace

// The first pass of a track, started early: its decode stream, opened with the pass's own choice
// of C2, and a reader ahead of it that waits for the drive gate at every chunk. Whatever the
// first pass does not take is stopped and freed here, the reader first.
struct EarlyRead {
    size_t position = 0;
    cd_stream::StreamOpen stream;
    std::unique_ptr<read_ahead::ReadAhead> reader;

    EarlyRead() = default;
    EarlyRead(const EarlyRead&) = delete;
    EarlyRead& operator=(const EarlyRead&) = delete;
    ~EarlyRead() {
        reader.reset();
        if (stream.handle) {
            try {
                pybass::get().BASS_StreamFree(stream.handle);
            } catch (...) {
            }
        }
    }
};

void EarlyReadDeleter::operator()(EarlyRead* early) const noexcept { delete early; }

EarlyReadPtr start_early_read(RipRun& run, size_t position) noexcept {
    try {
        if (position >= g.tracks.size() || run.resumed.count(static_cast<int64_t>(position)) ||
            stop_requested(run.frame))
            return nullptr;
        EarlyReadPtr early(new EarlyRead());
        early->position = position;
        const int64_t length = run.lengths.at(position);
        const int64_t physical = physical_track_of(g.tracks[position], position);
        early->stream = cd_stream::open_cd_decode_stream(static_cast<DWORD>(g.drive), static_cast<DWORD>(physical),
                                                         run.secure, length);
        const pybass::Bass& bass = pybass::get();
        const int64_t target = cd_stream::_exact_pass_target(bass, early->stream.handle, length);
        early->reader = std::make_unique<read_ahead::ReadAhead>(bass, early->stream.handle, target,
                                                               run.stop_callback(), run.drive_gate);
        return early;
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<stream_encode::StartedEncoder> start_encoder_ahead(RipRun& run, size_t position,
                                                                   const fs::path& folder,
                                                                   const std::optional<std::string>& artwork) noexcept {
    try {
        if (position >= g.tracks.size() || run.resumed.count(static_cast<int64_t>(position)) ||
            stop_requested(run.frame))
            return nullptr;
        const std::string ext = encoder::get_format_settings(run.output_format).first;
        const fs::path path = run.track_path(position, ext);
        // Nothing but the ".part" file and the encoder is made ahead of the track's turn: its
        // folder is one the rip has already made, with its cover sidecar.
        std::error_code ec;
        if (path.parent_path() != folder || !fs::is_directory(fs::symlink_status(folder, ec))) return nullptr;
        const int64_t physical = physical_track_of(g.tracks[position], position);
        const int total = static_cast<int>(g.tracks.size());
        return std::make_unique<stream_encode::StartedEncoder>(
            static_cast<int64_t>(position),
            rip_records::build_tag_metadata(g.tracks[position], static_cast<int>(position), total, physical),
            run.output_format, path.string(), artwork);
    } catch (...) {
        return nullptr;
    }
}

namespace {

struct Track {
    int position = 0;  // list position
    int display = 0;   // list position + 1
    int64_t physical = 0;
    // The track's place in AccurateRip's numbering (its row in the database, the count of the
    // disc's audio tracks); it sums and matches the track by these.
    int64_t ar_index = 0;
    int64_t ar_total = 0;
    int64_t length = 0;
    ordered_json metadata;
    std::string output_path;
    std::optional<std::string> artwork;
};

// One track, in three steps: the first pass (read and encode at maximum speed); the reads that
// its road needs (none for the AccurateRip shortcut and normal mode, the secure path's re-reads);
// and the commit stage (the encoded file's check and move into place, the track's record, log
// block and checkpoint). The loop runs a track's commit stage while the next track's first pass
// reads the disc; nothing else of two tracks overlaps.
class TrackRipper {
public:
    TrackRipper(RipRun& run, Track t)
        : run_(run), t_(std::move(t)), drive_(static_cast<DWORD>(g.drive)), gate_(run.drive_gate) {}
    ~TrackRipper() { remove_quietly(first_.temp_path); }  // a pass never committed leaves no file
    TrackRipper(const TrackRipper&) = delete;
    TrackRipper& operator=(const TrackRipper&) = delete;

    // The first pass, from `early` when the track's read was started early, into `encoder` when
    // the track's encoder was started ahead (a pass takes it only when it was started for this
    // very track, tags, format, path and cover). `on_all_read` is called once the pass has read
    // every byte of the track (the drive is free for the next).
    void read(EarlyReadPtr early, std::unique_ptr<stream_encode::StartedEncoder> encoder,
              std::function<void()> on_all_read) {
        on_all_read_ = std::move(on_all_read);
        encoder_ = std::move(encoder);
        first_pass(std::move(early));
        encoder_.reset();  // one the pass did not take ends here
    }

    // The road the first pass decides, up to the commit. Its reads have the drive to themselves:
    // they take the gate before the first of them.
    void settle() {
        std::unique_lock drive(gate_, std::defer_lock);
        const auto [first_ar_text, first_ar_conf] = accuraterip::_ar_track_result(run_.ar(), t_.ar_index, first_);
        first_ar_ = rip_records::ArVerdict{first_ar_text, first_ar_conf};
        const bool matched = first_ar_.confidence != 0;
        if (run_.secure && matched && first_.c2_error_frames == 0 && edges_confirmed(drive)) {
            road_ = Road::shortcut;
        } else if (run_.secure) {
            if (!drive.owns_lock()) drive.lock();
            secure_reads();
        } else {
            road_ = Road::normal;
            // A match that leaves the edge of the disc out vouches for the track only once the
            // edge was read again and agreed, as on the shortcut; otherwise it is not verified.
            if (matched && !edges_confirmed(drive)) {
                const auto [text, conf] = accuraterip::_ar_edge_unconfirmed(static_cast<int>(first_ar_.confidence));
                first_ar_ = rip_records::ArVerdict{text, conf};
            }
        }
    }

    // The commit stage.
    void commit_stage() {
        switch (road_) {
            case Road::shortcut: shortcut(first_ar_); break;
            case Road::secure: secure_commit(); break;
            case Road::normal: normal_mode(); break;
        }
        after_track();
    }

private:
    enum class Road { shortcut, secure, normal };

    // ---- First pass: read and encode at maximum speed ----

    PassRecord encode(const LoopStream& stream, const stream_encode::PassFeed& feed = {}) {
        return stream_encode::encode_track_stream(pybass::get(), t_.position, stream.handle(), t_.length, t_.metadata,
                                                  run_.output_format, t_.output_path, t_.artwork,
                                                  run_.ui.track_progress, run_.stop_callback(), stream.monitor(),
                                                  false, t_.ar_index + 1, t_.ar_total, {},
                                                  secure_read::monotonic_seconds, feed);
    }

    // The first pass's feed: the early reader, if any, and the call once all is read.
    stream_encode::PassFeed first_feed(read_ahead::ReadAhead* reader) {
        stream_encode::PassFeed feed;
        feed.reader = reader;
        feed.encoder = encoder_.get();
        feed.on_all_read = [this] {
            if (on_all_read_) std::exchange(on_all_read_, nullptr)();
        };
        return feed;
    }

    void first_pass(EarlyReadPtr early) {
        primary_speed_x_ = cd_stream::_drive_speed_x(cd_stream::set_drive_speed_multiplier(drive_, std::nullopt));
        if (run_.ui.set_speedstatus)
            run_.ui.set_speedstatus(format("Drive requested at maximum speed%s for track %d.",
                                           primary_speed_x_ ? format(" (reports %.1fx)", *primary_speed_x_).c_str()
                                                            : "",
                                           t_.display));
        // The stream before its reader: the reader always ends first.
        std::unique_ptr<LoopStream> stream;
        std::unique_ptr<read_ahead::ReadAhead> reader;
        if (early && early->position == static_cast<size_t>(t_.position) && early->reader) {
            stream = std::make_unique<LoopStream>(run_, std::exchange(early->stream, {}));
            reader = std::move(early->reader);
        }
        early.reset();
        if (!stream)
            stream = std::make_unique<LoopStream>(
                run_, cd_stream::open_cd_decode_stream(drive_, static_cast<DWORD>(t_.physical), run_.secure, t_.length));
        first_c2_supported_ = stream->c2_supported();
        bool retry = false;
        try {
            first_ = encode(*stream, first_feed(reader.get()));
        } catch (const std::exception& e) {
            const bool io = dynamic_cast<const kerv::IoError*>(&e) || dynamic_cast<const kerv::OsError*>(&e);
            if (!io || !first_c2_supported_ || lower(e.what()).find("stream ended early") == std::string::npos) throw;
            retry = true;
        }
        if (retry) {
            reader.reset();
            stream.reset();
            encoder_.reset();  // spent by the failed pass
            run_.announce(format("The drive's C2 data stream ended unexpectedly on track %d. Retrying the track "
                                 "without C2 reporting.",
                                 t_.display));
            stream = std::make_unique<LoopStream>(
                run_, cd_stream::open_cd_decode_stream(drive_, static_cast<DWORD>(t_.physical), false, t_.length));
            first_c2_supported_ = stream->c2_supported();
            first_ = encode(*stream, first_feed(nullptr));
        }
    }

    // ---- The three roads ----

    void shortcut(const rip_records::ArVerdict& first_ar) {
        const verify_output::OutputCheck check = commit(first_);
        run_.ar_verified += 1;
        run_.quality_results.push_back(rip_records::SHORTCUT_QUALITY);
        const rip_records::TrackFacts f = facts(check);
        append(rip_records::shortcut_block(f, first_, first_c2_supported_, first_ar, edge_));
        result_ = rip_records::shortcut_result(f, first_, first_c2_supported_, first_ar, edge_);
        run_.frame.append_rip_result(rip_records::to_json(result_));
        run_.announce(format("Track %d of %d matched AccurateRip on the first read. No second full read was needed.",
                             t_.display, run_.total_tracks));
    }

    void speed(std::optional<double> x) { cd_stream::set_drive_speed_multiplier(drive_, x); }

    // A database match vouches only for the frames its sums cover; on the disc's first and last
    // track the rest (the first or last five sectors, or the whole of a very short track) must
    // be read a second time before the first pass is taken on the match's word. The sectors that
    // hold those bytes are read again, at the rescue's speed, and must give exactly the bytes the
    // first pass read (it kept them), with no C2 error. True at once for a track the sums cover
    // whole; false when a byte differs, the sectors cannot be read again, the drive fails, or the
    // pass kept no bytes for an uncovered range (never so for a pass with sums). What the second
    // read gave is kept for the track's record and log block (`edge_`). The disc is checked
    // before and after the read: no other disc's edge is read or taken for this one's.
    bool edges_confirmed(std::unique_lock<read_ahead::DriveGate>& drive) {
        const auto uncovered = accuraterip::_ar_uncovered(first_, t_.length);
        if (uncovered.empty()) return true;
        const bool kept = std::all_of(uncovered.begin(), uncovered.end(), [this](const auto& range) {
            return std::any_of(first_.edge_bytes.begin(), first_.edge_bytes.end(), [&range](const auto& edge) {
                return edge.first <= range.first &&
                       range.second <= edge.first + static_cast<int64_t>(edge.second.size());
            });
        });
        if (!kept) return false;

        using Outcome = rip_records::EdgeEvidence::Outcome;
        rip_records::EdgeEvidence evidence;
        for (const auto& [from, bytes] : first_.edge_bytes) {
            const int64_t sectors = (static_cast<int64_t>(bytes.size()) + 2351) / 2352;
            (from == 0 ? evidence.first_sectors : evidence.last_sectors) += sectors;
        }
        run_.check_disc();
        drive.lock();
        const auto stop = run_.stop_callback();
        speed(RESCUE_SPEED_X);
        try {
            for (const auto& [from, bytes] : first_.edge_bytes) {
                if (stop && stop()) throw kerv::InterruptedError();
                ++evidence.reads;
                const auto reading = block_rescue::read_track_range(drive_, static_cast<DWORD>(t_.physical), from,
                                                                    static_cast<int64_t>(bytes.size()), t_.length, true);
                if (!reading) evidence.outcome = Outcome::unreadable;
                else if (reading->c2_error_frames != 0) evidence.outcome = Outcome::c2_errors;
                else if (reading->bytes != bytes) evidence.outcome = Outcome::differed;
                if (evidence.outcome != Outcome::identical) break;
            }
        } catch (const kerv::IoError&) {
            evidence.outcome = Outcome::unreadable;
        } catch (const kerv::OsError&) {
            evidence.outcome = Outcome::unreadable;
        } catch (...) {
            speed(std::nullopt);
            throw;
        }
        speed(std::nullopt);
        run_.check_disc();
        edge_ = evidence;
        return evidence.outcome == Outcome::identical;
    }

    // The secure path. The disc is checked before its first read and after each read, before
    // anything is said or decided about what the read gave: a disc changed meanwhile fails the
    // rip at once, never read for seconds and spoken of as unstable audio of this track.
    void secure_reads() {
        road_ = Road::secure;
        const int d = t_.display, n = run_.total_tracks;
        run_.check_disc();
        run_.session().transition(RipState::VERIFYING, format("Verifying track %d of %d", d, n));
        run_.announce(format("Verifying track %d of %d.", d, n));

        const auto stop = run_.stop_callback();
        PassRecord second;
        speed(VERIFY_SPEED_X);
        try {
            second = secure_read::read_track_checksum(drive_, static_cast<DWORD>(t_.physical), t_.length, stop, true,
                                                      run_.ui.track_progress, t_.ar_index + 1, t_.ar_total);
        } catch (...) {
            speed(std::nullopt);
            throw;
        }
        speed(std::nullopt);
        run_.check_disc();

        uint32_t accepted_crc = first_.crc32;
        bool repeated = first_.crc32 == second.crc32;
        int64_t c2_errors = first_.c2_error_frames + second.c2_error_frames;
        int64_t observed_c2_errors = c2_errors;
        bool c2_any_supported = first_c2_supported_ || second.c2_supported.value_or(false);
        block_rescue::RescueVerdict rescue_info;

        if (!repeated) {
            speed(RESCUE_SPEED_X);
            rescue_info = block_rescue::adaptive_block_verdict(drive_, static_cast<DWORD>(t_.physical), t_.length,
                                                               first_.block_crc32, second.block_crc32, stop);
            speed(std::nullopt);
            run_.check_disc();
            const size_t mismatches = rescue_info.mismatches.size();
            if (mismatches != 0)
                run_.announce(format("Track %d has %d unstable audio region%s around %s. Kerv is concentrating "
                                     "retries there.",
                                     d, static_cast<int>(mismatches), mismatches == 1 ? "" : "s",
                                     rescue_info.ranges.c_str()));
            if (rescue_info.decision == "first") {
                accepted_crc = first_.crc32;
                repeated = true;
            } else if (rescue_info.decision == "second") {
                accepted_crc = second.crc32;
                repeated = true;
            }
        }

        if (!repeated || (c2_errors != 0 && first_.c2_error_frames != 0)) {
            run_.announce(format("Track %d needs another secure read because the reads did not fully agree or the "
                                 "kept pass reported C2 errors.",
                                 d));
            speed(RESCUE_SPEED_X);
            const PassRecord third =
                secure_read::read_track_checksum(drive_, static_cast<DWORD>(t_.physical), t_.length, stop, true,
                                                 run_.ui.track_progress, t_.ar_index + 1, t_.ar_total);
            speed(std::nullopt);
            run_.check_disc();
            // Two of three: the value read most often; the first of equal counts, in read order.
            const uint32_t crcs[3] = {first_.crc32, second.crc32, third.crc32};
            int best = 0;
            for (uint32_t c : crcs) {
                const int count = static_cast<int>(std::count(std::begin(crcs), std::end(crcs), c));
                if (count > best) {
                    best = count;
                    accepted_crc = c;
                }
            }
            if (best < 2) {
                remove_quietly(first_.temp_path);
                throw kerv::IoError(format("Track %d could not be read consistently after secure rescue (CRC32 %s, "
                                           "%s, %s; unstable regions %s).",
                                           d, rip_records::crc_text(first_.crc32).c_str(),
                                           rip_records::crc_text(second.crc32).c_str(),
                                           rip_records::crc_text(third.crc32).c_str(), rescue_info.ranges.c_str()));
            }
            repeated = true;
            c2_any_supported = c2_any_supported || third.c2_supported.value_or(false);
            observed_c2_errors = c2_errors + third.c2_error_frames;
        }

        if (first_.crc32 != accepted_crc || first_.c2_error_frames != 0) {
            remove_quietly(first_.temp_path);
            first_.temp_path.reset();
            run_.announce(format("Re-ripping track %d from the accepted secure audio consensus.", d));
            speed(RESCUE_SPEED_X);
            PassRecord final_pass;
            bool final_c2 = false;
            try {
                LoopStream stream(run_, cd_stream::open_cd_decode_stream(drive_, static_cast<DWORD>(t_.physical),
                                                                         true, t_.length));
                final_c2 = stream.c2_supported();
                final_pass = encode(stream);
            } catch (...) {
                speed(std::nullopt);
                throw;
            }
            speed(std::nullopt);
            try {
                run_.check_disc();
            } catch (...) {
                remove_quietly(final_pass.temp_path);
                throw;
            }
            if (final_pass.crc32 != accepted_crc || final_pass.c2_error_frames != 0) {
                remove_quietly(final_pass.temp_path);
                throw kerv::IoError(format("Track %d remained unstable on the final secure pass (wanted CRC32 %s, got "
                                           "%s; C2 frames %d).",
                                           d, rip_records::crc_text(accepted_crc).c_str(),
                                           rip_records::crc_text(final_pass.crc32).c_str(),
                                           static_cast<int>(final_pass.c2_error_frames)));
            }
            first_ = std::move(final_pass);
            c2_any_supported = c2_any_supported || final_c2;
            observed_c2_errors += first_.c2_error_frames;
            c2_errors = 0;
        } else {
            c2_errors = first_.c2_error_frames;
        }

        if (run_.session().state.load() == RipState::VERIFYING)
            run_.session().transition(RipState::RIPPING, format("Track %d secure evidence accepted", d));

        rip_records::SecureEvidence& evidence = evidence_;
        evidence.quality = accuraterip::_quality_label(c2_any_supported, c2_errors, repeated);
        evidence.accepted_crc = accepted_crc;
        evidence.c2_any_supported = c2_any_supported;
        evidence.observed_c2_errors = observed_c2_errors;
        evidence.rescue_info = rescue_info;
        evidence.primary_speed_x = primary_speed_x_;
        evidence.autospeed_state = run_.autospeed_state;
    }

    void secure_commit() {
        const rip_records::SecureEvidence& evidence = evidence_;
        const verify_output::OutputCheck check = commit(first_);
        const auto [ar_text, ar_conf] = accuraterip::_ar_track_result(run_.ar(), t_.ar_index, first_);
        const rip_records::ArVerdict ar{ar_text, ar_conf};
        if (ar.confidence != 0) run_.ar_verified += 1;
        run_.quality_results.push_back(evidence.quality);
        const rip_records::TrackFacts f = facts(check);
        append(rip_records::secure_block(f, first_, evidence, ar, edge_));
        result_ = rip_records::secure_result(f, first_, evidence, ar);
        run_.frame.append_rip_result(rip_records::to_json(result_));
    }

    void normal_mode() {
        const verify_output::OutputCheck check = commit(first_);
        const rip_records::ArVerdict& ar = first_ar_;  // the committed pass is the first
        if (ar.confidence != 0) run_.ar_verified += 1;
        run_.quality_results.push_back(rip_records::NORMAL_QUALITY);
        const rip_records::TrackFacts f = facts(check);
        append(rip_records::normal_block(f, first_, ar, edge_));
        result_ = rip_records::normal_result(f, first_, ar);
        run_.frame.append_rip_result(rip_records::to_json(result_));
    }

    // ---- Commit and after each track ----

    // Verifies the pending ".part" file of `pass` and moves it over the track's final path. The
    // file must decode to the audio this pass read (the accepted audio on every road) and to the
    // track's whole length.
    verify_output::OutputCheck commit(PassRecord& pass) {
        if (!pass.temp_path || pass.temp_path->empty())
            throw kerv::IoError(format("Track %d has no pending encoded file to verify", t_.display));
        const std::string pending = *pass.temp_path;
        verify_output::OutputCheck check;
        // The decode that checks the file also measures its loudness for ReplayGain.
        replaygain::LoudnessAnalyser loudness;
        try {
            check = verify_output::verify_output_file(
                pending, t_.metadata, run_.output_format, t_.length, t_.artwork, {},
                verify_output::AcceptedAudio{pass.crc32, pass.sketch},
                [&loudness](std::string_view pcm, audio_decode::SampleFormat format) { loudness.add(pcm, format); });
        } catch (...) {
            remove_quietly(pending);
            throw;
        }
        // One rename, of a regular file only: a link put at the ".part" name never becomes the
        // track, and one at the track's name is replaced, never followed.
        std::error_code ec;
        run_.claim(t_.output_path);  // the folder's record names the file before it is there
        kerv::fsutil::move_regular_file(pending, t_.output_path, ec);
        if (ec) {
            remove_quietly(pending);
            pass.temp_path.reset();
            const std::string& target = t_.output_path;
            std::error_code dir_ec;
            if (fs::is_directory(fs::symlink_status(t_.output_path, dir_ec)))
                throw kerv::IoError(format("Track %d could not be saved: a folder already has its file name, %s. "
                                           "Move or rename that folder, then rip again.",
                                           t_.display, target.c_str()));
            throw kerv::IoError(format("Track %d could not be saved as %s: %s.", t_.display, target.c_str(),
                                       ec.message().c_str()));
        }
        pass.temp_path.reset();
        if (!check.file_sha256.empty()) run_.checked_digests[t_.output_path] = check.file_sha256;
        else run_.checked_digests.erase(t_.output_path);
        if (run_.replaygain_scan)
            run_.replaygain_scan->add(t_.output_path, std::make_shared<const replaygain::Loudness>(loudness.finish()));
        return check;
    }

    rip_records::TrackFacts facts(const verify_output::OutputCheck& check) const {
        rip_records::TrackFacts f;
        f.display_number = t_.display;
        f.title = t_.metadata.value("title", std::string());
        f.track_length = t_.length;
        f.path = t_.output_path;
        f.pre_emphasis = rip_records::is_pre_emphasis_track(t_.physical);
        f.output_check = check;
        return f;
    }

    void append(const std::vector<std::string>& block) {
        run_.rip_log.insert(run_.rip_log.end(), block.begin(), block.end());
    }

    void after_track() {
        rip_checkpoint::_save_rip_checkpoint(run_.facts, run_.frame.rip_results(), &run_.checked_digests);
        set_progress(run_, t_.display);
        run_.announce(format("Track %d of %d completed. %s", t_.display, run_.total_tracks,
                             result_.archive_status.c_str()));
        // The loop resets the gauge when it takes the next track (whose read may already be
        // under way); after the last track nothing else does.
        if (t_.display == run_.total_tracks && run_.ui.reset_track_gauge) run_.ui.reset_track_gauge();
    }

    RipRun& run_;
    Track t_;
    DWORD drive_;
    read_ahead::DriveGate& gate_;  // held by every read of this track's road but the first pass
    std::function<void()> on_all_read_;
    std::unique_ptr<stream_encode::StartedEncoder> encoder_;  // started ahead for the first pass
    std::optional<double> primary_speed_x_;
    PassRecord first_;
    bool first_c2_supported_ = false;
    rip_records::RipResult result_;
    Road road_ = Road::normal;
    rip_records::ArVerdict first_ar_;
    rip_records::SecureEvidence evidence_;
    std::optional<rip_records::EdgeEvidence> edge_;  // the edge's second read, when one was made
};

void resume_track(RipRun& run, const Track& t) {
    const ordered_json record = rip_records::resumed_result(run.resumed.at(t.position), t.display, t.output_path);
    run.frame.append_rip_result(record);
    if (run.replaygain_scan) run.replaygain_scan->add(t.output_path);
    run.quality_results.push_back(rip_records::resumed_quality_label(record));
    if (record.is_object() && record.contains("archive_status") && record["archive_status"] == "ARCHIVE VERIFIED")
        run.ar_verified += 1;
    const auto block = rip_records::resumed_block(t.display);
    run.rip_log.insert(run.rip_log.end(), block.begin(), block.end());
    set_progress(run, t.display);
    run.announce(format("Track %d of %d was already completed and passed checkpoint verification; skipping it.",
                        t.display, run.total_tracks));
}

// The commit stage of the track before, running while the next track's first pass reads.
class PendingCommit {
public:
    explicit PendingCommit(RipRun& run) : run_(run) {}
    // Whatever happens, the stage under way ends before the loop does.
    ~PendingCommit() {
        if (done_.valid()) done_.wait();
    }
    PendingCommit(const PendingCommit&) = delete;
    PendingCommit& operator=(const PendingCommit&) = delete;

    // Starts `ripper`'s commit stage. Should it fail, the read under way meanwhile is stopped.
    void start(std::unique_ptr<TrackRipper> ripper) {
        RipRun* run = &run_;
        done_ = std::async(std::launch::async, [run, r = std::move(ripper)] {
            try {
                r->commit_stage();
            } catch (...) {
                run->commit_failed.store(true);
                throw;
            }
        });
    }

    // Waits for the stage under way; its error, if any, goes on from here.
    void finish() {
        if (done_.valid()) done_.get();
    }

private:
    RipRun& run_;
    std::future<void> done_;
};

// Runs the reads of `step`. A read that fails because the disc was taken out or changed under
// it fails the rip as a changed disc, not with the drive's error code.
template <typename Step>
void read_from_prepared_disc(RipRun& run, Step step) {
    try {
        step();
    } catch (const kerv::InterruptedError&) {
        throw;
    } catch (const DiscChanged&) {
        throw;
    } catch (const std::exception&) {
        run.check_disc();
        throw;
    }
}

// Every track in list order. A track's commit stage is handed to `pending` and runs while the
// next track's first pass reads; the next track's road begins only after that stage has ended,
// so every record, log block and announcement comes in the order of a rip one track at a time
// (but for the first pass's own C2 retry announcement, which may come before the track before
// is announced as completed).
void tracks_in_turn(RipRun& run, const std::string& ext, PendingCommit& pending) {
    // The next track's first pass when it was started early (the first track's by the
    // preparation); whatever is not taken ends with the loop.
    EarlyReadPtr early = std::move(run.first_read);
    // The next track's encoder, started while this one is encoded (the first track's by the
    // preparation); one not taken is stopped and its ".part" file removed when it goes.
    std::unique_ptr<stream_encode::StartedEncoder> encoder_ahead = std::move(run.first_encoder);
    for (size_t i = 0; i < g.tracks.size(); ++i) {
        Track t;
        t.position = static_cast<int>(i);
        t.display = t.position + 1;
        run.session().set_track(t.display, run.total_tracks,
                                format("Ripping track %d of %d", t.display, run.total_tracks));
        if (stop_requested(run.frame)) throw kerv::InterruptedError("Rip aborted by user");
        if (run.ui.set_eta) run.ui.set_eta(remaining_text(run, t.position));

        t.physical = physical_track_of(g.tracks[i], i);
        // AccurateRip numbers the disc's audio tracks by their place on the disc, whatever the
        // list leaves out; without the table of contents (AccurateRip switched off), the list
        // gives the numbers.
        const auto place = accuraterip::ar_track_place(run.ar(), t.physical);
        t.ar_index = place ? place->index : t.position;
        t.ar_total = place ? place->count : run.total_tracks;
        // The length the preparation read; the drive's answer now only tells whether the disc is
        // still the prepared one.
        run.check_disc();
        t.length = run.lengths.at(i);
        t.metadata = rip_records::build_tag_metadata(g.tracks[i], t.position, run.total_tracks, t.physical);
        t.output_path = run.track_path(i, ext).string();
        run.output_paths.push_back(t.output_path);
        t.artwork = run.covers.ensure(t.output_path);

        // The gauge of the track before is reset here, not by its commit stage, which may still
        // be under way while this track is read.
        if (t.position > 0 && run.ui.reset_track_gauge) run.ui.reset_track_gauge();
        if (run.resumed.count(t.position)) {
            pending.finish();  // records, log blocks and ReplayGain runs stay in track order
            resume_track(run, t);
            continue;
        }
        // This track's encoder, when it was started ahead; and the next track's, started now, so
        // that ffmpeg's start overlaps this track's encode (in the same folder, with the same
        // cover: a pass takes it only when nothing changed by the next track's turn).
        std::unique_ptr<stream_encode::StartedEncoder> encoder = std::move(encoder_ahead);
        encoder_ahead = start_encoder_ahead(run, i + 1, fs::path(t.output_path).parent_path(), t.artwork);
        auto ripper = std::make_unique<TrackRipper>(run, std::move(t));
        read_from_prepared_disc(run, [&] {
            ripper->read(std::move(early), std::move(encoder),
                         [&run, &early, i] { early = start_early_read(run, i + 1); });
        });
        pending.finish();
        // An abort asked for before the track before was done ends the rip here, as it would
        // have before this track's read began; the read's file goes with the ripper.
        if (stop_requested(run.frame)) throw kerv::InterruptedError("Rip aborted by user");
        read_from_prepared_disc(run, [&] { ripper->settle(); });
        // Audio read while the disc was being changed is never committed: the drive must still
        // hold the prepared disc after the track's last read.
        run.check_disc();
        pending.start(std::move(ripper));
    }
}

void track_loop(RipRun& run) {
    const std::string ext = encoder::get_format_settings(run.output_format).first;
    PendingCommit pending(run);
    try {
        tracks_in_turn(run, ext, pending);
    } catch (...) {
        // The stage under way ends first. Had it failed, its error came first and is the one
        // that goes on (the loop's own error then is the read it stopped).
        pending.finish();
        throw;
    }
    pending.finish();
    // The album's documents describe the prepared disc, and the hidden track is read from it.
    run.check_disc();
}

}  // namespace

void run_track_loop(RipRun& run) {
    // Each committed file is measured for ReplayGain in the background while the next tracks are
    // read; on any way out of the loop but its end those runs are stopped before the error goes on,
    // so that no child outlives an aborted or failed rip.
    run.replaygain_scan = std::make_unique<replaygain::PreScan>();
    try {
        track_loop(run);
    } catch (...) {
        run.replaygain_scan->stop();
        throw;
    }
}

}  // namespace rip_worker
