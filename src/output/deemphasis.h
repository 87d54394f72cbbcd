// De-emphasised playback copies: the archival track files keep the samples exactly as read, and
// for listening each track recorded with pre-emphasis gets a separate FLAC copy with the CD
// de-emphasis curve applied (ffmpeg's `aemphasis` filter in reproduction mode), in the folder
// "Playback - de-emphasized" of the album folder.
//
// A copy is no longer pre-emphasised, so it never carries the source's `kerv_pre_emphasis` tag:
// a player or a later tool that trusts that tag would otherwise de-emphasise it a second time.
//
// Runs on the rip worker thread during finalisation; reads `g.tracks`.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace deemphasis {

inline constexpr const char* OUTPUT_FOLDER = "Playback - de-emphasized";

// One conversion is stopped after this long and counts as failed (D13).
inline constexpr std::chrono::milliseconds RUN_TIMEOUT{std::chrono::minutes(30)};

// The copy's file name: the source's name without its last extension, then
// " - de-emphasized.flac" ("01 - A.B.wav" gives "01 - A.B - de-emphasized.flac").
std::string _copy_name(const std::filesystem::path& src);

// The ffmpeg command that writes the de-emphasised copy of `src` to `dest`: the first audio
// stream only, aemphasis=type=cd:mode=reproduction, 44100 Hz, FLAC from 32-bit samples, the tags
// KERV_DERIVATIVE and KERV_SOURCE_FILE, and the pre-emphasis tag removed.
std::vector<std::string> _deemphasis_command(const std::filesystem::path& src, const std::filesystem::path& dest);

// Writes the copies and returns the DeemphasisReport:
//   {"status": "not-needed", "files": []} when `disc_features` lists no pre-emphasised track
//   (nothing is created); otherwise the output folder is created and
//   {"status": "created" | "failed", "files": [{"track", "path", "sha256"}...],
//    "failures": [{"track", "error"}...]}.
// `results` are the rip's `RipResult` records in track order (only `path` is read); the result at
// list position i is converted when the physical index of `g.tracks[i]` (its `track_index`, or i
// when there is no such record or member) plus 1 is in `pre_emphasis_tracks`. A result without an
// existing track file is skipped without an entry. A copy is written under "<copy>.part" and
// renamed to its name only once checked: ffmpeg ended with status 0 and wrote no error line, and
// the copy decodes to its end with as much audio as its track file; otherwise it is a failure
// (with ffmpeg's error text or the check's sentence) and no file is left at either name. The
// output folder is made, and entered, only as a real folder, never through a link at its name. Throws when the folder cannot be created, ffmpeg cannot be started, a copy cannot
// be hashed (kerv::OsError) or a `track_index` is not a whole number (std::invalid_argument).
nlohmann::ordered_json generate_deemphasis_derivatives(const std::vector<nlohmann::ordered_json>& results,
                                                       const std::optional<nlohmann::ordered_json>& disc_features,
                                                       const std::filesystem::path& log_dir);

}  // namespace deemphasis
