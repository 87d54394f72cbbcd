// The virtual drives against files that are not what they seem (named pipes, devices, files
// far too large, images that shrink after loading or are longer than a CD) and the drive's own
// guards: a sector read again after a seek, a drives file caught half-written, offsets no drive
// has.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "virtual_cd.h"

namespace {

using discmaker::audio_track;
using discmaker::DiscSpec;
using discmaker::DriveSpec;
using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
constexpr int64_t kSector = 2352;
constexpr int64_t kLongestDisc = 449849;  // sectors: a lead-out at absolute 99:59:74

DiscSpec three_tracks() {
    DiscSpec d;
    d.name = "three";
    d.tracks = {audio_track(40), audio_track(30, 10), audio_track(25, 5)};
    d.seed = 5;
    return d;
}

// A call's result with the error code it left (the code belongs to the calling thread).
struct Outcome {
    DWORD result;
    int code;
};

class CdHostile : public VirtualCd {
protected:
    fs::path disc_dir() const { return dir.path() / "disc"; }

    // Runs `call` on a thread of its own. A call still blocked after ten seconds fails the test;
    // `fifo` is then opened for writing and closed again until the call returns, which ends a
    // blocked open or read of the pipe.
    template <typename F>
    Outcome without_hanging(F call, const fs::path& fifo) {
        auto done = std::async(std::launch::async, [&] {
            DWORD r = call();
            return Outcome{r, L.BASS_ErrorGetCode()};
        });
        if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << "the call is blocked on " << fifo;
            while (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
                int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
        return done.get();
    }

    // One drive with a one-track disc: disc/disc.cue and disc/disc.bin (200 sectors).
    fs::path use_plain_disc() {
        fs::create_directories(disc_dir());
        std::ofstream(disc_dir() / "disc.bin", std::ios::binary) << std::string(200 * kSector, '\x01');
        std::ofstream(disc_dir() / "disc.cue", std::ios::binary)
            << "FILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
        DriveSpec d;
        d.disc = disc_dir() / "disc.cue";
        use_drives({d});
        return disc_dir() / "disc.cue";
    }

    // A cue sheet over image files of the given sizes (sparse), one track in each.
    fs::path use_images(const std::vector<int64_t>& sectors) {
        fs::create_directories(disc_dir());
        std::string cue;
        for (size_t k = 0; k < sectors.size(); ++k) {
            const std::string name = "part" + std::to_string(k + 1) + ".bin";
            std::ofstream(disc_dir() / name, std::ios::binary).close();
            fs::resize_file(disc_dir() / name, uint64_t(sectors[k] * kSector));
            char track[64];
            std::snprintf(track, sizeof track, "  TRACK %02zu AUDIO\n    INDEX 01 00:00:00\n", k + 1);
            cue += "FILE \"" + name + "\" BINARY\n" + track;
        }
        std::ofstream(disc_dir() / "disc.cue", std::ios::binary) << cue;
        DriveSpec d;
        d.disc = disc_dir() / "disc.cue";
        use_drives({d});
        return disc_dir() / "disc.cue";
    }
};

// ---- Files that are not regular files, or too large ----

enum class Which { DrivesFile, CueSheet, Image };
enum class What { Fifo, DevZero, TooLarge };

struct HostileFile {
    const char* name;
    Which which;
    What what;
    const char* fault;
};

class CdHostileFile : public CdHostile, public ::testing::WithParamInterface<HostileFile> {};

// No CD call may wait on such a file (every call holds the add-on's one lock) or read it
// without end: the drives file gives no drive, a cue sheet or image no disc, with one line on
// the error output naming the file.
TEST_P(CdHostileFile, IsRefusedWithoutWaiting) {
    const HostileFile& c = GetParam();
    const fs::path cue = use_plain_disc();
    const fs::path target = c.which == Which::DrivesFile ? drives_file()
                            : c.which == Which::CueSheet ? cue
                                                         : disc_dir() / "disc.bin";
    std::string keep = slurp(target);
    fs::remove(target);
    switch (c.what) {
        case What::Fifo:
            ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
            break;
        case What::DevZero:
            fs::create_symlink("/dev/zero", target);
            break;
        case What::TooLarge:  // a good file, padded past 1 MiB with blank lines
            std::ofstream(target, std::ios::binary) << keep << std::string(1 << 20, '\n');
            break;
    }

    ::testing::internal::CaptureStderr();
    BASS_CD_INFO info{};
    Outcome got = without_hanging([&] { return DWORD(L.BASS_CD_GetInfo(0, &info)); }, target);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.which == Which::DrivesFile) {
        EXPECT_EQ(got.result, 0u);
        EXPECT_EQ(got.code, BASS_ERROR_DEVICE);
    } else {
        EXPECT_EQ(got.result, 1u);
        EXPECT_EQ(L.BASS_CD_GetTracks(0), 0xFFFFFFFFu);
        EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOCD);
    }
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr((c.which == Which::DrivesFile ? drives_file() : cue).string()));
    EXPECT_THAT(err, HasSubstr(c.fault));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CdHostileFile,
    ::testing::Values(HostileFile{"DrivesFileIsAFifo", Which::DrivesFile, What::Fifo, "not a regular file"},
                      HostileFile{"DrivesFileIsDevZero", Which::DrivesFile, What::DevZero, "not a regular file"},
                      HostileFile{"DrivesFileTooLarge", Which::DrivesFile, What::TooLarge, "larger than 1 MiB"},
                      HostileFile{"CueSheetIsAFifo", Which::CueSheet, What::Fifo, "not a regular file"},
                      HostileFile{"CueSheetIsDevZero", Which::CueSheet, What::DevZero, "not a regular file"},
                      HostileFile{"CueSheetTooLarge", Which::CueSheet, What::TooLarge, "larger than 1 MiB"},
                      HostileFile{"ImageIsAFifo", Which::Image, What::Fifo, "\"disc.bin\": not a regular file"},
                      HostileFile{"ImageIsDevZero", Which::Image, What::DevZero, "\"disc.bin\": not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Discs longer than a CD ----

struct DiscLength {
    const char* name;
    std::vector<int64_t> files;  // sectors of each image file
    bool accepted;
};

class CdDiscLength : public CdHostile, public ::testing::WithParamInterface<DiscLength> {};

// Byte lengths are 32-bit in the binding: a disc longer than a CD can hold (the 4 GiB one
// would wrap them) is refused when it is loaded.
TEST_P(CdDiscLength, LongerThanACdIsRefused) {
    const DiscLength& c = GetParam();
    const fs::path cue = use_images(c.files);
    ::testing::internal::CaptureStderr();
    const DWORD tracks = L.BASS_CD_GetTracks(0);
    const int code = L.BASS_ErrorGetCode();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.accepted) {
        ASSERT_EQ(tracks, DWORD(c.files.size())) << err;
        EXPECT_EQ(L.BASS_CD_GetTrackLength(0, 0), DWORD(c.files[0] * kSector));
        BASS_CD_TOC toc{};
        ASSERT_TRUE(L.BASS_CD_GetTOC(0, 0, &toc));
        EXPECT_EQ(toc.tracks[c.files.size()].track, 170);
        EXPECT_EQ(toc.tracks[c.files.size()].lba, DWORD(kLongestDisc));
        EXPECT_TRUE(err.empty()) << err;
    } else {
        EXPECT_EQ(tracks, 0xFFFFFFFFu);
        EXPECT_EQ(code, BASS_ERROR_NOCD);
        EXPECT_EQ(L.BASS_CD_GetTrackLength(0, 0), 0xFFFFFFFFu);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_THAT(err, HasSubstr(cue.string()));
        EXPECT_THAT(err, HasSubstr("longer than a CD can hold"));
        EXPECT_THAT(err, HasSubstr("at most 99:57:74"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CdDiscLength,
    ::testing::Values(DiscLength{"TheLongestCd", {kLongestDisc}, true},
                      DiscLength{"TheLongestCdInTwoFiles", {kLongestDisc - 1000, 1000}, true},
                      DiscLength{"OneSectorMore", {kLongestDisc + 1}, false},
                      DiscLength{"FourGiB", {1900000}, false},
                      DiscLength{"TwoFilesTogether", {300000, 300000}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- An image that shrinks after the disc was loaded ----

struct C2Count {
    int records = 0;
    static void proc(HSTREAM, int, DWORD type, void*, DWORD length, void* user) {
        if (type == BASS_CD_DATA_C2) static_cast<C2Count*>(user)->records += int(length / 296);
    }
};

// What the image no longer holds is a read error, never silence: a secure rip would otherwise
// "verify" zeros that two passes agree on.
TEST_F(CdHostile, ImageTruncatedAfterLoadingFailsTheReads) {
    use_disc(three_tracks());
    ASSERT_EQ(L.BASS_CD_GetTracks(0), 3u);
    const fs::path bin_path = dir.path() / "three" / "three.bin";
    const std::string bin = slurp(bin_path);
    fs::resize_file(bin_path, uint64_t(60 * kSector + 1000));  // in track 2, mid-sector

    EXPECT_TRUE(read_track(0) == bin.substr(0, 50 * kSector));
    for (int pass = 1; pass <= 2; ++pass) {
        // Track 2 delivers its ten whole sectors that are left, then fails.
        HSTREAM h = L.BASS_CD_StreamCreate(0, 1, BASS_STREAM_DECODE);
        ASSERT_NE(h, 0u);
        int error = 0;
        std::string pcm = read_all(h, error, 7000);
        EXPECT_EQ(error, BASS_ERROR_FILEFORM) << "pass " << pass;
        EXPECT_EQ(int64_t(pcm.size()), 10 * kSector);
        EXPECT_TRUE(pcm == bin.substr(50 * kSector, pcm.size()));
        L.BASS_StreamFree(h);

        // Track 3 lies wholly past the end: its C2 stream fails at once, with no C2 record
        // for sectors it never read.
        C2Count c2;
        h = L.BASS_CD_StreamCreateEx(0, 2, BASS_STREAM_DECODE | BASS_CD_C2ERRORS, C2Count::proc, &c2);
        ASSERT_NE(h, 0u);
        char buf[4096];
        EXPECT_EQ(L.BASS_ChannelGetData(h, buf, sizeof buf), 0xFFFFFFFFu);
        EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
        EXPECT_EQ(c2.records, 0);
        L.BASS_StreamFree(h);
    }
}

// ---- The drive's own guards ----

// Every read of a sector counts (and may fail), also one after seeking back into the sector
// the stream read last; going on where a read stopped is the same read.
TEST_F(CdHostile, SeekingBackReadsTheSectorAgain) {
    use_disc(three_tracks(), json::array({{{"kind", "error"}, {"lba", 20}, {"count", 1}, {"reads", {2}}, {"code", 37}}}));
    HSTREAM h = L.BASS_CD_StreamCreate(0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u);
    std::string buf(size_t(20 * kSector + 1000), '\0');
    ASSERT_EQ(L.BASS_ChannelGetData(h, buf.data(), DWORD(buf.size())), DWORD(buf.size()));  // read 1 of sector 20
    ASSERT_EQ(L.BASS_ChannelGetData(h, buf.data(), 1000), 1000u);  // its next bytes: still read 1
    ASSERT_TRUE(L.BASS_ChannelSetPosition(h, 20 * kSector, BASS_POS_BYTE));
    EXPECT_EQ(L.BASS_ChannelGetData(h, buf.data(), 1000), 0xFFFFFFFFu);  // read 2 fails
    EXPECT_EQ(L.BASS_ErrorGetCode(), 37);
    L.BASS_StreamFree(h);
}

// A drives file caught half-written by a call is not taken in: the drives stay as they were
// until the same content is still there a while later.
TEST_F(CdHostile, HalfWrittenDrivesFileIsNotTakenInAtOnce) {
    use_disc(three_tracks());
    ASSERT_EQ(L.BASS_CD_GetTracks(0), 3u);
    const std::string whole = slurp(drives_file());
    ::testing::internal::CaptureStderr();
    const auto written = std::chrono::steady_clock::now();
    std::ofstream(drives_file(), std::ios::binary) << whole.substr(0, whole.size() / 2);
    const DWORD tracks = L.BASS_CD_GetTracks(0);
    const DWORD code = L.BASS_ErrorGetCode();
    BASS_CD_INFO info{};
    const bool kept = L.BASS_CD_GetInfo(0, &info);
    // The drives stay for 50 ms after the half file is first seen. On a machine so loaded that
    // these two calls came later than that, the file has rightly been taken in already: the
    // calls can only show the drives kept when they ran within that time.
    if (std::chrono::steady_clock::now() - written < std::chrono::milliseconds(40)) {
        EXPECT_EQ(tracks, 3u) << code;
        EXPECT_TRUE(kept);
    }
    // A malformed file that stays is taken in: no drive, and one line about it.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !L.BASS_CD_GetInfo(0, &info);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gone);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr("malformed drives file"));
}

TEST_F(CdHostile, SetOffsetRefusesOffsetsNoDriveHas) {
    use_disc(three_tracks());
    for (int bad : {INT_MIN, INT_MAX, -100001, 100001}) {
        EXPECT_FALSE(L.BASS_CD_SetOffset(0, bad)) << bad;
        EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    }
    for (int good : {-100000, 100000, 0}) EXPECT_TRUE(L.BASS_CD_SetOffset(0, good)) << good;
    const std::string bin = slurp(dir.path() / "three" / "three.bin");
    EXPECT_TRUE(read_track(2) == bin.substr(85 * kSector));
}

}  // namespace
