// What every whole-track pass yields and the pass that only reads: read-speed telemetry, one
// CRC-32 per 32-sector block, the pass record, and the verification read pass.
//
// A pass (this read pass, or the encoder's pass that reads and encodes at once) feeds every chunk
// of the track's PCM to one PassSums, which takes the whole-track CRC-32, the block CRCs and the
// AccurateRip v1/v2 sums over the same bytes. Everything runs on the rip worker thread; the read
// speed is set by the caller, never here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cd/pybass.h"
#include "cd/pycda.h"
#include "reading/accuraterip.h"
#include "reading/audio_sketch.h"

namespace secure_read {

inline constexpr int64_t _SECURE_BLOCK_BYTES = 75264;  // 32 sectors of 2352 bytes
inline constexpr double CD_BYTES_PER_SECOND_1X = 176400.0;
inline constexpr size_t READ_CHUNK_BYTES = 1048576;    // the most one read call asks for
inline constexpr double RECOMPUTE_INTERVAL_S = 0.25;   // least time between speed recomputations
inline constexpr double AVERAGE_FLOOR_S = 0.001;       // least elapsed time of the running average

// Seconds on a monotonic clock.
using Clock = std::function<double()>;
double monotonic_seconds();

// The speed summary of one pass.
struct TelemetrySummary {
    double seconds = 0.0;  // construction to summary, never below 0
    int64_t bytes = 0;
    double average_x = 0.0;  // bytes / seconds / 176,400; 0 when seconds is 0
    double peak_x = 0.0;     // never below average_x
};

// The read speed of one pass, in multiples of CD speed 1x. The speed is recomputed at most every
// 0.25 s, so uneven chunk times do not swing it; between recomputations `update` returns the
// previous pair.
class ReadTelemetry {
public:
    explicit ReadTelemetry(Clock clock = monotonic_seconds);

    // `total_bytes`: the pass's byte count so far. Returns (instant_x, average_x).
    std::pair<double, double> update(int64_t total_bytes);
    // The summary as of now; changes nothing.
    TelemetrySummary summary() const;

    double started() const { return started_; }
    double last_time() const { return last_time_; }
    int64_t last_bytes() const { return last_bytes_; }
    int64_t total_bytes() const { return total_bytes_; }
    double instant_x() const { return instant_x_; }
    double average_x() const { return average_x_; }
    double peak_x() const { return peak_x_; }

private:
    Clock clock_;
    double started_;
    double last_time_;
    int64_t last_bytes_ = 0;
    int64_t total_bytes_ = 0;
    double instant_x_ = 0.0;
    double average_x_ = 0.0;
    double peak_x_ = 0.0;
};

// CRC-32 (zlib's crc32, each block from 0) of every block of `block_bytes` bytes of a stream.
// The block under way is kept as its running CRC, not as bytes, so nothing is copied; the
// CRC-32 of the whole stream follows from the block CRCs without a second pass over the bytes.
class BlockHasher {
public:
    // Throws std::invalid_argument for a block size below 1.
    explicit BlockHasher(int64_t block_bytes = _SECURE_BLOCK_BYTES);

    void update(std::string_view data);
    void update(const void* data, size_t size) { update({static_cast<const char*>(data), size}); }

    // The CRCs of the completed blocks, then the CRC of the partial block when it holds bytes.
    // Changes nothing: feeding may go on.
    std::vector<uint32_t> digest() const;

    // The CRC-32 of every byte fed so far, as one crc32 run from 0 over them would give.
    uint32_t stream_crc32() const;

    int64_t block_bytes() const { return block_bytes_; }
    int64_t buffered_bytes() const { return partial_len_; }  // always below block_bytes
    int64_t total_bytes() const { return total_bytes_; }

private:
    int64_t block_bytes_;
    unsigned long combine_op_;  // zlib's operator that appends a whole block to a CRC
    std::vector<uint32_t> crcs_;
    uint32_t partial_crc_ = 0;
    int64_t partial_len_ = 0;
    uint32_t completed_crc_ = 0;  // CRC-32 of the completed blocks
    int64_t total_bytes_ = 0;
};

// The sums of one pass over one track: the whole-track CRC-32, the block CRCs and, when the pass
// knows the track's number and the track count, the AccurateRip checksums.
class PassSums {
public:
    // No AccurateRip sums when `track_no` or `total_tracks` is absent or 0. Throws
    // std::invalid_argument "invalid track number" for a number outside 1..total_tracks.
    PassSums(std::optional<int64_t> track_no, std::optional<int64_t> total_tracks, int64_t track_length);

