// The check of a FLAC file's re-tagged copy, done by reading both files ourselves: a stream copy
// re-muxes only the metadata blocks, so a faithful copy holds the original's STREAMINFO, its
// pictures and every byte of its audio frames unchanged, and carries the new tags in its Vorbis
// comment. Comparing the frames byte for byte proves more than a hash of decoded or demuxed
// packets, and costs no child process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flac_copy {

// What the check reads of a FLAC file: the metadata blocks it compares and where the frames begin.
struct Layout {
    std::string streaminfo;                                   // the STREAMINFO block's body
    std::vector<std::string> pictures;                        // every PICTURE block's body, in order
    std::vector<std::pair<std::string, std::string>> comments;  // the Vorbis comment's fields, in order
    std::uint64_t frames_offset = 0;                          // the first byte after the metadata
    std::uint64_t size = 0;                                   // the whole file
};

// The layout of `file`; nullopt for anything that is not a regular file (never waited on: a
// named pipe or a device is refused at once), cannot be read, or is not a well-formed FLAC
// stream (no "fLaC", a block running past the end, no STREAMINFO of 34 bytes first, more than
// one Vorbis comment, a comment field without "=", metadata over 64 MiB).
std::optional<Layout> read_layout(const std::filesystem::path& file);

// True when `copy` is a faithful re-tagged copy of `original`: both read as FLAC, the same
// STREAMINFO and pictures, the same frames byte for byte, for each of `tags` a comment field
// whose name matches in any letter case and whose value is exactly the one given, and every
// comment field of the original (but REPLAYGAIN_* and ENCODER) in the copy with its value.
bool is_faithful_copy(const std::filesystem::path& original, const std::filesystem::path& copy,
                      const std::vector<std::pair<std::string, std::string>>& tags);

}  // namespace flac_copy
