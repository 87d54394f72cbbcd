/*
 * Turns a disc's sector addresses into its database ids, and a track's PCM into two running
 * checksums. The ids come from plain sums over the track starts and the lead-out, which are then
 * formatted as hexadecimal text and a file address. For the checksums, each chunk is cut into
 * 4-byte frames, and every frame inside the summed range is multiplied by its 1-based position.
 * The low and high halves of the products collect in two totals that the digest combines. Position
 * and leftover bytes carry over between chunks, so chunks must arrive in track order.
 */
#include "reading/accuraterip.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace accuraterip {

namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// Integer division rounded towards minus infinity, as the sector arithmetic of the ids expects
// for the (unusual) negative addresses.
constexpr int64_t floor_div(int64_t a, int64_t b) {
    // C++ division drops the fraction towards zero, so a negative inexact quotient needs one less:
    // -76 / 75 gives -1 here and -2 is returned.
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

inline uint32_t load_le32(const unsigned char* p) {
    uint32_t w;
    // Copied rather than read through a cast pointer, because a chunk may start at an address that
    // is not a multiple of 4.
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
}

// Adds the low and the high 32-bit halves of w[i] * (m + i), i < n, to the two sums. The
// positions must stay within 32 bits (m + n <= 2^32 - 1) and n below 2^31.
void sum_products(const unsigned char* q, int64_t n, uint32_t m, uint64_t& sum_lo, uint64_t& sum_hi) {
    int64_t i = 0;
#if defined(__SSE2__)
    // Four frames a step: two 32x32->64 multiplications on the even and the odd lanes.
    const __m128i low_half = _mm_set_epi32(0, -1, 0, -1);
    const __m128i four = _mm_set_epi32(0, 4, 0, 4);
    // Each 64-bit lane holds one position in its low half: m and m + 2 here, m + 1 and m + 3 in
    // the odd register, matching the frames they multiply.
    __m128i m_even = _mm_set_epi32(0, static_cast<int>(m + 2), 0, static_cast<int>(m));
    __m128i m_odd = _mm_set_epi32(0, static_cast<int>(m + 3), 0, static_cast<int>(m + 1));
    __m128i acc_lo = _mm_setzero_si128(), acc_hi = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i * 4));
        const __m128i p_even = _mm_mul_epu32(w, m_even);
        // The multiplication reads only the low half of each 64-bit lane, so the shift first
        // brings frames 1 and 3 down.
        const __m128i p_odd = _mm_mul_epu32(_mm_srli_epi64(w, 32), m_odd);
        acc_lo = _mm_add_epi64(acc_lo, _mm_add_epi64(_mm_and_si128(p_even, low_half), _mm_and_si128(p_odd, low_half)));
        acc_hi = _mm_add_epi64(acc_hi, _mm_add_epi64(_mm_srli_epi64(p_even, 32), _mm_srli_epi64(p_odd, 32)));
        m_even = _mm_add_epi64(m_even, four);
        m_odd = _mm_add_epi64(m_odd, four);
    }
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc_lo);
    sum_lo += lanes[0] + lanes[1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc_hi);
    sum_hi += lanes[0] + lanes[1];
    // The loop below finishes the last frames at their own positions: with n = 10, eight are done
    // above and the tail starts at m + 8.
    m += static_cast<uint32_t>(i);
#endif
    for (; i < n; ++i, ++m) {
        const uint64_t prod = static_cast<uint64_t>(load_le32(q + i * 4)) * m;
        sum_lo += static_cast<uint32_t>(prod);
        sum_hi += prod >> 32;
    }
}

std::string hex8(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

}  // namespace

int64_t _cddb_sum(int64_t n) {
    int64_t total = 0;
    for (uint64_t v = n > 0 ? static_cast<uint64_t>(n) : 0; v > 0; v /= 10) total += static_cast<int64_t>(v % 10);
    return total;
}

std::string DiscId::text() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03d", tracks);
    return std::string(buf) + "-" + hex8(id1) + "-" + hex8(id2) + "-" + hex8(cddb);
}

