// The virtual drives themselves: drive information, speed, the door, media notifications, cue
// sheets written by hand, and bad input.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "virtual_cd.h"

namespace {

using discmaker::DiscSpec;
using discmaker::DriveSpec;
using ::testing::HasSubstr;
// Bytes in one raw audio sector: 588 stereo frames of two 16-bit samples, 588 * 4 = 2352. The
// 64-bit type makes every product with a sector count 64-bit as well, so sizes are narrowed only
// where a call wants a DWORD or size_t.
constexpr int64_t kSector = 2352;

// Lets a test build a disc by hand instead of through discmaker. The two helpers go together: FILE
// names in a sheet are relative to the folder of the sheet, so an image meant for use_cue belongs
// under dir/disc, and it should be written before the sheet that names it.
class CdDrive : public VirtualCd {
protected:
    // A raw image of `sectors` sectors filled with `fill` (sparse when the fill is 0).
    void write_bin(const std::filesystem::path& p, int64_t sectors, char fill = 0) {
        // Does nothing when the folder is already there, so several images can share one.
        std::filesystem::create_directories(p.parent_path());
        if (fill == 0) {
            // resize_file needs an existing file, so an empty one is created and closed first;
            // growing it then yields zeros without writing them.
            std::ofstream(p, std::ios::binary).close();
            std::filesystem::resize_file(p, uint64_t(sectors * kSector));
        } else {
            // The whole image is built in memory here, so a non-zero fill suits only small images.
            std::ofstream(p, std::ios::binary) << std::string(size_t(sectors * kSector), fill);
        }
    }
    // One drive holding the given cue sheet text (written as dir/disc/disc.cue).
    std::filesystem::path use_cue(const std::string& cue) {
        // The path is fixed: a second call in the same test replaces the first sheet.
        auto path = dir.path() / "disc" / "disc.cue";
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary and closes at the end of this statement, so the full text is
        // on disk before the drives file points to it. Binary mode keeps the line ends exactly as
        // given.
        std::ofstream(path, std::ios::binary) << cue;
        DriveSpec d;
        d.disc = path;
        use_drives({d});
        return path;
    }
};

TEST_F(CdDrive, NoDrivesWithoutADrivesFile) {
    // Here the variable is gone altogether. The "Missing" case further down covers the other
    // situation, a variable that names a file which does not exist.
    unsetenv("KERV_VIRTUAL_CD");
    BASS_CD_INFO info{};
    EXPECT_FALSE(L.BASS_CD_GetInfo(0, &info));
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
}

TEST_F(CdDrive, DriveInformation) {
    // Drive 0 keeps the defaults and drive 1 differs from them in each field checked below, so a
    // value taken from the wrong drive shows up.
    DriveSpec a = drive_with(discmaker::simple_disc(1, 10));
    DriveSpec b;
    // No letter at all, which the drive information reports as -1.
    b.letter.reset();
    b.vendor = "PLEXTOR";
    b.product = "PX-716A";
    b.rev = "1.11";
    b.canopen = false;
    b.canlock = false;
    b.c2 = false;
    b.maxspeed = 5645;
    b.cache = 8192;
    use_drives({a, b});

    BASS_CD_INFO info{};
    ASSERT_TRUE(L.BASS_CD_GetInfo(0, &info));
    EXPECT_STREQ(info.vendor, "KERV");
    EXPECT_STREQ(info.product, "VIRTUAL CD");
    // Letters count from A = 0, so 3 is D, the default letter of a drive that names none.
    EXPECT_EQ(info.letter, 3);
    EXPECT_TRUE(info.canopen && info.canlock && info.cdtext);
    // Speeds are in KB/s, where 1x is 176.4: 7056 is 40x, and the 5645 of the other drive is 32x
    // (5644.8 rounded up).
    EXPECT_EQ(info.maxspeed, 7056u);
    EXPECT_EQ(info.cache, 2048u);
    const DWORD always = BASS_CD_RWFLAG_READCDDA | BASS_CD_RWFLAG_READISRC | BASS_CD_RWFLAG_READUPC;
    // Masked first, so the drive may set further flags without failing the test, but all three of
    // these must be there.
    EXPECT_EQ(info.rwflags & always, always);
    EXPECT_NE(info.rwflags & BASS_CD_RWFLAG_READC2, 0u);

    ASSERT_TRUE(L.BASS_CD_GetInfo(1, &info));
    EXPECT_STREQ(info.vendor, "PLEXTOR");
    EXPECT_STREQ(info.product, "PX-716A");
    EXPECT_STREQ(info.rev, "1.11");
    EXPECT_EQ(info.letter, -1);
    EXPECT_FALSE(info.canopen || info.canlock);
    EXPECT_EQ(info.rwflags & BASS_CD_RWFLAG_READC2, 0u);
    EXPECT_EQ(info.maxspeed, 5645u);
    EXPECT_EQ(info.cache, 8192u);

    // Two drives have the indexes 0 and 1, so 2 is the first one past the end.
    EXPECT_FALSE(L.BASS_CD_GetInfo(2, &info));
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    // The second drive is empty.
    EXPECT_EQ(L.BASS_CD_GetTracks(1), 0xFFFFFFFFu);
    // The error tells an empty drive (NOCD) from a drive that does not exist (DEVICE, above).
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOCD);
    EXPECT_FALSE(L.BASS_CD_IsReady(1));
    EXPECT_TRUE(L.BASS_CD_IsReady(0));
    EXPECT_EQ(L.BASS_CD_StreamCreate(1, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOCD);
    EXPECT_FALSE(L.BASS_CD_Door(1, BASS_CD_DOOR_LOCK));
}

TEST_F(CdDrive, SpeedIsClampedToTheDrive) {
    use_disc(discmaker::simple_disc(1, 10));
    EXPECT_EQ(L.BASS_CD_GetSpeed(0), 7056u);
    // Pairs of the speed asked for and the speed then reported. Values within the range come back
    // unchanged; 100000 and 0xFFFFFFFF come down to the drive's 7056, and 10 goes up to 176, which
    // is 1x.
    const std::pair<DWORD, DWORD> cases[] = {{1411, 1411}, {706, 706}, {100000, 7056}, {0xFFFFFFFFu, 7056}, {10, 176}};
    for (auto [asked, got] : cases) {
        // A speed out of range is adjusted, not refused, so the call still succeeds.
        EXPECT_TRUE(L.BASS_CD_SetSpeed(0, asked));
        EXPECT_EQ(L.BASS_CD_GetSpeed(0), got) << "asked " << asked;
    }
    EXPECT_EQ(L.BASS_CD_GetSpeed(5), 0xFFFFFFFFu);
}

TEST_F(CdDrive, DoorLockOpenAndClose) {
    use_disc(discmaker::simple_disc(2, 10));
    ASSERT_TRUE(L.BASS_CD_Door(0, BASS_CD_DOOR_LOCK));
    EXPECT_TRUE(L.BASS_CD_DoorIsLocked(0));
    // A locked door refuses to open, and the disc has to stay readable: the track count after this
    // is still 2.
    EXPECT_FALSE(L.BASS_CD_Door(0, BASS_CD_DOOR_OPEN));
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 2u);
    ASSERT_TRUE(L.BASS_CD_Door(0, BASS_CD_DOOR_UNLOCK));
    EXPECT_FALSE(L.BASS_CD_DoorIsLocked(0));
    ASSERT_TRUE(L.BASS_CD_Door(0, BASS_CD_DOOR_OPEN));
    EXPECT_TRUE(L.BASS_CD_DoorIsOpen(0));
    // With the tray open the drive counts as empty, although the drives file still names a disc.
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 0xFFFFFFFFu);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOCD);
    // Closing the tray brings back the disc the drives file names.
    ASSERT_TRUE(L.BASS_CD_Door(0, BASS_CD_DOOR_CLOSE));
    EXPECT_FALSE(L.BASS_CD_DoorIsOpen(0));
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 2u);
}

