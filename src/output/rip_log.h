// The rip-log file "Kerv CD Rip.log" and the small status texts of a finished track: its archive
// status and the label of where its metadata came from.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/wxg.h"

namespace rip_log {

inline constexpr const char* RIP_LOG_NAME = "Kerv CD Rip.log";

// Writes the rip worker's log lines to `log_dir`/"Kerv CD Rip.log", creating the folder with its
// missing parents: the lines joined by LF, white space at the end of the whole text removed, one
// LF after it (an empty list gives a file of one LF), UTF-8 (invalid sequences replaced by
// U+FFFD). An earlier log is replaced in one step through a temporary file. Returns the path.
// Throws kerv::OsError when the folder or the file cannot be written.
std::filesystem::path write_rip_log(const std::filesystem::path& log_dir, const std::vector<std::string>& lines);

// The archive status of a finished track from its local quality label, its AccurateRip text and
// its AccurateRip confidence (true when a non-zero number, non-empty text or list, or true):
// "ARCHIVE VERIFIED" with a confidence; else, when the AccurateRip text holds "mismatch" in any
// letter case, "WARNING: AccurateRip mismatch" for a label beginning "SECURE:" and "WARNING:
// unverified mismatch" for any other; else "SECURE (local)" for a secure label and "RIPPED
// (unverified)" for the rest. Never throws.
std::string _archive_status(const nlohmann::json& local, const nlohmann::json& accuraterip,
                            const nlohmann::json& confidence) noexcept;

// Where a track's metadata came from: the record's `metadata_source` when a non-empty record is
// given and that text is not empty; else `g.metadata_source`, or "manual" when that is unset or
// empty. Never throws.
std::string _metadata_source_label(const wxg::TrackRecord* track = nullptr) noexcept;

}  // namespace rip_log
