// The CD diagnostic report: its lines, its place and its file.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cd/cd_debug_report.h"
#include "cd_test_util.h"

namespace fs = std::filesystem;
using cd_debug_report::ReportSources;

namespace {

// Sources with fake bindings: `drive_letters` lists the add-on's drives (their letter fields).
ReportSources fake_sources(const fs::path& program_dir, std::vector<int> drive_letters,
                           uint32_t os_mask = 0) {
    // The lambdas below outlive this call inside the returned sources, so they capture shared
    // pointers and copies by value, never references to locals.
    ReportSources s;
    s.executable = program_dir / "kerv";
    s.program_dir = program_dir;
    auto bass = std::make_shared<pybass::Bass>();
    // One error code is shared by both bindings: GetInfo writes it and BASS_ErrorGetCode reads it,
    // which is how a failed drive probe shows up as "BASS error 23" in a report line.
    auto code = std::make_shared<int>(0);
    bass->BASS_GetVersion = [] { return DWORD{0x02041100}; };
    bass->BASS_ErrorGetCode = [code] { return *code; };
    auto cd = std::make_shared<pycda::Binding>();
    cd->GetInfo = [drive_letters, code](DWORD d, BASS_CD_INFO* info) {
        // An index past the list fails and leaves its code behind, while a hit resets the code to
        // 0. The "error=0" at the end of a drive line depends on that reset.
        if (d >= drive_letters.size()) {
            *code = 23;
            return false;
        }
        *code = 0;
        *info = {};
        info->vendor = "KERV";
        info->product = "VIRTUAL CD";
        info->maxspeed = 7056;
        info->letter = drive_letters[d];
        return true;
    };
    cd->library_file = "/lib/libbasscd.so";
    s.bass = bass;
    s.cd = cd;
    // Bit 0 of the mask stands for A, so 0b11000 (bits 3 and 4) reads as D and E. The mask is
    // independent of `drive_letters`, so a test can make the two views differ.
    s.os_drives.GetLogicalDrives = [os_mask] { return os_mask; };
    // Type 5 is the CD-ROM answer, so each letter in the mask passes as a CD drive.
    s.os_drives.GetDriveTypeW = [](const std::string&) { return uint32_t{5}; };
    return s;
}

// Keeps the probe lines, both hits and misses. Matching only at the start of a line leaves out the
// reason line, which may hold the word BASSCD further in.
std::vector<std::string> drive_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind("BASSCD drive", 0) == 0) out.push_back(l);
    return out;
}

// Binary mode keeps the line ends as they were written, so the newline counts in the tests are
// exact.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(CdDebugReport, LinesWithoutDrives) {
    TempDir dir;
    const auto lines = cd_debug_report::build_report_lines(fake_sources(dir.path(), {}), "BASSCD returned no drives");
    // 18 lines are 12 fixed ones (indexes 0 to 11), four drive probes (12 to 15) and two library
    // paths (16 and 17). The other tests address lines by these same indexes.
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_EQ(lines[0], "Reason: BASSCD returned no drives");
    EXPECT_EQ(lines[1], "Program file: " + (dir.path() / "kerv").string());
    EXPECT_EQ(lines[2], "Delivered build: True");
    EXPECT_EQ(lines[3], "Working directory: " + fs::current_path().string());
    EXPECT_EQ(lines[4], "pycda module: /lib/libbasscd.so");
    EXPECT_EQ(lines[5], "pybass module: <built in>");
    // The fake sets only the raw GetInfo call and leaves the get_info operation empty, hence False
    // here and True on the next line.
    EXPECT_EQ(lines[6], "pycda has get_info: False");
    EXPECT_EQ(lines[7], "pycda has raw GetInfo: True");
    EXPECT_EQ(lines[8], "pycda has BASS_CD_INFO: True");
    // Hexadecimal without padding: the leading zero of 0x02041100 is dropped.
    EXPECT_EQ(lines[9], "BASS version: 0x2041100");
    // Still 0 although each probe below fails with 23, so the code has to be read before the first
    // GetInfo call.
    EXPECT_EQ(lines[10], "Initial BASS error: 0");
    EXPECT_EQ(lines[11], "CD letters: <none>");
    // Four indexes are probed even when the first one already fails.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(lines[12 + i], "BASSCD drive " + std::to_string(i) + ": no info; BASS error 23");
    EXPECT_EQ(lines[16], "sound_lib x86 path: " + (dir.path() / "sound_lib/lib/x86").string());
    EXPECT_EQ(lines[17], "sound_lib x64 path: " + (dir.path() / "sound_lib/lib/x64").string());
}

// The number of probe lines follows the drives: at least four, otherwise one miss after the last
// drive, and no more than 16. One drive gives 4 lines, five give 6, sixteen give 16.
TEST(CdDebugReport, DriveLinesPerDriveCount) {
    TempDir dir;
    auto one = drive_lines(cd_debug_report::build_report_lines(fake_sources(dir.path(), {3}, 0b11000), "manual"));
    ASSERT_EQ(one.size(), 4u);
    // Letter fields count from A = 0, so 3 prints as D.
    EXPECT_EQ(one[0], "BASSCD drive 0: letter=D vendor=KERV product=VIRTUAL CD maxspeed=7056 error=0");
    EXPECT_EQ(one[1], "BASSCD drive 1: no info; BASS error 23");
    EXPECT_EQ(one[3], "BASSCD drive 3: no info; BASS error 23");

    auto five = drive_lines(cd_debug_report::build_report_lines(fake_sources(dir.path(), {3, -1, 5, 6, 7}), "manual"));
    ASSERT_EQ(five.size(), 6u);
    // A drive with letter -1 still gets its full line, with a question mark for the letter.
    EXPECT_NE(five[1].find("letter=?"), std::string::npos);
    EXPECT_NE(five[5].find("BASSCD drive 5: no info"), std::string::npos);

    std::vector<int> many(16, 2);
    auto sixteen = drive_lines(cd_debug_report::build_report_lines(fake_sources(dir.path(), many), "manual"));
    ASSERT_EQ(sixteen.size(), 16u);
    // All 16 indexes answer, so this list ends without a "no info" line.
    EXPECT_EQ(sixteen.back().rfind("BASSCD drive 15: letter=C", 0), 0u);

    // The add-on has no drives here, yet the letters appear, because this line comes from the
    // operating system's mask.
    auto lines = cd_debug_report::build_report_lines(fake_sources(dir.path(), {}, 0b11000), "manual");
    EXPECT_EQ(lines[11], "CD letters: D,E");
}

