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

#include "core/fsutil.h"
#include "rip/disc_check.h"
#include "rip_worker_fixture.h"

using kerv_core::RipState;
using nlohmann::json;
using riptest::RipWorkerTest;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> log_lines(const std::string& file) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : kerv::fsutil::read_file(file)) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    return lines;
}

// The lines of track `display`'s block in the rip log.
std::vector<std::string> block_of(const std::vector<std::string>& log, int display) {
    char heading[16];
    std::snprintf(heading, sizeof heading, "Track %02d: ", display);
    auto it = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(heading); });
    std::vector<std::string> out;
    for (; it != log.end() && !it->empty(); ++it) out.push_back(*it);
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
}

bool has_part(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

const std::string kFirstEdge =
    "  Uncovered edge: the first 5 sectors, outside the AccurateRip sums, read again at 4x: identical to the first "
    "pass byte for byte";
const std::string kLastEdge =
    "  Uncovered edge: the last 5 sectors, outside the AccurateRip sums, read again at 4x: identical to the first "
    "pass byte for byte";

}  // namespace

// The shortcut of the disc's first and last track rests on the database and on a second read of
// the sectors its sums leave out: the log block and the record name that read; the middle tracks,
// which read nothing more, do not.
TEST_F(RipWorkerTest, TheLogNamesTheEdgeReReadOfTheFirstAndLastTrack) {
    load({});
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const auto log = log_lines(*frame_.rip_log_path());
    EXPECT_TRUE(has(block_of(log, 1), kFirstEdge));
    EXPECT_TRUE(has(block_of(log, 4), kLastEdge));
    for (const int middle : {2, 3}) EXPECT_FALSE(has_part(block_of(log, middle), "Uncovered edge")) << middle;
    const auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 4u);
    for (const int i : {0, 3}) {
        EXPECT_EQ(results[i]["rescue"]["targeted_reads"], 1) << i;
        EXPECT_EQ(results[i]["rescue"]["decision"],
                  "AccurateRip first-pass match; uncovered edge read again, identical")
            << i;
    }
    EXPECT_EQ(results[1]["rescue"].dump(),
              R"({"unstable_ranges":"none","targeted_reads":0,"decision":"AccurateRip first-pass match"})");
}

// Normal mode reads the uncovered edge of the first and last track again when the database
// matches, as the shortcut does, and calls the track verified only when that read agrees: here the
// second read of the disc's first two sectors comes back wrong, so track 1 matches "except the
// uncovered edge" and is not verified, while track 4's edge agrees and it is.
TEST_F(RipWorkerTest, NormalModeVerifiesTheEdgeByASecondReadOfIt) {
    riptest::DiscSetup s;
    s.faults = json::array({{{"kind", "unstable"}, {"lba", 0}, {"count", 2}, {"seed", 3}, {"reads", {2}}}});
    load(s);
    g.secure_rip = false;
    run();
    ASSERT_EQ(state(), RipState::COMPLETE) << frame_.rip_error().value_or("");
    const auto results = frame_.rip_results();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0]["accuraterip"], "AccurateRip: matched except the uncovered edge (confidence 7)");
    EXPECT_EQ(results[0]["archive_status"], "RIPPED (unverified)");
    for (int i = 1; i < 4; ++i) EXPECT_EQ(results[i]["archive_status"], "ARCHIVE VERIFIED") << i;
    EXPECT_EQ(frame_.rip_summary(), "4 tracks ripped; 3/4 AccurateRip verified.");
    // The first pass was right and is what the file holds; the one read never called anything more.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(decode(track_file(i)) == image_track(i)) << i;
    const auto log = log_lines(*frame_.rip_log_path());
    EXPECT_TRUE(has(block_of(log, 1), "  Uncovered edge: the first 5 sectors, outside the AccurateRip sums, read "
                                      "again at 4x: not identical to the first pass"));
    EXPECT_TRUE(has(block_of(log, 4), kLastEdge));
    EXPECT_FALSE(recorder.said("Verifying track 1 of 4."));
}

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