TEST_F(CdDrive, DoorOfADriveThatCannotOpenOrLock) {
    DriveSpec d = drive_with(discmaker::simple_disc(1, 10));
    d.canopen = false;
    d.canlock = false;
    use_drives({d});
    EXPECT_FALSE(L.BASS_CD_Door(0, BASS_CD_DOOR_OPEN));
    EXPECT_FALSE(L.BASS_CD_Door(0, BASS_CD_DOOR_LOCK));
    // The refused open must leave the disc in place.
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 1u);
}

// Media events as the add-on delivers them, on its own thread.
struct MediaLog {
    // Guards events and thread: proc writes them on the add-on's thread while the test reads them
    // on its own, so a test takes this lock before looking at either.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::tuple<DWORD, int, int>> events;
    // The thread of the latest call; each event overwrites it.
    std::thread::id thread;

    // Static, so that it fits a plain function pointer; the log itself comes in through `user` and
    // must outlive the calls made to it.
    static void proc(DWORD drive, int letter, int arrived, void* user) {
        auto* log = static_cast<MediaLog*>(user);
        std::lock_guard lk(log->m);
        log->events.emplace_back(drive, letter, arrived);
        log->thread = std::this_thread::get_id();
        // Notified with the lock still held: a waiting test cannot get out of wait_for before
        // notify_all has returned.
        log->cv.notify_all();
    }
    // Waits (generously) until `n` events have arrived.
    bool wait_for(size_t n) {
        std::unique_lock lk(m);
        // The predicate is checked before sleeping, so events that came earlier count too. Returns
        // false if there are still fewer than `n` after ten seconds.
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return events.size() >= n; });
    }
};