TEST(CdDebugReport, ErrorsBecomeLinesOfTheirOwn) {
    TempDir dir;
    ReportSources s = fake_sources(dir.path(), {});
    // Without an audio library, both the version line and the error line must turn into error
    // lines instead of ending the report.
    s.bass = nullptr;
    s.os_drives.GetLogicalDrives = []() -> uint32_t { throw std::runtime_error("no mask"); };
    const auto lines = cd_debug_report::build_report_lines(s, "manual");
    // An error line carries the exception's type and message after its label, and it keeps the
    // index of the line it replaces.
    EXPECT_EQ(lines[9].rfind("BASS version ERROR: std::logic_error: ", 0), 0u) << lines[9];
    EXPECT_EQ(lines[10].rfind("Initial BASS error ERROR: ", 0), 0u);
    EXPECT_EQ(lines[11], "CD enumeration ERROR: std::runtime_error: no mask");
    // The fake GetInfo doesn't throw by itself, so this exception comes from the missing audio
    // library.
    EXPECT_EQ(lines[12].rfind("BASSCD drive 0 exception: ", 0), 0u);
    // A throwing probe doesn't count as the end of the drives, so the loop runs through all 16
    // indexes.
    EXPECT_EQ(lines.size(), 12u + 16u + 2u);  // every index failed on its own
}

TEST(CdDebugReport, PlaceOfTheReport) {
    TempDir prog, temp, cwd;
    // Declared after the temporary folders and so destroyed before them. The working directory
    // becomes a known folder for the last fallback.
    ScopedCwd in(cwd.path());
    {
        // Places are tried in order: the program folder, then TEMP, then the working directory.
        // TEMP is set for both checks, so the first one also shows that a writable program folder
        // wins over it.
        ScopedEnv t("TEMP", temp.path().c_str());
        EXPECT_EQ(cd_debug_report::_cd_debug_path(prog.path()), prog.path() / "Kerv-CD-Debug.txt");
        // A program folder that fails the write-access test (here: it does not exist).
        EXPECT_EQ(cd_debug_report::_cd_debug_path(prog.path() / "gone"), temp.path() / "Kerv-CD-Debug.txt");
    }
    // An empty TEMP is treated as absent. Otherwise the result would be a bare file name instead
    // of a path under the working directory.
    ScopedEnv empty("TEMP", "");
    EXPECT_EQ(cd_debug_report::_cd_debug_path(prog.path() / "gone"), fs::current_path() / "Kerv-CD-Debug.txt");
}

TEST(CdDebugReport, WritesTheFileOrStillReturnsItsPath) {
    TempDir prog;
    bool written = false;
    const fs::path path = cd_debug_report::write_cd_debug_report(fake_sources(prog.path(), {}), "manual", &written);
    EXPECT_TRUE(written);
    EXPECT_EQ(path, prog.path() / "Kerv-CD-Debug.txt");
    const std::string text = read_file(path);
    EXPECT_EQ(text.rfind("Reason: manual\n", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    // Each of the 18 lines ends in a newline, the last one included.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);

    // A folder of the report's name stands where the file would go: nothing can be written.
    fs::remove(path);
    fs::create_directory(path);
    // Set to true beforehand, so the false checked below must come from the call itself.
    written = true;
    // The path is returned even on failure, so a caller has to look at `written` to know whether
    // there is a file.
    EXPECT_EQ(cd_debug_report::write_cd_debug_report(fake_sources(prog.path(), {}), "manual", &written), path);
    EXPECT_FALSE(written);
}

TEST(CdDebugReport, VirtualSetupWithoutDrives) {
    cdtest::RealLibs::get();
    cdtest::VirtualDrives v;  // "drives": []
    TempDir prog;
    ReportSources s = ReportSources::current();
    // Only the target folder is replaced, which keeps the report in a temporary folder while the
    // bindings stay the real ones.
    s.program_dir = prog.path();
    bool written = false;
    const fs::path path = cd_debug_report::write_cd_debug_report(s, "BASSCD returned no drives", &written);
    ASSERT_TRUE(written);
    const std::string text = read_file(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
    // The real binding offers the get_info operation, unlike the fake above.
    EXPECT_NE(text.find("pycda has get_info: True\n"), std::string::npos);
    EXPECT_NE(text.find("CD letters: <none>\n"), std::string::npos);
    EXPECT_NE(text.find("BASSCD drive 3: no info; BASS error 23\n"), std::string::npos);
    // This path comes from the loaded library and not from `s.program_dir`, which points to the
    // temporary folder here.
    EXPECT_NE(text.find("pycda module: " + (cdtest::program_dir() / "sound_lib/lib/x64/libbasscd.so").string()),
              std::string::npos);
}
