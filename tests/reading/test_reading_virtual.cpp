// Read passes and the block rescue through the real CD layer on virtual drives: clean discs,
// unstable and C2 sectors, read errors and a cancel.
#include <gtest/gtest.h>

#include <zlib.h>

#include "cd/cd_test_util.h"
#include "core/errors.h"
#include "reading/block_rescue.h"
#include "reading/secure_read.h"

using cdtest::RealLibs;
using secure_read::PassRecord;
namespace fs = std::filesystem;

namespace {

constexpr int kTrackSectors = 640;  // 20 blocks of 32 sectors
constexpr int64_t kTrackBytes = int64_t{kTrackSectors} * 2352;

uint32_t crc(std::string_view s) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// A virtual drive holding a disc of two tracks of 640 sectors, with the given faults. The tests
// read the second track (LBA 640 onwards).
struct Disc {
    VirtualDrives v;
    fs::path cue;

    // `faults` is the text of a JSON array, one object per fault, and malformed text throws here
    // instead of giving a disc without faults. `c2` says whether the virtual drive offers C2
    // pointers. The passes below ask for C2 either way, so this flag decides what they report as
    // supported.
    explicit Disc(const char* faults = "[]", bool c2 = true) {
        RealLibs::get();
        discmaker::DriveSpec drive;
        drive.c2 = c2;
        drive.faults = nlohmann::json::parse(faults);
        cue = cdtest::one_drive(v, discmaker::simple_disc(2, kTrackSectors), drive);
    }
    // The expected audio comes straight from the disc image and not through the read path. The
    // second track begins after 640 * 2352 = 1505280 bytes, so the same number serves as offset
    // and as length. The path is copied because replace_extension changes the object it is called
    // on.
    std::string image_track() const {
        return cdtest::file_bytes(fs::path(cue).replace_extension(".bin"), kTrackBytes, kTrackBytes);
    }
    // Tracks count from 0 here, so 1 is the second track. The call names drive 0 and no Disc, so a
    // Disc has to be alive around every use of the static helpers.
    static int64_t length() { return pycda::get().GetTrackLength(0, 1); }
    static PassRecord pass(const secure_read::StopCallback& stop = {},
                           const secure_read::ProgressCallback& progress = {}) {
        // The two numberings meet in this call: index 1 picks the track to read, while the closing
        // 2, 2 are the one-based track number and the track count that the AccurateRip sums need.
        return secure_read::read_track_checksum(0, 1, length(), stop, true, progress, 2, 2);
    }
};

}  // namespace

TEST(VirtualReadPass, CleanDiscGivesEqualSumsOverTwoPasses) {
    Disc d;
    ASSERT_EQ(Disc::length(), kTrackBytes);
    const PassRecord a = Disc::pass();
    const PassRecord b = Disc::pass();
    const std::string image = d.image_track();
    EXPECT_EQ(a.crc32, crc(image));
    EXPECT_EQ(b.crc32, a.crc32);
    EXPECT_EQ(a.block_crc32.size(), 20u);
    EXPECT_EQ(b.block_crc32, a.block_crc32);
    accuraterip::Checksummer ar(2, 2, kTrackBytes);
    ar.update(image);
    // The pass fed the sums chunk by chunk and the reference got the whole image at once, so
    // equality also shows that the chunk borders leave no trace.
    EXPECT_EQ(std::make_pair(*a.arv1, *a.arv2), ar.digest());
    EXPECT_EQ(b.arv1, a.arv1);
    EXPECT_EQ(b.arv2, a.arv2);
    EXPECT_EQ(a.bytes, kTrackBytes);
    EXPECT_EQ(a.c2_supported, std::optional<bool>(true));
    EXPECT_EQ(a.c2_error_frames, 0);
    EXPECT_EQ(a.telemetry.bytes, kTrackBytes);
    EXPECT_GE(a.telemetry.peak_x, a.telemetry.average_x);
}

