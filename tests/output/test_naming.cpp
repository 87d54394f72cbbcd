// Output naming: the template, the cleaning of values and components, and the output path.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/fsutil.h"
#include "g_state.h"
#include "output/naming.h"
#include "test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace output_naming;

namespace {

class FormatName : public GStateTest {};
class OutputPath : public GStateTest {};

}  // namespace

TEST(SafePathComponent, CleansOneName) {
    struct Case {
        std::string value, expected;
    } cases[] = {
        {"  a:b. ", "a_b"},          // trimmed, colon replaced, trailing dot dropped
        {" x .. . ", "x"},           // any mix of trailing dots and spaces
        {"<>\"|?*", "______"},
        {"a\tb\x01", "a_b_"},        // C0 controls inside a name
        {"...", "Unknown"},
        {" . . ", "Unknown"},
        {"", "Unknown"},
        {"con", "_con"},             // a device name keeps its case behind the "_"
        {"Lpt9", "_Lpt9"},
        {"CON.txt", "CON.txt"},      // only the whole name counts
        {"COM10", "COM10"},
        {"\u00a0Été\u3000", "Été"},  // Unicode white space trimmed too
        {"a\xff", "a\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
        // Bidirectional embeddings, overrides and isolates are removed: the name reads as stored.
        {"01 - RLO \u202egnp.exe", "01 - RLO gnp.exe"},
        {"\u202a\u202b\u202c\u202d\u202ea\u2066\u2067\u2068\u2069b", "ab"},
        {" \u2067 x \u2069 ", "x"},           // trimmed after the removal
        {"\u202e", "Unknown"},
        {"a\u200fb\u2065c\u206ad\u2029e", "a\u200fb\u2065c\u206ad\u2029e"},  // neighbours stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(_safe_path_component(c.value), c.expected);
    }
}

TEST(SafePathComponent, StaysWithin255BytesOnACharacterBoundary) {
    // 200 two-byte letters: 400 bytes, cut to 254 (the 255th byte would split a letter).
    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += "é";
    const std::string cut = _safe_path_component(long_name);
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_TRUE(kerv::fsutil::is_valid_utf8(cut));

    // A cut that lands among dots and spaces loses them like any other name.
    EXPECT_EQ(_safe_path_component("a" + std::string(300, '.') + "b"), "a");
    EXPECT_EQ(_safe_path_component(std::string(300, '.') + "b"), "Unknown");
    EXPECT_EQ(_safe_path_component(std::string(300, 'x')), std::string(255, 'x'));
}

TEST(SanitizeRelativePath, DropsStepsAndJoinsWithBackslashes) {
    struct Case {
        std::string value, expected;
    } cases[] = {
        {"a/../b", "a\\b"},
        {"/etc/passwd", "etc\\passwd"},
        {"..\\..\\x", "x"},
        {"C:\\Music\\x", "C_\\Music\\x"},
        {"a// ..  /b", "a\\Unknown\\b"},  // " ..  " is a name made safe, not a step up
        {"", "Unknown"},
        {"\\/\\", "Unknown"},
        {"./.", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(sanitize_relative_path(c.value), c.expected);
    }
}

TEST_F(FormatName, ExpandsTheTemplate) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::size_t position;
        std::string expected;
    } cases[] = {
        {"default template, one disc", [] {}, 0, "A\\B\\01 - T"},
        {"second disc of two", [] { g.discnumber = 2; g.disctotal = 2; }, 0, "A\\B\\CD 2\\01 - T"},
        {"disc number 0 counts as 1", [] { g.discnumber = 0; g.disctotal = 3; }, 0, "A\\B\\CD 1\\01 - T"},
        {"medium title replaces the album", [] { g.othertitle = "Disc Two"; }, 0, "A\\Disc Two\\01 - T"},
        {"empty medium title does not", [] { g.othertitle = ""; }, 0, "A\\B\\01 - T"},
        {"empty template", [] { g.outputname = ""; }, 0, "Unknown"},
        {"separators only", [] { g.outputname = "\\/\\"; }, 0, "Unknown"},
        {"every token", [] {
             g.outputname = "%artist|%year|%genre|%discnum|%disctotal|%albumartist";
             g.tracks[0]["year"] = 1999;
             g.tracks[0]["genre"] = "Rock";
         }, 0, "X_1999_Rock_1_1_A"},
        {"missing title and artist", [] {
             g.outputname = "%artist - %name";
             g.tracks[0].erase("title");
             g.tracks[0]["artist"] = nullptr;
         }, 0, "Unknown Artist - Track 01"},
        {"'/' in the template is a folder", [] { g.outputname = "%album/%tracknum"; }, 0, "B\\01"},
        {"unknown tokens stay", [] { g.outputname = "%%name %foo"; }, 0, "%T %foo"},
        {"bidirectional controls in folder and file names", [] {
             g.discartist = "\u2067A\u2069";
             g.tracks[0]["album"] = "B\u202d";
             g.tracks[0]["title"] = "RLO \u202egnp.exe";
         }, 0, "A\\B\\01 - RLO gnp.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        g.discartist = "A";
        set_tracks({"T"});
        c.setup();
        EXPECT_EQ(format_name(c.position), c.expected);
    }
}

// An untitled track is named as its tags, the review and the cue sheet call it, so two untitled
// discs do not both write "01 - ".
TEST_F(FormatName, AnEmptyOrBlankTitleCountsAsMissing) {
    struct Case {
        const char* what;
        json title;
        std::size_t position;
        std::string expected;
    } cases[] = {
        {"none", nullptr, 0, "A\\B\\01 - Track 01"},
        {"empty", "", 0, "A\\B\\01 - Track 01"},
        {"blanks", "  \t ", 1, "A\\B\\02 - Track 02"},
        {"Unicode blanks", "\u00a0\u3000", 9, "A\\B\\10 - Track 10"},
        {"a title with blanks keeps them inside", " x ", 0, "A\\B\\01 -  x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        g.discartist = "A";
        set_tracks(std::vector<std::string>(10, "T"));
        g.tracks[c.position]["title"] = c.title;
        EXPECT_EQ(format_name(c.position), c.expected);
    }
}

TEST_F(FormatName, TrackNumbersArePaddedToTwoDigits) {
    g.discartist = "A";
    set_tracks(std::vector<std::string>(100, "T"));
    EXPECT_EQ(format_name(0), "A\\B\\01 - T");
    EXPECT_EQ(format_name(8), "A\\B\\09 - T");
    EXPECT_EQ(format_name(99), "A\\B\\100 - T");
    EXPECT_THROW(format_name(100), std::out_of_range);
}

// D14: a value from outside stays one name; nothing in it adds or removes a folder level.
TEST_F(FormatName, FieldValuesStayOneComponent) {
    struct Case {
        std::string title, expected;
    } cases[] = {
        {"AC/DC", "A\\B\\01 - AC_DC"},
        {"a\\b", "A\\B\\01 - a_b"},
        {"a\nb", "A\\B\\01 - a_b"},
        {"a\r\n\tb\x7f", "A\\B\\01 - a___b_"},
        {"a\u0085b", "A\\B\\01 - a_b"},              // C1 control
        {"../../../etc/passwd", "A\\B\\01 - .._.._.._etc_passwd"},
        {"%discdir%album", "A\\B\\01 - %discdir%album"},  // a value is not read for tokens
        {"C:\\x", "A\\B\\01 - C__x"},
        {"Quote \"=;# 'x'", "A\\B\\01 - Quote _=;# 'x'"},
        {"bad \xff\xfe", "A\\B\\01 - bad \xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        g.discartist = "A";
        g.disctotal = 2;  // %discdir is live, so a title holding it would add a folder
        g.outputname = "%albumartist\\%album\\%tracknum - %name";
        set_tracks({c.title});
        EXPECT_EQ(format_name(0), c.expected);
    }

    // The album artist and album are values too.
    g.outputname = output_naming::DEFAULT_TEMPLATE;
    g.disctotal = 1;
    g.discartist = "..";
    set_tracks({"T"}, "x/y");
    EXPECT_EQ(format_name(0), "x_y\\01 - T");  // a whole name ".." is dropped, never a step up
}

TEST_F(FormatName, LongTitlesLeaveRoomForTheDerivedFileNames) {
    g.discartist = std::string(300, 'a');
    std::string title;
    for (int i = 0; i < 150; ++i) title += "日";  // 450 bytes
    set_tracks({title}, std::string(300, 'b'));
    const std::string name = format_name(0);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i)
        if (i == name.size() || name[i] == '\\') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], std::string(255, 'a'));
    EXPECT_EQ(parts[1], std::string(255, 'b'));
    EXPECT_LE(parts[2].size(), MAX_TRACK_STEM_BYTES);
    EXPECT_GT(parts[2].size(), MAX_TRACK_STEM_BYTES - 3);
    EXPECT_TRUE(kerv::fsutil::is_valid_utf8(parts[2]));
    // The ReplayGain copy is the longest name made from a track file.
    EXPECT_LE((parts[2] + ".flac.replaygain.flac").size(), MAX_COMPONENT_BYTES);
    EXPECT_LE((parts[2] + " - de-emphasized.flac").size(), MAX_COMPONENT_BYTES);
}

