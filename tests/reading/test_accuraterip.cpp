// The AccurateRip disc identity, the FreeDB id and the v1/v2 checksums.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "reading/accuraterip.h"

using accuraterip::Checksummer;
using accuraterip::DiscId;

namespace {

// 176,400 frames where frame i is left = 31i, right = 97i + 5 (mod 65536), 16-bit LE.
std::string known_answer_pcm() {
    // Four bytes per stereo frame, 705,600 bytes in all; at 44,100 frames per second that is four
    // seconds of audio.
    std::string pcm(176400 * 4, '\0');
    for (uint32_t i = 0; i < 176400; ++i) {
        // The casts do the wrap modulo 65536: at frame 676 the right value is 97 * 676 + 5 =
        // 65577, stored as 41.
        const uint16_t l = static_cast<uint16_t>(31u * i), r = static_cast<uint16_t>(97u * i + 5u);
        pcm[i * 4 + 0] = static_cast<char>(l & 0xFF);
        pcm[i * 4 + 1] = static_cast<char>(l >> 8);
        pcm[i * 4 + 2] = static_cast<char>(r & 0xFF);
        pcm[i * 4 + 3] = static_cast<char>(r >> 8);
    }
    return pcm;
}

// `n` frames, each the 32-bit little-endian word `w`.
std::string frames(size_t n, uint32_t w) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) s += static_cast<char>((w >> (8 * b)) & 0xFF);
    return s;
}

// Feeds the PCM in one chunk and returns the v1 and v2 pair. A negative `declared` means the real
// length; another value lets a test announce a track longer or shorter than the bytes it feeds.
std::pair<uint32_t, uint32_t> sums(int64_t track, int64_t total, const std::string& pcm, int64_t declared = -1) {
    Checksummer c(track, total, declared < 0 ? static_cast<int64_t>(pcm.size()) : declared);
    c.update(pcm);
    return c.digest();
}

}  // namespace

// The same PCM is summed as first, middle, last and only track. The pairs differ because a first
// track leaves out frames at its start and a last track leaves out frames at its end.
TEST(AccurateRipChecksum, KnownAnswers) {
    const std::string pcm = known_answer_pcm();
    struct Case {
        int track, total;
        uint32_t v1, v2;
    } cases[] = {
        {1, 3, 0xeb539588, 0xbb2f9064},
        {2, 3, 0x56fe7fb0, 0x26fa7496},
        {3, 3, 0x103aa69c, 0xd07c7dd3},
        {1, 1, 0xa48fbc74, 0x64b199a1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.track) + " of " + std::to_string(c.total));
        EXPECT_EQ(sums(c.track, c.total, pcm), std::make_pair(c.v1, c.v2));
    }
    // Checks the generated signal itself, so a change in known_answer_pcm() can be told apart from
    // a change in the checksums.
    EXPECT_EQ(crc32_z(0, reinterpret_cast<const Bytef*>(pcm.data()), pcm.size()), 0x22C9AB25u);
}

TEST(AccurateRipChecksum, AnySplitOfTheBytesGivesTheSamePair) {
    const std::string pcm = known_answer_pcm().substr(0, 40000);
    const auto whole = sums(1, 2, pcm);
    // 4096 cuts between frames, the other steps also cut inside them, so bytes of an unfinished
    // frame must carry over to the next update.
    for (size_t step : {1u, 3u, 5u, 7u, 4096u, 4099u}) {
        SCOPED_TRACE(step);
        Checksummer c(1, 2, static_cast<int64_t>(pcm.size()));
        for (size_t at = 0; at < pcm.size(); at += step) c.update(std::string_view(pcm).substr(at, step));
        EXPECT_EQ(c.digest(), whole);
        // The multiplier is the 1-based position of the next frame: 40,000 bytes are 10,000
        // frames, which leaves it at 10001.
        EXPECT_EQ(c.multiplier(), 10001);
    }
    // 3 bytes, then 5: the same as one chunk.
    const std::string eight = frames(2, 0x01020304);
    Checksummer split(2, 3, 8);
    split.update(eight.substr(0, 3));
    split.update(eight.substr(3));
    EXPECT_EQ(split.digest(), sums(2, 3, eight));
}

// Each frame's word is multiplied by its 1-based position. v1 adds the low 32 bits of the product,
// v2 adds the high 32 bits as well: FFFFFFFF at position 2 gives 1FFFFFFFE, so v1 is FFFFFFFE and
// v2 is FFFFFFFF. A first track starts at position 2940, so 2941 frames of 1 give 2940 + 2941 =
// 5881. A last track drops its final 2940 frames, so the same input leaves only position 1.
TEST(AccurateRipChecksum, SummedRangeEdges) {
    struct Case {
        const char* name;
        int track, total;
        std::string pcm;
        // The value is in bytes: 12 covers three frames, so five frames of 1 sum to 1 + 2 + 3 = 6.
        int64_t declared;  // -1: the PCM's length
        uint32_t v1, v2;
    } cases[] = {
        {"middle track, three frames 00020001", 2, 3, frames(3, 0x00020001), -1, 0x000c0006, 0x000c0006},
        {"middle track, zero then FFFFFFFF", 2, 3, frames(1, 0) + frames(1, 0xFFFFFFFF), -1, 0xfffffffe, 0xffffffff},
        {"first of three, 2941 frames of 1", 1, 3, frames(2941, 1), -1, 5881, 5881},
        {"last of three, 2941 frames of 1", 3, 3, frames(2941, 1), -1, 1, 1},
        {"only track, 5881 frames of 1", 1, 1, frames(5881, 1), -1, 5881, 5881},
        {"last track of 2940 frames sums nothing", 3, 3, frames(2940, 7), -1, 0, 0},
        {"frames beyond the declared length are not summed", 2, 3, frames(5, 1), 12, 6, 6},
        {"fewer frames than declared end the range early", 2, 3, frames(2, 1), 400, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sums(c.track, c.total, c.pcm, c.declared), std::make_pair(c.v1, c.v2));
    }
}