std::string DiscId::url(std::string_view base) const {
    const std::string h = hex8(id1);
    std::string out(base);
    if (out.empty() || out.back() != '/') out += '/';
    // The folders run from the last digit backwards: id1 00015dce gives "e/c/d/".
    out += h[7];
    out += '/';
    out += h[6];
    out += '/';
    out += h[5];
    out += "/dBAR-" + text() + ".bin";
    return out;
}

std::pair<uint32_t, uint32_t> accuraterip_ids(std::span<const int64_t> audio_lba_offsets, int64_t leadout_lba) {
    // Unsigned arithmetic wraps modulo 2^64, which keeps the low 32 bits of the exact sums.
    uint64_t id1 = 0, id2 = 0;
    uint64_t n = 0;
    for (const int64_t start : audio_lba_offsets) {
        ++n;
        const int64_t s = start - LEAD_IN_FRAMES;
        id1 += static_cast<uint64_t>(s);
        // A track starting at 150 has s = 0 and counts as 1 here, though as 0 in id1. Starts 150
        // and 10150 with lead-out 20150 give id1 = 0 + 10000 + 20000 = 30000 and id2 = 1 + 20000 +
        // 60000 = 80001.
        id2 += n * static_cast<uint64_t>(s == 0 ? 1 : s);
    }
    const int64_t lead = leadout_lba - LEAD_IN_FRAMES;
    id1 += static_cast<uint64_t>(lead);
    id2 += static_cast<uint64_t>(lead) * (n + 1);
    return {static_cast<uint32_t>(id1), static_cast<uint32_t>(id2)};
}

uint32_t freedb_id(std::span<const int64_t> all_lba_offsets, int64_t leadout_lba) {
    if (all_lba_offsets.empty()) throw std::invalid_argument("No TOC track offsets");
    int64_t n = 0;
    for (const int64_t start : all_lba_offsets) n += _cddb_sum(floor_div(start, 75));
    // Both addresses are cut to whole seconds before subtracting, which can differ from cutting
    // the difference: 300 and 182 give 4 - 2 = 2, while 118 sectors are only 1 whole second.
    const int64_t seconds = std::max<int64_t>(0, floor_div(leadout_lba, 75) - floor_div(all_lba_offsets.front(), 75));
    // Starts 150 and 10150 are seconds 2 and 135, digit sum 2 + 9 = 11; with lead-out 20150 the
    // length is 268 - 2 = 266 seconds, so the id is 0b010a02.
    const uint64_t id = (static_cast<uint64_t>(n % 255) << 24) | (static_cast<uint64_t>(seconds) << 8) |
                        static_cast<uint64_t>(all_lba_offsets.size());
    return static_cast<uint32_t>(id);
}

DiscId make_disc_id(std::span<const int64_t> audio_lba_offsets, std::span<const int64_t> all_lba_offsets,
                    int64_t leadout_lba) {
    const auto [id1, id2] = accuraterip_ids(audio_lba_offsets, leadout_lba);
    DiscId d;
    // Counts audio tracks only, whereas the low byte of cddb counts all: three audio tracks and
    // one data track give 3 here and 04 there.
    d.tracks = static_cast<int>(audio_lba_offsets.size());
    d.id1 = id1;
    d.id2 = id2;
    d.cddb = freedb_id(all_lba_offsets, leadout_lba);
    return d;
}

// ---- Checksummer ----

Checksummer::Checksummer(int64_t track_no, int64_t total_tracks, int64_t total_pcm_bytes)
    : track_no_(track_no), total_tracks_(total_tracks) {
    if (track_no < 1 || track_no > total_tracks) throw std::invalid_argument("invalid track number");
    nframes_ = floor_div(total_pcm_bytes, 4);
    // Both bounds are inclusive and positions start at 1, so a first track is summed from position
    // 2940 on. A disc's only track gets both limits.
    sum_from_ = track_no == 1 ? FIRST_LAST_SKIP_FRAMES : 0;
    sum_to_ = track_no == total_tracks ? nframes_ - FIRST_LAST_SKIP_FRAMES : nframes_;
}

