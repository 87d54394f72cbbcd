// A FLAC file's re-tagged copy, written and checked by reading the files ourselves. The copy
// changes only the Vorbis comment: it holds the original's other metadata blocks (STREAMINFO,
// pictures and the rest) and every byte of its audio frames unchanged, and carries the new tags
// in its comment. Writing it here costs far less than starting a program to do it; comparing the
// frames byte for byte proves more than a hash of decoded or demuxed packets, and costs no child
// process either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flac_copy {

// One metadata block as the file holds it.
struct Block {
    int type = 0;              // 0 STREAMINFO, 4 VORBIS_COMMENT, 6 PICTURE, ...
    std::uint64_t body = 0;    // where its body starts (after the 4-byte header)
    std::uint32_t length = 0;  // the body's length
};

// What the copy and its check read of a FLAC file: the metadata blocks and where the frames begin.
struct Layout {
    std::string streaminfo;                                   // the STREAMINFO block's body
    std::vector<std::string> pictures;                        // every PICTURE block's body, in order
    bool has_comment = false;                                 // a VORBIS_COMMENT block is there
    std::string vendor;                                       // its vendor string
    std::vector<std::pair<std::string, std::string>> comments;  // its fields, in order (split at the first "=")
    std::vector<Block> blocks;                                // every metadata block, in order
    std::uint64_t frames_offset = 0;                          // the first byte after the metadata
    std::uint64_t size = 0;                                   // the whole file
};

// The layout of `file`; nullopt for anything that is not a regular file (never waited on: a
// named pipe or a device is refused at once), cannot be read, or is not a well-formed FLAC
// stream (no "fLaC", a block running past the end, no STREAMINFO of 34 bytes first, more than
// one Vorbis comment, a comment field without "=", metadata over 64 MiB).
std::optional<Layout> read_layout(const std::filesystem::path& file);

// Writes the re-tagged copy of `original` to `out`, a new empty file open for writing: "fLaC",
// the original's metadata blocks in their order, each byte for byte but the Vorbis comment, which
// is built anew with the original's vendor string, every field of the original whose name is not
// REPLAYGAIN_TRACK_GAIN, _TRACK_PEAK, _ALBUM_GAIN or _ALBUM_PEAK (in any letter case) in its order
// and with its bytes, then the fields of `tags` in their order (a file without a comment gets one
// after its last block); the last-block flag is set on the last block only. Then the audio frames,
// byte for byte. `original` is read as read_layout reads it. False, with `why` set, when it is no
// well-formed FLAC file, the comment would not fit in a block (24-bit length), or a read or write
// fails; `out` then holds a part of the copy, which the caller discards.
bool write_retagged_copy(const std::filesystem::path& original, int out,
                         const std::vector<std::pair<std::string, std::string>>& tags, std::string& why);

// True when `copy` is a faithful re-tagged copy of `original`: both read as FLAC, the same
// STREAMINFO and pictures, the same frames byte for byte, for each of `tags` a comment field
// whose name matches in any letter case and whose value is exactly the one given, and every
// comment field of the original (but REPLAYGAIN_* and ENCODER) in the copy with its value.
// With `copy_sha256` given and the copy faithful, it gets the SHA-256 (lower-case hexadecimal) of
// every byte of the copy as the check read it; `original_sha256` likewise of the original.
bool is_faithful_copy(const std::filesystem::path& original, const std::filesystem::path& copy,
                      const std::vector<std::pair<std::string, std::string>>& tags,
                      std::string* copy_sha256 = nullptr, std::string* original_sha256 = nullptr);

}  // namespace flac_copy
