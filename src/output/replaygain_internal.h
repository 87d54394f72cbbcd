// What the parts of the ReplayGain step share among themselves; not for use outside them.
// replaygain.cpp holds the album step and the run helpers, replaygain_measure.cpp the scans and
// fingerprints, replaygain_tag.cpp the re-tags and their checks, replaygain_scan.cpp the
// measurements taken while the rip goes on, replaygain_jobs.cpp the runs side by side.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/kerv_process.h"
#include "output/replaygain.h"

namespace replaygain {

// --- replaygain.cpp ---

// One ffmpeg or ffprobe run with RUN_TIMEOUT; a time-out is a failed run, not an exception.
kerv_process::RunResult run_tool(const std::vector<std::string>& argv, std::vector<int> pass_fds = {});
// The run ended by itself with status 0.
bool succeeded(const kerv_process::RunResult& r);
// The path as ffmpeg is given it: absolute, so that no name is ever read as an option ("-x"),
// standard input ("-") or a protocol ("a:b").
std::string ffmpeg_path_arg(const std::filesystem::path& p);
void remove_quietly(const std::filesystem::path& p) noexcept;
// The file name's extension without its dot, in lower case; empty when there is none.
std::string lower_extension(const std::filesystem::path& path);

// --- replaygain_measure.cpp ---

// The ffmpeg command of a scan of the input `args`, and its figures.
std::vector<std::string> scan_argv(const std::vector<std::string>& args);
std::optional<ReplayGainMeasurement> scan_result(const kerv_process::RunResult& r);
// The ffmpeg command of the packet fingerprint of `file`, and the fingerprint it printed.
std::vector<std::string> fingerprint_argv(const std::filesystem::path& file);
std::optional<std::string> fingerprint_result(const kerv_process::RunResult& r);

// --- replaygain_tag.cpp ---

// The copy's packets are the original's (nullopt: the original's fingerprint could not be taken,
// so nothing can be proven and the copy is refused).
bool packets_match(const std::optional<std::string>& original_fingerprint, const std::filesystem::path& copy);
// The copy carries every tag just written with exactly its value; true without ffprobe.
bool tags_match(const std::optional<std::filesystem::path>& ffprobe, const std::filesystem::path& copy,
                const ReplayGainMeasurement& track_rg, const std::optional<ReplayGainMeasurement>& album_rg);
// FLAC, MP3 or Ogg: a container that carries the tags.
bool is_retagged_kind(const std::filesystem::path& path);
bool is_flac(const std::filesystem::path& path);
// Whether the copy check needs the original's packet fingerprint.
bool needs_fingerprint(const std::filesystem::path& path);
// A FLAC copy checked by reading both files (flac_copy).
bool flac_copy_matches(const std::filesystem::path& original, const std::filesystem::path& copy,
                       const ReplayGainMeasurement& track_rg, const std::optional<ReplayGainMeasurement>& album_rg,
                       std::string* copy_sha256 = nullptr, std::string* original_sha256 = nullptr);
std::filesystem::path retag_temp_path(const std::filesystem::path& path);
// Makes the re-tagged copy of one file at `temp` (a FLAC file written by the program, any other by
// ffmpeg); false (nothing left at `temp`, `why` set) when it could not be made.
bool make_copy(const std::filesystem::path& path, const std::filesystem::path& temp,
               const ReplayGainMeasurement& track_rg, const std::optional<ReplayGainMeasurement>& album_rg,
               const std::optional<std::string>& fingerprint, std::string& why);

// Tests only: `hook` (when set) is called with the copy's name once a FLAC copy is written, before
// the program makes sure that the name still holds it. Set it while no re-tag runs.
void _set_flac_copy_written_hook(std::function<void(const std::filesystem::path&)> hook);

inline constexpr const char* NOT_MEASURED = "its loudness could not be measured";
inline constexpr const char* AUDIO_DIFFERS = "the re-tagged copy did not hold exactly the file's streams";
inline constexpr const char* TAGS_DIFFER = "the re-tagged copy did not read back with its ReplayGain tags";

// At most this many files are re-tagged by one ffmpeg run, and at most RETAG_GROUP_RUNS such
// runs go on at the same time (a 99-track album: four groups, two runs at once, about 67 MB each).
inline constexpr std::size_t RETAG_GROUP = 25;
inline constexpr std::size_t RETAG_GROUP_RUNS = 2;

struct RetagFile {
    std::filesystem::path path, temp;
    ReplayGainMeasurement track_rg;
};

// Makes the re-tagged copies of several files in one ffmpeg run; false (nothing left at any
// copy's name) when they could not all be made.
bool make_copies(const std::vector<RetagFile>& files, const std::optional<ReplayGainMeasurement>& album_rg);
// Puts the checked copy in the track file's place in one atomic rename.
void replace_with_copy(const std::filesystem::path& temp, const std::filesystem::path& path);

}  // namespace replaygain
