/*
 * Checks the disc generator at three levels: layout, audio and data-sector functions called
 * directly, the files that make_disc and write_drives_file leave on disk, and the command-line
 * tool run through a shell. The file tests write into a fresh TempDir, read the result back as
 * bytes and compare it with worked numbers or with a direct call to the generator. Positions are
 * counted in sectors, 75 to the second, and audio is addressed by seed and sector number, so a
 * whole image can be compared with one generate_audio call. Refused input has to leave the folder
 * empty.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "discmaker/discmaker.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace discmaker;

namespace {

// Binary mode keeps image bytes unchanged. A file that cannot be opened gives an empty string, so
// a missing output shows up as a failed comparison and not as an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Directory iteration has no fixed order, so the names are sorted to let callers compare them with
// a literal list. Subfolders are listed by name but not entered.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads one 16-bit little-endian sample from interleaved stereo, four bytes to a frame: frame 1,
// channel 1 starts at byte 6. The casts to uint8_t stop a signed char from spreading its sign bit
// over the other byte; bytes 34 FF give 0xFF34, which is -204. The caller keeps frame below
// pcm.size() / 4.
int16_t sample(const std::string& pcm, size_t frame, int channel) {
    const size_t at = frame * 4 + static_cast<size_t>(channel) * 2;
    return static_cast<int16_t>(static_cast<uint8_t>(pcm[at]) | (static_cast<uint8_t>(pcm[at + 1]) << 8));
}

// A disc with everything a cue sheet can carry, and its expected cue sheet.
DiscSpec full_disc() {
    DiscSpec d;
    d.name = "album";
    d.seed = 5;
    d.catalog = "0724384960650";
    // The cue sheet has no way to carry these characters inside a quoted field: the expected text
    // turns the double quotes into apostrophes and drops the CR and LF, giving Say 'Hi'Again.
    d.title = "Say \"Hi\"\r\nAgain";
    d.performer = "The Testers";
    d.genre = "Rock";
    // 761 sectors are 10 seconds and 11 frames, so every later time in the cue sheet has a frame
    // part that is not zero and a rounding slip would show.
    TrackSpec t1 = audio_track(761);
    t1.isrc = "USKRV2500001";
    t1.title = "One";
    t1.performer = "A";
    t1.copy_permitted = true;
    // The second argument is the pregap. The track starts at sector 761 and its index 01 falls at
    // 761 + 150 = 911, which is 00:12:11.
    TrackSpec t2 = audio_track(600, 150);
    t2.isrc = "USKRV2500002";
    t2.title = "Two";
    t2.pre_emphasis = true;
    // Extra indexes are offsets from index 01, not from the start of the pregap: 911 + 75 = 986
    // (00:13:11) and 911 + 300 = 1211 (00:16:11).
    t2.extra_indexes = {75, 300};
    TrackSpec t3 = audio_track(450, 75);
    // The tab and the newline are dropped, leaving BC. The track has no title, so its block has no
    // TITLE line either.
    t3.performer = "B\tC\n";
    // All three flags together pin down their order on the FLAGS line: DCP, 4CH, PRE.
    t3.copy_permitted = t3.four_channel = t3.pre_emphasis = true;
    d.tracks = {t1, t2, t3};
    return d;
}

// Times are minutes:seconds:frames from the start of the image, 75 frames to the second; sector
// 1586 is 21 x 75 + 11, so 00:21:11. An INDEX 00 line appears just for the tracks with a pregap.
constexpr const char* kFullDiscCue =
    "REM GENRE \"Rock\"\n"
    "CATALOG 0724384960650\n"
    "PERFORMER \"The Testers\"\n"
    "TITLE \"Say 'Hi'Again\"\n"
    "FILE \"album.bin\" BINARY\n"
    "  TRACK 01 AUDIO\n"
    "    TITLE \"One\"\n"
    "    PERFORMER \"A\"\n"
    "    FLAGS DCP\n"
    "    ISRC USKRV2500001\n"
    "    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n"
    "    TITLE \"Two\"\n"
    "    FLAGS PRE\n"
    "    ISRC USKRV2500002\n"
    "    INDEX 00 00:10:11\n"
    "    INDEX 01 00:12:11\n"
    "    INDEX 02 00:13:11\n"
    "    INDEX 03 00:16:11\n"
    "  TRACK 03 AUDIO\n"
    "    PERFORMER \"BC\"\n"
    "    FLAGS DCP 4CH PRE\n"
    "    INDEX 00 00:20:11\n"
    "    INDEX 01 00:21:11\n";

}  // namespace

TEST(DiscMaker, WritesTheCueSheetAndAnImageOfTheRightSize) {
    TempDir dir;
    const DiscSpec spec = full_disc();
    const fs::path out = dir.path() / "new" / "folder";  // created on the way
    const fs::path cue = make_disc(spec, out);

    EXPECT_EQ(cue, out / "album.cue");
    EXPECT_EQ(slurp(cue), kFullDiscCue);
    // cue_sheet builds the same text without touching the disk, so the file must match it byte for
    // byte.
    EXPECT_EQ(cue_sheet(spec), kFullDiscCue);
    // 761 + (150 + 600) + (75 + 450) = 2036: pregaps take up sectors in the image.
    EXPECT_EQ(image_sector_count(spec), 2036);
    EXPECT_EQ(fs::file_size(out / "album.bin"), 2036u * kSectorBytes);
    // Only the two files: no temporary left behind.
    EXPECT_EQ(folder_entries(out), (std::vector<std::string>{"album.bin", "album.cue"}));
}

// A track's range starts at its pregap and ends one past its last sector, so each end equals the
// next start. The indexes are absolute sectors here, though the spec gives them relative to index
// 01.
TEST(DiscMaker, LayoutPlacesPregapsAndIndexes) {
    const auto l = disc_layout(full_disc());
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].start, 0);
    EXPECT_EQ(l[0].index01, 0);
    EXPECT_EQ(l[0].end, 761);
    EXPECT_EQ(l[1].start, 761);
    EXPECT_EQ(l[1].index01, 911);
    EXPECT_EQ(l[1].indexes, (std::vector<int64_t>{986, 1211}));
    EXPECT_EQ(l[1].end, 1511);
    EXPECT_EQ(l[2].start, 1511);
    EXPECT_EQ(l[2].index01, 1586);
    EXPECT_EQ(l[2].end, 2036);
}

TEST(DiscMaker, ImageIsTheGeneratedAudioIncludingPregaps) {
    TempDir dir;
    DiscSpec spec;
    spec.seed = 42;
    spec.tracks = {audio_track(100), audio_track(80, 30)};
    make_disc(spec, dir.path());
    // The spec sets no name, so the files take the default one, disc.
    const std::string bin = slurp(dir.path() / "disc.bin");
    // 100 + 30 + 80 = 210 sectors. One unbroken generate_audio call matches the image, so the
    // pregap holds sound from the same stream and the second track does not restart it.
    EXPECT_EQ(bin, generate_audio(42, 0, 210));
    EXPECT_EQ(bin, generate_image(spec, 0, 210));
}

TEST(DiscMaker, RemakingADiscReplacesIt) {
    TempDir dir;
    make_disc(simple_disc(1, 50), dir.path());
    // The second disc is shorter than the first, 2 x 20 = 40 sectors against 50, so any bytes left
    // over from the old image would make the comparison fail.
    make_disc(simple_disc(2, 20, 9), dir.path());
    EXPECT_EQ(slurp(dir.path() / "disc.bin"), generate_audio(9, 0, 40));
    EXPECT_NE(slurp(dir.path() / "disc.cue").find("TRACK 02"), std::string::npos);
    EXPECT_EQ(folder_entries(dir.path()).size(), 2u);
}

TEST(DiscMaker, HiddenAudioComesBeforeTrackOneIndexOne) {
    TempDir dir;
    DiscSpec spec;
    spec.seed = 3;
    // 5 x 75 = 375 sectors. They go in front of track 1 as its pregap, so INDEX 00 stands at zero
    // and INDEX 01 at 00:05:00.
    spec.hidden_audio_sectors = 5 * kSectorsPerSecond;
    spec.tracks = {audio_track(300), audio_track(300)};
    make_disc(spec, dir.path());

    const std::string cue = slurp(dir.path() / "disc.cue");
    EXPECT_NE(cue.find("  TRACK 01 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:05:00\n"), std::string::npos)
        << cue;
    // Track 2 starts at 375 + 300 = 675 sectors, exactly 9 seconds. It has no pregap and so no
    // INDEX 00.
    EXPECT_NE(cue.find("  TRACK 02 AUDIO\n    INDEX 01 00:09:00\n"), std::string::npos) << cue;

    const auto l = disc_layout(spec);
    EXPECT_EQ(l[0].start, 0);
    EXPECT_EQ(l[0].index01, 375);
    EXPECT_EQ(image_sector_count(spec), 975);

    const std::string bin = slurp(dir.path() / "disc.bin");
    ASSERT_EQ(bin.size(), 975u * kSectorBytes);
    const std::string hidden = bin.substr(0, 375 * kSectorBytes);
    EXPECT_EQ(hidden, generate_audio(3, 0, 375));
    // At least one byte is not zero: the hidden part is real sound, not silence.
    EXPECT_NE(hidden.find_first_not_of('\0'), std::string::npos);
}

TEST(DiscMaker, DataTrackHoldsTheDataPatternNotAudio) {
    TempDir dir;
    DiscSpec spec;
    spec.seed = 8;
    // Twenty sectors with a pregap of ten, placed after 40 sectors of audio: the data track covers
    // sectors 40 to 69, with index 01 at 50. The whole image is 40 + 30 + 15 = 85 sectors.
    TrackSpec data = audio_track(20, 10);
    data.data = true;
    spec.tracks = {audio_track(40), data, audio_track(15)};
    make_disc(spec, dir.path());
    EXPECT_NE(slurp(dir.path() / "disc.cue").find("  TRACK 02 MODE1/2352\n    INDEX 00 00:00:40\n    INDEX 01 00:00:50\n"),
              std::string::npos);

    const std::string bin = slurp(dir.path() / "disc.bin");
    ASSERT_EQ(bin.size(), 85u * kSectorBytes);
    EXPECT_EQ(bin, generate_image(spec, 0, 85));
    EXPECT_EQ(bin.substr(0, 40 * kSectorBytes), generate_audio(8, 0, 40));
    // The audio after the data track resumes at sector 70 of the stream, its own place on the
    // disc, and not at 40 where the sound broke off.
    EXPECT_EQ(bin.substr(70 * kSectorBytes), generate_audio(8, 70, 15));
    // Starts at 40, not 50, because the pregap of a data track is filled with data sectors too.
    for (int lba = 40; lba < 70; ++lba) {
        const std::string s = bin.substr(size_t(lba) * kSectorBytes, kSectorBytes);
        EXPECT_EQ(s, data_sector(lba));
    }

    // Sync pattern, a BCD address with the 150-sector offset (lba 45 → 00:02:45), mode 1.
    const std::string s = data_sector(45);
    // The explicit length is needed because the pattern starts with a zero byte; without it the
    // string would be cut to nothing.
    EXPECT_EQ(s.substr(0, 12), std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 12));
    EXPECT_EQ(s.substr(12, 4), std::string("\x00\x02\x45\x01", 4));
    // The sector number is also written as text, in decimal, which makes each sector's content
    // differ from its neighbour's.
    EXPECT_NE(s.find("SECTOR 00000045"), std::string::npos);
    EXPECT_NE(data_sector(46), s);
}

TEST(DiscMaker, RefusesSpecsThatCannotBeWritten) {
    struct Case {
        // Printed with a failed expectation, as the loop would otherwise not tell which case
        // broke.
        const char* what;
        void (*change)(DiscSpec&);
    };
    // Each entry makes one change to a valid spec of two 100-sector tracks, so the refusal can
    // come only from that change. An index at 100 is already past the end, since the last sector
    // of the track is 99, and an index at 0 would fall on index 01 itself.
    const Case cases[] = {
        {"no tracks", [](DiscSpec& d) { d.tracks.clear(); }},
        {"100 tracks", [](DiscSpec& d) { d.tracks.assign(100, audio_track(10)); }},
        {"empty track", [](DiscSpec& d) { d.tracks[1].sectors = 0; }},
        {"negative pregap", [](DiscSpec& d) { d.tracks[1].pregap_sectors = -1; }},
        {"negative hidden audio", [](DiscSpec& d) { d.hidden_audio_sectors = -1; }},
        {"index at 0", [](DiscSpec& d) { d.tracks[0].extra_indexes = {0}; }},
        {"indexes out of order", [](DiscSpec& d) { d.tracks[0].extra_indexes = {20, 10}; }},
        {"index past the end", [](DiscSpec& d) { d.tracks[0].extra_indexes = {100}; }},
        {"short ISRC", [](DiscSpec& d) { d.tracks[0].isrc = "USKRV25001"; }},
        {"ISRC with a space", [](DiscSpec& d) { d.tracks[0].isrc = "USKRV 250001"; }},
        {"catalog with letters", [](DiscSpec& d) { d.catalog = "07243849606AB"; }},
        {"catalog of 12 digits", [](DiscSpec& d) { d.catalog = "072438496065"; }},
        {"empty name", [](DiscSpec& d) { d.name = ""; }},
        {"name with a slash", [](DiscSpec& d) { d.name = "a/b"; }},
        {"name ..", [](DiscSpec& d) { d.name = ".."; }},
        {"name with a quote", [](DiscSpec& d) { d.name = "a\"b"; }},
        {"name with a newline", [](DiscSpec& d) { d.name = "a\nb"; }},
        {"hidden audio before a data track", [](DiscSpec& d) {
             d.hidden_audio_sectors = 10;
             d.tracks[0].data = true;
         }},
        {"hidden audio and a track-1 pregap", [](DiscSpec& d) {
             // Hidden audio already fills the space before index 01 of track 1, so a pregap of its
             // own there is refused.
             d.hidden_audio_sectors = 10;
             d.tracks[0].pregap_sectors = 10;
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        DiscSpec spec;
        spec.tracks = {audio_track(100), audio_track(100)};
        c.change(spec);
        // The spec is checked both when only the layout is asked for and when files are to be
        // written. In the second case the check has to come before the first file is created, as
        // the empty folder shows.
        EXPECT_THROW(disc_layout(spec), std::invalid_argument) << c.what;
        EXPECT_THROW(make_disc(spec, dir.path()), std::invalid_argument) << c.what;
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.what;
    }
}

TEST(GenerateAudio, SameArgumentsSameBytesAndSeedsDiffer) {
    const std::string a = generate_audio(11, 1000, 120);
    EXPECT_EQ(a.size(), 120u * kSectorBytes);
    EXPECT_EQ(a, generate_audio(11, 1000, 120));
    EXPECT_NE(a, generate_audio(12, 1000, 120));
    // Moving the start by one sector must change the bytes, or a reader that is off by one sector
    // would go unnoticed.
    EXPECT_NE(a, generate_audio(11, 1001, 120));
    // A count of zero is allowed and gives an empty string.
    EXPECT_TRUE(generate_audio(11, 5, 0).empty());
}

TEST(GenerateAudio, RangesConcatenateToTheWholeCall) {
    // Splits inside notes, on note changes (a note lasts 37.5 sectors) and across the two-second
    // bass changes; far into a long disc as well as at its start.
    for (int64_t base : {int64_t{0}, int64_t{330000}}) {
        const std::string whole = generate_audio(77, base, 400);
        const std::vector<int64_t> cuts = {0, 1, 37, 38, 75, 149, 150, 151, 299, 300, 301, 400};
        std::string joined;
        // Each neighbouring pair of cuts is one call, such as the single sector from 37 to 38. The
        // list starts at 0 and ends at 400, so the pieces cover the whole range without gap or
        // overlap.
        for (size_t k = 0; k + 1 < cuts.size(); ++k)
            joined += generate_audio(77, base + cuts[k], cuts[k + 1] - cuts[k]);
        EXPECT_EQ(joined, whole) << "base " << base;
    }
}

TEST(GenerateAudio, IsNeverSilentAndHasTwoDifferentChannels) {
    // The last seed is above the largest signed 32-bit value, which covers seeds that a signed
    // type could not hold.
    for (uint32_t seed : {1u, 2u, 4000000000u}) {
        const std::string pcm = generate_audio(seed, 0, 60 * kSectorsPerSecond);
        const size_t frames = pcm.size() / 4;
        // These counters live outside the loop over seconds, so a run of zeros that crosses from
        // one second into the next is counted in full.
        size_t differing = 0, zero_run = 0, longest_zero_run = 0;
        for (size_t second = 0; second < frames / 44100; ++second) {
            // Sums of squares for the loudness of each channel. They are doubles because 44,100
            // squares of 16-bit samples can reach about 4.7e13, far beyond an int.
            double sum[2] = {0, 0};
            for (size_t f = second * 44100; f < (second + 1) * 44100; ++f) {
                const int l = sample(pcm, f, 0), r = sample(pcm, f, 1);
                sum[0] += double(l) * l;
                sum[1] += double(r) * r;
                differing += l != r;
                zero_run = (l == 0 && r == 0) ? zero_run + 1 : 0;
                longest_zero_run = std::max(longest_zero_run, zero_run);
            }
            // The root of the mean square is checked for each second and channel apart, so a quiet
            // second cannot hide behind loud ones.
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_GT(std::sqrt(sum[ch] / 44100), 1000.0) << "seed " << seed << " second " << second;
        }
        // Both channels may be zero together for three frames at the very most, as happens where a
        // wave crosses zero.
        EXPECT_LT(longest_zero_run, 4u) << "seed " << seed;
        // More than nine frames in ten must differ between left and right: over 2,381,400 of the
        // 2,646,000 frames in a minute.
        EXPECT_GT(differing, frames * 9 / 10) << "seed " << seed;
    }
}

TEST(DrivesFile, WritesEveryKeyWithNullsForNoLetterAndNoDisc) {
    TempDir dir;
    // Only the disc is set, so the first expected entry below also pins down the defaults of the
    // other fields.
    DriveSpec loaded;
    loaded.disc = fs::path("album") / "album.cue";
    DriveSpec bare;
    bare.letter.reset();
    bare.vendor = "ACME";
    bare.product = "SLOW";
    bare.rev = "2.1";
    bare.canopen = bare.canlock = bare.cdtext = bare.c2 = false;
    bare.maxspeed = 1411;
    bare.cache = 0;
    bare.read_offset = -12;
    bare.sector_ms = 13.5;
    bare.disc.reset();
    bare.faults = nlohmann::json::array({{{"kind", "nolength"}, {"track", 2}}});
    // The sub folder does not exist yet; write_drives_file has to create it.
    const fs::path file = dir.path() / "sub" / "drives.json";
    write_drives_file(file, {loaded, bare});

    // Comparing parsed JSON leaves key order and spacing free, and 0 equals 0.0, while a missing
    // or extra key still fails.
    const auto expected = nlohmann::json::parse(R"({"drives": [
      {"letter": "D", "vendor": "KERV", "product": "VIRTUAL CD", "rev": "1.0",
       "canopen": true, "canlock": true, "cdtext": true, "c2": true,
       "maxspeed": 7056, "cache": 2048, "read_offset": 0, "sector_ms": 0,
       "disc": "album/album.cue", "faults": []},
      {"letter": null, "vendor": "ACME", "product": "SLOW", "rev": "2.1",
       "canopen": false, "canlock": false, "cdtext": false, "c2": false,
       "maxspeed": 1411, "cache": 0, "read_offset": -12, "sector_ms": 13.5,
       "disc": null, "faults": [{"kind": "nolength", "track": 2}]}]})");
    EXPECT_EQ(nlohmann::json::parse(slurp(file)), expected);
    EXPECT_EQ(folder_entries(file.parent_path()), std::vector<std::string>{"drives.json"});

    // Writing again replaces the old list, and no drives gives an empty array rather than null or
    // a missing key.
    write_drives_file(file, {});
    EXPECT_EQ(nlohmann::json::parse(slurp(file)), nlohmann::json::parse(R"({"drives": []})"));
}

TEST(DrivesFile, RefusesBadDrives) {
    TempDir dir;
    // Three separate faults: a letter in lower case, a faults value that is an object instead of
    // an array, and a negative time per sector.
    DriveSpec lower;
    lower.letter = 'd';
    DriveSpec faults;
    faults.faults = nlohmann::json::object();
    DriveSpec slow;
    slow.sector_ms = -1;
    for (const DriveSpec& d : {lower, faults, slow})
        EXPECT_THROW(write_drives_file(dir.path() / "drives.json", {d}), std::invalid_argument);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---------------------------------------------------------------------------------------------
// The command-line tool.

namespace {

struct ToolRun {
    // Stays at -1 when the command could not be started or did not exit normally, so it never
    // equals an expected exit code.
    int status = -1;
    std::string out;
};

// The arguments are pasted into a shell command, so callers quote paths and JSON themselves. The
// standard error is thrown away; out holds the standard output alone.
ToolRun run_tool(const std::string& args) {
    const std::string cmd = std::string("'") + KERV_MAKE_DISC_PATH + "' " + args + " 2>/dev/null";
    ToolRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose waits for the command, so the output is read to its end first; closing earlier could
    // cut the tool off while it is still writing.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace

TEST(MakeDiscTool, HelpExitsZero) {
    const ToolRun r = run_tool("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: kerv-make-disc --out DIR"), std::string::npos);
}

TEST(MakeDiscTool, BadArgumentsExitTwoAndWriteNothing) {
    TempDir dir;
    // The closing space lets each case append its own options. The folder d does not exist, so the
    // empty check at the end shows that it was not even created.
    const std::string out = "--out '" + (dir.path() / "d").string() + "' ";
    const std::string cases[] = {
        "",                                        // no --out
        out + "--bogus",
        out + "--tracks",                          // missing value
        out + "--tracks 0",
        out + "--tracks 100",
        out + "--tracks 3x",
        out + "--track-seconds abc",
        out + "--track-seconds 0",
        out + "--minutes 74 --track-seconds 30",
        out + "--minutes 120",
        out + "--tracks 3 --pre-emphasis 2,9",
        out + "--pre-emphasis 2,,3",
        out + "--upc 12345",
        out + "--seed -1",
        out + "--name a/b",
        out + "--isrc=yes",
        out + "--letter D",                        // drive options need --drives
        out + "--drives x.json --letter 1",
        out + "--drives x.json --fault notjson",
        out + "--drives x.json --sector-ms -2",
    };
    for (const auto& args : cases) {
        const ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_TRUE(r.out.empty()) << args;
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MakeDiscTool, WritesTheDiscAndADrivesFileThatPointsAtIt) {
    TempDir dir;
    // The tool inherits this working folder, so relative paths can be tested. Declared after dir,
    // it is destroyed first and leaves the folder before that is removed.
    ScopedCwd cwd(dir.path());
    const ToolRun r = run_tool(
        "--out discs/a --name album --seed 9 --tracks 3 --track-seconds 2 --pregap-seconds 1 "
        "--hidden-seconds 0.5 --data-track --pre-emphasis 2 --isrc --upc 0123456789012 --cdtext "
        "--drives drives.json --letter none --read-offset 6 --sector-ms 0.5 "
        "--fault '{\"kind\": \"refuse\", \"track\": 2, \"code\": 13}'");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "discs/a/album.cue\n");

    const std::string cue = slurp("discs/a/album.cue");
    EXPECT_NE(cue.find("CATALOG 0123456789012\n"), std::string::npos);
    EXPECT_NE(cue.find("TITLE \"Virtual Album 9\"\n"), std::string::npos);
    EXPECT_NE(cue.find("  TRACK 01 AUDIO\n"), std::string::npos);
    // Half a second is 37.5 sectors, rounded up to 38.
    EXPECT_NE(cue.find("    INDEX 00 00:00:00\n    INDEX 01 00:00:38\n"), std::string::npos) << cue;
    EXPECT_NE(cue.find("    FLAGS PRE\n"), std::string::npos);
    EXPECT_NE(cue.find("    ISRC "), std::string::npos);
    // The data track is added after the three audio tracks asked for, and so becomes track 4.
    EXPECT_NE(cue.find("  TRACK 04 MODE1/2352\n"), std::string::npos);
    EXPECT_EQ(cue.find("TRACK 05"), std::string::npos);
    // 38 hidden + 3 x 150 + 2 x 75 pregap + 75 + 750 data track.
    EXPECT_EQ(fs::file_size("discs/a/album.bin"), (38u + 450 + 150 + 75 + 750) * kSectorBytes);

    const auto drives = nlohmann::json::parse(slurp("drives.json"));
    const auto& d = drives.at("drives").at(0);
    EXPECT_TRUE(d.at("letter").is_null());
    // The disc path is written as it was given, relative to the working folder, not made absolute.
    EXPECT_EQ(d.at("disc"), "discs/a/album.cue");
    EXPECT_EQ(d.at("read_offset"), 6);
    EXPECT_EQ(d.at("sector_ms"), 0.5);
    EXPECT_EQ(d.at("faults"), nlohmann::json::parse(R"([{"kind": "refuse", "track": 2, "code": 13}])"));
}

TEST(MakeDiscTool, MinutesAreSharedBetweenTheTracks) {
    TempDir dir;
    // Half a minute is 30 x 75 = 2,250 sectors. Track 7 starts at 6 x 321 = 1926, which is 25
    // seconds and 51 frames.
    const ToolRun r = run_tool("--out '" + dir.path().string() + "' --tracks 7 --minutes 0.5");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(fs::file_size(dir.path() / "disc.bin"), 2250u * kSectorBytes);
    // 2,250 sectors over 7 tracks: 321 each, the last one 3 longer.
    EXPECT_NE(slurp(dir.path() / "disc.cue").find("  TRACK 07 AUDIO\n    INDEX 01 00:25:51\n"), std::string::npos);
}

TEST(MakeDiscTool, UnwritableOutputExitsOne) {
    TempDir dir;
    // A regular file in the path makes creating the folder fail whatever the user's rights. The
    // arguments themselves are valid, hence status 1 and not 2.
    std::ofstream(dir.path() / "file") << "x";  // a file where the folder should be
    const ToolRun r = run_tool("--out '" + (dir.path() / "file" / "d").string() + "' --tracks 1 --track-seconds 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
}