// The disc is changed after a track's first pass, before its re-reads: the second read of the
// first track's uncovered edge (the database matches), or the verification read of the second
// track (it does not). The rip fails with the changed-disc sentence before any re-read is made:
// nothing is read of the other disc as this track, and nothing about it is said (no "Verifying",
// no unstable regions, no consensus).
TEST_F(RipWorkerTest, ADiscChangedBeforeATracksReReadsIsNeverReadAsThatTrack) {
    load({});
    discmaker::DiscSpec twin = discmaker::simple_disc(4, 300, 99);  // same table of contents
    twin.name = "twin";
    const fs::path twin_cue = drives_.make_disc(twin);
    struct Case {
        const char* name;
        bool in_database;
        int swap_after;  // whole passes of the rip that read every byte of their track
        int track;       // 1-based
    } cases[] = {
        {"before the first track's edge re-read", true, 1, 1},
        {"before the second track's verification read", false, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        riptest::DiscSetup s;
        s.in_database = c.in_database;
        load(s);
        TempDir out;
        g.outputdir = out.path().string();
        recorder.announcements.clear();
        int whole = 0;
        ui().track_progress = [&](int64_t done, int64_t target, double, double) {
            if (done == target && ++whole == c.swap_after) set_drive(json::array(), twin_cue);
        };
        run();
        ui().track_progress = nullptr;

        ASSERT_EQ(state(), RipState::FAILED);
        EXPECT_EQ(frame_.rip_error(), rip_worker::DISC_CHANGED_TEXT);
        EXPECT_EQ(whole, c.swap_after) << "no whole pass after the change";
        EXPECT_EQ(frame_.rip_results().size(), static_cast<size_t>(c.track - 1));
        EXPECT_FALSE(recorder.said("Verifying track " + std::to_string(c.track) + " of 4."));
        for (const auto& m : recorder.announcements) {
            EXPECT_EQ(m.find("unstable audio region"), std::string::npos) << m;
            EXPECT_EQ(m.find("consensus"), std::string::npos) << m;
        }
        EXPECT_TRUE(part_files(out.path()).empty());
    }
}

// A disc with hidden audio before track 1 is changed while the ReplayGain of the finished tracks
// is worked out, for a disc of the same table of contents (other audio, other hidden audio) or of
// another. The hidden track is read after that wait; its reads are of the other disc, so the rip
// fails with the changed-disc sentence: no hidden track is written, none is reported, and no album
// document names one.
TEST_F(RipWorkerTest, AHiddenTrackIsNeverTakenFromADiscChangedAfterTheLastTrack) {
    discmaker::DiscSpec twin = discmaker::simple_disc(2, 300, 99);
    twin.name = "twin";
    twin.hidden_audio_sectors = 75;
    discmaker::DiscSpec other = discmaker::simple_disc(3, 250, 42);
    other.name = "other";
    other.hidden_audio_sectors = 150;
    for (discmaker::DiscSpec* spec : {&twin, &other}) {
        SCOPED_TRACE(spec->name);
        riptest::DiscSetup s;
        s.tracks = 2;
        s.hidden = 75;
        load(s);
        const fs::path swapped = drives_.make_disc(*spec);
        TempDir out;
        g.outputdir = out.path().string();
        recorder.on_announce = [&](const std::string& m) {
            if (m.starts_with("Calculating ReplayGain")) set_drive(json::array(), swapped);
        };
        run();
        recorder.on_announce = nullptr;

        ASSERT_EQ(state(), RipState::FAILED);
        EXPECT_EQ(frame_.rip_error(), rip_worker::DISC_CHANGED_TEXT);
        EXPECT_EQ(frame_.rip_results().size(), 2u);
        const fs::path album = out.path() / "Test Artist" / "Test Album";
        EXPECT_FALSE(fs::exists(album / "Hidden audio"));
        EXPECT_FALSE(fs::exists(album / "Kerv Archive Manifest.json"));
        EXPECT_FALSE(fs::exists(album / "Kerv CD Rip.cue"));
        const auto log = log_lines((album / "Kerv CD Rip.log").string());
        EXPECT_FALSE(has_part(log, "HTOA"));
        EXPECT_EQ(log.back(), std::string("FAILED: ") + rip_worker::DISC_CHANGED_TEXT);
    }
}
