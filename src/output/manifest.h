// The archive manifest "Kerv Archive Manifest.json": the machine-readable preservation record
// that a finished rip leaves in its album folder. It lists the album, the drive, the physical
// disc facts, every album-level report of the rip and every track with the size and SHA-256 of
// its file; kerv_archive::revalidate_manifest later reads it back to prove the files unchanged.
//
// Also the drive identity text that the manifest and the disc archaeology report carry.
//
// Called on the rip worker thread; `g` is read at the moment of the call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/rip_facts.h"

namespace archive_manifest {

inline constexpr const char* SCHEMA = "kerv-archive-manifest-1";

// The drive as the documents name it: "(" + vendor + ", " + product + ")", each text quoted:
// between single quotes, or double quotes when it holds a single quote and no double quote; a
// backslash and the enclosing quote get a backslash in front; line feed, carriage return and tab
// are written \n, \r and \t, any other character that cannot be printed (controls, format
// characters, separators other than the blank, unassigned and private code points) as \x with
// two, \u with four or \U with eight lower-case hexadecimal digits; every printable character,
// also outside ASCII, stays as it is. For plain texts: ('VENDOR', 'PRODUCT').
std::string drive_identity_text(const std::string& vendor, const std::string& product);

// One text in the quoted form that drive_identity_text gives each of its two texts.
std::string quoted_text(const std::string& text);

// Writes the manifest for `results` (the rip's `RipResult` records in track order) into
// `log_dir` and returns its path. Members, written in ascending order of their names at every
// depth: `album`, `created_utc` (UTC, "YYYY-MM-DDTHH:MM:SSZ"), `cue_sheet`,
// `deemphasis_derivatives`, `disc_archaeology_report`, `disc_features`, `drive`, `htoa`,
// `replaygain`, `schema` and `tracks`. Each track is a copy of its result; when its `path` names
// an existing regular file, `file_name`, `file_size` and `sha256` are added. The text goes to a
// new temporary file in `log_dir`, is forced to the disk and renamed over any earlier manifest
// (D15). Throws kerv::OsError for the file system (a missing `log_dir` included), kerv::IoError
// for text that is not valid UTF-8, std::invalid_argument for a result that is not a record.
//
// A re-rip writes its manifest in the staging folder while the files it names are still there:
// `where` gives the place of a file whose final path the results name (its size and SHA-256 are
// taken there), and `file_name` the manifest's name there.
//
// `checked`, when given, holds the SHA-256 of files whose bytes were read whole by the check that
// found them good, by the path where they are (after `where`): such a file's `sha256` is that
// digest, the digest of what was checked, and the file is not read again. Should the file have
// changed since, the archive's audit finds it changed.
std::filesystem::path write_archive_manifest(
    const std::filesystem::path& log_dir, const std::vector<nlohmann::ordered_json>& results,
    const output_files::RipFacts& facts,
    const std::function<std::filesystem::path(const std::filesystem::path&)>& where = {},
    const std::string& file_name = {}, const std::map<std::string, std::string>* checked = nullptr);

}  // namespace archive_manifest
