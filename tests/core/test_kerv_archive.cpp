/*
 * Builds small albums and manifests in temporary folders and checks how they are hashed,
 * revalidated and scanned. Album helpers write track files first and hash them into a manifest; a
 * test then alters, removes or locks files and compares the rows or counts that come back.
 * Revalidating one manifest throws when the manifest cannot be used, while scanning a library
 * turns the same failure into an error row and carries on. Since the helpers take their sums from
 * the hashing function under test, the tests against fixed digests are what anchor the others.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/kerv_archive.h"
#include "test_util.h"

namespace fs = std::filesystem;
namespace ka = kerv_archive;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Spelled out instead of taken from the library's own constant, so the scan tests find nothing if
// the name the scan looks for ever changes.
const char* const kManifest = "Kerv Archive Manifest.json";
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The SHA-256 of the three bytes "abc" in lower-case hex. A test that writes "abc" to a file can
// name this as the stored sum without hashing anything itself.
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Makes the parent folders first, so a test can name a deep path directly; writing to the same
// path again replaces the content.
void write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    kerv::fsutil::atomic_write(p, data, false);
}

// Writes a manifest the way the rip writes it (sorted keys, indent 2, non-ASCII as it is).
void write_manifest(const fs::path& dir, const json& manifest) {
    // With its default error handling, dump throws on strings that are not valid UTF-8, so tests
    // that need broken bytes or broken JSON write the manifest text with write() instead.
    write(dir / kManifest, manifest.dump(2, ' ', false));
}

// A track entry as the rip stores it for a file that existed: full path at rip time, base name,
// size and sum. `rip_dir` may differ from where the album lies now.
json entry(int track, const fs::path& rip_dir, const std::string& name, const std::string& content) {
    // The sum is read from disk, so the file must already exist under `rip_dir` and still hold its
    // original bytes when this is called. `content` supplies just the size and has to be the same
    // text that was written.
    return {{"track", track},
            {"path", (rip_dir / name).string()},
            {"file_name", name},
            {"file_size", content.size()},
            {"sha256", ka::sha256_file(rip_dir / name)}};
}

// An album folder with `n` track files and an intact manifest.
void make_album(const fs::path& dir, const std::string& title, int n) {
    json tracks = json::array();
    // The "0" prefix gives two-digit names up to n = 9; track 10 would become "010 - Song.flac".
    for (int i = 1; i <= n; ++i) {
        std::string name = "0" + std::to_string(i) + " - Song.flac";
        // Title, number and a filler of 1000 bytes per track make each file of an album differ in
        // both content and length, so a mix-up between tracks cannot verify.
        std::string content = title + " track " + std::to_string(i) + std::string(1000 * i, 'x');
        // Must come before entry(), which hashes the file just written.
        write(dir / name, content);
        tracks.push_back(entry(i, dir, name, content));
    }
    write_manifest(dir, {{"schema", "kerv-archive-manifest-1"}, {"album", {{"title", title}}}, {"tracks", tracks}});
}

// Keeps row order, so a single vector comparison checks the number of rows, their order and their
// statuses.
std::vector<std::string> statuses(const std::vector<ordered_json>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["status"].get<std::string>());
    return out;
}

// The folders that hold a manifest, in the order the scan must visit them: the same listing the
// scan uses, each folder before its sub-folders, symbolic links not followed.
void expected_order(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be listed adds nothing and raises no error.
    if (ec) return;
    // Sub-folders are collected and entered after the loop. Recursing inside the loop could put a
    // child before its parent whenever the listing returns the sub-folder ahead of the manifest.
    std::vector<fs::path> subs;
    bool manifest = false;
    for (const auto& e : it) {
        // symlink_status looks at the link itself, so a link to a folder is not taken for a
        // directory and not entered. Testing for a directory first also means that a real folder
        // bearing the manifest's name is walked and not counted as a manifest.
        if (e.symlink_status().type() == fs::file_type::directory) subs.push_back(e.path());
        else if (e.path().filename() == kManifest) manifest = true;
    }
    if (manifest) out.push_back(dir);
    for (const auto& s : subs) expected_order(s, out);
}

// The output of mt19937 for a given seed is fixed by the C++ standard, so the same seed yields the
// same bytes on each run and a failure can be repeated.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

}  // namespace

TEST(ArchiveSha256, KnownDigestsAndChunkSizes) {
    TempDir dir;
    write(dir.path() / "empty", "");
    write(dir.path() / "abc", "abc");
    // 65553 bytes is 16 chunks of 4096 plus 17 left over, so reading in chunks has to handle a
    // short last one.
    write(dir.path() / "big", random_bytes(65536 + 17, 7));
    EXPECT_EQ(ka::sha256_file(dir.path() / "empty"), kEmptySha);
    EXPECT_EQ(ka::sha256_file(dir.path() / "empty", 1), kEmptySha);
    EXPECT_EQ(ka::sha256_file(dir.path() / "abc"), kAbcSha);
    // No known digest exists for these bytes. The result with the default chunk size becomes the
    // reference, and the other sizes must agree with it.
    const std::string whole = ka::sha256_file(dir.path() / "big");
    EXPECT_EQ(whole.size(), 64u);
    EXPECT_EQ(ka::sha256_file(dir.path() / "big", 1), whole);
    EXPECT_EQ(ka::sha256_file(dir.path() / "big", 4096), whole);
    // 1 << 40 bytes is 1 TiB: the chunk size is an upper limit for one read, not an amount the
    // file has to supply.
    EXPECT_EQ(ka::sha256_file(dir.path() / "big", size_t(1) << 40), whole);  // far larger than the file
}

TEST(ArchiveSha256, Failures) {
    TempDir dir;
    // Caught by hand because the error number matters too, which EXPECT_THROW cannot inspect. FAIL
    // leaves the test if nothing was thrown.
    try {
        ka::sha256_file(dir.path() / "nope");
        FAIL() << "expected OsError";
    } catch (const kerv::OsError& e) {
        EXPECT_EQ(e.err(), ENOENT);
    }
    EXPECT_THROW(ka::sha256_file(dir.path()), kerv::OsError);  // a folder cannot be read as a file
    write(dir.path() / "f", "x");
    // The file exists and is readable, so the exception can only come from the chunk size; reading
    // zero bytes at a time would never reach the end.
    EXPECT_THROW(ka::sha256_file(dir.path() / "f", 0), std::invalid_argument);
}

TEST(ArchiveRevalidate, StatusesAndRowShape) {
    TempDir dir;
    const fs::path album = dir.path() / "Album";
    const fs::path elsewhere = "/old/library/Album";  // where the rip put it before a move
    // 03.flac and 07.flac are deliberately not written; their entries have to come out as MISSING.
    write(album / "01.flac", "one");
    write(album / "02.flac", "two");
    write(album / "04.flac", "four");
    write(album / "05.flac", "abc");
    write(album / "06.flac", "six");
    // One entry per case: intact, changed later, absent file, no sum, sum in upper case, track
    // number stored as text with no file name, and a bare Windows path with neither number nor
    // sum. Entries 3 to 6 name a folder the album has left, so they can be found only by looking
    // beside the manifest.
    json tracks = json::array({
        entry(1, album, "01.flac", "one"),
        entry(2, album, "02.flac", "two"),
        {{"track", 3}, {"path", (elsewhere / "03.flac").string()}, {"file_name", "03.flac"}, {"sha256", kAbcSha}},
        {{"track", 4}, {"path", (elsewhere / "04.flac").string()}, {"file_name", "04.flac"}},
        {{"track", 5}, {"path", (elsewhere / "05.flac").string()}, {"file_name", "05.flac"}, {"sha256", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}},
        {{"track", "6"}, {"path", (elsewhere / "06.flac").string()}, {"sha256", ka::sha256_file(album / "06.flac")}},
        {{"path", "C:\\Music\\Album\\07.flac"}},
    });
    write_manifest(album, {{"album", {{"title", "Vespertine"}}}, {"tracks", tracks}});
    // Has to follow the hashing in entry(). The length stays at three bytes, so comparing sizes
    // would not notice the change; the sum does.
    write(album / "02.flac", "twO");  // one byte changed since the rip

    auto rows = ka::revalidate_manifest(album / kManifest);
    // A missing file outranks a missing sum: entry 7 has neither and shows MISSING, while entry 4
    // has its file and shows NO HASH.
    EXPECT_EQ(statuses(rows), (std::vector<std::string>{"VERIFIED", "CHANGED / CORRUPT", "MISSING", "NO HASH",
                                                         "VERIFIED", "VERIFIED", "MISSING"}));
    ASSERT_EQ(rows.size(), 7u);

    // ordered_json keeps insertion order, so the key list below checks the order of the columns as
    // well as their names.
    ordered_json first = rows[0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"album", "track", "file_name", "path", "status", "expected_sha256"}));
    EXPECT_EQ(first["album"], "Vespertine");
    EXPECT_EQ(first["track"], 1);
    EXPECT_EQ(first["file_name"], "01.flac");
    EXPECT_EQ(first["path"], (album / "01.flac").string());

    // An absent sum is shown as an empty string, so the key is present in this row too.
    EXPECT_EQ(rows[3]["expected_sha256"], "");
    EXPECT_EQ(rows[4]["expected_sha256"], kAbcSha);             // shown in lower case
    EXPECT_EQ(rows[5]["file_name"], "06.flac");                  // the last component of `path`
    EXPECT_EQ(rows[5]["path"], (album / "06.flac").string());    // looked for beside the manifest
    // The text "6" is accepted and comes out as a number.
    EXPECT_EQ(rows[5]["track"], 6);
    // Backslashes separate components even where the platform's own path type would treat them as
    // ordinary characters.
    EXPECT_EQ(rows[6]["file_name"], "07.flac");
    // An entry without a track number gets 0.
    EXPECT_EQ(rows[6]["track"], 0);
}

// The whole stored text is the expected sum: anything after a NUL character counts too, so a
// sum with junk behind it does not verify, and the row shows all of it, lower-cased.
TEST(ArchiveRevalidate, StoredSumIsComparedWhole) {
    TempDir dir;
    write(dir.path() / "a.flac", "abc");
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    struct Case {
        std::string stored;
        std::string status;
        std::string shown;
    };
    // The explicit lengths matter: built from "\0junk" alone, a std::string would stop at the NUL
    // and come out empty. The accented case shows that lower-casing reaches beyond ASCII, from C3
    // 89 to C3 A9. The last case is the control: the same upper-case sum with nothing attached
    // verifies.
    const std::vector<Case> cases = {
        {kAbcSha + std::string("\0junk", 5), "CHANGED / CORRUPT", kAbcSha + std::string("\0junk", 5)},
        {upper + std::string("\0JUNK", 5), "CHANGED / CORRUPT", kAbcSha + std::string("\0junk", 5)},
        {std::string("\0", 1) + kAbcSha, "CHANGED / CORRUPT", std::string("\0", 1) + kAbcSha},
        {kAbcSha + std::string("\0", 1), "CHANGED / CORRUPT", kAbcSha + std::string("\0", 1)},
        {"\xC3\x89" + upper, "CHANGED / CORRUPT", "\xC3\xA9" + kAbcSha},  // "É" lowers to "é"
        {upper, "VERIFIED", kAbcSha},
    };
    for (const auto& c : cases) {
        json tracks = json::array({{{"file_name", "a.flac"}, {"sha256", c.stored}}});
        write_manifest(dir.path(), {{"tracks", tracks}});
        auto rows = ka::revalidate_manifest(dir.path() / kManifest);
        ASSERT_EQ(rows.size(), 1u);
        // Dumping the sum as JSON escapes the NUL, so a failure message shows where it stands.
        EXPECT_EQ(rows[0]["status"], c.status) << json(c.stored).dump();
        EXPECT_EQ(rows[0]["expected_sha256"].get<std::string>(), c.shown) << json(c.stored).dump();
    }
}

// Whatever goes wrong inside a manifest, its error row speaks the program's words, never the
// JSON library's ("[json.exception.…]").
TEST(ArchiveScan, ErrorRowsCarryNoLibraryTags) {
    TempDir dir;
    // In turn: a number beyond the range of a double, a list that breaks off, a two-byte UTF-8
    // sequence with a wrong second byte, an out-of-range number in place of a title, and a stray
    // control byte after a complete object.
    const std::vector<std::string> texts = {
        R"({"tracks": [{"file_name": "a.flac", "sha256": 1e400}]})",
        R"({"tracks": [)",
        "{\"tracks\": \"\xC3(\"}",
        R"({"album": {"title": -1e999}})",
        "{\"tracks\": [1]}\x01",
    };
    // Each text gets a folder of its own, named by its index, so one scan meets them all as
    // separate manifests.
    for (std::size_t i = 0; i < texts.size(); ++i) write(dir.path() / std::to_string(i) / kManifest, texts[i]);
    auto report = ka::scan_library(dir.path());
    EXPECT_EQ(report.manifests, static_cast<std::int64_t>(texts.size()));
    EXPECT_EQ(report.invalid, static_cast<std::int64_t>(texts.size()));
    ASSERT_EQ(report.rows.size(), texts.size());
    for (const auto& row : report.rows) {
        const std::string status = row["status"].get<std::string>();
        // The prefix stops before the format is named, because the broken byte sequence may be
        // reported as invalid UTF-8 and the others as invalid JSON.
        EXPECT_EQ(status.rfind("MANIFEST ERROR: the manifest is not valid ", 0), 0u) << status;
        EXPECT_EQ(status.find("json.exception"), std::string::npos) << status;
        EXPECT_EQ(status.find("[json"), std::string::npos) << status;
    }
}

TEST(ArchiveRevalidate, AlbumTitleFallsBackToFolderName) {
    TempDir dir;
    // The null value marks the case where the "album" key is left out altogether; it is not
    // written as a null.
    const json albums[] = {json(), "", json::object(), {{"title", ""}}, {{"title", nullptr}}, {{"other", 1}}};
    for (const auto& a : albums) {
        const fs::path folder = dir.path() / "Homogenic (1997)";
        // The track file is never created. The entry is there to produce a row that can carry the
        // album name.
        json m = {{"tracks", json::array({{{"track", 1}, {"file_name", "gone.flac"}}})}};
        if (!a.is_null()) m["album"] = a;
        write_manifest(folder, m);
        auto rows = ka::revalidate_manifest(folder / kManifest);
        ASSERT_EQ(rows.size(), 1u) << a.dump();
        EXPECT_EQ(rows[0]["album"], "Homogenic (1997)") << a.dump();
        EXPECT_EQ(rows[0]["status"], "MISSING");
    }
}

TEST(ArchiveRevalidate, ManifestWithoutTracksGivesNoRows) {
    TempDir dir;
    // An absent key, an empty list and a null all mean "no tracks" and are no error, whereas an
    // object or a string under "tracks" makes revalidation throw.
    for (const json& m : {json::object(), json{{"tracks", json::array()}}, json{{"tracks", nullptr}}}) {
        write_manifest(dir.path(), m);
        EXPECT_TRUE(ka::revalidate_manifest(dir.path() / kManifest).empty()) << m.dump();
    }
}

TEST(ArchiveRevalidate, RelativeManifestPathGivesAbsoluteRowPaths) {
    TempDir dir;
    write(dir.path() / "a" / "t.flac", "abc");
    write_manifest(dir.path() / "a", {{"tracks", json::array({{{"file_name", "t.flac"}, {"sha256", kAbcSha}}})}});
    // Declared after `dir`, so it is destroyed before the temporary folder is.
    ScopedCwd cwd(dir.path());
    auto rows = ka::revalidate_manifest(fs::path("a") / kManifest);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["album"], "a");
    EXPECT_EQ(rows[0]["status"], "VERIFIED");
    // Built from current_path() and not dir.path(), since the two can be spelled differently when
    // the temporary folder is reached through a symbolic link.
    EXPECT_EQ(rows[0]["path"], (fs::current_path() / "a" / "t.flac").string());
}

TEST(ArchiveRevalidate, StoredNamesNeverLeaveTheAlbumFolder) {
    TempDir dir;
    // Three levels deep so that the climbing names land on real files: "../../x" leads from here
    // to lib/x, and three steps up lead to x.flac in the temporary folder.
    const fs::path album = dir.path() / "lib" / "Artist" / "Album";
    // Real files where a traversing name would lead, each with the sum the manifest names:
    // if the check followed the stored name, these would show as VERIFIED.
    write(dir.path() / "lib" / "x", "abc");
    write(dir.path() / "x.flac", "abc");
    write(album / "passwd", "abc");  // the last component of "/etc/passwd", beside the manifest
    struct Case {
        json fields;
        std::string name;
        std::string status;
    };
    // Only the last component of a stored name is used, with either kind of slash. For "sub/.."
    // that component is "..", and the lookup must not fall back to `path`: "passwd" does exist
    // with the right sum and would show VERIFIED. Names that resolve to a folder, such as "." or
    // "..", count as MISSING and do not raise a read error.
    const Case cases[] = {
        {{{"file_name", "../../x"}}, "x", "MISSING"},
        {{{"path", "../../x"}}, "x", "MISSING"},
        {{{"file_name", "/etc/passwd"}}, "passwd", "VERIFIED"},
        {{{"path", "C:\\Music\\..\\..\\x.flac"}}, "x.flac", "MISSING"},
        {{{"file_name", "..\\..\\..\\x.flac"}}, "x.flac", "MISSING"},
        {{{"file_name", ".."}}, "..", "MISSING"},
        {{{"file_name", "."}}, ".", "MISSING"},
        {{{"file_name", "sub/.."}, {"path", "passwd"}}, "..", "MISSING"},
        {{{"file_name", "Album/"}}, "", "MISSING"},
        {{{"path", nullptr}}, "", "MISSING"},
    };
    json tracks = json::array();
    for (const auto& c : cases) {
        json e = c.fields;
        e["sha256"] = kAbcSha;
        tracks.push_back(e);
    }
    write_manifest(album, {{"tracks", tracks}});
    auto rows = ka::revalidate_manifest(album / kManifest);
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["file_name"], cases[i].name) << cases[i].fields.dump();
        EXPECT_EQ(rows[i]["status"], cases[i].status) << cases[i].fields.dump();
        // Paths are joined but not normalised: ".." stays visible at the end, and an empty name
        // leaves the album path with a trailing slash.
        EXPECT_EQ(rows[i]["path"], (album / cases[i].name).string()) << cases[i].fields.dump();
    }
}

TEST(ArchiveRevalidate, BrokenManifestsFailWithTheirReason) {
    TempDir dir;
    struct Case {
        std::string text;
        std::string reason;  // beginning of the message
    };
    // Track entries are counted from 1 in the messages, so the 7 in second place is "track entry
    // 2". The deeply nested text has 100000 brackets against a limit of 512, which must be
    // reported without exhausting the stack.
    const Case cases[] = {
        {"[1, 2]", "the top level is not a JSON object"},
        {"\"text\"", "the top level is not a JSON object"},
        {"{\"album\": \"Title\"}", "\"album\" is not a JSON object"},
        {"{\"album\": [1]}", "\"album\" is not a JSON object"},
        {"{\"tracks\": {\"track\": 1}}", "\"tracks\" is not a list"},
        {"{\"tracks\": \"01.flac\"}", "\"tracks\" is not a list"},
        {"{\"tracks\": [{\"file_name\": \"a\"}, 7]}", "track entry 2 is not a JSON object"},
        {"{\"tracks\": [{\"track\": \"one\"}]}", "track entry 1 has a track number that is not a whole number"},
        {"{\"tracks\": [", "the manifest is not valid JSON: "},
        {"", "the manifest is not valid JSON: "},
        {"\xEF\xBB\xBF{}", "the manifest is not valid JSON: it starts with a byte-order mark"},
        {"{\"album\": {\"title\": \"\xFF\"}}", "the manifest is not valid UTF-8 text"},
        {"{\"album\": {\"title\": " + std::string(100000, '[') + std::string(100000, ']') + "}}",
         "the manifest is nested more than 512 levels deep"},
    };
    // Each text replaces the previous manifest in the same folder.
    for (const auto& c : cases) {
        write(dir.path() / kManifest, c.text);
        try {
            // Unlike FAIL, ADD_FAILURE does not leave the test, so the remaining cases still run.
            ka::revalidate_manifest(dir.path() / kManifest);
            ADD_FAILURE() << "no failure for " << c.text;
        } catch (const std::exception& e) {
            // rfind with position 0 matches only at the very start, which makes it a prefix test;
            // whatever detail follows the reason is left open.
            EXPECT_EQ(std::string(e.what()).rfind(c.reason, 0), 0u) << c.text << " -> " << e.what();
        }
    }
    // A manifest that is not there is a file system error, kept apart from faults in its content.
    EXPECT_THROW(ka::revalidate_manifest(dir.path() / "absent" / kManifest), kerv::OsError);
}

TEST(ArchiveRevalidate, UnreadableTrackFileFailsTheWholeManifest) {
    if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
    TempDir dir;
    write(dir.path() / "a.flac", "abc");
    write(dir.path() / "b.flac", "abc");
    write_manifest(dir.path(), {{"tracks", json::array({{{"file_name", "a.flac"}, {"sha256", kAbcSha}},
                                                        {{"file_name", "b.flac"}, {"sha256", kAbcSha}}})}});
    // An absent track gives a MISSING row, but one that exists and cannot be read throws. The good
    // row for a.flac, listed first, is not returned either.
    fs::permissions(dir.path() / "b.flac", fs::perms::none);
    EXPECT_THROW(ka::revalidate_manifest(dir.path() / kManifest), kerv::OsError);
}

TEST(ArchiveScan, FixtureLibrary) {
    TempDir dir;
    const fs::path lib = dir.path() / "Library";
    // A manifest in the chosen folder itself, and four albums under it.
    make_album(lib, "Loose Tracks", 1);
    make_album(lib / "Intact", "Intact Album", 3);
    make_album(lib / "Changed", "Changed Album", 2);
    make_album(lib / "Missing", "Missing Album", 2);
    // Cut off inside the track list, so the text as a whole does not parse.
    write(lib / "Broken" / kManifest, "{\"album\": {\"title\": \"Broken\"}, \"tracks\": [");
    // A track beside the broken manifest must not produce a row of its own; the row total below
    // leaves no room for one.
    write(lib / "Broken" / "01 - Song.flac", "x");
    // A second disc inside one album: found after its parent folder.
    make_album(lib / "Changed" / "Disc 2", "Changed Album", 1);
    // Neither a folder named like a manifest nor a link to an album counts.
    fs::create_directories(lib / "Notes" / kManifest);
    fs::create_directory_symlink(lib / "Intact", lib / "Link to Intact");

    {  // one byte altered
        // Flipping the lowest bit of byte 5 turns "Changed" into "Changdd" and keeps the size, so
        // the sum is what gives it away.
        std::string data = kerv::fsutil::read_file(lib / "Changed" / "02 - Song.flac");
        data[5] ^= 0x01;
        write(lib / "Changed" / "02 - Song.flac", data);
    }
    // Done after the manifest was written, so the entry for this track is still listed.
    fs::remove(lib / "Missing" / "01 - Song.flac");

    ka::LibraryScanReport report = ka::scan_library(lib);
    EXPECT_EQ(report.manifests, 6);
    // In order: the loose track, three in Intact, one each left in Changed and Missing, and the
    // one in Disc 2, 7 in total.
    EXPECT_EQ(report.verified, 1 + 3 + 1 + 1 + 1);
    EXPECT_EQ(report.invalid, 1 + 1);  // the changed track and the broken manifest
    EXPECT_EQ(report.missing, 1);
    // Ten rows, the sum of 7 verified, 2 invalid and 1 missing: each row falls under exactly one
    // counter.
    ASSERT_EQ(report.rows.size(), 1u + 3 + 2 + 2 + 1 + 1);

    // Rows come folder by folder in walk order, each manifest's rows in track order.
    std::vector<fs::path> order;
    // The order in which a directory is listed is unspecified, so the expected order is taken from
    // the same tree and not written down as fixed names.
    expected_order(lib, order);
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order.front(), lib);
    std::vector<std::string> want_albums;
    for (const auto& folder : order) {
        std::string name = folder.filename().string();
        // The number of rows each folder should give: its track count, or one error row for
        // Broken. Changed and Missing fall through to 2, because altered and absent tracks keep
        // their rows.
        int n = name == "Library" ? 1 : name == "Intact" ? 3 : name == "Disc 2" ? 1 : name == "Broken" ? 1 : 2;
        std::string title = name == "Library" ? "Loose Tracks"
                            : name == "Intact"  ? "Intact Album"
                            : name == "Broken"  ? "Broken"
                                                : name == "Missing" ? "Missing Album" : "Changed Album";
        for (int i = 0; i < n; ++i) want_albums.push_back(title);
    }
    std::vector<std::string> got_albums;
    for (const auto& r : report.rows) got_albums.push_back(r["album"].get<std::string>());
    EXPECT_EQ(got_albums, want_albums);

    std::vector<fs::path> got_folders;
    for (const auto& r : report.rows) {
        fs::path folder = fs::path(r["path"].get<std::string>()).parent_path();
        // Folds neighbouring rows of one folder into one entry. A folder whose rows were split up
        // or reported twice would appear again and break the comparison. This also separates
        // Changed from Disc 2, which share an album title.
        if (got_folders.empty() || got_folders.back() != folder) got_folders.push_back(folder);
    }
    EXPECT_EQ(got_folders, order);

    for (const auto& r : report.rows) {
        // Goes by the immediate parent folder, so the track in Disc 2 is not mistaken for one in
        // Changed and must be VERIFIED.
        const std::string folder = fs::path(r["path"].get<std::string>()).parent_path().filename().string();
        const std::string status = r["status"].get<std::string>();
        if (folder == "Broken") {
            EXPECT_EQ(status.rfind("MANIFEST ERROR: ", 0), 0u) << status;
            // An error row has the same columns as a track row: track 0, the manifest itself as
            // the file, and no expected sum.
            EXPECT_EQ(r["track"], 0);
            EXPECT_EQ(r["file_name"], kManifest);
            EXPECT_EQ(r["path"], (lib / "Broken" / kManifest).string());
            EXPECT_EQ(r["expected_sha256"], "");
        } else if (folder == "Changed" && r["file_name"] == "02 - Song.flac") {
            EXPECT_EQ(status, "CHANGED / CORRUPT");
        } else if (folder == "Missing" && r["file_name"] == "01 - Song.flac") {
            EXPECT_EQ(status, "MISSING");
        } else {
            EXPECT_EQ(status, "VERIFIED") << r.dump();
        }
    }

    ordered_json j = report.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Compared as a list because the order of the keys in the output is part of what is checked.
    EXPECT_EQ(keys, (std::vector<std::string>{"manifests", "verified", "invalid", "missing", "rows"}));
    EXPECT_EQ(j["rows"].size(), report.rows.size());
}

TEST(ArchiveScan, IntactAndBrokenAlbum) {
    TempDir dir;
    make_album(dir.path() / "A", "A", 2);
    write(dir.path() / "B" / kManifest, "not json");
    auto report = ka::scan_library(dir.path());
    EXPECT_EQ(report.manifests, 2);
    EXPECT_EQ(report.verified, 2);
    EXPECT_EQ(report.invalid, 1);
    EXPECT_EQ(report.missing, 0);
    // Two track rows plus one error row; the broken album does not stop the scan or affect its
    // neighbour.
    EXPECT_EQ(report.rows.size(), 3u);
}

TEST(ArchiveScan, NoHashCountsAsInvalid) {
    TempDir dir;
    write(dir.path() / "t.flac", "abc");
    // The file exists but its entry has no "sha256", which rules out MISSING.
    write_manifest(dir.path(), {{"tracks", json::array({{{"track", 1}, {"file_name", "t.flac"}}})}});
    auto report = ka::scan_library(dir.path());
    // The report has no separate counter for NO HASH; a track that cannot be checked adds to
    // `invalid`.
    EXPECT_EQ(report.invalid, 1);
    ASSERT_EQ(report.rows.size(), 1u);
    EXPECT_EQ(report.rows[0]["status"], "NO HASH");
}

TEST(ArchiveScan, MissingOrFileRootGivesEmptyReport) {
    TempDir dir;
    write(dir.path() / "file", "x");
    // Neither a root that does not exist nor one that is a regular file makes the scan throw.
    for (const fs::path& root : {dir.path() / "absent", dir.path() / "file"}) {
        auto report = ka::scan_library(root);
        EXPECT_EQ(report.manifests, 0);
        EXPECT_TRUE(report.rows.empty());
    }
}

TEST(ArchiveScan, UnlistableFolderIsSkipped) {
    if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
    TempDir dir;
    make_album(dir.path() / "Open", "Open", 1);
    make_album(dir.path() / "Closed", "Closed", 1);
    // Locked only after make_album has written the files into it.
    fs::permissions(dir.path() / "Closed", fs::perms::none);
    auto report = ka::scan_library(dir.path());
    // Restored before the checks, so that the temporary folder can be emptied and removed
    // afterwards.
    fs::permissions(dir.path() / "Closed", fs::perms::owner_all);
    // The locked album is passed over whole and does not count as a manifest, while the one beside
    // it is still verified.
    EXPECT_EQ(report.manifests, 1);
    EXPECT_EQ(report.verified, 1);
}