TEST_F(CdDrive, DiscChangesInTheDrivesFileAreReported) {
    DriveSpec d = drive_with(discmaker::simple_disc(2, 10));
    use_drives({d});
    MediaLog log;
    ASSERT_TRUE(L.BASS_CD_SetMediaNotify(MediaLog::proc, &log));
    // Pins the starting state: the 5 tracks seen later can then come only from the rewritten
    // drives file.
    ASSERT_EQ(L.BASS_CD_GetTracks(0), 2u);

    DiscSpec other = discmaker::simple_disc(5, 10);
    // A name and folder of its own keep the new disc's files apart from those of the first, so the
    // path in the drives file really changes.
    other.name = "other";
    d.disc = discmaker::make_disc(other, dir.path() / "other");
    discmaker::write_drives_file(drives_file(), {d});
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 5u);  // the next call sees the new disc at once
    // One swap gives two events, the old disc leaving (arrived 0) and the new one coming in
    // (arrived 1), in that order.
    ASSERT_TRUE(log.wait_for(2));
    {
        // The block ends the lock before the next wait_for, which locks the same mutex and would
        // otherwise deadlock.
        std::lock_guard lk(log.m);
        EXPECT_EQ(log.events[0], std::make_tuple(DWORD{0}, 3, 0));
        EXPECT_EQ(log.events[1], std::make_tuple(DWORD{0}, 3, 1));
        EXPECT_NE(log.thread, std::this_thread::get_id());
    }

    // Other settings change without a media event; an empty drive reports only the removal.
    d.read_offset = 6;
    discmaker::write_drives_file(drives_file(), {d});
    d.disc.reset();
    discmaker::write_drives_file(drives_file(), {d});
    ASSERT_TRUE(log.wait_for(3));
    std::lock_guard lk(log.m);
    EXPECT_EQ(log.events.size(), 3u);
    EXPECT_EQ(log.events[2], std::make_tuple(DWORD{0}, 3, 0));
}

TEST_F(CdDrive, OpeningTheDoorReportsARemoval) {
    use_disc(discmaker::simple_disc(1, 10));
    MediaLog log;
    ASSERT_TRUE(L.BASS_CD_SetMediaNotify(MediaLog::proc, &log));
    ASSERT_TRUE(L.BASS_CD_Door(0, BASS_CD_DOOR_OPEN));
    // Waiting here makes sure the removal was reported on its own before the door closes again.
    ASSERT_TRUE(log.wait_for(1));
    ASSERT_TRUE(L.BASS_CD_Door(0, BASS_CD_DOOR_CLOSE));
    ASSERT_TRUE(log.wait_for(2));
    std::lock_guard lk(log.m);
    EXPECT_EQ(log.events[0], std::make_tuple(DWORD{0}, 3, 0));
    EXPECT_EQ(log.events[1], std::make_tuple(DWORD{0}, 3, 1));
}

