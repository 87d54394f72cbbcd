// The rip-log file and the status texts of a finished track.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"
#include "g_state.h"
#include "output/rip_log.h"
#include "test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace rip_log;

namespace {
class RipLogFile : public GStateTest {};
// The test in this fixture reads the label before it sets anything, so it depends on
// g.metadata_source starting out unset or empty.
class MetadataSourceLabel : public GStateTest {};
}  // namespace

// The lines are joined with line feeds, blanks are cut from the end of the whole text, and one
// line feed is added. Blank lines between visible ones therefore stay, and an empty list still
// gives "\n". A byte that is not valid UTF-8 comes out as U+FFFD, the three bytes ef bf bd.
TEST_F(RipLogFile, EndsInOneLineFeedAfterTheLastVisibleCharacter) {
    struct Case {
        std::vector<std::string> lines;
        std::string expected;
    } cases[] = {
        {{"Kerv CD Rip", "", "Track 01: ok"}, "Kerv CD Rip\n\nTrack 01: ok\n"},
        {{"a", "b  ", "", " \t", ""}, "a\nb\n"},
        {{"  indented", "x\u3000\u00a0"}, "  indented\nx\n"},  // the start stays; Unicode blanks end too
        {{"x\r"}, "x\n"},
        {{}, "\n"},
        {{"", "  "}, "\n"},
        {{"bad \xff"}, "bad \xef\xbf\xbd\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lines));
        // The cases share one folder: the first needs both missing levels created, and the later
        // ones must fully replace a log that may be longer than theirs.
        const fs::path path = write_rip_log(dir.path() / "Artist" / "Album", c.lines);
        EXPECT_EQ(path, dir.path() / "Artist" / "Album" / "Kerv CD Rip.log");
        EXPECT_EQ(kerv::fsutil::read_file(path), c.expected);
    }
}

TEST_F(RipLogFile, FailsWhenTheFolderCannotBeMade) {
    TempDir dir;
    // A regular file in the middle of the path blocks folder creation even for root, which a
    // permission-based set-up would not.
    kerv::fsutil::atomic_write(dir.path() / "file", "x", false);
    EXPECT_THROW(write_rip_log(dir.path() / "file" / "Album", {"line"}), kerv::OsError);
}

// A confidence above zero wins even over a mismatch text, and the string "2" counts as a number;
// null, "", false and 0 do not verify. Next comes a mismatch, found in either letter case, whose
// wording depends on the local "SECURE:" prefix. Only then does that prefix count by itself.
TEST(ArchiveStatus, FirstMatchingRowWins) {
    struct Case {
        json local, accuraterip, confidence;
        std::string expected;
    } cases[] = {
        {"NORMAL: single pass", "AccurateRip MISMATCH", 3, "ARCHIVE VERIFIED"},
        {nullptr, nullptr, "2", "ARCHIVE VERIFIED"},
        {"SECURE: repeat-read checksum matched after retry", "AccurateRip MISMATCH (confidence 5)", 0,
         "WARNING: AccurateRip mismatch"},
        {"NORMAL: single pass", "mismatch", nullptr, "WARNING: unverified mismatch"},
        {"secure: lower case", "Mismatch", "", "WARNING: unverified mismatch"},  // "SECURE:" as written
        {"SECURE: repeat-read checksum matched", "not in database", 0, "SECURE (local)"},
        {"NORMAL: single pass", "not in database", 0.0, "RIPPED (unverified)"},
        {nullptr, nullptr, nullptr, "RIPPED (unverified)"},
        {"SECURE: x", nullptr, false, "SECURE (local)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local.dump() + " " + c.accuraterip.dump() + " " + c.confidence.dump());
        EXPECT_EQ(_archive_status(c.local, c.accuraterip, c.confidence), c.expected);
    }
}

TEST_F(MetadataSourceLabel, TrackFirstThenAlbumThenManual) {
    EXPECT_EQ(_metadata_source_label(), "manual");
    g.metadata_source = "";
    EXPECT_EQ(_metadata_source_label(), "manual");
    g.metadata_source = "MusicBrainz";
    EXPECT_EQ(_metadata_source_label(), "MusicBrainz");

    // A record without the key and one with an empty value both fall back to the album's source.
    wxg::TrackRecord empty = wxg::TrackRecord::object();
    EXPECT_EQ(_metadata_source_label(&empty), "MusicBrainz");
    wxg::TrackRecord blank = {{"title", "T"}, {"metadata_source", ""}};
    EXPECT_EQ(_metadata_source_label(&blank), "MusicBrainz");
    wxg::TrackRecord own = {{"title", "T"}, {"metadata_source", "CD-Text"}};
    EXPECT_EQ(_metadata_source_label(&own), "CD-Text");
    wxg::TrackRecord edited = {{"metadata_source", "manual edit"}};
    // With the album's source cleared, the label can only come from the track.
    g.metadata_source.reset();
    EXPECT_EQ(_metadata_source_label(&edited), "manual edit");
}