TEST(AccurateRipChecksum, FailuresAndRepeatedDigest) {
    // A track number must lie between 1 and the total. The pairs try zero, one past the end, a
    // negative number and a disc without tracks.
    for (auto [track, total] : {std::pair{0, 3}, std::pair{4, 3}, std::pair{-1, 3}, std::pair{1, 0}}) {
        try {
            Checksummer c(track, total, 100);
            ADD_FAILURE() << track << " of " << total << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid track number");
        }
    }
    // A middle track has no frames left out at its edges, and the declared 100 bytes cover 25
    // frames, so each frame fed below counts.
    Checksummer c(2, 3, 100);
    c.update(frames(1, 5));
    c.update(std::string(1, '\x01'));  // 5 bytes: one frame and one carried byte
    try {
        c.digest();
        ADD_FAILURE() << "an unaligned byte count was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "PCM byte count is not stereo-frame aligned");
    }
    // The state is kept: three more bytes complete the frame 00000001 at position 2.
    c.update(std::string(3, '\0'));
    // 5 * 1 + 1 * 2 = 7, and the second call shows that taking a digest does not change the state.
    EXPECT_EQ(c.digest(), std::make_pair(7u, 7u));
    EXPECT_EQ(c.digest(), std::make_pair(7u, 7u));
    c.update(frames(1, 1));  // feeding after a digest goes on
    // The new frame lands at position 3 and adds 1 * 3 to the 7.
    EXPECT_EQ(c.digest(), std::make_pair(10u, 10u));
}

TEST(AccurateRipDiscId, WorkedExample) {
    const std::vector<int64_t> starts{150, 15000, 30000};
    const DiscId d = accuraterip::make_disc_id(starts, starts, 45000);
    EXPECT_EQ(d.tracks, 3);
    // The sum of the starts and the lead-out, each less 150: 0 + 14850 + 29850 + 44850 = 89550.
    EXPECT_EQ(d.id1, 0x00015dceu);
    // The same offsets weighted by position, with the first offset of 0 counted as 1: 1 + 2 *
    // 14850 + 3 * 29850 + 4 * 44850 = 298651.
    EXPECT_EQ(d.id2, 0x00048e9bu);
    // The starts fall at seconds 2, 200 and 400, whose digits add up to 8; then come 600 - 2 = 598
    // seconds (0x256) and 3 tracks.
    EXPECT_EQ(d.cddb, 0x08025603u);
    EXPECT_EQ(accuraterip::freedb_id(starts, 45000), 0x08025603u);
    EXPECT_EQ(d.text(), "003-00015dce-00048e9b-08025603");
    // The three folders are the last three hex digits of id1, last digit first: 00015dce gives
    // e/c/d.
    EXPECT_EQ(d.url(), "http://www.accuraterip.com/accuraterip/e/c/d/dBAR-003-00015dce-00048e9b-08025603.bin");
    EXPECT_EQ(d.url("http://127.0.0.1:8080/ar"), "http://127.0.0.1:8080/ar/e/c/d/dBAR-003-00015dce-00048e9b-08025603.bin");
}

TEST(AccurateRipDiscId, AudioAndAllTracksDiffer) {
    // A data track at the end: the AccurateRip ids see the two audio tracks, the FreeDB id three.
    const std::vector<int64_t> audio{150, 20000};
    const std::vector<int64_t> all{150, 20000, 40000};
    const DiscId d = accuraterip::make_disc_id(audio, all, 60000);
    EXPECT_EQ(d.tracks, 2);
    // The lead-out follows the audio starts directly, so the data track at 40000 adds nothing to
    // either AccurateRip id.
    EXPECT_EQ(d.id1, 0u + 19850u + 59850u);
    EXPECT_EQ(d.id2, 1u + 2u * 19850u + 3u * 59850u);
    // Seconds 2, 266, 533 give digit sums 2 + 14 + 11; the disc lasts 800 - 2 seconds.
    EXPECT_EQ(d.cddb, (27u << 24) | (798u << 8) | 3u);
    EXPECT_EQ(d.text().substr(0, 4), "002-");
}

TEST(AccurateRipDiscId, FreedbEdges) {
    // A lead-out before the first start: 0 seconds. A start below 75 adds 0 to the digit total.
    EXPECT_EQ(accuraterip::freedb_id(std::vector<int64_t>{7500}, 150), (1u << 24) | 1u);
    // The starts fall at seconds 0 and 100, with digit sums 0 and 1; the length is 200 - 0 seconds
    // over two tracks.
    EXPECT_EQ(accuraterip::freedb_id(std::vector<int64_t>{10, 7500}, 15000), (1u << 24) | (200u << 8) | 2u);
    try {
        accuraterip::freedb_id(std::vector<int64_t>{}, 150);
        ADD_FAILURE() << "an empty TOC was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No TOC track offsets");
    }
    // A negative number of seconds has digit sum 0, while 409 below gives 4 + 0 + 9 = 13.
    EXPECT_EQ(accuraterip::_cddb_sum(-5), 0);
    EXPECT_EQ(accuraterip::_cddb_sum(409), 13);
    // Only the low 32 bits are kept, so the leading 1 is dropped here and -1 below becomes all
    // ones.
    EXPECT_EQ(accuraterip::_u32(int64_t{0x1'2345'6789}), 0x23456789u);
    EXPECT_EQ(accuraterip::_u32(-1), 0xFFFFFFFFu);
}
