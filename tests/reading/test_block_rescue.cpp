// The block rescue's helpers, the targeted read and the verdict against a scripted binding.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/errors.h"
#include "reading/block_rescue.h"
#include "reading_fakes.h"

using block_rescue::_clock_text;
using block_rescue::_format_block_ranges;
using block_rescue::_mismatch_blocks;
using block_rescue::RescueVerdict;

namespace {

// Block size in bytes. At CD audio's 176,400 bytes per second one block lasts 75264 / 176400 =
// 0.427 s, which is where the times expected below come from.
constexpr int64_t kBlock = 75264;

// Takes a string_view so that a block can be checked in place, without copying it out of the
// track. The expected CRCs come from zlib here, not from the code under test.
uint32_t crc(std::string_view s) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// PCM whose every byte depends on its position and on `salt`.
std::string pcm(size_t n, int salt = 0) {
    std::string s(n, '\0');
    // Without the i / 251 term the bytes would repeat every 256, and as kBlock is 294 * 256, all
    // full blocks would share one CRC and a read of the wrong block would pass. The salt shifts
    // each byte by 13 per step, so the small salts used here give different audio at every
    // position.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + static_cast<size_t>(salt) * 13) & 0xFF);
    return s;
}

// One CRC per block in track order, so the index in the list is the block number. substr cuts the
// last piece at the end of the data, so a short tail still gets its own CRC; empty data gives an
// empty list.
std::vector<uint32_t> block_crcs(const std::string& data) {
    std::vector<uint32_t> out;
    for (size_t at = 0; at < data.size(); at += kBlock) out.push_back(crc(std::string_view(data).substr(at, kBlock)));
    return out;
}

}  // namespace

TEST(BlockRescueHelpers, MismatchBlocks) {
    using V = std::vector<uint32_t>;
    using R = std::vector<int64_t>;
    // The result holds zero-based block indices, not CRCs. R{1} is a list with the single index 1.
    EXPECT_EQ(_mismatch_blocks(V{1, 2, 3}, V{1, 9, 3}), R{1});
    // Blocks that just one pass has count as differing: with two CRCs against four, indices 2 and
    // 3 are reported.
    EXPECT_EQ(_mismatch_blocks(V{1, 2}, V{1, 2, 3, 4}), (R{2, 3}));
    EXPECT_EQ(_mismatch_blocks(V{}, V{5, 6}), (R{0, 1}));
    EXPECT_EQ(_mismatch_blocks(V{4, 5}, V{4, 5}), R{});
    EXPECT_EQ(_mismatch_blocks(V{}, V{}), R{});
}

TEST(BlockRescueHelpers, RangesAsTimeText) {
    // A run of rising neighbours becomes one range, from the start of its first block to the end
    // of its last: 3, 4, 5 runs from 3 * 0.42667 = 1.280 to 6 * 0.42667 = 2.560. The indices are
    // neither sorted nor freed of duplicates, so {5, 3} and {2, 2} each print two ranges.
    struct Case {
        std::vector<int64_t> indices;
        const char* text;
    } cases[] = {
        {{}, "none"},
        {{0}, "0:00.000-0:00.427"},
        {{3, 4, 5, 10}, "0:01.280-0:02.560, 0:04.267-0:04.693"},
        {{5, 3}, "0:02.133-0:02.560, 0:01.280-0:01.707"},
        {{140, 141}, "0:59.733-1:00.587"},
        {{2, 2}, "0:00.853-0:01.280, 0:00.853-0:01.280"},
    };
    for (const auto& c : cases) EXPECT_EQ(_format_block_ranges(c.indices), c.text);
    // Negative times and NaN both print as zero, so no sign or "nan" reaches the text.
    EXPECT_EQ(_clock_text(-3.5), "0:00.000");
    EXPECT_EQ(_clock_text(125.5), "2:05.500");
    // Minutes run on past 59; there is no hour field.
    EXPECT_EQ(_clock_text(3600.25), "60:00.250");
    EXPECT_EQ(_clock_text(std::nan("")), "0:00.000");
}

TEST(TargetedRead, ReadsExactlyTheBlockAfterASeek) {
    readingtest::FakeCd f;
    // Three full blocks and a tail of 5,000 bytes, so that block 3 has to be cut at the track's
    // end.
    f.pcm = pcm(3 * kBlock + 5000);
    const auto len = static_cast<int64_t>(f.pcm.size());
    struct Case {
        int64_t block;
        size_t from, length;
    } cases[] = {{0, 0, kBlock}, {2, 2 * kBlock, kBlock}, {3, 3 * kBlock, 5000}};  // the last block is short
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        // The fake is shared by all cases, so its log is emptied to let the sum below cover this
        // read alone.
        f.request_sizes.clear();
        const auto r = block_rescue::read_track_block_crc(f.cd, f.bass, 0, 1, c.block, len);
        ASSERT_TRUE(r.has_value());
        // The salt-free pattern differs from block to block, so a seek to the wrong place shows up
        // as a wrong CRC.
        EXPECT_EQ(r->crc32, crc(std::string_view(f.pcm).substr(c.from, c.length)));
        EXPECT_TRUE(r->c2_supported);
        EXPECT_EQ(r->c2_error_frames, 0);
        // Requests of at most 65,536 bytes, never past the block.
        size_t asked = 0;
        // A full block of 75,264 bytes does not fit into one request of 65,536, so it takes at
        // least two, and the last has to be trimmed to what is left of the block.
        for (DWORD n : f.request_sizes) {
            EXPECT_LE(n, 65536u);
            asked += n;
        }
        EXPECT_EQ(asked, c.length);
    }
    // Each of the three reads opens a stream of its own and frees it.
    EXPECT_EQ(f.freed.size(), 3u);
}

