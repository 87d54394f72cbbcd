// Helpers of the AccurateRip client tests: database files built in memory, and a clock for the
// waits that must end within their time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "reading/accuraterip.h"
#include "reading/accuraterip_db.h"

namespace artest {

inline void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 13-byte block header.
inline std::string header(int tracks, uint32_t id1, uint32_t id2, uint32_t cddb) {
    std::string out(1, static_cast<char>(tracks));
    put_le32(out, id1);
    put_le32(out, id2);
    put_le32(out, cddb);
    return out;
}

// One block of a database file for `disc`: its header and one 9-byte row per entry of `rows`.
inline std::string block(const accuraterip::DiscId& disc, const std::vector<accuraterip::DatabaseTrack>& rows) {
    std::string out = header(disc.tracks, disc.id1, disc.id2, disc.cddb);
    for (const auto& r : rows) {
        out.push_back(static_cast<char>(r.confidence));
        put_le32(out, r.checksum);
        put_le32(out, r.checksum450);
    }
    return out;
}

// The disc of the worked example: audio starts 150, 15000, 30000, lead-out 45000.
inline accuraterip::DiscId example_disc() {
    const std::vector<int64_t> starts{150, 15000, 30000};
    return accuraterip::make_disc_id(starts, starts, 45000);
}

// The path of a disc's database file under the server's "/accuraterip/" folder.
inline std::string dbar_path(const accuraterip::DiscId& disc) { return disc.url("/accuraterip/"); }

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace artest
