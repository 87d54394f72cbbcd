// Disc identifiers: the MusicBrainz disc ID and the CDDB (freedb) query.
#include "discid.h"

#include <openssl/sha.h>

#include <cstdio>

namespace vcd {

// The hashed text has a fixed layout of 4 + 100 * 8 = 804 uppercase hexadecimal digits, so a
// change of case, width or slot order gives a different ID.
std::string musicbrainz_id(int first, int last, int64_t leadout, const std::vector<int64_t>& offsets) {
    char hex[16];
    std::string text;
    std::snprintf(hex, sizeof hex, "%02X%02X", first & 0xFF, last & 0xFF);
    text += hex;
    // Slot 0 is the lead-out, slots 1..99 the tracks by number (0 for absent tracks).
    for (int slot = 0; slot < 100; ++slot) {
        int64_t v = 0;
        // offsets[0] belongs to track `first`, not to track 1: with first = 2, slot 1 stays 0 and
        // slot 2 takes offsets[0].
        if (slot == 0) v = leadout;
        else if (slot >= first && slot <= last && size_t(slot - first) < offsets.size()) v = offsets[size_t(slot - first)];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(v));
        text += hex;
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);

    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";
    std::string id;
    // Three bytes become four characters. The 20 digest bytes leave two for the last round (i =
    // 18, n = 2), so the ID has 28 characters and ends in one '-'.
    for (int i = 0; i < SHA_DIGEST_LENGTH; i += 3) {
        uint32_t chunk = uint32_t(digest[i]) << 16;
        int n = SHA_DIGEST_LENGTH - i;
        if (n > 1) chunk |= uint32_t(digest[i + 1]) << 8;
        if (n > 2) chunk |= digest[i + 2];
        id += kAlphabet[(chunk >> 18) & 63];
        id += kAlphabet[(chunk >> 12) & 63];
        id += n > 1 ? kAlphabet[(chunk >> 6) & 63] : '-';
        id += n > 2 ? kAlphabet[chunk & 63] : '-';
    }
    return id;
}

std::string cddb_query(int64_t leadout, const std::vector<int64_t>& offsets) {
    auto digit_sum = [](int64_t v) {
        int64_t s = 0;
        for (; v > 0; v /= 10) s += v % 10;
        return s;
    };
    int64_t n = 0;
    for (int64_t o : offsets) n += digit_sum(o / 75);
    const int64_t first = offsets.empty() ? 0 : offsets.front() / 75;
    const int64_t seconds = leadout / 75;
    // Offsets 150 and 15000 with the lead-out at 30000 start at seconds 2 and 200, so n = 2 + 2 =
    // 4; the length is 400 - 2 = 398 (0x18e), and with two tracks the id is 04018e02.
    uint32_t id = uint32_t((n % 255) << 24) | uint32_t((seconds - first) << 8) | uint32_t(offsets.size());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08x %zu", id, offsets.size());
    std::string q = buf;
    for (int64_t o : offsets) q += " " + std::to_string(o);
    q += " " + std::to_string(seconds);
    return q;
}

}  // namespace vcd
