// AccurateRip: the disc identity computed from the table of contents (the two AccurateRip disc
// ids and the FreeDB/CDDB id used in the database's file names) and the AccurateRip v1 and v2
// checksums of one track's PCM, taken while the PCM streams past. Pure computation: no I/O and
// no global state.
//
// Addresses given here are absolute sectors: logical block 0 lies at 150, so the first track of
// an ordinary disc starts at 150. The CD layer reports track 1 at 0; callers add 150.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace accuraterip {

inline constexpr int64_t LEAD_IN_FRAMES = 150;  // sectors subtracted for id1 and id2
inline constexpr int64_t SECTOR_FRAMES = 588;   // stereo sample frames per sector
// Frames left out at the start of the first track and at the end of the last one.
inline constexpr int64_t FIRST_LAST_SKIP_FRAMES = SECTOR_FRAMES * 5;  // 2940
// The database's address (plain HTTP); tests and users point it elsewhere through the program's
// network endpoints, which hand their base to DiscId::url.
inline constexpr std::string_view DB_BASE = "http://www.accuraterip.com/accuraterip/";

// The low 32 bits of a whole number.
constexpr uint32_t _u32(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value)); }

// The decimal digit sum of max(0, n).
int64_t _cddb_sum(int64_t n);

// A disc's AccurateRip identity. Made only by make_disc_id; immutable.
struct DiscId {
    int tracks = 0;    // number of audio tracks
    uint32_t id1 = 0;  // AccurateRip disc id 1
    uint32_t id2 = 0;  // AccurateRip disc id 2
    uint32_t cddb = 0; // FreeDB/CDDB id as AccurateRip uses it

    // "003-00015dce-00048e9b-08025603": the track count with at least three digits, then the
    // three ids as eight lower-case hexadecimal digits each, joined by "-".
    std::string text() const;
    // The database file of the disc: `base`, then the lowest three hexadecimal digits of id1
    // (lowest first) as one-digit folders, then "dBAR-<text>.bin". A base without a final "/"
    // gets one.
    std::string url(std::string_view base = DB_BASE) const;

    bool operator==(const DiscId&) const = default;
};

// (id1, id2) of the audio tracks' absolute starts and the absolute lead-out.
std::pair<uint32_t, uint32_t> accuraterip_ids(std::span<const int64_t> audio_lba_offsets, int64_t leadout_lba);

// The FreeDB/CDDB id of all tracks' absolute starts (audio and data) and the lead-out. Throws
// std::invalid_argument "No TOC track offsets" for an empty list.
uint32_t freedb_id(std::span<const int64_t> all_lba_offsets, int64_t leadout_lba);

// The disc identity: the AccurateRip ids see the audio tracks only, the FreeDB id all tracks.
DiscId make_disc_id(std::span<const int64_t> audio_lba_offsets, std::span<const int64_t> all_lba_offsets,
                    int64_t leadout_lba);

// The AccurateRip v1 and v2 checksums of one pass over one track. Construct once per pass,
// `update` with every chunk in order (any length), `digest` at the end. Holds at most three
// carried bytes; one 32x32->64-bit product per stereo frame.
class Checksummer {
public:
    // `track_no` 1-based within `total_tracks`; `total_pcm_bytes` the track's declared length.
    // Throws std::invalid_argument "invalid track number" unless 1 <= track_no <= total_tracks.
    Checksummer(int64_t track_no, int64_t total_tracks, int64_t total_pcm_bytes);

    void update(std::string_view data);
    void update(const void* data, size_t size) { update({static_cast<const char*>(data), size}); }

    // (ARv1, ARv2). Throws std::invalid_argument "PCM byte count is not stereo-frame aligned"
    // while 1 to 3 bytes are carried; changes nothing, so feeding may go on.
    std::pair<uint32_t, uint32_t> digest() const;

    int64_t track_no() const { return track_no_; }
    int64_t total_tracks() const { return total_tracks_; }
    int64_t nframes() const { return nframes_; }
    int64_t sum_from() const { return sum_from_; }
    int64_t sum_to() const { return sum_to_; }
    int64_t multiplier() const { return multiplier_; }

    // The bytes of the declared length whose frames the sums take, [begin, end): all of the
    // track but the frames before `sum_from` (first track) and after `sum_to` (last track).
    // begin == end when no frame is summed: a first or last track of 2,940 frames or fewer.
    std::pair<int64_t, int64_t> summed_bytes() const;

private:
    // Sums the whole frames at `p` (count `n`), the first of which has position multiplier_.
    void sum_frames(const unsigned char* p, int64_t n);

    int64_t track_no_;
    int64_t total_tracks_;
    int64_t nframes_;
    int64_t sum_from_;
    int64_t sum_to_;
    int64_t multiplier_ = 1;
    uint32_t lo_ = 0;
    uint32_t hi_ = 0;
    unsigned char carry_[4] = {};
    int carry_len_ = 0;
};

}  // namespace accuraterip
