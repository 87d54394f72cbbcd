// Decode streams of the virtual drives: exact reads, the read offset, and the read faults.
#include <chrono>
#include <cstring>
#include <thread>

#include "virtual_cd.h"

namespace {

using discmaker::audio_track;
using discmaker::DiscSpec;
using nlohmann::json;
// One sector holds 588 stereo frames of 16-bit audio, 4 bytes each. The 64-bit type carries
// through the offset arithmetic built on it.
constexpr int64_t kSector = 2352;

// The second argument of audio_track is a gap in sectors before INDEX 01. The tracks therefore
// start at 0, 40 + 10 = 50 and 50 + 30 + 5 = 85, and the image ends at 110. Sector numbers
// throughout the tests rest on these values, so a changed length here moves them all.
DiscSpec three_tracks() {
    DiscSpec d;
    d.name = "three";
    d.tracks = {audio_track(40), audio_track(30, 10), audio_track(25, 5)};
    d.seed = 5;
    return d;
}

using CdRead = VirtualCd;
// Tests on this suite run once per backend and use undamaged discs. Those that inject faults or
// alter the drive use the VirtualCd fixture instead.
class CdReadBoth : public CdBackends {};
INSTANTIATE_TEST_SUITE_P(Backends, CdReadBoth, ::testing::Values(Backend::Virtual, Backend::Cdio), backend_name);

TEST_P(CdReadBoth, StreamsDeliverExactlyTheTrackThenEnd) {
    DiscSpec disc = three_tracks();
    use_disc(disc);
    const std::string bin = slurp(dir.path() / "three" / "three.bin");
    ASSERT_EQ(L.BASS_CD_GetTracks(0), 3u);
    // Each track runs from its INDEX 01 to the next track's INDEX 01 (or the end of the image).
    const int64_t starts[] = {0, 50, 85}, ends[] = {50, 85, 110};
    // Track numbers in the calls are zero-based. A gap counts toward the track before it, so track
    // 0 is 50 sectors long although its own audio is 40.
    for (DWORD t = 0; t < 3; ++t) {
        const DWORD length = L.BASS_CD_GetTrackLength(0, t);
        EXPECT_EQ(length, (ends[t] - starts[t]) * kSector) << "track " << t;
        HSTREAM h = L.BASS_CD_StreamCreate(0, t, BASS_STREAM_DECODE);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(L.BASS_ChannelGetLength(h, BASS_POS_BYTE), length);
        int error = 0;
        // 9999 * 4 = 39996 bytes is 17 sectors and 12 bytes, so sector boundaries fall inside the
        // requests and a slip at a seam would show in the comparison.
        std::string pcm = read_all(h, error, 9999 * 4);
        EXPECT_EQ(error, BASS_ERROR_ENDED);
        EXPECT_EQ(pcm.size(), length);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both binary strings, which
        // EXPECT_EQ would do.
        EXPECT_TRUE(pcm == bin.substr(size_t(starts[t] * kSector), length)) << "track " << t;
        // Still ended on the next read.
        char b[4];
        EXPECT_EQ(L.BASS_ChannelGetData(h, b, 4), 0xFFFFFFFFu);
        EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_ENDED);
        EXPECT_TRUE(L.BASS_StreamFree(h));
    }
}

TEST_P(CdReadBoth, PositioningByByte) {
    use_disc(three_tracks());
    const std::string bin = slurp(dir.path() / "three" / "three.bin");
    HSTREAM h = L.BASS_CD_StreamCreate(0, 1, BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u);
    // Byte 17464 lies 1000 bytes into stream sector 7. The 5000 bytes from there take the last
    // 1352 of that sector, all of sector 8 and 1296 of sector 9, so both ends of the read are
    // partial sectors.
    const QWORD at = 7 * kSector + 1000;
    ASSERT_TRUE(L.BASS_ChannelSetPosition(h, at, BASS_POS_BYTE));
    std::string buf(5000, '\0');
    ASSERT_EQ(L.BASS_ChannelGetData(h, buf.data(), 5000), 5000u);
    // Stream positions count from the track's INDEX 01, hence the 50 sectors added to reach the
    // same byte in the image.
    EXPECT_TRUE(buf == bin.substr(size_t(50 * kSector + at), 5000));
    EXPECT_EQ(L.BASS_ChannelGetPosition(h, BASS_POS_BYTE), at + 5000);
    // The track has 35 sectors, from 50 to 85.
    EXPECT_FALSE(L.BASS_ChannelSetPosition(h, 36 * kSector, BASS_POS_BYTE));  // past the end
    L.BASS_StreamFree(h);
}

