// The adaptive block rescue: when two whole passes over a track disagree, the blocks whose CRCs
// differ are re-read on their own a few times ("targeted reads"), the CRC the re-reads agree on
// votes for the pass it matches, and when every differing block sides with the same pass that
// pass is named. Otherwise the caller falls back to a third whole pass.
//
// Runs on the rip worker thread; every targeted read opens its own decode stream and frees it
// before it returns. The caller sets the drive's speed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cd/pybass.h"
#include "cd/pycda.h"
#include "reading/secure_read.h"

namespace block_rescue {

inline constexpr int64_t READ_REQUEST_BYTES = 65536;  // the most one targeted read request asks for
inline constexpr int MAX_ATTEMPTS_PER_BLOCK = 3;
inline constexpr int DEFAULT_MAX_BLOCKS = 48;          // about 20.5 seconds of audio

// One targeted read of one block.
struct BlockReading {
    uint32_t crc32 = 0;           // zlib CRC-32 of exactly the block's bytes
    int64_t c2_error_frames = 0;  // the stream's C2 count after the read
    bool c2_supported = false;
};

// The verdict on one track.
struct RescueVerdict {
    std::vector<int64_t> mismatches;      // differing blocks, ascending
    std::string ranges = "none";          // their time ranges
    std::optional<std::string> decision;  // "first", "second" or none
    int64_t targeted_reads = 0;           // attempts made, also those that gave no reading
    std::vector<int64_t> unresolved;      // blocks that could not be settled, in order processed
};

// Indices where the two block CRC lists differ, ascending; an index only the longer list has
// counts as differing.
std::vector<int64_t> _mismatch_blocks(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

// "%d:%06.3f" of whole minutes and the rest of the seconds; negative values count as 0.
std::string _clock_text(double seconds);

// Runs of consecutive indices (in the order given) as "start-end" time texts joined by ", ";
// "none" for an empty list.
std::string _format_block_ranges(const std::vector<int64_t>& indices);

// One targeted read of block `block_index` of the track on a fresh decode stream (freed on every
// way out). nullopt when the block lies beyond the track, the stream cannot be positioned, or a
// read gives no bytes before the block is complete. The CD layer's open and read errors pass out
// unchanged.
std::optional<BlockReading> read_track_block_crc(DWORD drive, DWORD physical_track, int64_t block_index,
                                                 int64_t track_length, bool want_c2 = true);
std::optional<BlockReading> read_track_block_crc(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                                 DWORD physical_track, int64_t block_index, int64_t track_length,
                                                 bool want_c2 = true);

// One targeted read of the bytes [begin, begin + length) of the track.
struct RangeReading {
    std::string bytes;            // exactly `length` bytes
    int64_t c2_error_frames = 0;  // the stream's C2 count after the read
};

// One targeted read of `length` bytes from byte `begin` of the track on a fresh decode stream
// (freed on every way out), as read_track_block_crc reads a block. nullopt when the range is
// empty or runs past the track, the stream cannot be positioned, or a read gives no bytes before
// the range is complete. The CD layer's open and read errors pass out unchanged.
std::optional<RangeReading> read_track_range(DWORD drive, DWORD physical_track, int64_t begin, int64_t length,
                                             int64_t track_length, bool want_c2 = true);
std::optional<RangeReading> read_track_range(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                             DWORD physical_track, int64_t begin, int64_t length,
                                             int64_t track_length, bool want_c2 = true);

// The verdict for the block CRC lists of the first and the second pass. Reads nothing when no
// block differs or more than `max_blocks` do. Throws kerv::InterruptedError "Rip aborted by
// user" when `stop` is true before a block; read errors pass out unchanged.
RescueVerdict adaptive_block_verdict(DWORD drive, DWORD physical_track, int64_t track_length,
                                     const std::vector<uint32_t>& first_blocks,
                                     const std::vector<uint32_t>& second_blocks,
                                     const secure_read::StopCallback& stop = {},
                                     int64_t max_blocks = DEFAULT_MAX_BLOCKS);
RescueVerdict adaptive_block_verdict(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                     DWORD physical_track, int64_t track_length,
                                     const std::vector<uint32_t>& first_blocks,
                                     const std::vector<uint32_t>& second_blocks,
                                     const secure_read::StopCallback& stop = {},
                                     int64_t max_blocks = DEFAULT_MAX_BLOCKS);

}  // namespace block_rescue
