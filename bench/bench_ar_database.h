// The AccurateRip database file of a virtual disc, computed from its image, for the benchmarks
// that rip one against a loopback server.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "reading/accuraterip.h"

namespace bench {

namespace fs = std::filesystem;

// The AccurateRip database file of a disc made of `tracks` tracks of `sectors` sectors from
// track 1 on, computed from its image; `raws`, when given, gets each track's raw audio as a file.
inline std::pair<std::string, std::string> ar_database(const fs::path& bin, int tracks, int sectors,
                                                std::vector<fs::path>* raws, const fs::path& raw_dir) {
    const int64_t track_bytes = int64_t{sectors} * 2352;
    std::ifstream in(bin, std::ios::binary);
    std::vector<int64_t> starts;
    std::string db;
    std::string pcm(static_cast<size_t>(track_bytes), '\0');
    for (int i = 0; i < tracks; ++i) {
        in.read(pcm.data(), track_bytes);
        if (!in) std::abort();
        if (raws) {
            raws->push_back(raw_dir / ("track" + std::to_string(i) + ".raw"));
            std::ofstream(raws->back(), std::ios::binary).write(pcm.data(), track_bytes);
        }
        accuraterip::Checksummer ar(i + 1, tracks, track_bytes);
        ar.update(pcm);
        const uint32_t v1 = ar.digest().first;
        db.push_back(static_cast<char>(9));
        for (int k = 0; k < 4; ++k) db.push_back(static_cast<char>((v1 >> (8 * k)) & 0xFF));
        for (int k = 0; k < 4; ++k) db.push_back(0);
        starts.push_back(150 + int64_t{i} * sectors);
    }
    const accuraterip::DiscId disc = accuraterip::make_disc_id(starts, starts, 150 + int64_t{tracks} * sectors);
    std::string header(1, static_cast<char>(tracks));
    for (uint32_t v : {disc.id1, disc.id2, disc.cddb})
        for (int k = 0; k < 4; ++k) header.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return {disc.url("/accuraterip/"), header + db};
}

}  // namespace bench