class CdReadOffset : public VirtualCd, public ::testing::WithParamInterface<int> {};

TEST_P(CdReadOffset, ShiftsUntilSetOffset) {
    const int ro = GetParam();
    DiscSpec disc = three_tracks();
    auto drive = drive_with(disc);
    drive.read_offset = ro;
    use_drives({drive});
    const std::string bin = slurp(dir.path() / "three" / "three.bin");
    const int64_t image_samples = int64_t(bin.size()) / 4;

    // Without SetOffset, stream sample i of a track is disc sample (start + i - read_offset).
    for (DWORD t : {0u, 2u}) {
        // Counted in stereo frames, not bytes: track 2 starts at 85 * 588 = 49980.
        const int64_t first = (t == 0 ? 0 : 85) * 588;
        std::string pcm = read_track(t);
        ASSERT_EQ(int64_t(pcm.size()), (t == 0 ? 50 : 25) * kSector);
        // Starting from zeros makes silence the expected value wherever the shifted position falls
        // outside the image.
        std::string want(pcm.size(), '\0');
        for (int64_t i = 0; i < int64_t(pcm.size()) / 4; ++i) {
            // With offset 30, frame 0 of track 0 maps to -30, so the first 30 frames are silent.
            // With -667, frame 14033 of track 2 maps to 49980 + 14033 + 667 = 64680, the image's
            // frame count, so the last 667 frames are silent.
            int64_t s = first + i - ro;
            if (s >= 0 && s < image_samples) std::memcpy(&want[size_t(i * 4)], &bin[size_t(s * 4)], 4);
        }
        EXPECT_TRUE(pcm == want) << "track " << t << " offset " << ro;
    }
    // Setting the same value as the drive's read offset, with the same sign, cancels the shift.
    // Track 2 runs to the end of the image, so the comparison needs no length.
    ASSERT_TRUE(L.BASS_CD_SetOffset(0, ro));
    EXPECT_TRUE(read_track(2) == bin.substr(85 * kSector));
}

// The positive offset reaches before the disc and the negative one past its end, by more than one
// sector of 588 frames. Zero is the unshifted control.
INSTANTIATE_TEST_SUITE_P(Offsets, CdReadOffset, ::testing::Values(30, -667, 0));

TEST_F(CdRead, UnstableSectorsDifferOnTheListedReadsOnly) {
    // The lba counts from the start of the disc, not of the track, and the numbers in "reads"
    // start at 1.
    use_disc(three_tracks(), json::array({{{"kind", "unstable"}, {"lba", 60}, {"count", 2}, {"reads", {1}}, {"seed", 7}}}));
    const std::string bin = slurp(dir.path() / "three" / "three.bin");
    const std::string truth = bin.substr(50 * kSector, 35 * kSector);
    // The order matters: the fault is tied to read 1, so the damaged copy must be the first pass
    // over these sectors.
    const std::string first = read_track(1), second = read_track(1);
    ASSERT_EQ(first.size(), truth.size());
    EXPECT_TRUE(second == truth);
    // Read 1 differs in sectors 60 and 61 (stream sectors 10 and 11), in every sample, and
    // nowhere else.
    EXPECT_TRUE(first.substr(0, 10 * kSector) == truth.substr(0, 10 * kSector));
    EXPECT_TRUE(first.substr(12 * kSector) == truth.substr(12 * kSector));
    // Steps of 2 bytes check each 16-bit value of both channels. ASSERT stops at the first value
    // left intact instead of reporting up to 2352 of them.
    for (int64_t i = 10 * kSector; i < 12 * kSector; i += 2)
        ASSERT_TRUE(first.compare(size_t(i), 2, truth, size_t(i), 2) != 0) << "sample at byte " << i;
}

TEST_F(CdRead, UnstableWithoutReadsIsWrongEveryTimeAndDeterministic) {
    json faults = json::array({{{"kind", "unstable"}, {"lba", 5}, {"count", 1}, {"seed", 3}}});
    use_disc(three_tracks(), faults);
    const std::string a = read_track(0), b = read_track(0);
    const std::string truth = slurp(dir.path() / "three" / "three.bin").substr(0, 50 * kSector);
    EXPECT_FALSE(a == truth);
    EXPECT_FALSE(b == truth);
    // The wrong samples depend on the read number as well as the seed, so two passes differ from
    // each other and not just from the truth.
    EXPECT_FALSE(a == b);
    // The same seed gives the same wrong samples for the same read number after reinsertion.
    TempDir other;
    auto drive = drive_with(three_tracks(), faults);
    discmaker::write_drives_file(other.path() / "d.json", {drive});
    // Pointing the library at another drives file counts as a new insertion and restarts the read
    // count. The next pass is read 1 again and must match a, not b.
    setenv("KERV_VIRTUAL_CD", (other.path() / "d.json").c_str(), 1);
    EXPECT_TRUE(read_track(0) == a);
}