TEST_F(CdDrive, HandWrittenCueSheet) {
    // Two image files in a subfolder, quoted and unquoted values, a byte-order mark and CRLF.
    write_bin(dir.path() / "disc" / "audio" / "one.bin", 30, '\x11');
    write_bin(dir.path() / "disc" / "audio" / "two.bin", 40, '\x22');
    // The byte-order mark stands directly before REM, so the genre is found only if the mark is
    // skipped. The escape \xBF ends by itself there, since R is not a hex digit.
    use_cue("\xEF\xBB\xBFREM GENRE \"Folk Rock\"\r\n"
            "PERFORMER Unquoted Artist Name\r\n"
            "TITLE \"Quoted  Title\"\r\n"
            "FILE \"audio/one.bin\" BINARY\r\n"
            "  TRACK 01 AUDIO\r\n"
            "    TITLE First\r\n"
            "    FLAGS DCP PRE\r\n"
            "    INDEX 01 00:00:00\r\n"
            "FILE audio/two.bin BINARY\r\n"
            "  TRACK 02 AUDIO\r\n"
            "    ISRC USRC17607839\r\n"
            "    INDEX 00 00:00:00\r\n"
            "    INDEX 01 00:00:10\r\n");
    ASSERT_EQ(L.BASS_CD_GetTracks(0), 2u) << L.BASS_ErrorGetCode();
    BASS_CD_TOC toc{};
    ASSERT_TRUE(L.BASS_CD_GetTOC(0, 0, &toc));
    // Positions run on across the files: one.bin holds 30 sectors and INDEX 01 of track 2 is 10
    // sectors into two.bin, 30 + 10 = 40. The lead-out follows both files, 30 + 40 = 70.
    EXPECT_EQ(toc.tracks[1].lba, 40u);
    EXPECT_EQ(toc.tracks[2].lba, 70u);
    // PRE is bit 0 and DCP is bit 1 of the control field, so both flags together give 3.
    EXPECT_EQ(toc.tracks[0].adrcon & 3, 3);
    // Track 1 runs on into the second file up to track 2's INDEX 01.
    EXPECT_EQ(L.BASS_CD_GetTrackLength(0, 0), DWORD(40 * kSector));
    EXPECT_TRUE(read_track(0) == std::string(30 * kSector, '\x11') + std::string(10 * kSector, '\x22'));
    // The pregap is the distance from INDEX 00 to INDEX 01 of track 2, ten sectors or 23520 bytes.
    EXPECT_EQ(L.BASS_CD_GetTrackPregap(0, 1), DWORD(10 * kSector));
    const char* text = L.BASS_CD_GetID(0, BASS_CDID_TEXT);
    ASSERT_NE(text, nullptr);
    std::vector<std::string> tags;
    // The text is a run of null-terminated strings closed by an empty one, so each step skips a
    // string and its terminator.
    for (const char* p = text; *p; p += std::strlen(p) + 1) tags.push_back(p);
    // Number 0 is the disc and 1 the first track. Both spaces inside the quoted title survive, and
    // track 2, which has no title, gives no entry.
    EXPECT_EQ(tags, (std::vector<std::string>{"TITLE0=Quoted  Title", "PERFORMER0=Unquoted Artist Name",
                                              "GENRE0=Folk Rock", "TITLE1=First"}));
    EXPECT_STREQ(L.BASS_CD_GetID(0, BASS_CDID_ISRC + 1), "USRC17607839");
}

