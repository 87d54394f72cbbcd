// Disc identifiers computed from a table of contents. Offsets are absolute sector addresses
// (LBA + 150), as the MusicBrainz and CDDB services count them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcd {

// MusicBrainz disc ID: SHA-1 over the hexadecimal TOC text, in MusicBrainz's Base64 alphabet.
// `offsets` holds the offsets of tracks first..last.
std::string musicbrainz_id(int first, int last, int64_t leadout, const std::vector<int64_t>& offsets);

// CDDB query text: "discid ntracks offset1 ... offsetN seconds".
std::string cddb_query(int64_t leadout, const std::vector<int64_t>& offsets);

}  // namespace vcd