// Collects the C2 records of one stream. The stream holds a raw pointer to the log through the
// user argument, so the log must outlive the reading.
struct C2Log {
    int records = 0;
    std::vector<int> flagged;  // stream byte positions of flagged sectors
    static void proc(HSTREAM, int pos, DWORD type, void* buffer, DWORD length, void* user) {
        auto* log = static_cast<C2Log*>(user);
        // The callback acts on C2 data only and ignores other data types.
        if (type != BASS_CD_DATA_C2) return;
        auto* b = static_cast<unsigned char*>(buffer);
        // A record is 296 bytes: 294 * 8 = 2352 error bits, one per audio byte of the sector, then
        // two more bytes, of which the first is nonzero for a damaged sector. The condition skips
        // an incomplete record at the end.
        for (DWORD i = 0; i + 296 <= length; i += 296) {
            ++log->records;
            // pos belongs to the first record in the buffer, and each later one is a sector
            // further on. With pos 9408, record 1 gives 9408 + 2352 = 11760, stream sector 5.
            if (b[i + 294]) log->flagged.push_back(pos + int(i / 296) * 2352);
        }
    }
};

TEST_F(CdRead, C2StreamsFlagDamagedSectors) {
    use_disc(three_tracks(), json::array({{{"kind", "c2"}, {"lba", 90}, {"count", 2}, {"reads", {1, 2}}}}));
    const std::string truth = slurp(dir.path() / "three" / "three.bin").substr(85 * kSector);
    // Each pass reads the track once, so the pass number equals the read number of the fault:
    // passes 1 and 2 are damaged, pass 3 is not.
    for (int pass = 1; pass <= 3; ++pass) {
        C2Log log;
        HSTREAM h = L.BASS_CD_StreamCreateEx(0, 2, BASS_STREAM_DECODE | BASS_CD_C2ERRORS, C2Log::proc, &log);
        ASSERT_NE(h, 0u) << L.BASS_ErrorGetCode();
        int error = 0;
        // Requests of 7156 bytes end inside a sector, yet each of the 25 sectors must be reported
        // exactly once.
        std::string pcm = read_all(h, error, 3 * 2352 + 100);
        EXPECT_EQ(error, BASS_ERROR_ENDED);
        EXPECT_EQ(log.records, 25) << "one record per sector";
        if (pass < 3) {
            // Disc sectors 90 and 91 are stream sectors 5 and 6, since the track starts at 85.
            EXPECT_EQ(log.flagged, (std::vector<int>{5 * 2352, 6 * 2352})) << "pass " << pass;
            EXPECT_FALSE(pcm == truth);
        } else {
            EXPECT_TRUE(log.flagged.empty());
            EXPECT_TRUE(pcm == truth);
        }
        L.BASS_StreamFree(h);
    }
}

// "same": a scratch that reads back alike. The listed reads return the same wrong samples (and,
// for a c2 fault, are flagged alike); the reads not listed return the truth. Without "reads" every
// read is the same wrong audio.
TEST_F(CdRead, SameFaultsReadBackTheSameWrongSamples) {
    use_disc(three_tracks(),
             json::array({{{"kind", "c2"}, {"lba", 90}, {"count", 2}, {"reads", {1, 2}}, {"same", true}},
                          {{"kind", "unstable"}, {"lba", 10}, {"count", 1}, {"seed", 4}, {"same", true}}}));
    const std::string bin = slurp(dir.path() / "three" / "three.bin");
    std::vector<std::string> reads;
    std::vector<std::vector<int>> flagged;
    for (int pass = 1; pass <= 3; ++pass) {
        C2Log log;
        HSTREAM h = L.BASS_CD_StreamCreateEx(0, 2, BASS_STREAM_DECODE | BASS_CD_C2ERRORS, C2Log::proc, &log);
        ASSERT_NE(h, 0u) << L.BASS_ErrorGetCode();
        int error = 0;
        reads.push_back(read_all(h, error, 3 * 2352 + 100));
        // Copied out because the log ends with each pass, while the lists are compared after the
        // loop.
        flagged.push_back(log.flagged);
        L.BASS_StreamFree(h);
    }
    const std::string truth = bin.substr(85 * kSector);
    EXPECT_FALSE(reads[0] == truth);
    EXPECT_TRUE(reads[1] == reads[0]);
    EXPECT_TRUE(reads[2] == truth);
    EXPECT_EQ(flagged[0], (std::vector<int>{5 * 2352, 6 * 2352}));
    EXPECT_EQ(flagged[1], flagged[0]);
    EXPECT_TRUE(flagged[2].empty());
    // Every read of the unstable sector, wrong alike; the rest of the track true.
    const std::string a = read_track(0), b = read_track(0), c = read_track(0);
    const std::string truth0 = bin.substr(0, 50 * kSector);
    EXPECT_FALSE(a == truth0);
    EXPECT_TRUE(a == b && b == c);
    EXPECT_TRUE(a.substr(0, 10 * kSector) == truth0.substr(0, 10 * kSector));
    EXPECT_TRUE(a.substr(11 * kSector) == truth0.substr(11 * kSector));
}