TEST_F(CdDrive, MusicBrainzDocumentedExample) {
    // Ten tracks at the offsets of libdiscid's own example (offsets count from 00:00:00; the
    // image starts 150 sectors later). The image is sparse.
    const int offsets[] = {150, 18901, 39738, 59557, 79152, 100126, 124833, 147278, 166336, 182560};
    // 206535 is the lead-out offset, counted like the track offsets, so the image holds 150
    // sectors fewer.
    write_bin(dir.path() / "disc" / "disc.bin", 206535 - 150);
    std::string cue = "FILE \"disc.bin\" BINARY\n";
    for (int k = 0; k < 10; ++k) {
        // Turned into minutes, seconds and frames at 75 frames a second, 4500 a minute. Track 2:
        // 18901 - 150 = 18751, which is 4 minutes, 10 seconds and 1 frame, or 04:10:01.
        const int s = offsets[k] - 150;
        char line[96];
        std::snprintf(line, sizeof line, "  TRACK %02d AUDIO\n    INDEX 01 %02d:%02d:%02d\n", k + 1, s / 4500,
                      s / 75 % 60, s % 75);
        cue += line;
    }
    use_cue(cue);
    const char* mb = L.BASS_CD_GetID(0, BASS_CDID_MUSICBRAINZ);
    ASSERT_NE(mb, nullptr) << L.BASS_ErrorGetCode();
    EXPECT_STREQ(mb, "Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-");
    const char* cddb = L.BASS_CD_GetID(0, BASS_CDID_CDDB);
    ASSERT_NE(cddb, nullptr);
    // The ID can be checked by hand. The digit sums of the ten start times in whole seconds (2,
    // 252, 529 and so on) add up to 131 = 0x83; the playing time is 2753 - 2 = 2751 seconds =
    // 0x0abf; ten tracks are 0x0a. The track count follows in decimal.
    EXPECT_EQ(std::string(cddb).substr(0, 12), "830abf0a 10 ");
}

// A problem sentence lasts as long as its cause: a refused drives file until a good one is in
// effect, a refused disc until another disc (or none) is put into the drive.
TEST_F(CdDrive, ProblemsLastAsLongAsTheirCause) {
    ::testing::internal::CaptureStderr();
    // The first drive takes the default letter D, so the second one collides with it and the whole
    // file is refused.
    use_drives_text("{\"drives\": [{}, {\"letter\": \"D\"}]}");
    EXPECT_THAT(problem(BASS_CD_PROBLEM_DRIVES), HasSubstr("letter \"D\" is already drive 1's"));

    DriveSpec d;
    // The image first: the drive loads the disc as soon as the cue sheet is in place.
    write_bin(dir.path() / "disc" / "disc.bin", 20, '\x01');
    // use_cue also writes a valid drives file, which ends the first problem; the PREGAP line then
    // causes the second, this time one of the disc.
    d.disc = use_cue("FILE \"disc.bin\" BINARY\n TRACK 01 AUDIO\n  PREGAP 00:02:00\n  INDEX 01 00:00:00\n");
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 0xFFFFFFFFu);
    EXPECT_EQ(problem(BASS_CD_PROBLEM_DRIVES), "");
    EXPECT_THAT(problem(0), HasSubstr("virtual CD: " + d.disc->string() + ": track 01: PREGAP"));

    DiscSpec good = discmaker::simple_disc(2, 10);
    // Goes into a folder of its own, so this is another disc and not a repaired version of the
    // refused one.
    good.name = "good";
    use_disc(good);
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 2u);
    EXPECT_EQ(problem(0), "");
    ::testing::internal::GetCapturedStderr();
}

// One refused drives file: `name` becomes part of the test name and `fault` is a piece of the
// sentence expected about it.
struct BadDrivesFile {
    const char* name;
    const char* text;  // null: no file at all
    const char* fault;
};

class CdBadDrivesFile : public CdDrive, public ::testing::WithParamInterface<BadDrivesFile> {};

