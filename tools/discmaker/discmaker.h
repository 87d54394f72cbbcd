// The virtual disc maker: writes a cue sheet with its raw image, and a drives file, for the
// virtual CD drives. Used by the kerv-make-disc tool, by tests (fixtures made at test time)
// and by benchmarks and the demo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace discmaker {

constexpr int kSectorBytes = 2352;
constexpr int kSectorsPerSecond = 75;

struct TrackSpec {
    int sectors = 75 * 30;          // length from INDEX 01 to the next track (or the end)
    bool data = false;              // a MODE1/2352 data track instead of audio
    bool pre_emphasis = false;      // FLAGS PRE
    bool copy_permitted = false;    // FLAGS DCP
    int pregap_sectors = 0;         // INDEX 00 this many sectors before INDEX 01 (audio in the image)
    std::vector<int> extra_indexes; // INDEX 02, 03, ...: offsets in sectors after INDEX 01
    std::string isrc;               // ISRC line when not empty
    std::string title;              // CD-Text TITLE when not empty
    std::string performer;          // CD-Text PERFORMER when not empty
    bool four_channel = false;      // FLAGS 4CH
};

struct DiscSpec {
    std::string name = "disc";      // <name>.cue and <name>.bin
    std::vector<TrackSpec> tracks;
    int hidden_audio_sectors = 0;   // audio before track 1's INDEX 01 (track 1 INDEX 00 at 0)
    std::string catalog;            // UPC/EAN: CATALOG line when not empty
    std::string title;              // disc CD-Text
    std::string performer;
    std::string genre;              // REM GENRE
    uint32_t seed = 1;              // the audio is a deterministic function of the seed
};

// An audio track of `sectors` sectors after `pregap_sectors` of pregap (the common case in tests;
// designated initializers of the structs draw -Wmissing-field-initializers).
TrackSpec audio_track(int sectors, int pregap_sectors = 0);

// A disc of `tracks` audio tracks of `sectors_per_track` sectors each, without pregaps.
DiscSpec simple_disc(int tracks, int sectors_per_track, uint32_t seed = 1);

// Writes <dir>/<name>.cue and <dir>/<name>.bin (dir is created) and returns the cue's path.
// The audio is music-like (tones, harmonics, envelope and a little noise), never silence.
std::filesystem::path make_disc(const DiscSpec& spec, const std::filesystem::path& dir);

// `sectors` sectors of generated 16-bit little-endian stereo PCM, starting at absolute sector
// `first_sector` of a disc made with `seed`: the same arguments always give the same bytes.
std::string generate_audio(uint32_t seed, int64_t first_sector, int64_t sectors);

// Where each track lies in the image (sectors from LBA 0, the first sector of the image).
struct TrackLayout {
    int number = 0;                 // 1-based
    bool data = false;
    int64_t start = 0;              // first sector of the track: INDEX 00, or INDEX 01 without pregap
    int64_t index01 = 0;            // INDEX 01
    int64_t end = 0;                // one past the last sector (the next track's start)
    std::vector<int64_t> indexes;   // INDEX 02, 03, ... as absolute sectors
};

// The layout of the disc. Throws std::invalid_argument when the spec cannot be written
// (no tracks or more than 99, non-positive lengths, indexes out of order or outside the track,
// a data track 1 with hidden audio, an ISRC that is not 12 letters/digits, a catalog that is
// not 13 digits, a name that is not a plain file name).
std::vector<TrackLayout> disc_layout(const DiscSpec& spec);

// Total sectors of the image.
int64_t image_sector_count(const DiscSpec& spec);

// The cue sheet text make_disc writes for `spec` (lines end in "\n").
std::string cue_sheet(const DiscSpec& spec);

// The bytes of image sectors [first_sector, first_sector + sectors): generated audio, or the
// data-track pattern inside data tracks. The range must lie inside the image.
std::string generate_image(const DiscSpec& spec, int64_t first_sector, int64_t sectors);

// The pattern of a data-track sector at absolute sector `lba`: the 12-byte sync pattern, a mode 1
// header (the address in BCD minutes/seconds/frames, with the usual 150-sector offset), 2,048
// bytes of text naming the sector, and a zero-filled error-correction area.
std::string data_sector(int64_t lba);

struct DriveSpec {
    std::optional<char> letter = 'D';      // nullopt: a drive without a letter
    std::string vendor = "KERV", product = "VIRTUAL CD", rev = "1.0";
    bool canopen = true, canlock = true, cdtext = true, c2 = true;
    int maxspeed = 7056, cache = 2048;
    int read_offset = 0;
    double sector_ms = 0;
    std::optional<std::filesystem::path> disc;  // cue sheet; relative paths are kept as given
    nlohmann::json faults = nlohmann::json::array();
};

// Writes the drives file (JSON) for KERV_VIRTUAL_CD, atomically.
void write_drives_file(const std::filesystem::path& file, const std::vector<DriveSpec>& drives);

}  // namespace discmaker
