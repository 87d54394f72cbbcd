// The working values of one rip, shared by its three stages: the preparation and outcome
// handling (rip_worker.cpp), the per-track loop (rip_loop.cpp) and the finalisation
// (finalise.cpp). Internal to the rip worker; one object per run, on the rip thread, except that
// the loop runs a track's commit stage on a thread of its own while the next track is read
// (rip_loop.cpp says which fields that stage touches).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kerv_hardening.h"
#include "output/replaygain.h"
#include "output/rip_facts.h"
#include "output/stream_encode.h"
#include "reading/ar_context.h"
#include "reading/read_ahead.h"
#include "rip/album_art.h"
#include "rip/album_folder.h"
#include "rip/disc_check.h"
#include "rip/rip_worker.h"

namespace rip_worker {

// The first pass of a track, started before the loop takes the track (rip_loop.cpp): its decode
// stream, read ahead through the run's drive gate. Freed (the reader stopped first) when dropped.
struct EarlyRead;
struct EarlyReadDeleter {
    void operator()(EarlyRead* early) const noexcept;
};
using EarlyReadPtr = std::unique_ptr<EarlyRead, EarlyReadDeleter>;

struct RipRun;

// Starts the first pass of the track at list position `position` early, or returns null: no
// such track, a track the checkpoint resumes, a rip being stopped, or a stream that cannot be
// opened now (the first pass then opens it itself, in its turn, and meets the error there).
EarlyReadPtr start_early_read(RipRun& run, size_t position) noexcept;

// Starts the encoder of the track at list position `position` ahead of its turn (its ".part"
// file and ffmpeg, waiting for the audio), embedding `artwork`, or returns null: no such track, a
// track the checkpoint resumes, a rip being stopped, a track whose folder is not `folder` or does
// not exist yet, or any failure (the first pass then starts its encoder itself and meets the
// error there).
std::unique_ptr<stream_encode::StartedEncoder> start_encoder_ahead(RipRun& run, size_t position,
                                                                   const std::filesystem::path& folder,
                                                                   const std::optional<std::string>& artwork) noexcept;

struct RipRun {
    RipFrame& frame;
    const RipUi& ui;

    std::string output_format;                 // normalised output-format setting
    bool secure = true;                        // secure mode
    std::vector<std::string> rip_log;          // the lines of the rip log
    std::vector<std::string> output_paths;     // final path of every track the loop reached
    std::vector<std::string> quality_results;  // one quality label per finished track
    std::optional<accuraterip::AccurateRipContext> arctx;
    std::optional<bool> autospeed_state;       // the add-on's automatic speed reduction
    std::filesystem::path output_root;         // the verified output folder
    std::vector<int64_t> lengths;              // track lengths in bytes, list order
    DiscIdentity disc;                         // the disc the rip was prepared for
    double start_time = 0.0;                   // wall clock at the start of extraction
    int total_tracks = 0;
    int ar_verified = 0;
    std::map<int64_t, nlohmann::ordered_json> resumed;  // list position -> stored RipResult
    output_files::RipFacts facts;              // what the checkpoint and the manifest need
    // The ReplayGain measurements taken while the tracks are ripped; stopped (its children
    // killed) when the loop fails, taken by the finalisation.
    std::unique_ptr<replaygain::PreScan> replaygain_scan;
    // Set when a track's commit stage failed while the next track was being read: that read
    // stops as on an abort, and the commit's error is the rip's.
    std::atomic<bool> commit_failed{false};
    // The album folder, from the moment the rip has taken it (locked, and known to hold nothing
    // of another disc) to the end of the run: where each file goes, and the record of whose it
    // is. Null before, and when the first track has no path.
    std::unique_ptr<AlbumFolder> folder;
    // The cover sidecars and the picture each track embeds.
    album_art::CoverFiles covers;
    // The SHA-256 of each track file (by the path where it is) as the check that found it good
    // read it: the checkpoint and the manifest take these instead of reading the file again.
    // Written by the commit stages (one at a time) and the finalisation, after the loop.
    std::map<std::string, std::string> checked_digests;

    // The drive shared by a pass read ahead and the reads of the track before (rip_loop.cpp).
    read_ahead::DriveGate drive_gate;

    // The encoder check of the preflight runs while the rest of the preparation goes on and the
    // first track is read ahead; it must have passed before the loop takes the first track. The
    // preflight's log lines wait for it: they go in at `preflight_at` once it has passed.
    std::unique_ptr<kerv_hardening::FfmpegCheck> ffmpeg_check;
    std::optional<size_t> preflight_at;
    std::vector<std::string> preflight_block;
    // The first track's read, begun while the encoder check ends; the loop takes it (declared
    // after the drive gate, which its reader uses).
    EarlyReadPtr first_read;
    // The first track's encoder, started with that read; the loop takes it.
    std::unique_ptr<stream_encode::StartedEncoder> first_encoder;

    // Where the rip writes the track at list position `i` (throws like track_output_path).
    std::filesystem::path track_path(size_t i, const std::string& extension) const;
    // Notes a file in its folder's record before the rip commits it at `written` (album_folder.h).
    void claim(const std::filesystem::path& written) const {
        if (folder) folder->claim(written);
    }

    RipRun(RipFrame& f, const RipUi& u) : frame(f), ui(u) {}

    // The session of this run (set in the first step, never replaced during the run).
    kerv_core::RipSession& session() const { return *session_ptr; }
    std::shared_ptr<kerv_core::RipSession> session_ptr;

    void announce(const std::string& text) const {
        if (ui.announce) ui.announce(text);
    }
    // The stop test handed to every long operation.
    secure_read::StopCallback stop_callback() const {
        RipFrame* f = &frame;
        const std::atomic<bool>* failed = &commit_failed;
        return [f, failed] { return stop_requested(*f) || failed->load(); };
    }
    // Throws DiscChanged unless the drive still holds the prepared disc.
    void check_disc() const;
    // The AccurateRip context, or null before it was prepared.
    const accuraterip::AccurateRipContext* ar() const { return arctx ? &*arctx : nullptr; }
};

// The per-track loop: every record of `g.tracks`, in list order.
void run_track_loop(RipRun& run);

// The album documents, the summary, the checkpoint removal and COMPLETE.
void finalise_rip(RipRun& run);

// The rip summary: the counts of secure-verified labels, archive-verified and warning records,
// then the preservation notes of the hidden-track report, the disc's features and the
// de-emphasised copies that were made.
std::string rip_summary(bool secure, int total_tracks, int ar_verified, const std::vector<std::string>& quality_results,
                        const std::vector<nlohmann::ordered_json>& results, const nlohmann::ordered_json& disc_features,
                        const nlohmann::ordered_json& htoa_report,
                        const nlohmann::ordered_json& deemphasis_report = nlohmann::ordered_json());

// The album folder: the folder part of the first output path, else the absolute output folder.
std::filesystem::path album_folder(const RipRun& run);

// The 0-based CD track of the track record at list position `i`: its `track_index` as a whole
// number, else `i`. Throws std::invalid_argument for a value that is no number.
int64_t physical_track_of(const nlohmann::ordered_json& record, size_t i);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rip_worker
