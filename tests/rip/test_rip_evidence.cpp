// What a rip's verdicts rest on, and that they rest on nothing else: the second read of the
// disc's uncovered edge (named in the log, made in normal mode too), C2-flagged sectors that read
// back the same wrong way (never committed), and a disc changed between a track's first pass and
// its re-reads, or before the hidden track is read (never read or kept as the prepared disc's).
// Whole rips through the real CD layer on virtual discs, as in test_rip_worker.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "rip_worker_fixture.h"

using kerv_core::RipState;
using nlohmann::json;
using riptest::RipWorkerTest;
namespace fs = std::filesystem;

// A scratch the drive flags by C2 and reads back the same wrong way: two reads agree on wrong
// audio. Such a track is never committed: the first pass, flagged, is not kept on the word of a
// second read that agrees with it, and the final secure read must be free of C2 errors as well as
// match. The rip fails on track 2, track 1 stays.
TEST_F(RipWorkerTest, C2FlaggedSectorsThatReadBackAlikeAreNeverCommitted) {
    struct Case {
        const char* name;
        json reads;          // the reads that come back flagged and wrong alike; null: every read
        bool same_crc;       // the final read gives the accepted (wrong) audio, with C2 flags
    } cases[] = {
        {"flagged alike on the first two reads", json::array({1, 2}), false},
        {"flagged alike on every read, the final secure read too", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        riptest::DiscSetup s;
        json fault = {{"kind", "c2"}, {"lba", 440}, {"count", 10}, {"seed", 5}, {"same", true}};
        if (!c.reads.is_null()) fault["reads"] = c.reads;
        s.faults = json::array({fault});
        load(s);
        TempDir out;
        g.outputdir = out.path().string();
        recorder.announcements.clear();
        run();

        ASSERT_EQ(state(), RipState::FAILED);
        const std::string error = frame_.rip_error().value_or("");
        const std::string start = "Track 2 remained unstable on the final secure pass (wanted CRC32 ";
        ASSERT_TRUE(error.starts_with(start)) << error;
        const std::string wanted = error.substr(start.size(), 8);
        const std::string got = error.substr(start.size() + 8 + std::string(", got ").size(), 8);
        EXPECT_EQ(wanted == got, c.same_crc) << error;
        EXPECT_EQ(error.ends_with("; C2 frames 0)."), !c.same_crc) << error;
        EXPECT_TRUE(recorder.said("Track 2 needs another secure read because the reads did not fully agree or the "
                                  "kept pass reported C2 errors."));
        const auto results = frame_.rip_results();
        ASSERT_EQ(results.size(), 1u);
        const fs::path album = out.path() / "Test Artist" / "Test Album";
        EXPECT_TRUE(fs::exists(album / "01 - Song 1.flac"));
        EXPECT_FALSE(fs::exists(album / "02 - Song 2.flac"));
        EXPECT_TRUE(part_files(out.path()).empty());
    }
}