TEST_P(CdBadDrivesFile, ReportsNoDrive) {
    const BadDrivesFile& c = GetParam();
    // A null text leaves the file unwritten but still points the variable at its path.
    if (c.text) use_drives_text(c.text);
    else setenv("KERV_VIRTUAL_CD", drives_file().c_str(), 1);
    ::testing::internal::CaptureStderr();
    BASS_CD_INFO info{};
    EXPECT_FALSE(L.BASS_CD_GetInfo(0, &info));
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    std::string err = ::testing::internal::GetCapturedStderr();
    // One newline means one line: a bad file is reported once, not once for each call.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr(drives_file().string()));
    EXPECT_THAT(err, HasSubstr(c.fault));
    // The program can ask for the same sentence, to tell the user why there is no drive.
    EXPECT_EQ(problem(BASS_CD_PROBLEM_DRIVES), only_line(err));
    // Drive 0 does not exist here, so asking for its problem is itself an error. The sentence is
    // kept under BASS_CD_PROBLEM_DRIVES alone.
    EXPECT_EQ(L.BASS_CD_GetProblem(0), nullptr);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
}

// Drives are numbered from 1 in the sentences and letters compare without regard to case: in
// "DuplicateLetter" the "e" of drive 3 clashes with the "E" of drive 1, while the null of drive 2
// clashes with nothing. The last argument names each case, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CdBadDrivesFile,
    ::testing::Values(BadDrivesFile{"Missing", nullptr, "cannot read"},
                      BadDrivesFile{"NotJson", "{\"drives\": [", "not valid JSON"},
                      BadDrivesFile{"NoList", "{\"drives\": 5}", "\"drives\" list"},
                      BadDrivesFile{"BadLetter", "{\"drives\": [{\"letter\": \"DE\"}]}", "\"letter\""},
                      BadDrivesFile{"BadSpeed", "{\"drives\": [{\"maxspeed\": \"fast\"}]}", "\"maxspeed\""},
                      BadDrivesFile{"BadFault", "{\"drives\": [{\"faults\": [{\"kind\": \"melt\"}]}]}", "melt"},
                      BadDrivesFile{"FaultWithoutLba", "{\"drives\": [{\"faults\": [{\"kind\": \"error\"}]}]}",
                                    "\"lba\""},
                      // A misspelt key would leave the drive running with the default.
                      BadDrivesFile{"UnknownDriveKey", "{\"drives\": [{\"read_ofset\": 30}]}",
                                    "drive 1: unknown key \"read_ofset\""},
                      BadDrivesFile{"UnknownFileKey", "{\"drive\": [], \"drives\": []}", "unknown key \"drive\""},
                      BadDrivesFile{"UnknownFaultKey",
                                    "{\"drives\": [{\"faults\": [{\"kind\": \"c2\", \"lba\": 5, \"cuont\": 2}]}]}",
                                    "unknown key \"cuont\""},
                      BadDrivesFile{"KeyOfAnotherFaultKind",
                                    "{\"drives\": [{\"faults\": [{\"kind\": \"short\", \"track\": 1, \"lba\": 5}]}]}",
                                    "(short): unknown key \"lba\""},
                      // Only faults that return wrong samples can return the same ones.
                      BadDrivesFile{"SameOnAnErrorFault",
                                    "{\"drives\": [{\"faults\": [{\"kind\": \"error\", \"lba\": 5, \"same\": true}]}]}",
                                    "(error): unknown key \"same\""},
                      BadDrivesFile{"SameNotAFlag",
                                    "{\"drives\": [{\"faults\": [{\"kind\": \"c2\", \"lba\": 5, \"same\": 1}]}]}",
                                    "\"same\" must be true or false"},
                      // The program finds a drive by its letter.
                      BadDrivesFile{"DuplicateLetter",
                                    "{\"drives\": [{\"letter\": \"E\"}, {\"letter\": null}, {\"letter\": \"e\"}]}",
                                    "drive 3: letter \"E\" is already drive 1's"},
                      BadDrivesFile{"DuplicateDefaultLetter", "{\"drives\": [{}, {\"letter\": \"D\"}]}",
                                    "letter \"D\" is already drive 1's"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadDisc {
    const char* name;
    // Size of disc.bin in sectors; 0 gives an empty file.
    int64_t bin_sectors;
    const char* cue;
    const char* fault;
};

class CdBadDisc : public CdDrive, public ::testing::WithParamInterface<BadDisc> {};

TEST_P(CdBadDisc, ReportsNoDisc) {
    const BadDisc& c = GetParam();
    // Written even for "MissingImage", whose sheet names another file.
    write_bin(dir.path() / "disc" / "disc.bin", c.bin_sectors, '\x01');
    auto cue = use_cue(c.cue);
    ::testing::internal::CaptureStderr();
    BASS_CD_INFO info{};
    // A refused disc does not take the drive away: the information is still there, and only calls
    // that need a disc fail with NOCD.
    EXPECT_TRUE(L.BASS_CD_GetInfo(0, &info));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(L.BASS_CD_GetTracks(0), 0xFFFFFFFFu);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOCD);
    EXPECT_EQ(L.BASS_CD_StreamCreate(0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(L.BASS_ErrorGetCode(), BASS_ERROR_NOCD);
    EXPECT_EQ(L.BASS_CD_GetID(0, BASS_CDID_MUSICBRAINZ), nullptr);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr(cue.string()));
    EXPECT_THAT(err, HasSubstr(c.fault));
    EXPECT_EQ(problem(0), only_line(err));
    // The drives file itself is good, so the fault must appear under the drive and not here as
    // well.
    EXPECT_EQ(problem(BASS_CD_PROBLEM_DRIVES), "");
}

// The sizes and times are chosen to break one rule each. "ImageShorterThanTheCue" starts track 2
// at 00:02:00, sector 150 of an image of 100; "OverlappingTracks" starts it at sector 50, before
// track 1 at sector 75. 4294967297 is 2^32 + 1, which would pass as track 1 if it were cut to 32
// bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CdBadDisc,
    ::testing::Values(
        BadDisc{"MissingImage", 10, "FILE \"gone.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n", "gone.bin"},
        BadDisc{"ImageShorterThanTheCue", 100,
                "FILE \"disc.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n TRACK 02 AUDIO\n  INDEX 01 00:02:00\n",
                "ends before track 02 INDEX 01"},
        BadDisc{"OverlappingTracks", 200,
                "FILE \"disc.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:01:00\n TRACK 02 AUDIO\n  INDEX 01 00:00:50\n",
                "track 02 INDEX 1 overlaps"},
        BadDisc{"TracksOutOfOrder", 200,
                "FILE \"disc.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n TRACK 01 AUDIO\n  INDEX 01 00:01:00\n",
                "out of order"},
        BadDisc{"NoIndex01", 200, "FILE \"disc.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 00 00:00:00\n", "no INDEX 01"},
        BadDisc{"NoTracks", 200, "FILE \"disc.bin\" BINARY\n", "no track"},
        BadDisc{"EmptyImage", 0, "FILE \"disc.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n", "no whole sector"},
        // Numbers are whole numbers, nothing after them.
        BadDisc{"TrackNumberWithJunk", 200, "FILE \"disc.bin\" BINARY\n TRACK 1x AUDIO\n  INDEX 01 00:00:00\n",
                "track number \"1x\" is not a number from 1 to 99"},
        BadDisc{"NegativeTrackNumber", 200, "FILE \"disc.bin\" BINARY\n TRACK -1 AUDIO\n  INDEX 01 00:00:00\n",
                "track number \"-1\""},
        BadDisc{"HugeTrackNumber", 200,
                "FILE \"disc.bin\" BINARY\n TRACK 4294967297 AUDIO\n  INDEX 01 00:00:00\n", "track number \"4294967297\""},
        BadDisc{"IndexNumberWithJunk", 200, "FILE \"disc.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 1st 00:00:00\n",
                "bad INDEX line \"INDEX 1st 00:00:00\""},
        BadDisc{"IndexTimeWithSign", 200, "FILE \"disc.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 +0:00:00\n",
                "bad INDEX line"},
        // A gap that the image does not hold would move the table of contents and the disc IDs.
        BadDisc{"Pregap", 200,
                "FILE \"disc.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n TRACK 02 AUDIO\n  PREGAP 00:02:00\n"
                "  INDEX 01 00:01:00\n",
                "track 02: PREGAP (a gap that is not in the image) is not supported"},
        BadDisc{"Postgap", 200,
                "FILE \"disc.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n  POSTGAP 00:02:00\n",
                "track 01: POSTGAP (a gap that is not in the image) is not supported"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
