// The drives file of the virtual drives (JSON, named by KERV_VIRTUAL_CD).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vcd {

// The largest read offset, in samples, that a drive may have or that SetOffset accepts (real
// drives stay within a few thousand).
constexpr int kMaxReadOffset = 100000;

struct Fault {
    enum Kind { Unstable, C2, Error, Short, NoLength, Refuse } kind = Unstable;
    int64_t lba = 0, count = 1;  // sector faults: sectors [lba, lba + count)
    std::vector<int64_t> reads;  // the n-th reads it acts on; empty: every read
    uint64_t seed = 0;
    bool same = false;           // unstable and c2: the same wrong samples on every listed read
    int code = -1;               // error and refuse
    int track = 0;               // 1-based: short, nolength, refuse
    int64_t bytes = 0;           // short

    bool sector_fault() const { return kind == Unstable || kind == C2 || kind == Error; }
    bool covers(int64_t sector) const { return sector_fault() && sector >= lba && sector < lba + count; }
    bool on_read(int64_t n) const;
};

struct DriveConf {
    int letter = 3;  // 0 = A ... 25 = Z, -1 = none
    std::string vendor = "KERV", product = "VIRTUAL CD", rev = "1.0";
    bool canopen = true, canlock = true, cdtext = true, c2 = true;
    uint32_t maxspeed = 7056, cache = 2048;
    int read_offset = 0;
    double sector_ms = 0;
    std::optional<std::filesystem::path> disc;  // resolved against the drives file's folder
    std::vector<Fault> faults;

    const Fault* find(Fault::Kind kind, int track) const;
};

// Parses the drives file's text. False with `fault` set when it is malformed: not the JSON
// described in docs/virtual-cd.md, a key it does not know (a misspelt key would otherwise be
// ignored without a word), a value out of range, or two drives with the same letter.
bool parse_drives(const std::string& text, const std::filesystem::path& file, std::vector<DriveConf>& out,
                  std::string& fault);

}  // namespace vcd