std::pair<int64_t, int64_t> Checksummer::summed_bytes() const {
    const int64_t begin = (std::max<int64_t>(sum_from_, 1) - 1) * 4;
    // A short last track can make sum_to_ negative; the maximum then yields an empty range instead
    // of an end before its begin.
    return {begin, std::max(begin, sum_to_ * 4)};
}

void Checksummer::sum_frames(const unsigned char* p, int64_t n) {
    // Positions multiplier_ .. multiplier_ + n - 1; only those within [sum_from, sum_to] count.
    // The summed ones form one run, so the loop below has no test per frame.
    const int64_t first = multiplier_;
    const int64_t a = std::max(first, sum_from_);
    const int64_t b = std::min(first + n - 1, sum_to_);
    // Advanced before the early return, since skipped frames also use up positions.
    multiplier_ = first + n;
    if (a > b) return;
    // With multiplier_ 2900 and 588 frames on a first track, a is 2940, so q skips 40 frames (160
    // bytes) and 548 are summed.
    const unsigned char* q = p + (a - first) * 4;
    int64_t count = b - a + 1;
    uint64_t m = static_cast<uint64_t>(a);
    while (count > 0) {
        // The 64-bit sums of the halves cannot overflow within 2^31 frames.
        const int64_t run = std::min<int64_t>(count, int64_t{1} << 31);
        uint64_t sum_lo = 0, sum_hi = 0;
        if (m + static_cast<uint64_t>(run) <= 0xFFFFFFFFull) {
            // Positions fit in 32 bits (every real track): a 32x32->64 product per frame.
            sum_products(q, run, static_cast<uint32_t>(m), sum_lo, sum_hi);
        } else {
            // Products modulo 2^64 keep both 32-bit halves of the exact product.
            for (int64_t i = 0; i < run; ++i) {
                const uint64_t prod = static_cast<uint64_t>(load_le32(q + i * 4)) * (m + static_cast<uint64_t>(i));
                sum_lo += static_cast<uint32_t>(prod);
                sum_hi += prod >> 32;
            }
        }
        // The totals wrap modulo 2^32, so splitting the track into different chunks or runs cannot
        // change them.
        lo_ += static_cast<uint32_t>(sum_lo);
        hi_ += static_cast<uint32_t>(sum_hi);
        q += run * 4;
        m += static_cast<uint64_t>(run);
        count -= run;
    }
}

void Checksummer::update(std::string_view data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t size = data.size();
    if (carry_len_ > 0) {
        const size_t take = std::min<size_t>(size, static_cast<size_t>(4 - carry_len_));
        std::memcpy(carry_ + carry_len_, p, take);
        carry_len_ += static_cast<int>(take);
        p += take;
        size -= take;
        // The chunk was too short to complete the frame; its bytes stay in carry_ for the next
        // call.
        if (carry_len_ < 4) return;
        sum_frames(carry_, 1);
        carry_len_ = 0;
    }
    const size_t whole = size / 4;
    if (whole > 0) sum_frames(p, static_cast<int64_t>(whole));
    const size_t rest = size - whole * 4;
    // At most three bytes remain. Chunks of 5 and 7 bytes sum one frame and carry one byte, then
    // complete the second frame with three bytes and sum the third directly.
    std::memcpy(carry_, p + whole * 4, rest);
    carry_len_ = static_cast<int>(rest);
}

std::pair<uint32_t, uint32_t> Checksummer::digest() const {
    if (carry_len_ != 0) throw std::invalid_argument("PCM byte count is not stereo-frame aligned");
    // The second checksum adds the high halves that the first drops: word 80000000 at position 3
    // gives the product 180000000, hence 80000000 and 80000001.
    return {lo_, lo_ + hi_};
}

}  // namespace accuraterip
