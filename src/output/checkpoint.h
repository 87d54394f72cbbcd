// The rip checkpoint ".Kerv Rip Checkpoint.json" in the output folder: after every track it
// reads, the rip records the finished tracks (each `RipResult` with the SHA-256 of its file) and
// an identity of the disc and album, so that a rip cut short costs none of the tracks already
// done. A later rip takes a stored track over only when everything still agrees (D11): the same
// identity (disc IDs, album, album artist, track count and every track length), the same output
// path as this run gives the track, and a file that still hashes to the stored SHA-256. A
// checkpoint that is missing, unreadable, malformed, from another disc or outdated resumes
// nothing and is never trusted.
//
// Called on the rip worker thread only; `g` is read at the moment of the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/rip_facts.h"

namespace rip_checkpoint {

inline constexpr const char* CHECKPOINT_NAME = ".Kerv Rip Checkpoint.json";
inline constexpr const char* SCHEMA = "kerv-rip-checkpoint-1";

// A checkpoint larger than this is not read (nothing resumes). One of 99 tracks is well under a
// megabyte; the bound keeps a hostile file (a link to /dev/zero) from filling memory.
inline constexpr std::size_t MAX_CHECKPOINT_BYTES = 64u * 1024u * 1024u;

// The checkpoint's absolute path: CHECKPOINT_NAME in output_naming::output_root(), computed anew
// from `g.outputdir` at every call.
std::filesystem::path _rip_checkpoint_path();

// The identity of the current rip, its members in this order: `musicbrainz_disc_id`,
// `accuraterip_disc_id` (empty text without one), `album`, `album_artist`, `track_count` (the
// number of records in `g.tracks`) and `track_lengths` (facts.track_lengths).
nlohmann::ordered_json _rip_identity(const output_files::RipFacts& facts);

// The SHA-256 of the file as 64 lower-case hexadecimal digits (kerv_archive::sha256_file).
// Throws kerv::OsError when the file cannot be read.
std::string _sha256_file(const std::filesystem::path& path);

// Writes the checkpoint for `results` (the `RipResult` records of the rip so far, resumed ones
// included) and returns its path. One entry per result whose `path` names an existing regular
// file: `track_index` (the result's `track` minus 1; a missing or null `track` counts as 0),
// `sha256` of the file and the result itself. The output folder is created when missing; the
// text goes to a new temporary file beside the checkpoint, is forced to the disk and renamed over
// it, so the previous checkpoint stays whole until the new one is complete. Throws on any
// failure (kerv::OsError for the file system, kerv::IoError for text that is not valid UTF-8,
// std::invalid_argument for a result that is not a record or a `track` that is not a number).
//
// `checked`, when given, holds the SHA-256 of files whose bytes were read whole by the check that
// found them good (by path): such a file's entry takes that digest, the digest of what was
// checked, instead of reading the file again. Should the file have changed since, its digest no
// longer matches, and the next rip reads the track again rather than resume an unchecked file.
std::filesystem::path _save_rip_checkpoint(const output_files::RipFacts& facts,
                                           const std::vector<nlohmann::ordered_json>& results,
                                           const std::map<std::string, std::string>* checked = nullptr);

// The tracks that may be taken over, by 0-based list position, each with its stored `RipResult`
// (members in their stored order). `output_paths` holds this run's absolute output path of each
// track of `g.tracks` by list position; a stored track is resumed only when its stored `path`
// equals that path exactly and the file there still hashes to the stored digest (letter case of
// the digest aside). Of several entries for one position the last counts. Empty when there is no
// checkpoint, it is not a regular file, larger than MAX_CHECKPOINT_BYTES, not valid JSON, its
// identity differs from _rip_identity(facts) in any member, any entry is malformed, or a stored
// file exists but cannot be hashed. The stored `schema` is not compared. Never throws for anything
// found on the disk.
std::map<std::int64_t, nlohmann::ordered_json> _load_rip_checkpoint(
    const output_files::RipFacts& facts, const std::vector<std::filesystem::path>& output_paths);

// Removes the checkpoint file; a missing file or any other failure is ignored.
void _clear_rip_checkpoint() noexcept;

}  // namespace rip_checkpoint
