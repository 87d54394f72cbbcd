// The cue sheet "Kerv CD Rip.cue" of a finished rip: the album as its track files hold it, one
// FILE per track file, with the disc's pre-emphasis flags, the gaps between the tracks as INDEX 00
// points inside the files that hold them and, when one was kept, the hidden audio before track 1.
// Also the cue time of a byte count, which the disc archaeology report uses as well.
//
// Called on the rip worker thread during finalisation; `g` is read at the moment of the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cue_sheet {

inline constexpr const char* CUE_SHEET_NAME = "Kerv CD Rip.cue";

// A stored value read as a whole number the way the album documents read track indexes,
// pregaps, index points and track numbers: an integer as it is, a finite floating-point number
// cut towards zero, true/false as 1/0, a text of decimal digits (optional sign, white space
// around it) as its value. Anything else, null included, throws std::invalid_argument naming
// `what`.
std::int64_t _int_value(const nlohmann::json& value, const std::string& what);

// The cue time "MM:SS:FF" of a byte count (a number, or a decimal text): frames of 2,352 bytes,
// rounded to the nearest frame with halves going to the even frame, a negative result taken as
// 0; 75 frames to the second, 4,500 to the minute; every field at least two digits, the minutes
// not capped. Throws std::invalid_argument for a value that is not a finite number.
std::string _cue_time_from_bytes(const nlohmann::json& byte_count);

// A value as it goes between the double quotes of a cue line: its text (null gives the empty
// text, invalid UTF-8 becomes U+FFFD, text outside ASCII stays as it is) with every double quote
// replaced by a single quote. A value from outside must never break its line (D14): every
// control character (CR and LF among them) and the Unicode line and paragraph separators become
// "_", and so does a backslash at the very end, which cue readers built on the common lexer
// (cuetools, libcue) read as an escaped closing quote.
std::string _cue_escape(const nlohmann::json& value);

// Writes `log_dir`/"Kerv CD Rip.cue" and returns its path; writes nothing and returns nullopt
// when `results` is empty.
//
// `results`: the rip's `RipResult` records in track order (reads `path` and `title`; a FILE line
// names the path from `log_dir`, the bare file name for a file beside the sheet);
// `disc_features`: the `DiscFeatures` record, null for none (reads `pregap_bytes`, keyed by the
// physical 0-based track index as decimal text, and `pre_emphasis_tracks`, 1-based physical
// numbers); `htoa_report`: the `HtoaReport`, null for none (reads `path` and `crc32`).
// From `g`: `discartist`, `disctitle`, and `tracks` (the record at a result's position gives
// `track_index`, `artist` and `length_bytes`, the bytes of its file).
//
// Each track file runs from its INDEX 01 to the next track's INDEX 01, so it holds the next
// track's gap: that track's TRACK lines and its INDEX 00 (at the file's length less the gap) are
// written inside this file's range, and its own FILE holds its INDEX 01 00:00:00. The lead-in
// (kerv_disc::LEAD_IN_BYTES) that starts the first track's pregap is never written. A kept hidden
// track is the FILE of track 1's INDEX 00; hidden audio that was not kept, and a gap that lies in
// no file of the sheet (its previous physical track has none), is a PREGAP. A gap in a file of
// unknown length gets no line. Read with the files end to end, the index points are the disc's.
//
// The file: UTF-8 with a byte-order mark, every line ended by CR LF, the last one included;
// no CATALOG, ISRC, REM GENRE or REM DATE lines. A result without a path gives no lines and its
// TRACK number is not used. An earlier sheet is replaced in one step through a temporary file.
//
// Throws kerv::OsError when the file cannot be written, std::invalid_argument for a result or
// track record that is not a record, a `track_index`, pregap or length that is not a whole
// number, or a track or hidden-track path that cannot be made relative to `log_dir`.
std::optional<std::filesystem::path> write_cue_sheet(const std::filesystem::path& log_dir,
                                                     const std::vector<nlohmann::ordered_json>& results,
                                                     const nlohmann::ordered_json& disc_features,
                                                     const nlohmann::ordered_json& htoa_report = nullptr);

}  // namespace cue_sheet
