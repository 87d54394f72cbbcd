// The three records the rip's per-track loop makes for every track: the tag map handed to the
// encoder and the verifier, the `RipResult` record appended to the rip's results (with its
// `RescueEvidence`), and the block of lines the track adds to the rip log.
//
// A track takes one of four roads, and each road has its own record and block: the AccurateRip
// shortcut (the database confirmed a clean first pass), the secure path (a repeat read agreed),
// normal mode (one pass, compared with the database only) and the resume skip (an earlier run
// committed the track and the checkpoint still proves it). A track that fails leaves no record
// and no block.
//
// Everything here is built on the rip worker thread and only reads `g`; nothing throws for odd
// metadata. Every text that goes into a record or a block is valid UTF-8 (invalid bytes become
// U+FFFD), so the checkpoint, the manifest and the rip log can always store what the loop made.
//
// The AccurateRip verdict text and confidence and the secure quality label are the AccurateRip
// module's texts; they come in here as they are and are never made up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/wxg.h"
#include "output/verify_output.h"
#include "reading/block_rescue.h"
#include "reading/secure_read.h"

namespace rip_records {

// ---- The tag map ----

// The keys of a track's tag map, in the order the map holds them.
inline constexpr const char* TAG_MAP_KEYS[] = {
    "title",
    "artist",
    "album_artist",
    "album",
    "track",
    "disc",
    "genre",
    "date",
    "isrc",
    "barcode",
    "label",
    "catalog_number",
    "musicbrainz_releaseid",
    "musicbrainz_releasegroupid",
    "musicbrainz_recordingid",
    "musicbrainz_artistid",
    "musicbrainz_albumartistid",
    "musicbrainz_discid",
    "kerv_pre_emphasis",
};

// True when `physical_track` (0-based) + 1 is among the 1-based CD track numbers of
// `g.disc_features` `pre_emphasis_tracks`. A missing key, a list that is not a list and entries
// that are not numbers count as no pre-emphasis.
bool is_pre_emphasis_track(int64_t physical_track);

// The track's tag map: the 19 keys of TAG_MAP_KEYS in that order, every value text (empty values
// stay in the map; the encoder writes only the others). `list_position` is the track's 0-based
// place in `g.tracks` (the "track" tag shows it + 1), `physical_track` its 0-based CD track (the
// pre-emphasis flag tests it + 1). The album fields come from `g`; a track's own value wins where
// it has one. Built once per track and handed unchanged to every encode of the track and to the
// verifier.
nlohmann::ordered_json build_tag_metadata(const wxg::TrackRecord& track, int64_t list_position,
                                          int64_t total_tracks, int64_t physical_track);

// ---- The result record ----

// How a secure track's audio was settled.
struct RescueEvidence {
    std::string unstable_ranges = "none";  // the rescue's block ranges, "none" without
    int64_t targeted_reads = 0;            // block reads the rescue made
    std::string decision;                  // "first", "second", "whole-track consensus" or
                                           // "AccurateRip first-pass match"
};

// One finished track. Normal-mode records have no `rescue` and no `pre_emphasis`.
struct RipResult {
    int64_t track = 0;  // display number (list position + 1)
    std::string title;  // the tag map's title
    std::string archive_status;
    std::string accuraterip;
    int64_t accuraterip_confidence = 0;
    std::string local;  // the quality label
    std::string c2;
    std::string output_integrity;
    std::optional<RescueEvidence> rescue;
    std::optional<bool> pre_emphasis;
    std::string crc32;  // eight upper-case hexadecimal digits, "--------" for none
    std::string path;   // the final output path
};

// As stored in the rip's results, the checkpoint and the manifest: the members in the order
// above (`rescue` as `unstable_ranges`, `targeted_reads`, `decision`), `rescue` and
// `pre_emphasis` left out when absent.
nlohmann::ordered_json to_json(const RescueEvidence& rescue);
nlohmann::ordered_json to_json(const RipResult& result);

// A stored record read back with the readers' defaults: a missing, null or mistyped member gives
// its default (0, empty text, no rescue, no pre-emphasis); a text member stored as another value
// gives that value's text. For the results dialog and the batch record, which may get a record
// an older run stored. Never throws.
RipResult rip_result_from_json(const nlohmann::json& stored) noexcept;

// The quality labels the loop gives outside the secure path.
inline constexpr const char* SHORTCUT_QUALITY = "ACCURATERIP: externally verified on first pass";
inline constexpr const char* NORMAL_QUALITY = "NORMAL: single pass";
inline constexpr const char* RESUMED_QUALITY = "RESUMED: previously verified";

// The AccurateRip verdict of one pass, as the AccurateRip module gives it: the text
// ("AccurateRip: VERIFIED (confidence %d)", "AccurateRip: mismatch", ...) and the confidence,
// non-zero only for a database match.
struct ArVerdict {
    std::string text;
    int64_t confidence = 0;
};

// What every committed track brings, whatever its road.
struct TrackFacts {
    int64_t display_number = 0;  // list position + 1
    std::string title;           // the tag map's `title`
    int64_t track_length = 0;    // bytes, as the drive reports the track
    std::string path;            // the final output path
    bool pre_emphasis = false;   // is_pre_emphasis_track of the physical track
    verify_output::OutputCheck output_check;
};

// The second read of the bytes no AccurateRip sum covers (the start of the disc's first track,
// the end of its last, in whole sectors), made before a database match is taken for such a
// track: the evidence for those bytes, which the log names.
struct EdgeEvidence {
    enum class Outcome { identical, differed, c2_errors, unreadable };
    Outcome outcome = Outcome::identical;
    int64_t first_sectors = 0;  // sectors at the track's start read again (0: none)
    int64_t last_sectors = 0;   // sectors at its end
    int64_t reads = 0;          // range reads made
};

// What the secure path settled on, beside the committed pass (the first pass, or the final
// re-read when one was made).
struct SecureEvidence {
    std::string quality;                    // the secure quality label
    uint32_t accepted_crc = 0;              // the CRC-32 the track was committed with
    bool c2_any_supported = false;          // any pass of the track had C2 reporting
    int64_t observed_c2_errors = 0;         // C2 error frames over all whole-track passes
    block_rescue::RescueVerdict rescue_info;  // the empty verdict when no rescue ran
    std::optional<double> primary_speed_x;  // drive speed reported before the first pass
    std::optional<bool> autospeed_state;    // the drive's automatic speed reduction, if known
};

// The record of a track committed on the AccurateRip shortcut: `first` is the first pass,
// `first_c2_supported` whether its stream reported C2, `first_ar` its (matching) verdict.
// With `edge` (the disc's first or last track) the rescue record counts its reads and its decision
// says the edge was read again.
RipResult shortcut_result(const TrackFacts& facts, const secure_read::PassRecord& first, bool first_c2_supported,
                          const ArVerdict& first_ar, const std::optional<EdgeEvidence>& edge = std::nullopt);
// The record of a track committed on the secure path; `ar` is the committed pass's verdict.
RipResult secure_result(const TrackFacts& facts, const secure_read::PassRecord& committed,
                        const SecureEvidence& evidence, const ArVerdict& ar);
// The record of a track committed in normal mode; `ar` is the first pass's verdict.
RipResult normal_result(const TrackFacts& facts, const secure_read::PassRecord& first, const ArVerdict& ar);

// A resumed track's record: the stored record copied whole, with `track` set to the display
// number and `path` to this run's output path; nothing else changes. A stored value that is not
// a record starts from an empty one.
nlohmann::ordered_json resumed_result(const nlohmann::ordered_json& stored, int64_t display_number,
                                      const std::string& path);

// The label a resumed track adds to the rip's quality list: its stored `local` text, or
// RESUMED_QUALITY when that is missing or empty (the record itself keeps the empty value).
std::string resumed_quality_label(const nlohmann::ordered_json& record);

// ---- The rip-log blocks ----
// Each block ends with one empty line; indented lines begin with two spaces; the heading's
// number has at least two digits.

// A track whose uncovered edge was read again (`edge`) has one line more, naming that read and
// what it gave (`edge_line`): after the optimisation line on the shortcut, after the AccurateRip
// line on the other roads.

std::vector<std::string> resumed_block(int64_t display_number);
std::vector<std::string> shortcut_block(const TrackFacts& facts, const secure_read::PassRecord& first,
                                        bool first_c2_supported, const ArVerdict& first_ar,
                                        const std::optional<EdgeEvidence>& edge = std::nullopt);
std::vector<std::string> secure_block(const TrackFacts& facts, const secure_read::PassRecord& committed,
                                      const SecureEvidence& evidence, const ArVerdict& ar,
                                      const std::optional<EdgeEvidence>& edge = std::nullopt);
std::vector<std::string> normal_block(const TrackFacts& facts, const secure_read::PassRecord& first,
                                      const ArVerdict& ar, const std::optional<EdgeEvidence>& edge = std::nullopt);

// "  Uncovered edge: the first 5 sectors, outside the AccurateRip sums, read again at 4x:
// identical to the first pass byte for byte" (or "the last 5 sectors", "the first 5 and the last
// 5 sectors"; "not identical to the first pass", "C2 errors reported", "could not be read").
std::string edge_line(const EdgeEvidence& edge);
// The rescue decision of a shortcut track whose edge was read again and agreed.
inline constexpr const char* SHORTCUT_EDGE_DECISION =
    "AccurateRip first-pass match; uncovered edge read again, identical";

// "%08X" of the value, "--------" for none.
std::string crc_text(std::optional<uint32_t> value);

}  // namespace rip_records