    void update(std::string_view chunk);

    uint32_t crc32() const { return blocks_.stream_crc32(); }
    std::vector<uint32_t> block_crc32() const { return blocks_.digest(); }
    // (arv1, arv2), both nullopt without AccurateRip sums. Throws like Checksummer::digest.
    std::pair<std::optional<uint32_t>, std::optional<uint32_t>> accuraterip() const;
    // The bytes those sums cover, [begin, end) (Checksummer::summed_bytes, ending where the
    // bytes fed so far end); nullopt without AccurateRip sums.
    std::optional<std::pair<int64_t, int64_t>> accuraterip_span() const;
    int64_t bytes() const { return blocks_.total_bytes(); }
    // The bytes of the track that the AccurateRip sums leave out (the start of the disc's first
    // track, the end of its last), in whole sectors, as this pass read them: (first byte, bytes)
    // per range, in track order. Empty without AccurateRip sums or when they cover the track.
    const std::vector<std::pair<int64_t, std::string>>& edge_bytes() const { return edges_; }

private:
    BlockHasher blocks_;
    std::optional<accuraterip::Checksummer> ar_;
    std::vector<std::pair<int64_t, std::string>> edges_;  // ranges to keep; filled as bytes come
    std::vector<int64_t> edge_ends_;
};

// The record every whole-track pass returns. The read pass fills `c2_supported` and leaves
// `temp_path` absent; the encoder's pass does the opposite.
struct PassRecord {
    uint32_t crc32 = 0;
    std::optional<uint32_t> arv1;
    std::optional<uint32_t> arv2;
    // The bytes of the track that `arv1` and `arv2` cover, [begin, end); absent without them.
    // What lies outside (the start of the disc's first track, the end of its last) no database
    // match vouches for.
    std::optional<std::pair<int64_t, int64_t>> ar_span;
    std::optional<std::string> temp_path;  // encode pass: the ".part" file when not committed
    int64_t bytes = 0;
    std::optional<bool> c2_supported;      // read pass: whether the stream reports C2 errors
    int64_t c2_error_frames = 0;
    std::vector<int64_t> c2_positions;
    std::vector<uint32_t> block_crc32;
    TelemetrySummary telemetry;
    // Encode pass: the bytes no AccurateRip sum covers, in whole sectors, as read (PassSums::
    // edge_bytes), so that a second read of them can be compared byte for byte.
    std::vector<std::pair<int64_t, std::string>> edge_bytes;
    // Encode pass into a lossy format: the sketch of the audio the encoder was given, which the
    // decoded file must match (audio_sketch.h); absent otherwise.
    std::shared_ptr<const audio_sketch::Sketch> sketch;
};

using StopCallback = std::function<bool()>;
// (bytes done, bytes to read, instant_x, average_x), after every chunk.
using ProgressCallback = std::function<void(int64_t, int64_t, double, double)>;

// The verification read pass: reads the track once on a decode stream of its own (freed before
// it returns) in chunks of at most 1 MiB and returns its read-form PassRecord. When C2 was asked
// for and the stream ended early, the pass is repeated once without C2. Throws
// kerv::InterruptedError "Rip aborted by user" when `stop` is true before a chunk,
// kerv::IoError "CD stream ended early (%d/%d bytes)", and the CD layer's errors unchanged
// ("Could not open CD track ...", "... stream length does not match ...", "BASS CD read failed
// (error %s)").
PassRecord read_track_checksum(DWORD drive, DWORD physical_track, int64_t track_length,
                               const StopCallback& stop = {}, bool want_c2 = true,
                               const ProgressCallback& progress = {},
                               std::optional<int64_t> track_no = std::nullopt,
                               std::optional<int64_t> total_tracks = std::nullopt);
PassRecord read_track_checksum(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                               DWORD physical_track, int64_t track_length, const StopCallback& stop = {},
                               bool want_c2 = true, const ProgressCallback& progress = {},
                               std::optional<int64_t> track_no = std::nullopt,
                               std::optional<int64_t> total_tracks = std::nullopt,
                               const Clock& clock = monotonic_seconds);

// One attempt, without the repeat.
PassRecord _read_track_checksum_once(const pycda::Binding& cd, const pybass::Bass& bass, DWORD drive,
                                     DWORD physical_track, int64_t track_length, const StopCallback& stop = {},
                                     bool want_c2 = true, const ProgressCallback& progress = {},
                                     std::optional<int64_t> track_no = std::nullopt,
                                     std::optional<int64_t> total_tracks = std::nullopt,
                                     const Clock& clock = monotonic_seconds);

}  // namespace secure_read
