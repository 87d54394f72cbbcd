// The libcdio backend of the CD add-on through its image seam (KERV_CDIO_IMAGES): what an image
// drive offers and refuses, the read offset, and bad input (no audio, a shrinking image, a
// drive that goes away, a node without permission, a node that is not a drive).
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "virtual_cd.h"

namespace {

using discmaker::audio_track;
using discmaker::DiscSpec;
using ::testing::HasSubstr;
constexpr int64_t kSector = 2352;

class CdCdio : public VirtualCd {
protected:
    DiscSpec three() {
        DiscSpec d;
        d.name = "three";
        d.tracks = {audio_track(40), audio_track(30, 10), audio_track(25, 5)};
        d.seed = 9;
        return d;
    }
    std::string image(const DiscSpec& d) { return discmaker::make_disc(d, dir.path() / d.name).string(); }
    std::filesystem::path write(const std::string& name, const std::string& text) {
        auto p = dir.path() / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// The image drive answers as a drive without C2 pointers, speed control or a door.
TEST_F(CdCdio, ImageDrivesAndWhatTheyDoNotOffer) {
    use_images({image(three()), image(discmaker::simple_disc(2, 10))});
    BASS_CD_INFO info{};
    ASSERT_TRUE(L.BASS_CD_GetInfo(0, &info)) << L.BASS_ErrorGetCode();
    EXPECT_EQ(info.letter, 3);
    EXPECT_FALSE(info.canopen || info.canlock);
    EXPECT_EQ(info.rwflags & BASS_CD_RWFLAG_READC2, 0u);
    EXPECT_NE(info.rwflags & BASS_CD_RWFLAG_READCDDA, 0u);
    ASSERT_TRUE(L.BASS_CD_GetInfo(1, &info));
    EXPECT_EQ(info.letter, 4);
    EXPECT_FALSE(L.BASS_CD_GetInfo(2, &info));
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 3u);
    EXPECT_EQ(L.BASS_CD_GetTracks(1), 2u);

    EXPECT_EQ(L.BASS_CD_GetSpeed(0), 0xFFFFFFFFu);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    EXPECT_FALSE(L.BASS_CD_SetSpeed(0, 1411));
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    for (DWORD action : {BASS_CD_DOOR_OPEN, BASS_CD_DOOR_CLOSE, BASS_CD_DOOR_LOCK, BASS_CD_DOOR_UNLOCK}) {
        EXPECT_FALSE(L.BASS_CD_Door(0, action)) << action;
        EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    }
    EXPECT_FALSE(L.BASS_CD_DoorIsOpen(0));
    EXPECT_FALSE(L.BASS_CD_DoorIsLocked(0));
    auto proc = [](HSTREAM, int, DWORD, void*, DWORD, void*) {};
    EXPECT_EQ(L.BASS_CD_StreamCreateEx(0, 0, BASS_STREAM_DECODE | BASS_CD_C2ERRORS, proc, nullptr), 0u);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 3u);  // still there: nothing was ejected
}

// SetOffset moves the reads by whole samples; what lies outside the disc reads as silence.
TEST_F(CdCdio, SetOffsetShiftsTheReads) {
    DiscSpec d = three();
    use_images({image(d)});
    const std::string bin = slurp(dir.path() / "three" / "three.bin");
    for (int offset : {30, -667}) {
        ASSERT_TRUE(L.BASS_CD_SetOffset(0, offset));
        for (DWORD t : {0u, 2u}) {
            const int64_t start = (t == 0 ? 0 : 85) * kSector, length = (t == 0 ? 50 : 25) * kSector;
            std::string want(size_t(length), '\0');
            for (int64_t b = 0; b < length; ++b) {
                const int64_t at = start + b + int64_t(offset) * 4;
                if (at >= 0 && at < int64_t(bin.size())) want[size_t(b)] = bin[size_t(at)];
            }
            EXPECT_TRUE(read_track(t) == want) << "offset " << offset << " track " << t;
        }
    }
    EXPECT_FALSE(L.BASS_CD_SetOffset(0, 100001));
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
}

TEST_F(CdCdio, DiscWithoutAudioTracks) {
    std::string data;
    for (int64_t lba = 0; lba < 300; ++lba) data += discmaker::data_sector(lba);
    write("data.bin", data);
    auto cue = write("data.cue", "FILE \"data.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
    use_images({cue.string()});
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 1u);
    BASS_CD_TOC toc{};
    ASSERT_TRUE(L.BASS_CD_GetTOC(0, 0, &toc));
    EXPECT_NE(toc.tracks[0].adrcon & BASS_CD_TOC_CON_DATA, 0);
    EXPECT_EQ(L.BASS_CD_StreamCreate(0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOTAUDIO);
    EXPECT_EQ(L.BASS_CD_StreamCreate(0, BASS_CD_TRACK_PREGAP, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOTAUDIO);
}

// An image that shrinks under a stream: the sectors before the gap arrive exactly, then the
// read fails; the missing sectors are never served as silence.
TEST_F(CdCdio, ImageThatShrinksMidReadFails) {
    use_images({image(three())});
    const auto bin_path = dir.path() / "three" / "three.bin";
    const std::string bin = slurp(bin_path);
    HSTREAM h = L.BASS_CD_StreamCreate(0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u) << L.BASS_ErrorGetCode();
    std::string first(10 * kSector, '\0');
    ASSERT_EQ(L.BASS_ChannelGetData(h, first.data(), DWORD(first.size())), first.size());
    std::filesystem::resize_file(bin_path, uint64_t(30 * kSector + 100));
    int error = 0;
    std::string rest = read_all(h, error, DWORD(7 * kSector));
    EXPECT_EQ(error, BASS_ERROR_FILEFORM);
    EXPECT_LE(rest.size(), size_t(20 * kSector));
    EXPECT_TRUE(first + rest == bin.substr(0, first.size() + rest.size()));
    L.BASS_StreamFree(h);
}

// A drive that goes away (here: leaves the list) fails its streams' reads with error 12.
TEST_F(CdCdio, DriveThatVanishesMidRead) {
    const std::string cue = image(three());
    use_images({cue});
    HSTREAM h = L.BASS_CD_StreamCreate(0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u);
    char buf[4096];
    ASSERT_EQ(L.BASS_ChannelGetData(h, buf, sizeof buf), sizeof buf);
    use_images({});
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 0xFFFFFFFFu);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    EXPECT_EQ(L.BASS_ChannelGetData(h, buf, sizeof buf), 0xFFFFFFFFu);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOCD);
    L.BASS_StreamFree(h);
}

// A device node the user may not open: error 2 and one line that says how to get access.
TEST_F(CdCdio, PermissionErrorTellsHowToGetAccess) {
    auto node = write("sr9", "");
    ASSERT_EQ(chmod(node.c_str(), 0), 0);
    use_images({node.string()});
    const uid_t uid = geteuid();
    ::testing::internal::CaptureStderr();
    if (uid == 0) {
        ASSERT_EQ(seteuid(65534), 0);  // root may open anything: test as nobody
    }
    const DWORD tracks = L.BASS_CD_GetTracks(0);
    const int code = L.BASS_ErrorGetCode();
    const BOOL ready = L.BASS_CD_IsReady(0);
    const std::string told = problem(0);
    if (uid == 0) {
        ASSERT_EQ(seteuid(0), 0);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tracks, 0xFFFFFFFFu);
    EXPECT_EQ(code, BASS_ERROR_FILEOPEN);
    EXPECT_FALSE(ready);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // told once, not per call
    EXPECT_THAT(err, HasSubstr(node.string()));
    EXPECT_THAT(err, HasSubstr("\"cdrom\" group"));
    // The program asks for the same sentence, to show the user how to get access.
    EXPECT_EQ(told, only_line(err));
}

// What is not a CD drive is refused at once: a named pipe is not waited on.
TEST_F(CdCdio, NodesThatAreNotDrives) {
    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    use_images({fifo.string(), "/dev/null", (dir.path() / "gone").string()});
    ::testing::internal::CaptureStderr();
    for (DWORD drive = 0; drive < 3; ++drive) {
        EXPECT_EQ(L.BASS_CD_GetTracks(drive), 0xFFFFFFFFu);
        EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN) << drive;
        BASS_CD_INFO info{};
        EXPECT_TRUE(L.BASS_CD_GetInfo(drive, &info));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(fifo.string() + ": not a CD drive"));
    EXPECT_THAT(err, HasSubstr("/dev/null: not a CD drive"));
    EXPECT_THAT(err, HasSubstr("gone: No such file"));
}