TEST(VirtualReadPass, C2ErrorFramesAreCounted) {
    // Three sectors of block 1 (sectors 50 to 52 of the track) with C2 errors on the first read.
    {
        // LBA 690 is sector 690 - 640 = 50 of the track, and 50 / 32 puts it in block 1. "reads":
        // [1] limits the fault to the first read of each sector, which makes the second pass the
        // good one. The scope ends this disc before the next one takes its place.
        Disc d(R"([{"kind": "c2", "lba": 690, "count": 3, "reads": [1]}])");
        const PassRecord first = Disc::pass();
        const PassRecord second = Disc::pass();
        EXPECT_EQ(first.c2_supported, std::optional<bool>(true));
        EXPECT_EQ(first.c2_error_frames, 3);
        // Positions are byte offsets from the start of the track, not LBAs: sector 50 gives 50 *
        // 2352 = 117600.
        EXPECT_EQ(first.c2_positions, (std::vector<int64_t>{50 * 2352, 51 * 2352, 52 * 2352}));
        EXPECT_EQ(second.c2_error_frames, 0);
        EXPECT_TRUE(second.c2_positions.empty());
        EXPECT_EQ(second.crc32, crc(d.image_track()));
        EXPECT_EQ(block_rescue::_mismatch_blocks(first.block_crc32, second.block_crc32), std::vector<int64_t>{1});
    }

    // A drive without C2 pointers reads the same sectors wrong and counts nothing.
    Disc plain(R"([{"kind": "c2", "lba": 690, "count": 3, "reads": [1]}])", false);
    const PassRecord p = Disc::pass();
    EXPECT_EQ(p.c2_supported, std::optional<bool>(false));
    // Zero frames mean nothing without C2 support: the checksum below is wrong all the same, so
    // the count must be read together with c2_supported.
    EXPECT_EQ(p.c2_error_frames, 0);
    EXPECT_NE(p.crc32, crc(plain.image_track()));
}