TEST(TargetedRead, NoReadingWithoutAStreamPositionOrEnoughBytes) {
    const int64_t len = 2 * kBlock;
    struct Case {
        const char* name;
        int64_t block;
        bool no_position_call, refuse_seek;
        // Byte position at which the fake's data stops; -1 leaves the track whole. kBlock + 100
        // lies 100 bytes into block 1, so the read gets its seek but not a full block.
        int64_t ends_at;
        // Streams expected to be opened. A block that starts at or after the track's length is
        // turned down before any open: block 2 of a two-block track starts exactly at len.
        int streams;
    } cases[] = {
        {"block at the track's end: no stream", 2, false, false, -1, 0},
        {"block beyond the track: no stream", 9, false, false, -1, 0},
        {"no position call", 0, true, false, -1, 1},
        {"position refused", 0, false, true, -1, 1},
        {"stream ends inside the block", 1, false, false, kBlock + 100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        readingtest::FakeCd f;
        f.pcm = pcm(static_cast<size_t>(len));
        f.refuse_seek = c.refuse_seek;
        f.c2_ends_at = c.ends_at;
        if (c.no_position_call) f.bass.BASS_ChannelSetPosition = nullptr;
        EXPECT_FALSE(block_rescue::read_track_block_crc(f.cd, f.bass, 0, 1, c.block, len).has_value());
        EXPECT_EQ(f.opened, c.streams);
        // Whatever was opened must also be freed, including when the read gives up halfway.
        EXPECT_EQ(f.freed.size(), static_cast<size_t>(c.streams));
    }
}

TEST(TargetedRead, OpenErrorsPassOut) {
    readingtest::FakeCd f;
    f.pcm = pcm(kBlock);
    // With the extended call absent, the read falls back to StreamCreate, whose 0 handle means
    // failure.
    f.cd.StreamCreateEx = nullptr;
    f.cd.StreamCreate = [&](DWORD, DWORD, DWORD) -> HSTREAM {
        f.error = 13;
        return 0;
    };
    try {
        block_rescue::read_track_block_crc(f.cd, f.bass, 0, 1, 0, kBlock);
        // Reached only when nothing was thrown; without it a silent return would pass the test.
        ADD_FAILURE() << "no error";
    } catch (const kerv::IoError& e) {
        // The track argument counts from 0 and the message from 1, so argument 1 is reported as
        // track 2. A failed open throws, whereas a refused seek or a short read returns no value.
        EXPECT_STREQ(e.what(), "Could not open CD track 2 (BASS error 13)");
    }
}

// ---- The verdict ----

namespace {

// Every targeted read returns the pass that `readings` names for its attempt (0: the true audio
// `good`, n > 0: the audio with salt n), or no reading for -1.
struct ScriptedRescue {
    readingtest::FakeCd f;
    std::string good;
    // Attempts beyond the end of this list read the true audio, so an empty list means that every
    // read is right.
    std::vector<int> readings;

    explicit ScriptedRescue(size_t blocks) : good(pcm(blocks * kBlock)) {
        f.pcm = good;
        // The hook holds a pointer to this object, so a ScriptedRescue must stay where it was
        // built and not be copied or moved.
        f.before_open = [this](int n) {
            const int which = n < static_cast<int>(readings.size()) ? readings[static_cast<size_t>(n)] : 0;
            // Set anew on every open, so that a refused attempt does not spoil the next one.
            f.refuse_seek = which < 0;
            f.pcm = which <= 0 ? good : pcm(good.size(), which);
        };
    }
    RescueVerdict run(const std::vector<uint32_t>& first, const std::vector<uint32_t>& second,
                      const secure_read::StopCallback& stop = {}, int64_t max_blocks = 48) {
        return block_rescue::adaptive_block_verdict(f.cd, f.bass, 0, 1, static_cast<int64_t>(good.size()), first,
                                                    second, stop, max_blocks);
    }
};

}  // namespace

TEST(BlockVerdict, MajorityOfTargetedReadsPerBlock) {
    // Two blocks; the first pass is right, the second pass wrong in the blocks listed.
    struct Case {
        const char* name;
        std::vector<int64_t> bad_in_second;  // blocks where the second pass is wrong
        std::vector<int> readings;           // per attempt, in order
        // The pass that the blocks voted for; empty when a block stays unresolved or the votes are
        // split.
        std::optional<std::string> decision;
        // Counts attempts, not successes: three refused seeks still make 3. A block is done after
        // two equal CRCs and gets at most three attempts, so in the last row block 0 uses readings
        // 0, 0 and block 1 uses 4, 5, 6, which makes 5.
        int64_t reads;
        // Blocks without two equal reads, and those whose equal reads match neither pass, as with
        // {7, 7}.
        std::vector<int64_t> unresolved;
    } cases[] = {
        {"two agreeing reads settle a block", {1}, {0, 0}, "first", 2, {}},
        {"A, B, A takes three reads and settles on A", {1}, {0, 5, 0}, "first", 3, {}},
        {"A, B, C leaves the block unresolved", {1}, {0, 5, 6}, std::nullopt, 3, {1}},
        {"three attempts without a reading", {1}, {-1, -1, -1}, std::nullopt, 3, {1}},
        {"a single reading is no majority", {1}, {-1, 0, -1}, std::nullopt, 3, {1}},
        {"reads agreeing on a third value", {1}, {7, 7}, std::nullopt, 2, {1}},
        {"one unresolved block among unanimous votes", {0, 1}, {0, 0, 4, 5, 6}, std::nullopt, 5, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRescue s(2);
        s.readings = c.readings;
        const auto first = block_crcs(s.good);
        auto second = first;
        // Flipping bits of the CRC is enough to make the second pass wrong, because the verdict is
        // given only CRCs, and XOR with a nonzero value always changes them.
        for (int64_t b : c.bad_in_second) second[static_cast<size_t>(b)] ^= 0x1234u;
        const RescueVerdict v = s.run(first, second);
        EXPECT_EQ(v.mismatches, c.bad_in_second);
        EXPECT_EQ(v.decision, c.decision);
        EXPECT_EQ(v.targeted_reads, c.reads);
        EXPECT_EQ(v.unresolved, c.unresolved);
        EXPECT_EQ(s.f.opened, static_cast<int>(c.reads));
        EXPECT_EQ(s.f.freed.size(), static_cast<size_t>(c.reads));
    }
}

TEST(BlockVerdict, VotesForFirstSecondOrMixed) {
    ScriptedRescue s(2);
    const auto good = block_crcs(s.good);
    auto bad = good;
    bad[0] ^= 1;
    bad[1] ^= 1;
    // No readings are scripted, so every targeted read returns the true audio and sides with
    // whichever list holds the good CRCs.
    EXPECT_EQ(s.run(good, bad).decision, std::optional<std::string>("first"));
    EXPECT_EQ(s.run(bad, good).decision, std::optional<std::string>("second"));
    // Block 0 sides with the first pass, block 1 with the second: no decision, nothing unresolved.
    auto a = good, b = good;
    b[0] ^= 1;
    a[1] ^= 1;
    const RescueVerdict mixed = s.run(a, b);
    EXPECT_EQ(mixed.decision, std::nullopt);
    EXPECT_TRUE(mixed.unresolved.empty());
    // Two blocks with two agreeing reads each.
    EXPECT_EQ(mixed.targeted_reads, 4);
}

TEST(BlockVerdict, NothingToReadForNoneOrTooManyDifferingBlocks) {
    // One block more than the default limit of 48 in run().
    ScriptedRescue s(49);
    const auto good = block_crcs(s.good);
    auto bad = good;
    for (auto& c : bad) c ^= 1;

    const RescueVerdict same = s.run(good, good);
    EXPECT_TRUE(same.mismatches.empty());
    EXPECT_EQ(same.ranges, "none");
    EXPECT_EQ(same.targeted_reads, 0);

    const RescueVerdict many = s.run(good, bad);  // 49 blocks
    EXPECT_EQ(many.mismatches.size(), 49u);
    // The ranges are filled in even when the rescue is declined: 49 * 0.42667 = 20.907 s.
    EXPECT_EQ(many.ranges, "0:00.000-0:20.907");
    EXPECT_EQ(many.decision, std::nullopt);
    EXPECT_EQ(many.targeted_reads, 0);
    EXPECT_TRUE(many.unresolved.empty());
    EXPECT_EQ(s.f.opened, 0);

    // Making the last block agree leaves 48 mismatches, exactly the limit, which is still
    // accepted; two reads each give 96.
    bad.back() = good.back();  // 48 are rescued
    const RescueVerdict rescued = s.run(good, bad);
    EXPECT_EQ(rescued.decision, std::optional<std::string>("first"));
    EXPECT_EQ(rescued.targeted_reads, 96);
}

TEST(BlockVerdict, StopBeforeTheNextBlock) {
    ScriptedRescue s(3);
    const auto good = block_crcs(s.good);
    auto bad = good;
    for (auto& c : bad) c ^= 1;
    int asked = 0;
    try {
        // The callback answers false before block 0 and true before block 1. It is asked once per
        // block, not once per read, so a block that has begun is finished first.
        s.run(good, bad, [&] { return ++asked == 2; });
        ADD_FAILURE() << "no cancel";
    } catch (const kerv::InterruptedError& e) {
        EXPECT_STREQ(e.what(), "Rip aborted by user");
    }
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(s.f.opened, 2);  // block 0's two reads, nothing of block 1
    EXPECT_EQ(s.f.freed.size(), 2u);
}