TEST_F(OutputPath, JoinsTheNameUnderTheOutputFolder) {
    TempDir dir;
    g.outputdir = (dir.path() / "lib" / "").string();  // a final separator makes no difference
    g.discartist = "A";
    set_tracks({"T"});
    EXPECT_EQ(track_output_path(0, "flac"), dir.path() / "lib" / "A" / "B" / "01 - T.flac");

    // A relative output folder is taken from the working folder, an empty one is the working
    // folder itself.
    ScopedCwd cwd(dir.path());
    g.outputdir = "rel/./x/..";
    EXPECT_EQ(output_root(), fs::current_path() / "rel");
    EXPECT_EQ(track_output_path(0, "mp3"), fs::current_path() / "rel" / "A" / "B" / "01 - T.mp3");
    g.outputdir.clear();
    EXPECT_EQ(output_root(), fs::current_path());
    EXPECT_EQ(output_path("x.wav"), fs::current_path() / "x.wav");
}

TEST_F(OutputPath, RefusesANameOutsideTheOutputFolder) {
    TempDir dir;
    g.outputdir = (dir.path() / "lib").string();
    for (const char* name : {"..\\x.flac", "a/../../x.flac", "", ".", "a\\..", "\\"}) {
        SCOPED_TRACE(name);
        try {
            output_path(name);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Output filename escaped the selected output directory");
        }
    }
    EXPECT_EQ(output_path("a\\..\\b.flac"), dir.path() / "lib" / "b.flac");
}

// Whatever the fields hold, the track's path lies inside the output folder and no name in it is
// longer than a file system takes.
TEST_F(OutputPath, HostileFieldsNeverLeaveTheOutputFolder) {
    TempDir dir;
    g.outputdir = dir.path().string();
    const std::string hostile[] = {"..",  "../..", "/",     "\\..\\..", "C:",      "~",
                                   ".",   "",      " .. ",  "\n",       "con",     std::string(1000, '.'),
                                   std::string("a\0b", 3), std::string(600, '/'), "%discdir..", "\xc3"};
    for (const std::string& v : hostile) {
        SCOPED_TRACE(testing::PrintToString(v));
        g.discartist = v;
        g.disctotal = 2;
        set_tracks({v}, v, v);
        const fs::path p = track_output_path(0, "flac");
        const std::string root = dir.path().string() + "/";
        EXPECT_EQ(p.string().rfind(root, 0), 0u) << p;
        EXPECT_EQ(p.lexically_normal(), p);
        for (const auto& part : p.lexically_relative(dir.path())) {
            EXPECT_NE(part, "..");
            EXPECT_LE(part.string().size(), MAX_COMPONENT_BYTES);
        }
    }
}