TEST(VirtualReadPass, FailuresGiveTheLayersExactTexts) {
    struct Case {
        const char* name;
        const char* faults;
        std::string text;
    } cases[] = {
        {"read error", R"([{"kind": "error", "lba": 900, "count": 1, "reads": [1], "code": 37}])",
         "BASS CD read failed (error 37)"},
        {"refused track", R"([{"kind": "refuse", "track": 2, "code": 13}])", "Could not open CD track 2 (BASS error 13)"},
        {"stream far shorter than the track", R"([{"kind": "short", "track": 2, "bytes": 4704}])",
         "CD track 2 stream length does not match the drive's track length (stream 1500576 bytes, track 1505280 "
         "bytes)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Disc d(c.faults);
        try {
            Disc::pass();
            ADD_FAILURE() << "the pass went through";
        } catch (const kerv::IoError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // A read error is not repeated by the pass: the next pass (the sector's second read) is clean.
    Disc d(R"([{"kind": "error", "lba": 900, "count": 1, "reads": [1], "code": 37}])");
    // The order matters: this failing pass uses up the first read of LBA 900, the only one with a
    // fault.
    EXPECT_THROW(Disc::pass(), kerv::IoError);
    EXPECT_EQ(Disc::pass().crc32, crc(d.image_track()));
}

TEST(VirtualReadPass, CancelStopsBeforeTheNextChunk) {
    auto& libs = RealLibs::get();
    Disc d;
    // A copy of the bindings, so the replaced BASS_StreamFree stays within this test.
    pybass::Bass bass = libs.bass();
    std::vector<HSTREAM> freed;
    bass.BASS_StreamFree = [&](HSTREAM h) {
        freed.push_back(h);
        // Goes to the library's own function. Calling through `bass` would enter this lambda again
        // without end.
        return libs.bass().BASS_StreamFree(h);
    };
    std::vector<int64_t> done;
    bool stop = false;
    try {
        secure_read::read_track_checksum(*libs.cd, bass, 0, 1, Disc::length(), [&] { return stop; }, true,
                                         [&](int64_t n, int64_t, double, double) {
                                             done.push_back(n);
                                             stop = true;  // the user cancels while the first chunk is read
                                         });
        ADD_FAILURE() << "the pass went through";
    } catch (const kerv::InterruptedError& e) {
        EXPECT_STREQ(e.what(), "Rip aborted by user");
    }
    // One full chunk of 1 MiB was reported out of 1505280 bytes; the other 456704 were never read.
    EXPECT_EQ(done, std::vector<int64_t>{1048576});
    EXPECT_EQ(freed.size(), 1u);
}

TEST(VirtualBlockRescue, UnstableBlocksAreSettledByTargetedReads) {
    // Faults in block 3 (track sectors 100, 101) and block 10 (sector 327).
    struct Case {
        const char* name;
        const char* reads3;  // "reads" of the block-3 fault; "" for every read
        const char* reads10;
        // Empty in two different cases: no single pass is right for both blocks, or some block
        // stayed unsettled. `unresolved` tells them apart.
        std::optional<std::string> decision;
        // The total over both blocks. The two passes are reads 1 and 2 of a sector, so targeted
        // reads start at read 3. With "[1, 4]" block 3 gets a good read 3, a bad read 4 and a good
        // read 5, which with two reads for block 10 makes 5.
        int64_t targeted_reads;
        std::vector<int64_t> unresolved;
    } cases[] = {
        {"first pass unstable", "[1]", "[1]", "second", 4, {}},
        {"second pass unstable", "[2]", "[2]", "first", 4, {}},
        {"one re-read also unstable", "[1, 4]", "[1]", "second", 5, {}},
        {"blocks side with different passes", "[1]", "[2]", std::nullopt, 4, {}},
        {"unstable on every read", "", "", std::nullopt, 6, {3, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fault = [](int lba, int count, const char* reads) {
            std::string f = R"({"kind": "unstable", "lba": )" + std::to_string(lba) +
                            R"(, "count": )" + std::to_string(count) + R"(, "seed": 11)";
            // Without the "reads" key the fault applies to every read, so an empty list must leave
            // the key out.
            if (*reads) f += std::string(R"(, "reads": )") + reads;
            return f + "}";
        };
        // LBA 740 is track sector 100, in block 3 (sectors 96 to 127); LBA 967 is sector 327, in
        // block 10 (320 to 351).
        const std::string faults = "[" + fault(740, 2, c.reads3) + ", " + fault(967, 1, c.reads10) + "]";
        Disc d(faults.c_str());
        const PassRecord first = Disc::pass();
        const PassRecord second = Disc::pass();
        ASSERT_NE(first.crc32, second.crc32);
        // The argument order gives "first" and "second" their meaning in the decision.
        const auto v = block_rescue::adaptive_block_verdict(0, 1, Disc::length(), first.block_crc32,
                                                            second.block_crc32);
        EXPECT_EQ(v.mismatches, (std::vector<int64_t>{3, 10}));
        // Times at 75 sectors a second, spanning whole blocks: block 3 runs from 96 / 75 = 1.280
        // to 128 / 75 = 1.707.
        EXPECT_EQ(v.ranges, "0:01.280-0:01.707, 0:04.267-0:04.693");
        EXPECT_EQ(v.decision, c.decision);
        EXPECT_EQ(v.targeted_reads, c.targeted_reads);
        EXPECT_EQ(v.unresolved, c.unresolved);
        // The pass the verdict names holds the disc's audio.
        if (v.decision == "second") {
            EXPECT_EQ(second.crc32, crc(d.image_track()));
        } else if (v.decision == "first") {
            EXPECT_EQ(first.crc32, crc(d.image_track()));
        }
    }
}

TEST(VirtualBlockRescue, TargetedReadOfTheLastShortBlock) {
    // A track of 650 sectors: its last block holds 10 sectors.
    RealLibs::get();
    VirtualDrives v;
    const fs::path cue = cdtest::one_drive(v, discmaker::simple_disc(1, 650));
    const int64_t length = pycda::get().GetTrackLength(0, 0);
    ASSERT_EQ(length, 650 * 2352);
    // Blocks count from 0: 650 = 20 * 32 + 10, so block 20 is the short one.
    const auto r = block_rescue::read_track_block_crc(0, 0, 20, length);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->crc32, crc(cdtest::file_bytes(fs::path(cue).replace_extension(".bin"), 20 * 75264, 10 * 2352)));
    EXPECT_TRUE(r->c2_supported);
    // Block 21 would start at sector 672, past the end of the track, and gives an empty result,
    // not an exception.
    EXPECT_FALSE(block_rescue::read_track_block_crc(0, 0, 21, length).has_value());
}
