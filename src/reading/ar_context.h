// The per-rip AccurateRip context and the per-track verdict texts.
//
// Once per rip, before the first track, the rip worker prepares the context: the disc identity
// from the table of contents, the drive's read offset (from the settings, else from the
// published drive-offset page), that offset set on the drive, and the disc's database record.
// A missing, unknown or refused offset switches the comparison off for the whole rip instead of
// letting every track fail against the database; the drive then reads with offset 0, set
// explicitly, so a rip never inherits the offset an earlier rip left on the drive.
//
// After each pass the rip worker turns the context and the pass's checksums into a verdict text
// and a confidence (_ar_track_result). Also here: the text form of a CRC and the quality label of
// a securely read track.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cd/pybass.h"
#include "cd/pycda.h"
#include "reading/accuraterip.h"
#include "reading/accuraterip_db.h"
#include "reading/secure_read.h"

namespace accuraterip {

// How far the preparation got (`status`).
inline constexpr const char* STATUS_DISABLED = "disabled";
inline constexpr const char* STATUS_NOT_CONFIGURED = "drive offset not configured";
inline constexpr const char* STATUS_NOT_IN_DATABASE = "disc not in AccurateRip database";
inline constexpr const char* STATUS_READY = "ready";
// "offset lookup failed: %s", "BASSCD rejected drive offset %s", "database lookup failed: %s"
// are formed with the error's text or the offset.

struct AccurateRipContext {
    bool enabled = true;                                      // g.accuraterip_enabled
    std::optional<int> offset;                                // set only once the drive accepted it
    std::optional<DiscId> disc;                               // absent only when disabled
    std::optional<std::vector<DatabaseResponse>> responses;   // the database record, when fetched
    std::string status = STATUS_DISABLED;
    bool mixed = false;                                       // the TOC holds a data track
    // The CD library's 0-based numbers of the disc's audio tracks, in TOC order (entry i of the
    // TOC is track i); set together with `disc`.
    std::vector<int64_t> audio_tracks;
};

// What the table of contents gives AccurateRip: the disc identity, whether the disc holds a data
// track, and the CD library's 0-based numbers of its audio tracks in TOC order.
struct TocIdentity {
    DiscId disc;
    bool mixed = false;
    std::vector<int64_t> audio_tracks;
};

// A track's place in the disc's AccurateRip track list, which holds the audio tracks in disc
// order: `index` the 0-based row of its checksums in every database block (and its number
// there less 1), `count` the number of audio tracks (the last of which is summed as the last
// track).
struct ArTrackPlace {
    int64_t index = 0;
    int64_t count = 0;
    bool operator==(const ArTrackPlace&) const = default;
};

// The disc identity from the drive's table of contents (LBA mode), and whether the disc holds a
// data track. The CD layer reports track 1 of an ordinary disc at 0; the identity is taken on
// the absolute scale, so 150 is added to every start and to the lead-out. Without a lead-out
// entry, the lead-out is the last start plus the last track's length in sectors (a part sector
// counts as one). Throws kerv::IoError "Could not read LBA TOC for AccurateRip (BASS error %d)",
// std::invalid_argument "CD TOC contains no audio tracks", "CD TOC did not contain a lead-out
// entry", "CD TOC did not contain a lead-out entry and final track length was unavailable".
std::pair<DiscId, bool> _toc_for_accuraterip(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive);
std::pair<DiscId, bool> _toc_for_accuraterip(DWORD drive);
// The same, with the audio tracks' numbers.
TocIdentity toc_identity(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive);

// The place of the CD library's track `physical` (0-based) among the disc's audio tracks, as
// the context's table of contents gives them. AccurateRip numbers a track by its place on the
// disc: neither a track that the track list leaves out (one without a length) nor a data track
// moves the others. nullopt when the context holds no table (AccurateRip switched off) or
// `physical` is not one of its audio tracks.
std::optional<ArTrackPlace> ar_track_place(const AccurateRipContext* arctx, int64_t physical);

// The context for the disc in `drive` (g.drive). Reads g.accuraterip_enabled, g.drive_offsets
// and the drive identity; an offset found online is added to g.drive_offsets. The requests end
// early when `stop` (or g.stop) says yes: then kerv::InterruptedError "Rip aborted by user".
// Throws the errors of _toc_for_accuraterip and whatever the drive's offset call raises; every
// other problem is reported in `status`.
AccurateRipContext prepare_accuraterip(DWORD drive, const secure_read::StopCallback& stop = {});
AccurateRipContext prepare_accuraterip(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                       const secure_read::StopCallback& stop = {}, HttpSession* session = nullptr);

// The verdict of one pass of the track whose 0-based row in the database blocks is
// `track_index` (its ArTrackPlace::index):
// ("AccurateRip: VERIFIED (confidence %d)", confidence), or confidence 0 with
// "AccurateRip: skipped (%s)" (no context, or no offset; or a pass whose sums cover no frame),
// "AccurateRip: %s" (no database record) or "AccurateRip: mismatch".
std::pair<std::string, int> _ar_track_result(const AccurateRipContext* arctx, int64_t track_index,
                                             const secure_read::PassRecord& pass_data);

// What a database match cannot vouch for. The v1/v2 sums leave out the first 2,939 frames of
// the disc's first track and the last 2,940 of its last, and a first or last track of 2,940
// frames or fewer is not summed at all (its sums are 0, and a database row of 0 would "match"
// any audio); a pass whose sums cover no frame gets "AccurateRip: skipped (track too short for
// AccurateRip)" from _ar_track_result, never a match.
//
// The bytes of a track of `track_length` bytes that the pass's sums leave out, as [begin, end)
// ranges in track order; empty for a track they cover whole and for a pass without sums.
std::vector<std::pair<int64_t, int64_t>> _ar_uncovered(const secure_read::PassRecord& pass, int64_t track_length);

// The verdict of a match whose uncovered frames nothing confirmed (a single read in normal
// mode): "AccurateRip: matched except the uncovered edge (confidence %d)" with the match's
// confidence in the text only; the verdict's confidence is 0, so the track is not verified.
std::pair<std::string, int> _ar_edge_unconfirmed(int confidence);

// "--------" for none, else the low 32 bits as eight upper-case hexadecimal digits.
std::string _crc_text(std::optional<int64_t> value);

// The quality label of a securely read track.
std::string _quality_label(bool c2_supported, int64_t c2_errors, bool repeated);

}  // namespace accuraterip