struct BadImage {
    const char* name;
    const char* cue;
    const char* fault;
};

class CdCdioBadImage : public VirtualCd, public ::testing::WithParamInterface<BadImage> {};

TEST_P(CdCdioBadImage, ReportsNoDisc) {
    const BadImage& c = GetParam();
    std::ofstream(dir.path() / "a.bin", std::ios::binary) << std::string(100 * kSector, '\x01');
    std::ofstream(dir.path() / "b.bin", std::ios::binary) << std::string(100 * kSector, '\x02');
    const auto cue = dir.path() / "disc.cue";
    if (c.cue) std::ofstream(cue, std::ios::binary) << c.cue;
    use_images({cue.string()});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 0xFFFFFFFFu);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOCD);
    EXPECT_EQ(L.BASS_CD_StreamCreate(0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOCD);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr(cue.string()));
    EXPECT_THAT(err, HasSubstr(c.fault));
    EXPECT_EQ(problem(0), only_line(err));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CdCdioBadImage,
    ::testing::Values(
        BadImage{"MissingCue", nullptr, "cannot read the cue sheet"},
        BadImage{"MissingImage", "FILE \"gone.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n", "gone.bin"},
        // The image driver reads every track from the first FILE: a second one would be read
        // from the wrong place.
        BadImage{"TwoFiles",
                 "FILE \"a.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
                 "FILE \"b.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n",
                 "one FILE per cue sheet"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