TEST_F(CdRead, C2NeedsADriveWithC2Pointers) {
    auto drive = drive_with(three_tracks());
    drive.c2 = false;
    use_drives({drive});
    C2Log log;
    // The refusal comes when the stream is created, not at the first read.
    EXPECT_EQ(L.BASS_CD_StreamCreateEx(0, 0, BASS_STREAM_DECODE | BASS_CD_C2ERRORS, C2Log::proc, &log), 0u);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    BASS_CD_INFO info{};
    ASSERT_TRUE(L.BASS_CD_GetInfo(0, &info));
    EXPECT_EQ(info.rwflags & BASS_CD_RWFLAG_READC2, 0u);
}

TEST_F(CdRead, ErrorFaultFailsTheListedReadWithItsCode) {
    // Sector 20 is read once by each pass over track 0, so the passes before, during and after the
    // failure must stay in this order.
    use_disc(three_tracks(), json::array({{{"kind", "error"}, {"lba", 20}, {"count", 1}, {"reads", {2}}, {"code", 37}}}));
    const std::string truth = slurp(dir.path() / "three" / "three.bin").substr(0, 50 * kSector);
    EXPECT_TRUE(read_track(0) == truth);  // read 1 of sector 20

    HSTREAM h = L.BASS_CD_StreamCreate(0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u);
    int error = 0;
    // The 20 good sectors are 47040 bytes: six requests of 7000 and 5040 bytes of a seventh. That
    // partial block has to be delivered before the error is reported.
    std::string pcm = read_all(h, error, 7000);
    EXPECT_EQ(error, 37);
    EXPECT_EQ(int64_t(pcm.size()), 20 * kSector) << "everything before the bad sector arrives";
    EXPECT_TRUE(pcm == truth.substr(0, pcm.size()));
    L.BASS_StreamFree(h);

    // The failed attempt counted as read 2, so the fault is used up.
    EXPECT_TRUE(read_track(0) == truth);  // read 3 succeeds
}

