// A disc of a virtual drive: a cue sheet with its raw 16-bit stereo image (one or more FILEs
// ... BINARY), checked once when it is inserted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vcd {

constexpr int64_t kSectorBytes = 2352;
constexpr int64_t kSectorSamples = 588;  // stereo sample frames of 4 bytes
constexpr int64_t kLeadIn = 150;         // sectors from absolute 00:00:00 to LBA 0
// The longest disc: its lead-out must still have an absolute time of at most 99:59:74, the
// last address a CD has. This also keeps every byte length and position of a track or of the
// first pregap below 2^31, so the 32-bit lengths and the C2 callback's `int` position never wrap.
constexpr int64_t kMaxDiscSectors = 100 * 60 * 75 - 1 - kLeadIn;  // 449,849 sectors, 99:57:74
static_assert((kMaxDiscSectors + kLeadIn) * kSectorBytes < (int64_t{1} << 31));

struct Index {
    int number;
    int64_t lba;
};

struct Track {
    int number = 0;
    bool data = false;
    bool pre = false, dcp = false, four_channel = false;
    std::string isrc, title, performer;
    std::vector<Index> indexes;  // in cue order, numbers and LBAs increasing
    int64_t start = 0;           // INDEX 01
    int64_t end = 0;             // exclusive: where the track's audio stops

    int64_t index(int n) const {
        for (const Index& i : indexes)
            if (i.number == n) return i.lba;
        return -1;
    }
};

// One FILE of the image: sectors [first, first + sectors) of the disc.
struct Segment {
    int fd = -1;
    int64_t first = 0, sectors = 0;
};

class Disc {
public:
    ~Disc();
    Disc() = default;
    Disc(const Disc&) = delete;
    Disc& operator=(const Disc&) = delete;

    std::filesystem::path cue;
    std::string catalog, title, performer, genre;
    std::vector<Track> tracks;
    std::vector<Segment> segments;
    int64_t image_sectors = 0;

    // Copies disc samples [first, first + count) (4 bytes each) into out; samples outside the
    // image read as zeros. Never reads past the image files. Returns how many samples from
    // `first` on are good: fewer than `count` when an image file fails to read or has become
    // shorter since the disc was loaded; what follows them in `out` must not be used.
    int64_t read_samples(int64_t first, int64_t count, unsigned char* out) const;
    bool has_cdtext() const;
};

// Loads a cue sheet and opens its image. On failure returns null and sets `fault` to a short
// sentence naming what is wrong.
std::shared_ptr<const Disc> load_disc(const std::filesystem::path& cue, std::string& fault);

}  // namespace vcd
