// The disc archaeology report "Kerv Disc Archaeology.txt": a plain-text page beside the album
// that tells a reader, or a screen-reader user, what was found out about the physical disc and
// what was done with it: drive and album, UPC/MCN, mixed mode, audio and data tracks,
// pre-emphasis, the pregap, index points and ISRC of every track, the CD-Text, the outcome of the
// hidden-track check and of the de-emphasised copies, and three closing sentences on how to read
// them.
//
// Called on the rip worker thread during finalisation, after the cue sheet; `g` is read at the
// moment of the call.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace disc_archaeology {

inline constexpr const char* REPORT_NAME = "Kerv Disc Archaeology.txt";

// Writes `log_dir`/"Kerv Disc Archaeology.txt" and returns its path.
//
// `disc_features`: the `DiscFeatures` record (reads `upc`, `mixed_mode`, `audio_tracks`,
// `data_tracks`, `pre_emphasis_tracks`, and `pregap_bytes`, `indexes`, `isrc` keyed by the
// physical 0-based track index as decimal text, and `cdtext`); `htoa_report`: the `HtoaReport`
// (reads `status`, `path`, `crc32`, `analysis`); `deemphasis_report`: the `DeemphasisReport`
// (reads `status` and `files`). Null or an empty record stands for none; absent members give the
// report's default texts ("not available", "none reported", "none", "not checked", "(No CD-TEXT
// reported.)"). `drive`: the (vendor, product) pair of the drive's identity, written as
// drive_identity_text gives it. From `g`: `disctitle`, `discartist`, `musicbrainz_discid` and the
// `track_index` of each record of `tracks`.
//
// The file: UTF-8 with a byte-order mark, every line ended by CR LF, the last one included; a
// line end inside a value (CR LF, CR or LF) is written as CR LF too, so the file holds no other
// line end. An earlier report is replaced in one step through a temporary file.
//
// Throws kerv::OsError when the file cannot be written, std::invalid_argument for a track record
// that is not a record, or a `track_index`, pregap, index, LBA, RMS or de-emphasis track number
// that is not a number.
std::filesystem::path write_disc_archaeology_report(const std::filesystem::path& log_dir,
                                                    const nlohmann::ordered_json& disc_features,
                                                    const nlohmann::ordered_json& htoa_report,
                                                    const nlohmann::ordered_json& deemphasis_report,
                                                    const std::pair<std::string, std::string>& drive);

}  // namespace disc_archaeology