TEST_F(CdRead, TrackFaults) {
    DiscSpec disc = three_tracks();
    // Faults number the tracks from 1, the calls below from 0.
    use_disc(disc, json::array({{{"kind", "refuse"}, {"track", 1}, {"code", 13}},
                                {{"kind", "nolength"}, {"track", 2}},
                                {{"kind", "short"}, {"track", 3}, {"bytes", 4096}}}));
    // refuse: the stream of track 1 cannot be opened.
    EXPECT_EQ(L.BASS_CD_StreamCreate(0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(L.BASS_ErrorGetCode(), 13);
    // nolength: the drive reports no length, the stream still reads the whole track.
    EXPECT_EQ(L.BASS_CD_GetTrackLength(0, 1), 0xFFFFFFFFu);
    EXPECT_EQ(read_track(1).size(), size_t(35 * kSector));
    // short: the stream ends 4096 bytes early, the drive's track length stays.
    EXPECT_EQ(L.BASS_CD_GetTrackLength(0, 2), DWORD(25 * kSector));
    HSTREAM h = L.BASS_CD_StreamCreate(0, 2, BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(L.BASS_ChannelGetLength(h, BASS_POS_BYTE), QWORD(25 * kSector - 4096));
    int error = 0;
    // 58800 - 4096 = 54704 bytes, which ends inside a sector. The shortened stream still finishes
    // with the normal end code, so only the length reveals the loss.
    EXPECT_EQ(read_all(h, error).size(), size_t(25 * kSector - 4096));
    EXPECT_EQ(error, BASS_ERROR_ENDED);
    L.BASS_StreamFree(h);
}

TEST_P(CdReadBoth, StreamTrackCallsAndCdaFiles) {
    use_disc(three_tracks());
    const std::string bin = slurp(dir.path() / "three" / "three.bin");
    // The number in the file name counts from 1, so Track02 is track index 1, and the letter D
    // selects the only drive.
    HSTREAM h = L.BASS_CD_StreamCreateFile("D:\\Track02.cda", BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u) << L.BASS_ErrorGetCode();
    EXPECT_EQ(L.BASS_CD_StreamGetTrack(h), 1u);
    // The same handle moves to another track, and the read below starts at that track's beginning.
    ASSERT_TRUE(L.BASS_CD_StreamSetTrack(h, 2));
    EXPECT_EQ(L.BASS_CD_StreamGetTrack(h), 2u);
    int error = 0;
    EXPECT_TRUE(read_all(h, error) == bin.substr(85 * kSector));
    EXPECT_FALSE(L.BASS_CD_StreamSetTrack(h, 9));
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_CDTRACK);
    L.BASS_StreamFree(h);
    EXPECT_EQ(L.BASS_CD_StreamGetTrack(h), 0xFFFFFFFFu);
    EXPECT_EQ(L.BASS_CD_StreamCreateFile("E:\\Track01.cda", BASS_STREAM_DECODE), 0u);  // no drive E
}

TEST_F(CdRead, StreamsOfARemovedDiscFail) {
    use_disc(three_tracks());
    HSTREAM h = L.BASS_CD_StreamCreate(0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u);
    char buf[4096];
    // A successful read first shows that the later failure comes from opening the door. The error
    // is then "no disc" rather than the normal end of the stream.
    ASSERT_EQ(L.BASS_ChannelGetData(h, buf, sizeof buf), sizeof buf);
    ASSERT_TRUE(L.BASS_CD_Door(0, BASS_CD_DOOR_OPEN));
    EXPECT_EQ(L.BASS_ChannelGetData(h, buf, sizeof buf), 0xFFFFFFFFu);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOCD);
    L.BASS_StreamFree(h);
}

}  // namespace

namespace {

TEST_F(CdRead, AutomaticSpeedReductionOnReadTrouble) {
    // Without "reads" the fault hits both passes, so the autospeed setting is the only difference
    // between them.
    use_disc(three_tracks(), json::array({{{"kind", "unstable"}, {"lba", 3}, {"count", 1}}}));
    ASSERT_TRUE(L.BASS_SetConfig(BASS_CONFIG_CD_AUTOSPEED, 0));
    read_track(0);
    EXPECT_EQ(L.BASS_CD_GetSpeed(0), 7056u);
    ASSERT_TRUE(L.BASS_SetConfig(BASS_CONFIG_CD_AUTOSPEED, 1));
    read_track(0);
    // Trouble halves the speed: 7056 / 2 = 3528, or from 40x to 20x at 176.4 kB/s for 1x.
    EXPECT_EQ(L.BASS_CD_GetSpeed(0), 3528u);
}

TEST_F(CdRead, PlayableStreamPlaysOnTheDefaultOutput) {
    use_disc(three_tracks());
    EXPECT_EQ(L.BASS_CD_StreamCreate(0, 2, 0), 0u);  // no output opened yet
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_INIT);
    // SDL's dummy driver needs no sound hardware. It has to be chosen before BASS_Init opens the
    // output.
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    ASSERT_TRUE(L.BASS_Init(-1, 44100, 0, nullptr, nullptr)) << L.BASS_ErrorGetCode();
    HSTREAM h = L.BASS_CD_StreamCreate(0, 2, 0);
    ASSERT_NE(h, 0u) << L.BASS_ErrorGetCode();
    ASSERT_TRUE(L.BASS_ChannelPlay(h, 0));
    // 25 sectors are a third of a second: wait (generously) for the end.
    for (int i = 0; i < 200 && L.BASS_ChannelIsActive(h) == BASS_ACTIVE_PLAYING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above gives up after 200 * 50 ms = 10 s, so a stream that never ends fails here
    // instead of hanging the test.
    EXPECT_EQ(L.BASS_ChannelIsActive(h), DWORD{BASS_ACTIVE_STOPPED});
    EXPECT_TRUE(L.BASS_StreamFree(h));
    EXPECT_TRUE(L.BASS_Free());
}

}  // namespace
